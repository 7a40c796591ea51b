// Decoding the patch server's documents in memory that follows their size.
//
// The text is parsed as a stream of events (nlohmann's SAX interface). Only the values the
// launcher reads are built; everything else is stepped over. A list of records (the manifest's
// patches, the news) is decoded one element at a time, and each element's tree is dropped as
// soon as its record is made. What is built at a time and the records made so far are counted
// against a budget, and a document that would need more fails as soon as it does, whatever its
// shape: a long list of nulls, deep nesting, a huge value under a key nobody reads. No text
// value may pass 1 MiB, as the parser's cost for one text is several times its length.
//
// The rules of base/json.h apply unchanged, and a document within the budget decodes to the
// same records, or fails with the same message, as a decode of its whole tree.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patcher/documents.h"

namespace patcher {

// The identity of the failure when a document is larger than the launcher reads, as text or
// as decoded records.
inline constexpr base::ErrorId ErrDocumentTooLarge{"the document is too large"};

base::Result<Manifest> DecodeManifest(std::string_view text, size_t budget);
base::Result<std::vector<News>> DecodeNews(std::string_view text, size_t budget);
base::Result<Status> DecodeStatus(std::string_view text, size_t budget);

}  // namespace patcher
