#include "patcher/download.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "platform/file.h"
#include "base/strings.h"
#include "patcher/internal.h"
#include "platform/crypto.h"
#include "base/scope.h"

namespace patcher {

namespace {

constexpr size_t kDownloadPiece = 256 << 10;
constexpr size_t kHashPiece = 1 << 20;
constexpr int64_t kHashReportEvery = 16 << 20;

}  // namespace

namespace detail {

std::string requestURL(const std::string& server, const std::string& rel) {
  std::string out = server;
  out.reserve(server.size() + rel.size());
  for (unsigned char ch : rel) {
    if (ch == ' ' || ch >= 0x80) {
      out += fmt::format("%{:02X}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

}  // namespace detail

base::Status downloadFile(const Client& c, const base::Context& ctx, const std::string& rel,
                          const std::string& dest, int64_t size, const ByteProgress& progress) {
  const Config& cfg = c.Config();
  const std::string part = dest + kPartSuffix;
  int64_t present = 0;
  if (auto st = platform::Stat(part); st && st->kind == platform::FileInfo::kFile) {
    present = static_cast<int64_t>(std::min<uint64_t>(st->size, INT64_MAX));
  } else if (st) {
    // Not a file this launcher left (a link planted under its name, say): writes never go
    // through it, so it goes and the download starts afresh.
    (void)platform::RemoveIfExists(part);
  }
  if (present > size) {
    // Longer than the file can be (or the size is unknown): its bytes cannot be trusted as a
    // prefix, so start over.
    (void)platform::RemoveIfExists(part);
    present = 0;
  }

  if (size == 0 || present != size) {
    auto [reqCtx, cancel] = base::WithCancel(ctx);
    base::ScopeExit release{[&] { cancel(); }};
    const http::StallTimer stall(reqCtx, cfg.Stall);

    auto send = [&](int64_t from) {
      http::Request req;
      req.url = detail::requestURL(cfg.Server, rel);
      req.ctx = reqCtx;
      if (from > 0) req.headers.Set("Range", fmt::format("bytes={}-", from));
      return c.PatchHTTP().Do(std::move(req));
    };
    auto resp = TRY(send(present));
    if (resp->status == 416 && present > 0) {
      // The server's file no longer has what the partial file began with (it was replaced by a
      // shorter one): those bytes are worthless, so fetch the whole file.
      resp->Close();
      (void)platform::RemoveIfExists(part);
      present = 0;
      stall.Restart();
      resp = TRY(send(0));
    }

    platform::Mode mode;
    int64_t count = 0;
    if (resp->status == 206 && present > 0) {
      mode = platform::Mode::kAppend;
      count = present;
    } else if (resp->status == 200) {
      mode = platform::Mode::kCreate;
    } else {
      resp->Close();
      return base::Fail(detail::statusError(rel, *resp));
    }
    // A body longer than the manifest's size is not the file the manifest names; none of it is
    // kept, so a server cannot fill the disk through a small patch.
    auto tooLong = [&] {
      (void)platform::RemoveIfExists(part);
      return base::Failf("{}: got more than {} bytes; try again", rel, size);
    };
    if (size > 0 && resp->contentLength >= 0 && count + resp->contentLength > size) {
      resp->Close();
      return tooLong();
    }
    platform::File fd = TRY(platform::Open(part, mode));
    const int64_t total = resp->contentLength >= 0 ? count + resp->contentLength : size;

    bool kept = true;  // every piece so far went to the file: an error is then the body's
    auto read = http::ReadBody(
        *resp, kDownloadPiece,
        [&](std::string_view piece) -> base::Result<http::Next> {
          kept = false;
          if (size > 0 && count + static_cast<int64_t>(piece.size()) > size) {
            (void)fd.Close();
            return tooLong();
          }
          TRY(fd.Write(piece));
          count += static_cast<int64_t>(piece.size());
          kept = true;
          if (progress) progress(count, total);
          return http::Next::kMore;
        },
        &stall);
    if (!read) {
      (void)fd.Close();
      auto why = reqCtx.Err();
      if (kept && !why && base::Is(read.error(), http::ErrCutShort))
        return base::Fail(
            base::Error(read.error().Message() + "; start again to resume", http::ErrCutShort));
      if (!kept || !why) return read;
      // Keep the identity (cancelled or deadline) so callers can still tell a cancel apart.
      if (const base::ErrorId* id = why->Id()) return base::Fail(base::Error(kStallMessage, *id));
      return base::Fail(kStallMessage);
    }
    TRY(fd.Close());
    if (size > 0 && count != size)
      return base::Failf("{}: got {} of {} bytes; try again", rel, count, size);
  }

  (void)platform::RemoveIfExists(dest);
  // The caller checks the checksum before it uses the file, so nothing needs forcing out here.
  return platform::Rename(part, dest);
}

base::Result<std::string> hashFile(const std::string& path,
                                   const std::function<void(int64_t)>& progress) {
  platform::File fd = TRY(platform::Open(path, platform::Mode::kRead));
  fd.AdviseSequential();
  platform::Sha256 md;
  auto buf = std::make_unique_for_overwrite<char[]>(kHashPiece);
  int64_t count = 0;
  for (;;) {
    size_t n = TRY(fd.Read(buf.get(), kHashPiece));
    if (n == 0) break;
    md.Update(std::string_view(buf.get(), n));
    count += static_cast<int64_t>(n);
    if (progress && count % kHashReportEvery < static_cast<int64_t>(kHashPiece)) progress(count);
  }
  return base::Hex(TRY_WRAP(md.Final(), "hash " + path));
}

}  // namespace patcher
