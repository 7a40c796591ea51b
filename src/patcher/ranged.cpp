#include "patcher/ranged.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/scope.h"
#include "base/strings.h"
#include "patcher/internal.h"
#include "platform/file.h"

namespace patcher::detail {

using Span = std::pair<int64_t, int64_t>;

void Spans::Add(int64_t from, int64_t to) {
  if (to <= from) return;
  std::vector<Span> out;
  out.reserve(s_.size() + 1);
  bool placed = false;
  for (const auto& [a, b] : s_) {
    if (b < from) {
      out.emplace_back(a, b);
    } else if (to < a) {
      if (!placed) out.emplace_back(from, to);
      placed = true;
      out.emplace_back(a, b);
    } else {
      from = std::min(from, a);
      to = std::max(to, b);
    }
  }
  if (!placed) out.emplace_back(from, to);
  s_ = std::move(out);
}

std::vector<Span> Spans::Missing(int64_t size, int64_t piece) const {
  std::vector<Span> out;
  // Cut at multiples of piece, so that a resumed download asks for the same ranges as before.
  auto cut = [&](int64_t a, int64_t b) {
    while (a < b) {
      const int64_t e = std::min(b, (a / piece + 1) * piece);
      out.emplace_back(a, e);
      a = e;
    }
  };
  int64_t at = 0;
  for (const auto& [a, b] : s_) {
    if (a >= size) break;
    cut(at, a);
    at = std::max(at, b);
  }
  cut(at, size);
  return out;
}

int64_t Spans::Bytes() const {
  int64_t n = 0;
  for (const auto& [a, b] : s_) n += b - a;
  return n;
}

int64_t Spans::BytesFrom(int64_t offset) const {
  int64_t n = 0;
  for (const auto& [a, b] : s_) n += std::max<int64_t>(0, b - std::max(a, offset));
  return n;
}

bool rangedPending(const std::string& dest) { return platform::Exists(dest + kRangesSuffix); }

void dropRanged(const std::string& dest) {
  // The record first: a record without its file is dropped anyway, a file without a record
  // is never trusted.
  (void)platform::RemoveIfExists(dest + kRangesSuffix);
  (void)platform::RemoveIfExists(dest + kRangedSuffix);
}

namespace {

constexpr size_t kPiece = 256 << 10;
constexpr auto kReportEvery = std::chrono::milliseconds(100);
// A record is a few numbers per range; anything larger was not written by this launcher.
constexpr size_t kMaxRecord = 1 << 20;

std::string recordText(int64_t size, const std::string& sha256, const Spans& done) {
  base::Json spans = base::Json::array();
  for (const auto& [a, b] : done.List()) spans.push_back(base::Json::array({a, b}));
  base::Json j = base::Json::object();
  j["size"] = size;
  j["sha256"] = base::ToLower(sha256);
  j["done"] = std::move(spans);
  return j.dump();
}

// The finished spans of the record at path when it is this file's (same size and checksum),
// every span inside the file, and the partial file at least as long as they say.
std::optional<Spans> readRecord(const std::string& path, int64_t size, const std::string& sha256,
                                int64_t fileLength) {
  auto st = platform::Stat(path);
  if (!st || st->kind != platform::FileInfo::kFile || st->size > kMaxRecord) return std::nullopt;
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  const base::Json* sz = base::Field(*j, "size");
  const base::Json* sum = base::Field(*j, "sha256");
  const base::Json* done = base::Field(*j, "done");
  if (!sz || !sz->is_number_integer() || sz->get<int64_t>() != size) return std::nullopt;
  if (!sum || !sum->is_string() || sum->get<std::string>() != base::ToLower(sha256))
    return std::nullopt;
  if (!done || !done->is_array()) return std::nullopt;
  Spans out;
  for (const auto& e : *done) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_number_integer() || !e[1].is_number_integer())
      return std::nullopt;
    const int64_t a = e[0].get<int64_t>(), b = e[1].get<int64_t>();
    if (a < 0 || b <= a || b > size || b > fileLength) return std::nullopt;
    out.Add(a, b);
  }
  return out;
}

