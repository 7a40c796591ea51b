// How page calls travel between the launcher page and the Windows window host: the script that
// defines each bound function in the page, the message a call posts, and the script that
// answers it. Plain text in and out, so it builds and is tested on every platform.
//
// A call posts {doc, id, name, args} with window.chrome.webview.postMessage. `doc` is a random
// token the page draws once per document and `id` counts that document's calls; the host
// answers by running a script that settles the promise with that doc and id. A document that
// was replaced meanwhile (a reload) ignores answers meant for its predecessor, and a promise
// leaves the page's table when it is settled, so each one settles once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/webview.h"

namespace app::bridge {

// Bound names are written into script as they are: letters, digits and "_" only.
bool ValidName(const std::string& name);

// The script added to every document that defines the global function `name` (a ValidName).
// Each such script brings the shared part along, so the scripts work in any order and any
// number.
std::string FunctionScript(const std::string& name);

// One page call as the host received it.
struct Call {
  nlohmann::json doc;  // echoed back as it came
  int64_t id = 0;
  std::string name;
  std::string argsJSON;  // a JSON array
  // Set when the message is an answerable call that does not fit (no name, arguments not an
  // array): the call is rejected with this text.
  std::string error;
};

// Reads a posted message (its JSON text). Nothing when it cannot be answered: not a call of
// the bridge, or without the doc and id an answer needs.
std::optional<Call> ParseCall(const std::string& messageJSON);

// The script that settles `call` in the page: resolved with result.text (JSON) when result.ok,
// rejected with an Error of that text otherwise. Plain ASCII whatever the texts hold.
std::string SettleScript(const Call& call, const CallResult& result);

// Whether the document at this address may call the host: only the launcher's own page, which
// is loaded from a file.
bool TrustedSource(const std::string& url);

}  // namespace app::bridge
