#include "patcher/download.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>

#include "base/context.h"
#include "platform/file.h"
#include "base/strings.h"
#include "patcher/internal.h"
#include "patcher/ranged.h"
#include "patcher/rate.h"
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

namespace detail {

SourceRules rulesFor(const Config& cfg, bool mirror, int connections) {
  SourceRules r;
  r.mirror = mirror;
  r.stall = cfg.Stall;
  if (!mirror) return r;
  r.answer = cfg.MirrorAnswer;
  r.window = cfg.MirrorWindow;
  r.floor = cfg.MirrorFloor / std::max(connections, 1);
  // A body silent for a whole window is below any floor.
  if (r.floor > 0 && r.window.count() > 0) r.stall = std::min(r.stall, r.window);
  return r;
}

PaceWatch::PaceWatch(const SourceRules& r)
    : floor_(r.floor), window_(r.window), start_(std::chrono::steady_clock::now()) {}

bool PaceWatch::Slow(int64_t count) {
  if (floor_ <= 0 || window_.count() <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < window_) return false;
  const double secs = std::chrono::duration<double>(now - start_).count();
  if (static_cast<double>(count - base_) < static_cast<double>(floor_) * secs) return true;
  start_ = now;
  base_ = count;
  return false;
}

std::string PaceWatch::Fault() const {
  return fmt::format("slower than {}/s for {}", human(floor_), http::Seconds(window_));
}

std::string shownURL(const std::string& url) {
  std::string out = url;
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t host = scheme + 3;
    const size_t end = out.find_first_of("/?#", host);
    const size_t at = out.rfind('@', end == std::string::npos ? out.size() - 1 : end);
    if (at != std::string::npos && at >= host && (end == std::string::npos || at < end))
      out.erase(host, at + 1 - host);
  }
  constexpr size_t kLongest = 80, kHead = 50, kTail = 27;
  if (out.size() > kLongest) out = out.substr(0, kHead) + "..." + out.substr(out.size() - kTail);
  return out;
}

bool contentRange(const http::Response& resp, int64_t& first, int64_t& last, int64_t& total) {
  const std::string header = resp.headers.Get("Content-Range");
  std::string_view v = base::TrimSpace(header);
  if (!base::HasPrefix(v, "bytes ")) return false;
  v.remove_prefix(6);
  const size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  long long a = 0, b = 0, t = -1;
  if (!base::ParseInt64(v.substr(0, dash), a) ||
      !base::ParseInt64(v.substr(dash + 1, slash - dash - 1), b) || a < 0 || b < a)
    return false;
  if (v.substr(slash + 1) != "*" && (!base::ParseInt64(v.substr(slash + 1), t) || t <= b))
    return false;
  first = a;
  last = b;
  total = t;
  return true;
}

