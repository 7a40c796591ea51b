#include "patcher/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "patcher/patcher.h"
#include "platform/crypto.h"

namespace patcher {

namespace {

constexpr std::chrono::milliseconds kStall{90'000};
constexpr size_t kDownloadPiece = 256 << 10;
constexpr size_t kHashPiece = 1 << 20;
constexpr int64_t kHashReportEvery = 16 << 20;

std::atomic<int64_t> g_stallOverrideMs{0};

}  // namespace

std::chrono::milliseconds stallTimeout() {
  int64_t o = g_stallOverrideMs.load(std::memory_order_relaxed);
  return o > 0 ? std::chrono::milliseconds(o) : kStall;
}

namespace testing {
void SetStallTimeout(std::chrono::milliseconds d) {
  g_stallOverrideMs.store(d.count(), std::memory_order_relaxed);
}
}  // namespace testing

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

base::Status Client::downloadFile(const base::Context& ctx, const std::string& rel,
                                  const std::string& dest, int64_t size,
                                  const ByteProgress& progress) const {
  const std::string part = dest + kPartSuffix;
  int64_t present = 0;
  if (struct stat st{}; ::stat(part.c_str(), &st) == 0) present = st.st_size;
  if (present > size) {
    // Longer than the file can be (or the size is unknown): its bytes cannot be trusted as a
    // prefix, so start over.
    (void)base::RemoveIfExists(part);
    present = 0;
  }

  if (size == 0 || present != size) {
    auto [reqCtx, cancel] = base::WithCancel(ctx);
    struct Release {
      base::CancelFunc& f;
      ~Release() { f(); }
    } release{cancel};
    const auto stall = stallTimeout();
    reqCtx.SetDeadline(base::Clock::now() + stall);

    base::http::Request req;
    req.url = requestURL(cfg.Server, rel);
    req.ctx = reqCtx;
    if (present > 0) req.headers.Set("Range", fmt::format("bytes={}-", present));
    auto resp = TRY(http_.Do(std::move(req)));

    int flags = O_WRONLY | O_CREAT;
    int64_t count = 0;
    if (resp->status == 206 && present > 0) {
      flags |= O_APPEND;
      count = present;
    } else if (resp->status == 200) {
      flags |= O_TRUNC;
    } else {
      resp->Close();
      return base::Failf("{}: HTTP {}", rel, resp->statusText);
    }
    base::UniqueFd fd = TRY(base::OpenFile(part, flags, 0644));
    const int64_t total = resp->contentLength >= 0 ? count + resp->contentLength : size;

    auto buf = std::make_unique_for_overwrite<char[]>(kDownloadPiece);
    for (;;) {
      auto n = resp->Read(buf.get(), kDownloadPiece);
      if (!n) {
        (void)fd.Close(part);
        auto why = reqCtx.Err();
        if (!why) return base::Fail(std::move(n).error());
        // Keep the identity (cancelled or deadline) so callers can still tell a cancel apart.
        if (const base::ErrorId* id = why->Id()) return base::Fail(base::Error(kStallMessage, *id));
        return base::Fail(kStallMessage);
      }
      if (*n == 0) break;
      reqCtx.SetDeadline(base::Clock::now() + stall);
      TRY(base::WriteAll(fd.get(), std::string_view(buf.get(), *n), part));
      count += static_cast<int64_t>(*n);
      if (progress) progress(count, total);
    }
    TRY(fd.Close(part));
    if (size > 0 && count != size)
      return base::Failf("{}: got {} of {} bytes; try again", rel, count, size);
  }

  (void)base::RemoveIfExists(dest);
  return base::Rename(part, dest);
}

base::Result<std::string> hashFile(const std::string& path,
                                   const std::function<void(int64_t)>& progress) {
  base::UniqueFd fd = TRY(base::OpenFile(path, O_RDONLY));
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  platform::Sha256 md;
  auto buf = std::make_unique_for_overwrite<char[]>(kHashPiece);
  int64_t count = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kHashPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    md.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
    count += n;
    if (progress && count % kHashReportEvery < static_cast<int64_t>(kHashPiece)) progress(count);
  }
  return base::Hex(TRY_WRAP(md.Final(), "hash " + path));
}

}  // namespace patcher