// One ranged fetch of one file. Its workers are threads; everything the caller hears (notes,
// progress) is passed on from the caller's thread in Run.
class Job {
 public:
  Job(const Client& c, const base::Context& ctx, Sources& src, const FileFetch& f, int conns,
      int64_t rangeSize)
      : c_(c),
        ctx_(ctx),
        src_(src),
        f_(f),
        conns_(std::clamp(conns, 1, 64)),
        rangeSize_(std::max<int64_t>(rangeSize, 1)),
        rpart_(f.dest + kRangedSuffix),
        rec_(f.dest + kRangesSuffix) {
    for (const auto& base : src.Order()) sources_.push_back({base, !src.IsServer(base)});
  }

  base::Status Run(RangedAttempt& att) {
    TRY(prepare());
    att.fromStart = done_.Bytes() == 0;
    // Rounds: a round ends when its workers are out of work or were stopped by one that serves
    // the whole file alone; each round that does not finish the file has left a source out.
    while (done_.Bytes() < f_.size && !error_) {
      if (ctx_.Err()) {
        error_ = cancelled();
        break;
      }
      if (!round()) break;
    }
    att.served = served_;
    if (error_) return base::Fail(*error_);
    if (done_.Bytes() < f_.size) {
      return base::Fail(lastErr_ ? *lastErr_ : base::Error("no source is left to ask"));
    }
    (void)platform::RemoveIfExists(f_.dest);
    // The caller checks the checksum before it uses the file, so nothing needs forcing out here.
    TRY(platform::Rename(rpart_, f_.dest));
    (void)platform::RemoveIfExists(rec_);
    return {};
  }

 private:
  struct Source {
    std::string base;
    bool mirror = false;
    bool out = false;       // failed, or left for this file
    bool noRanges = false;  // answered a range with the whole file
    int busy = 0;           // connections on it now
  };
  enum class End { kDone, kStopped, kFault, kLocal };
  struct Outcome {
    End end = End::kDone;
    int64_t got = 0;  // bytes written from the span's start
    std::string fault{};
    std::optional<base::Error> err{};
  };

  base::Status prepare() {
    auto st = platform::Stat(rpart_);
    const bool have = st && st->kind == platform::FileInfo::kFile;
    std::optional<Spans> rec;
    if (have) {
      rec = readRecord(rec_, f_.size, f_.sha256,
                       static_cast<int64_t>(std::min<uint64_t>(st->size, INT64_MAX)));
    }
    if (rec) {
      done_ = *std::move(rec);
      return {};
    }
    // Not a file this launcher left, or bytes no record vouches for: start afresh.
    dropRanged(f_.dest);
    // What one connection fetched before is the file's beginning: it is kept as the first range.
    const std::string part = f_.dest + kPartSuffix;
    if (auto ps = platform::Stat(part); ps && ps->kind == platform::FileInfo::kFile &&
                                        ps->size > 0 &&
                                        ps->size <= static_cast<uint64_t>(f_.size)) {
      TRY(platform::Rename(part, rpart_));
      done_.Add(0, static_cast<int64_t>(ps->size));
      platform::File fd = TRY(platform::Open(rpart_, platform::Mode::kReadWrite));
      TRY(fd.Sync());
      TRY(fd.Close());
      return writeRecord();
    }
    platform::File fd = TRY(platform::Open(rpart_, platform::Mode::kCreate));
    return fd.Close();
  }

  // Makes the finished spans durable: their bytes first, then the record that names them.
  base::Status writeRecord(platform::File* fd = nullptr) {
    std::lock_guard rl(recMu_);
    Spans snap;
    {
      std::lock_guard lk(mu_);
      snap = done_;
    }
    // Synced after the snapshot: every span in it was written before, so this covers it.
    if (fd != nullptr) TRY(fd->Sync());
    return platform::WriteFileAtomic(rec_, recordText(f_.size, f_.sha256, snap), ".tmp");
  }