base::Status downloadFrom(const http::Client& hc, const Config& cfg, const SourceRules& rules,
                          const base::Context& ctx, const std::string& from, const std::string& rel,
                          const std::string& dest, int64_t size, const ByteProgress& progress,
                          Attempt* att) {
  Attempt ignored;
  Attempt& a = att ? *att : ignored;
  a = {};
  // The source is to blame only while the caller still wants the file: a cancel is nobody's.
  auto blame = [&](std::string why) {
    if (!ctx.Err()) a.fault = std::move(why);
  };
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
    const std::chrono::milliseconds stallPeriod = rules.stall.count() > 0 ? rules.stall : cfg.Stall;
    // Until the answer's headers are in, the wait for them; then the body's stall timer.
    const std::chrono::milliseconds answerWait =
        rules.answer.count() > 0 ? rules.answer : stallPeriod;
    reqCtx.SetDeadline(base::Clock::now() + answerWait);

    auto send = [&](int64_t from_) -> base::Result<std::unique_ptr<http::Response>> {
      http::Request req;
      req.url = detail::requestURL(from, rel);
      req.ctx = reqCtx;
      if (from_ > 0) req.headers.Set("Range", fmt::format("bytes={}-", from_));
      auto resp = hc.Do(std::move(req));
      if (!resp) blame(resp.error().Message());
      return resp;
    };
    auto resp = TRY(send(present));
    if (resp->status == 416 && present > 0 && !rules.mirror) {
      // The server's file no longer has what the partial file began with (it was replaced by a
      // shorter one): those bytes are worthless, so fetch the whole file.
      resp->Close();
      (void)platform::RemoveIfExists(part);
      present = 0;
      reqCtx.SetDeadline(base::Clock::now() + answerWait);
      resp = TRY(send(0));
    }

    platform::Mode mode;
    int64_t count = 0;
    if (resp->status == 206 && present > 0) {
      // An answer from elsewhere in the file would be appended at the wrong place, and only the
      // checksum after the whole download would tell.
      int64_t first = 0, last = 0, whole = 0;
      if (resp->headers.Has("Content-Range") &&
          (!contentRange(*resp, first, last, whole) || first != present)) {
        resp->Close();
        const std::string got = resp->headers.Get("Content-Range");
        blame(fmt::format("answered a resume at byte {} with {}", present, base::Quote(got)));
        return base::Failf("{}: asked for the rest from byte {}, got {}", rel, present,
                           base::Quote(got));
      }
      mode = platform::Mode::kAppend;
      count = present;
    } else if (resp->status == 200 && present > 0 && rules.mirror) {
      // A mirror that cannot resume must not cost the player what is saved: another source
      // can go on from there.
      resp->Close();
      blame(fmt::format("answered a resume at byte {} with the whole file", present));
      return base::Failf("{}: the mirror cannot resume at byte {}", rel, present);
    } else if (resp->status == 200) {
      mode = platform::Mode::kCreate;
      a.fromStart = true;
    } else {
      resp->Close();
      blame("HTTP " + resp->statusText);
      return base::Fail(detail::statusError(rel, *resp));
    }
    // A body longer than the manifest's size is not the file the manifest names; none of it is
    // kept, so a server cannot fill the disk through a small patch.
    auto tooLong = [&] {
      (void)platform::RemoveIfExists(part);
      blame(fmt::format("more than {} bytes", size));
      return base::Failf("{}: got more than {} bytes; try again", rel, size);
    };
    if (size > 0 && resp->contentLength >= 0 && count + resp->contentLength > size) {
      resp->Close();
      return tooLong();
    }
    platform::File fd = TRY(platform::Open(part, mode));
    const int64_t total = resp->contentLength >= 0 ? count + resp->contentLength : size;

    const http::StallTimer body(reqCtx, stallPeriod);
    PaceWatch pace(rules);
    bool slow = false;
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
          if (pace.Slow(count)) {
            slow = true;
            return base::Fail(pace.Fault());
          }
          return http::Next::kMore;
        },
        &body);
    if (!read) {
      (void)fd.Close();
      auto why = reqCtx.Err();
      if (!kept) return read;
      if (slow) {
        blame(pace.Fault());
        return base::Failf("{}: the mirror is {}", rel, pace.Fault());
      }
      if (!why) {
        blame(read.error().Message());
        if (base::Is(read.error(), http::ErrCutShort))
          return base::Fail(
              base::Error(read.error().Message() + "; start again to resume", http::ErrCutShort));
        return read;
      }
      blame("the connection stalled");
      // Keep the identity (cancelled or deadline) so callers can still tell a cancel apart.
      if (const base::ErrorId* id = why->Id()) return base::Fail(base::Error(kStallMessage, *id));
      return base::Fail(kStallMessage);
    }
    TRY(fd.Close());
    if (size > 0 && count != size) {
      blame(fmt::format("got {} of {} bytes", count, size));
      return base::Failf("{}: got {} of {} bytes; try again", rel, count, size);
    }
  }

  (void)platform::RemoveIfExists(dest);
  // The caller checks the checksum before it uses the file, so nothing needs forcing out here.
  return platform::Rename(part, dest);
}

}  // namespace detail

base::Status downloadFile(const Client& c, const base::Context& ctx, const std::string& rel,
                          const std::string& dest, int64_t size, const ByteProgress& progress) {
  return detail::downloadFrom(c.PatchHTTP(), c.Config(), detail::rulesFor(c.Config(), false), ctx,
                              c.Config().Server, rel, dest, size, progress, nullptr);
}

