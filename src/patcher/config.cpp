

#include "platform/file.h"
#include "base/relpath.h"
#include "base/strings.h"
#include "patcher/config.h"
#include "patcher/internal.h"

namespace patcher {

namespace {
// A settings line longer than this ends the reading; everything read before it stays.
constexpr size_t kMaxINILine = 65536;
}  // namespace

namespace detail {

std::string first(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return "";
}

std::string siteOf(const std::string& server) {
  if (base::HasSuffix(server, "patch/")) return server.substr(0, server.size() - 6);
  return server;
}

std::vector<std::pair<std::string, std::string>> readINI(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> table;
  auto set = [&](std::string key, std::string value) {
    for (auto& kv : table) {
      if (kv.first == key) {
        kv.second = std::move(value);
        return;
      }
    }
    table.emplace_back(std::move(key), std::move(value));
  };
  // A settings file that cannot be read counts as no settings.
  (void)platform::ForEachLine(path, kMaxINILine, [&](std::string_view line) {
    std::string_view t = base::TrimSpace(line);  // also drops the CR of CR LF
    if (t.empty() || t[0] == '#' || t[0] == ';') return;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return;
    set(base::ToLower(base::TrimSpace(t.substr(0, eq))),
        std::string(base::TrimSpace(t.substr(eq + 1))));
  });
  return table;
}

}  // namespace detail

void AdoptLegacyFiles(const std::string& dir) {
  const std::pair<const char*, const char*> pairs[] = {{kLegacySettingsFile, kSettingsFile},
                                                       {kLegacyStateFile, kStateFile}};
  for (const auto& [older, current] : pairs) {
    std::string cur = base::JoinOwn(dir, current);
    if (platform::Exists(cur)) continue;
    (void)platform::Replace(base::JoinOwn(dir, older), cur);
  }
}

Config LoadConfig(const std::string& dir, const std::string& defaultServer,
                  const std::string& defaultExe, const std::string& serverOption,
                  const std::string& defaultSite) {
  // A run has renamed an older build's file by now; a check reads it where it lies.
  std::string settings = base::JoinOwn(dir, kSettingsFile);
  if (!platform::Exists(settings)) settings = base::JoinOwn(dir, kLegacySettingsFile);
  auto table = detail::readINI(settings);
  auto value = [&](const char* key) -> std::string {
    for (const auto& kv : table) {
      if (kv.first == key) return kv.second;
    }
    return "";
  };
  Config c;
  c.Server = detail::first({serverOption, value("server"), defaultServer});
  if (!base::HasSuffix(c.Server, "/")) c.Server += "/";
  c.Site = detail::first({value("site"), defaultSite, detail::siteOf(c.Server)});
  if (!base::HasSuffix(c.Site, "/")) c.Site += "/";
  c.Exe = detail::first({value("exe"), defaultExe});
  c.Lang = value("lang");
  c.Dir = dir;
  return c;
}

base::Status SetINIValue(const std::string& dir, const std::string& key, const std::string& value) {
  std::string path = base::JoinOwn(dir, kSettingsFile);
  std::vector<std::string> lines;
  auto data = platform::ReadFile(path);
  if (!data) {
    // Only a missing file starts from nothing: a file that exists but cannot be read must not be
    // replaced by one holding just the new line.
    if (!base::Is(data.error(), platform::ErrNotExist)) return base::Fail(data.error());
  } else {
    std::string text = base::ReplaceAll(*data, "\r\n", "\n");
    lines = base::Split(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
  }
  bool matched = false;
  for (auto& line : lines) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (base::EqualsIgnoreCase(base::TrimSpace(std::string_view(line).substr(0, eq)), key)) {
      line = key + "=" + value;
      matched = true;
    }
  }
  if (!matched) lines.push_back(key + "=" + value);
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  // The file also holds the server owner's settings: rewritten in place, a full disk or a kill
  // halfway would leave the launcher without them.
  return platform::WriteFileAtomic(path, out, ".tmp");
}

}  // namespace patcher
