#include "applier/migrate.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/relpath.h"
#include "platform/file.h"
#include "base/strings.h"

namespace applier {
namespace {

constexpr std::string_view kNeedle = "odata.grf";
constexpr size_t kSearchBuffer = 1 << 20;
constexpr size_t kMaxINILine = 65536;

// The game's executable, when its name (which may come from the patch server) lies inside the
// folder; a name that does not is never read.
std::optional<std::string> gameFile(const std::string& dir, const std::string& exe) {
  auto rel = base::RelPath::Parse(exe);
  if (!rel) return std::nullopt;
  return base::Join(dir, *rel);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Executables run to hundreds of megabytes, so the search streams through one buffer and keeps
// the last len(needle)-1 bytes of each piece in front of the next, which finds a match that
// straddles two reads. Only ASCII letters are folded: the needle is ASCII, and no other byte
// folds to an ASCII letter of it.
bool readsEmbeddedGRF(const std::string& exePath, size_t bufSize) {
  auto f = platform::Open(exePath, platform::Mode::kRead);
  if (!f) return false;
  const size_t keep = kNeedle.size() - 1;
  std::string buf(keep + std::max<size_t>(bufSize, 1), '\0');
  size_t have = 0;  // bytes at the front carried over from the previous piece
  for (;;) {
    auto n = f->Read(buf.data() + have, buf.size() - have);
    if (!n || *n == 0) return false;
    for (size_t i = have; i < have + *n; i++) buf[i] = lower(buf[i]);
    have += *n;
    if (std::string_view(buf.data(), have).find(kNeedle) != std::string_view::npos) return true;
    if (have > keep) {
      std::memmove(buf.data(), buf.data() + have - keep, keep);
      have = keep;
    }
  }
}

bool ReadsEmbeddedGRF(const std::string& exePath) {
  return readsEmbeddedGRF(exePath, kSearchBuffer);
}

std::string ArchiveName(const std::string& dir, const std::string& exe) {
  if (auto game = gameFile(dir, exe); game && ReadsEmbeddedGRF(*game)) return kEmbeddedGRF;
  return kLocalGRF;
}

base::Status Migrate(const std::string& dir, const std::string& exe) {
  auto game = gameFile(dir, exe);
  if (!game) return {};
  if (ReadsEmbeddedGRF(*game)) return toEmbedded(dir);
  return toDataINI(dir);
}

base::Status toEmbedded(const std::string& dir) {
  TRY(moveArchive(dir, kLocalGRF, kEmbeddedGRF));
  return platform::RemoveIfExists(base::JoinOwn(dir, kDataINI));
}

base::Status toDataINI(const std::string& dir) {
  TRY(moveArchive(dir, kEmbeddedGRF, kLocalGRF));
  return writeDataINI(dir);
}

base::Status moveArchive(const std::string& dir, const std::string& from, const std::string& to) {
  const std::string src = base::JoinOwn(dir, from), dst = base::JoinOwn(dir, to);
  if (!platform::Exists(src)) return {};
  if (platform::Exists(dst)) return platform::RemoveIfExists(src);
  return platform::Replace(src, dst);
}

std::vector<std::string> readDataINI(const std::string& path) {
  std::vector<std::string> kept;
  bool inData = false;
  // Stops at a line too long for a settings line (not the file we expect), without ever holding
  // more than one line's worth of it. A file that cannot be read keeps nothing.
  (void)platform::ForEachLine(path, kMaxINILine, [&](std::string_view line) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && t[0] == '[') {
      inData = base::EqualsIgnoreCase(t, "[Data]");
      return;
    }
    if (!inData || t.empty()) return;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view v = base::TrimSpace(t.substr(eq + 1));
    if (v.empty() || base::EqualsIgnoreCase(v, kLocalGRF)) return;
    kept.emplace_back(v);
  });
  return kept;
}

base::Status writeDataINI(const std::string& dir) {
  const std::string path = base::JoinOwn(dir, kDataINI);
  std::vector<std::string> names = readDataINI(path);
  if (names.empty()) names.push_back("data.grf");
  std::string out = "[Data]\r\n1=local.grf\r\n";
  for (size_t i = 0; i < names.size(); i++) out += fmt::format("{}={}\r\n", i + 2, names[i]);
  // Every patch comes through here, and the file rarely changes after the first. The size goes
  // first so that a stray huge file is never read whole.
  if (auto st = platform::Stat(path);
      st && st->kind == platform::FileInfo::kFile && st->size == out.size()) {
    if (auto now = platform::ReadFile(path); now && *now == out) return {};
  }
  // The game finds its archives only through this file, and the names it lists beyond ours
  // exist nowhere else: a run killed halfway through an in-place rewrite would lose them.
  return platform::WriteFileAtomic(path, out, ".tmp");
}

}  // namespace applier