namespace {

// fetchFile in ranges. The whole file's checksum decides, as over one connection; which range
// was bad cannot be told, so a mismatch costs the whole file.
base::Status fetchFileRanged(const Client& c, const base::Context& ctx, Sources& src,
                             const FileFetch& f) {
  auto note = [&](const std::string& text) {
    if (f.note) f.note(text);
  };
  // Without the manifest's key, a download an earlier run began in ranges goes on over one
  // connection, still asking only for what it lacks.
  const auto& par = src.Parallel();
  const int connections = par ? par->Connections : 1;
  const int64_t rangeSize = par ? par->RangeSize : Parallel{}.RangeSize;
  bool restarted = false;
  for (;;) {
    detail::RangedAttempt att;
    TRY_WRAP(detail::fetchRanged(c, ctx, src, f, connections, rangeSize, &att),
             "download " + f.file);

    if (f.verifying) f.verifying();
    std::string sum = TRY(hashFile(f.dest, f.hashed));
    if (base::EqualsIgnoreCase(sum, f.sha256)) return {};
    (void)platform::RemoveIfExists(f.dest);
    // One source sent every byte: it alone is to blame, as over one connection.
    if (att.fromStart && att.served.size() == 1) {
      const std::string& from = *att.served.begin();
      if (src.IsServer(from))
        return base::Failf("{} is corrupt (checksum mismatch); try again", f.file);
      src.Failed(from);
      note(fmt::format(
          "download {}: mirror {} failed (the file does not match its checksum); trying the next "
          "source",
          f.file, detail::shownURL(from)));
      continue;
    }
    // Several sources, or an earlier run: once more from the start before anyone is blamed.
    if (!restarted && !src.Mirrors().empty()) {
      restarted = true;
      note(fmt::format(
          "download {}: the downloaded file does not match its checksum; downloading it again",
          f.file));
      continue;
    }
    // Again: every mirror that sent part of it is left, and what remains fetches it; when the
    // patch server alone is left, its word is final.
    bool blamed = false;
    for (const auto& from : att.served) {
      if (src.IsServer(from)) continue;
      src.Failed(from);
      blamed = true;
      note(fmt::format(
          "download {}: mirror {} failed (the file does not match its checksum); trying the next "
          "source",
          f.file, detail::shownURL(from)));
    }
    if (!blamed) return base::Failf("{} is corrupt (checksum mismatch); try again", f.file);
  }
}

}  // namespace

base::Status fetchFile(const Client& c, const base::Context& ctx, Sources& src,
                       const FileFetch& f) {
  if (f.size > 0 &&
      ((src.Parallel() && f.size >= src.Parallel()->MinSize) || detail::rangedPending(f.dest))) {
    return fetchFileRanged(c, ctx, src, f);
  }
  auto note = [&](const std::string& text) {
    if (f.note) f.note(text);
  };
  std::set<std::string> tried;      // sources this file is done with
  std::set<std::string> restarted;  // sources that fetched the file again from its first byte
  for (;;) {
    std::string from = src.Server();
    for (const auto& s : src.Order()) {
      if (!tried.contains(s)) {
        from = s;
        break;
      }
    }
    const bool mirror = !src.IsServer(from);
    detail::Attempt att;
    auto st = detail::downloadFrom(mirror ? c.MirrorHTTP() : c.PatchHTTP(), c.Config(),
                                   detail::rulesFor(c.Config(), mirror), ctx, from, f.rel, f.dest,
                                   f.size, f.progress, &att);
    if (!st) {
      // A failure of this machine (the disk, a cancel) would follow the file to any source.
      if (!mirror || att.fault.empty())
        return base::Fail(base::Wrap(st.error(), "download " + f.file));
      tried.insert(from);
      src.Failed(from);
      note(fmt::format("download {}: mirror {} failed ({}); trying the next source", f.file,
                       detail::shownURL(from), att.fault));
      continue;
    }

    if (f.verifying) f.verifying();
    std::string sum = TRY(hashFile(f.dest, f.hashed));
    if (base::EqualsIgnoreCase(sum, f.sha256)) return {};
    (void)platform::RemoveIfExists(f.dest);
    // Bytes this source did not send (a partial file another source began, or an earlier run
    // left) may be the bad ones: the source gets one chance with the whole file before it is
    // blamed. Without mirrors the patch server alone ever served the file, and the player
    // retries as before.
    if (!att.fromStart && !src.Mirrors().empty() && !restarted.contains(from)) {
      restarted.insert(from);
      note(fmt::format(
          "download {}: the resumed download does not match its checksum; downloading it again",
          f.file));
      continue;
    }
    if (!mirror) return base::Failf("{} is corrupt (checksum mismatch); try again", f.file);
    tried.insert(from);
    src.Failed(from);
    note(fmt::format(
        "download {}: mirror {} failed (the file does not match its checksum); trying the next "
        "source",
        f.file, detail::shownURL(from)));
  }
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