  // Runs one round of workers; false when nothing more can be done.
  bool round() {
    {
      std::lock_guard lk(mu_);
      todo_.clear();
      for (const auto& s : done_.Missing(f_.size, rangeSize_)) todo_.push_back(s);
      if (pick() < 0) {
        if (!error_) error_ = serverErr_ ? serverErr_ : lastErr_;
        if (!error_) error_ = base::Error("no source is left to ask");
        return false;
      }
      solo_.reset();
    }
    const size_t n = std::min<size_t>(static_cast<size_t>(conns_), todo_.size());
    if (n == 0) return false;
    live_ = std::make_unique<std::atomic<int64_t>[]>(n);
    cancels_.clear();
    std::vector<base::Context> scopes;
    for (size_t i = 0; i < n; i++) {
      auto [scope, cancel] = base::WithCancel(ctx_);
      scopes.push_back(std::move(scope));
      cancels_.push_back(std::move(cancel));
    }
    running_ = static_cast<int>(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; i++) {
      threads.emplace_back([this, i, scope = scopes[i]] { worker(i, scope); });
    }
    report(true);
    for (auto& t : threads) t.join();
    for (auto& cancel : cancels_) cancel();
    report(false);
    return true;
  }

  // Passes notes and progress on from the caller's thread until the round's workers are done.
  void report(bool untilDone) {
    int64_t last = -1;
    std::unique_lock lk(mu_);
    for (;;) {
      if (untilDone && running_ > 0) cv_.wait_for(lk, kReportEvery);
      std::vector<std::string> notes = std::exchange(notes_, {});
      const int64_t now = progressNow();
      const bool over = running_ == 0;
      lk.unlock();
      for (const auto& n : notes) {
        if (f_.note) f_.note(n);
      }
      if (now != last && now > 0 && f_.progress) f_.progress(now, f_.size);
      last = now;
      lk.lock();
      if (!untilDone || over) return;
    }
  }

  int64_t progressNow() const {
    int64_t n = 0;
    if (solo_) {
      const int64_t at = live_[*solo_].load();
      n = at + done_.BytesFrom(at);
    } else {
      n = done_.Bytes();
      for (size_t i = 0; live_ && i < cancels_.size(); i++) n += live_[i].load();
    }
    return std::min(n, f_.size);
  }

  // The source for the next span, under mu_: one that serves ranges before one that does not,
  // then the one with the fewest connections, then the earlier in the run's order; -1: none.
  int pick() const {
    int best = -1;
    for (size_t i = 0; i < sources_.size(); i++) {
      const Source& s = sources_[i];
      if (s.out) continue;
      if (best < 0) {
        best = static_cast<int>(i);
        continue;
      }
      const Source& b = sources_[static_cast<size_t>(best)];
      if (std::pair(s.noRanges, s.busy) < std::pair(b.noRanges, b.busy)) best = static_cast<int>(i);
    }
    return best;
  }

  void stopAll() {
    for (auto& cancel : cancels_) cancel();
    cv_.notify_all();
  }

  // A source failed, under mu_: its spans go to the others. A mirror is left for the run; the
  // patch server only for this file, and its failure is the answer once nothing else is left.
  void sourceFault(size_t i, const std::string& fault, const base::Error& err) {
    Source& s = sources_[i];
    if (s.out) return;
    s.out = true;
    if (s.mirror) {
      src_.Failed(s.base);
      lastErr_ = err;
      notes_.push_back(fmt::format("download {}: mirror {} failed ({}); trying the next source",
                                   f_.file, shownURL(s.base), fault));
    } else {
      serverErr_ = err;
    }
    if (pick() < 0) {
      error_ = serverErr_ ? *serverErr_ : err;
      stopAll();
    } else if (!s.mirror) {
      notes_.push_back(fmt::format(
          "download {}: the patch server failed ({}); the mirrors fetch the rest", f_.file, fault));
    }
  }

