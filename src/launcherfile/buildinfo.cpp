/*
 * Finds the settings block a launcher carries, parses it and words it as a report. ReadBuildInfo
 * loads the whole file, tries ParseBuildInfo at the places where the tag occurs and takes the
 * first block that parses, so the parser also decides what counts as a block. Report needs just a
 * filled-in BuildInfo and uses minisig to turn key lines into key IDs.
 */
#include "launcherfile/buildinfo.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "minisig/minisig.h"
#include "platform/file.h"

namespace launcherfile {
namespace {

// Generous for four settings and a handful of keys; a longer run of text is not a block.
constexpr size_t kMaxBlock = 8192;

// Empty pieces are dropped: in "a, b" the comma at 1 ends "a", the space at 2 adds nothing, and
// "b" follows.
std::vector<std::string> splitKeys(std::string_view list) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    if (end > i) out.emplace_back(list.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace

base::Result<BuildInfo> ParseBuildInfo(std::string_view block) {
  if (!block.starts_with(kBuildInfoTag)) return base::Fail("no build information");
  block.remove_prefix(std::string_view(kBuildInfoTag).size());
  BuildInfo info;
  bool ended = false, signing = false;
  while (!block.empty() && !ended) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    // npos + 1 would wrap to 0 and remove nothing, so a last line without a line end would be read
    // forever.
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    if (line.empty()) continue;
    if (line == "end;") {
      ended = true;
      break;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail("build information: a line without =");
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "version") {
      info.version = v;
    } else if (k == "server") {
      info.server = v;
    } else if (k == "site") {
      info.site = v;
    } else if (k == "request-signing") {
      if (v != "yes" && v != "no") return base::Fail("build information: request-signing");
      info.signsRequests = v == "yes";
      signing = true;
    } else if (k == "manifest-keys") {
      info.manifestKeys = splitKeys(v);
    }
    // Other keys are a later build's; what this reader knows is still read right.
  }
  // Without a request-signing line the default false would pass for a real answer; the other
  // settings may be missing.
  if (!ended || !signing) return base::Fail("build information: incomplete");
  return info;
}

std::string Report(const BuildInfo& info, std::string_view platform) {
  std::string out = fmt::format("ZorvaRO-Launcher {} ({})\n", info.version, platform);
  out += "patch server: " + info.server + "\n";
  out +=
      "web site: " + (info.site.empty() ? "the patch server's URL less patch/" : info.site) + "\n";
  out += info.signsRequests ? "request signing: yes (the key is not shown)\n"
                            : "request signing: no, requests go out unsigned\n";
  if (info.manifestKeys.empty()) return out + "manifest keys: none, manifests are not checked\n";
  std::string ids;
  for (const auto& k : info.manifestKeys) {
    // A key that does not parse still takes a place in the list, so the IDs match the count.
    auto key = minisig::ParsePublicKey(k);
    ids += (ids.empty() ? "" : ", ") + (key ? minisig::KeyIdText(key->id) : "unreadable");
  }
  return out +
         fmt::format("manifest keys: {} (key ID {}); manifests must be signed with one of them\n",
                     info.manifestKeys.size(), ids);
}

base::Result<std::optional<BuildInfo>> ReadBuildInfo(const std::string& path) {
  std::string data = TRY(platform::ReadFile(path));
  const std::string_view all = data;
  const std::string_view tag = kBuildInfoTag;
  // The tag also stands alone in any program that links this reader; only a whole block counts.
  for (size_t at = all.find(tag); at != std::string_view::npos; at = all.find(tag, at + 1)) {
    std::string_view rest = all.substr(at, kMaxBlock);
    // Stops at a NUL, so a lone tag does not run on into the strings stored after it; with no NUL,
    // min keeps the whole piece.
    rest = rest.substr(0, std::min(rest.size(), rest.find('\0')));
    if (auto info = ParseBuildInfo(rest)) return std::optional<BuildInfo>(*std::move(info));
  }
  // A file without a block is a success with no value; a failed read has already returned an
  // error.
  return std::optional<BuildInfo>();
}

}  // namespace launcherfile