  void worker(size_t slot, const base::Context& scope) {
    base::ScopeExit done{[&] {
      std::lock_guard lk(mu_);
      running_--;
      cv_.notify_all();
    }};
    auto opened = platform::Open(rpart_, platform::Mode::kReadWrite);
    if (!opened) {
      std::lock_guard lk(mu_);
      if (!error_) error_ = opened.error();
      stopAll();
      return;
    }
    platform::File fd = *std::move(opened);
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] {
        return error_ || (solo_ && *solo_ != slot) || !todo_.empty() || inflight_ == 0 ||
               scope.Err();
      });
      if (error_ || (solo_ && *solo_ != slot) || scope.Err()) return;
      if (todo_.empty()) return;  // and nothing in flight that could come back
      const int s = pick();
      if (s < 0) return;
      const auto si = static_cast<size_t>(s);
      Span span = todo_.front();
      todo_.pop_front();
      inflight_++;
      sources_[si].busy++;
      live_[slot] = 0;
      lk.unlock();
      Outcome o = fetchSpan(slot, si, span, fd, scope);
      lk.lock();
      inflight_--;
      sources_[si].busy--;
      live_[slot] = 0;
      if (o.got > 0) {
        served_.insert(sources_[si].base);
        done_.Add(span.first, span.first + o.got);
      }
      if (solo_ && *solo_ == slot) {
        // The whole file came over this connection, or as much of it as the source sent; what
        // is missing is counted afresh in the next round.
        solo_.reset();
        todo_.clear();
      } else if (span.first + o.got < span.second) {
        todo_.emplace_front(span.first + o.got, span.second);
      }
      switch (o.end) {
        case End::kDone:
        case End::kStopped:
          break;
        case End::kFault:
          sourceFault(si, o.fault, *o.err);
          break;
        case End::kLocal:
          if (!error_) error_ = *o.err;
          stopAll();
          break;
      }
      cv_.notify_all();
      if (o.got > 0) {
        lk.unlock();
        auto st = writeRecord(&fd);
        lk.lock();
        if (!st) {
          if (!error_) error_ = st.error();
          stopAll();
        }
      }
    }
  }

  // A cancel by the caller, with its identity (cancelled or deadline) kept.
  base::Error cancelled() const {
    auto why = ctx_.Err();
    if (why && why->Id() != nullptr) return base::Error(kStallMessage, *why->Id());
    return base::Error(kStallMessage);
  }

  Outcome fault(int64_t got, std::string why, base::Error err) {
    return {End::kFault, got, std::move(why), std::move(err)};
  }

  Outcome fetchSpan(size_t slot, size_t si, Span& span, platform::File& fd,
                    const base::Context& scope) {
    const Source& src = sources_[si];
    const Config& cfg = c_.Config();
    const SourceRules rules = rulesFor(cfg, src.mirror, conns_);
    const http::Client& hc = src.mirror ? c_.MirrorHTTP() : c_.PatchHTTP();
    const std::string& rel = f_.rel;
    auto [reqCtx, cancel] = base::WithCancel(scope);
    base::ScopeExit release{[&] { cancel(); }};
    const auto stallPeriod = rules.stall.count() > 0 ? rules.stall : cfg.Stall;
    reqCtx.SetDeadline(base::Clock::now() +
                       (rules.answer.count() > 0 ? rules.answer : stallPeriod));

    // Why the transfer ended when its scope did: the caller's cancel is this machine's, a stop
    // from another connection is nobody's, and only then is the source silent.
    auto ended = [&](int64_t got, const base::Error& err) -> Outcome {
      if (ctx_.Err()) return {End::kLocal, got, "", cancelled()};
      if (scope.Err()) return {End::kStopped, got};
      if (reqCtx.Err()) return fault(got, "the connection stalled", base::Error(kStallMessage));
      return fault(got, err.Message(), err);
    };

    http::Request req;
    req.url = requestURL(src.base, rel);
    req.ctx = reqCtx;
    req.headers.Set("Range", fmt::format("bytes={}-{}", span.first, span.second - 1));
    auto resp = hc.Do(std::move(req));
    if (!resp) {
      if (ctx_.Err() || scope.Err()) return ended(0, resp.error());
      return fault(0, resp.error().Message(), resp.error());
    }
    if ((*resp)->status == 206) {
      int64_t first = 0, last = 0, total = 0;
      const bool ok =
          contentRange(**resp, first, last, total) && first == span.first &&
          last == span.second - 1 && (total < 0 || total == f_.size) &&
          ((*resp)->contentLength < 0 || (*resp)->contentLength == span.second - span.first);
      if (!ok) {
        const std::string got = (*resp)->headers.Get("Content-Range");
        (*resp)->Close();
        return fault(0,
                     fmt::format("answered bytes {}-{} with {}", span.first, span.second - 1,
                                 base::Quote(got)),
                     base::Error(fmt::format("{}: asked for bytes {}-{}, got {}", rel, span.first,
                                             span.second - 1, base::Quote(got))));
      }
      std::lock_guard lk(mu_);
      rangesSeen_ = true;
    } else if ((*resp)->status == 200) {
      // The source ignores Range. Once ranges come from elsewhere it is only left aside for
      // this file; before, it serves the whole file over this one connection.
      std::unique_lock lk(mu_);
      if ((rangesSeen_ && !sources_[si].noRanges) || solo_) {
        sources_[si].noRanges = true;
        lk.unlock();
        (*resp)->Close();
        return {End::kStopped, 0};
      }
      sources_[si].noRanges = true;
      solo_ = slot;
      for (size_t i = 0; i < cancels_.size(); i++) {
        if (i != slot) cancels_[i]();
      }
      cv_.notify_all();
      // The others stop at once; nothing but this connection writes the file from here.
      cv_.wait(lk, [&] { return inflight_ <= 1 || ctx_.Err(); });
      lk.unlock();
      span = {0, f_.size};
      if ((*resp)->contentLength >= 0 && (*resp)->contentLength != f_.size) {
        (*resp)->Close();
        return fault(0,
                     fmt::format("sent {} bytes for a file of {}", (*resp)->contentLength, f_.size),
                     base::Error(fmt::format("{}: got {} of {} bytes; try again", rel,
                                             (*resp)->contentLength, f_.size)));
      }
    } else {
      (*resp)->Close();
      return fault(0, "HTTP " + (*resp)->statusText, statusError(rel, **resp));
    }

    const int64_t want = span.second - span.first;
    int64_t count = 0;
    const http::StallTimer body(reqCtx, stallPeriod);
    PaceWatch pace(rules);
    std::optional<Outcome> stop;
    auto read = http::ReadBody(
        **resp, kPiece,
        [&](std::string_view piece) -> base::Result<http::Next> {
          const auto n = static_cast<int64_t>(piece.size());
          if (count + n > want) {
            stop = fault(
                count, fmt::format("more than {} bytes", want),
                base::Error(fmt::format("{}: got more than {} bytes; try again", rel, f_.size)));
            return base::Fail("too long");
          }
          if (auto st =
                  fd.WriteAt(piece.data(), piece.size(), static_cast<uint64_t>(span.first + count));
              !st) {
            stop = Outcome{End::kLocal, count, "", st.error()};
            return base::Fail(st.error());
          }
          count += n;
          live_[slot] = count;
          if (pace.Slow(count)) {
            stop = fault(count, pace.Fault(),
                         base::Error(fmt::format("{}: the mirror is {}", rel, pace.Fault())));
            return base::Fail("slow");
          }
          return http::Next::kMore;
        },
        &body);
    if (stop) return *stop;
    if (!read) return ended(count, read.error());
    if (count != want) {
      return fault(count, fmt::format("got {} of {} bytes", count, want),
                   base::Error(fmt::format("{}: got {} of {} bytes; try again", rel, count, want)));
    }
    return {End::kDone, count};
  }

  const Client& c_;
  const base::Context ctx_;
  Sources& src_;
  const FileFetch& f_;
  const int conns_;
  const int64_t rangeSize_;
  const std::string rpart_, rec_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Source> sources_;
  Spans done_;
  std::deque<Span> todo_;
  int inflight_ = 0;
  int running_ = 0;
  std::unique_ptr<std::atomic<int64_t>[]> live_;  // each worker's bytes of its span so far
  std::vector<base::CancelFunc> cancels_;
  std::vector<std::string> notes_;
  std::optional<base::Error> error_;      // ends the fetch
  std::optional<base::Error> serverErr_;  // the patch server's failure
  std::optional<base::Error> lastErr_;    // the last mirror's failure
  bool rangesSeen_ = false;
  std::optional<size_t> solo_;  // the worker fetching the whole file over one connection
  std::set<std::string> served_;
  std::mutex recMu_;
};

}  // namespace

base::Status fetchRanged(const Client& c, const base::Context& ctx, Sources& src,
                         const FileFetch& f, int connections, int64_t rangeSize,
                         RangedAttempt* att) {
  RangedAttempt ignored;
  RangedAttempt& a = att ? *att : ignored;
  a = {};
  Job job(c, ctx, src, f, connections, rangeSize);
  return job.Run(a);
}

}  // namespace patcher::detail
