#include "applier/localhost.h"

#include <cstring>
#include <map>
#include <optional>

#include <re2/re2.h>

#include "base/relpath.h"
#include "platform/platform.h"
#include "applier/migrate.h"
#include "base/strings.h"
#include "grf/grf.h"

namespace applier {
namespace {

constexpr char kWebPort[] = "8888";

// host:port or [host]:port split the way the standard network libraries do; nullopt when the
// text is not of that form (then it is taken as a bare host).
std::optional<std::string> splitHost(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t from = 0, to = 0;  // where a stray '[' or ']' is looked for
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    from = 1;
    to = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.find('[', from) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', to) != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

bool localAddress(const std::string& host) {
  const std::vector<uint8_t> a = platform::ParseIPAddress(host);
  if (a.size() == 4) return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  if (a.size() != 16) return false;
  static const unsigned char kZero[16] = {};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;
  if (std::memcmp(a.data(), kMapped, 12) == 0) {
    return a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
  }
  return false;
}

// The client's files are CP949 or plain bytes, not UTF-8: match byte by byte so that no byte
// sequence stops a match.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& addressPattern() {
  static const RE2 re("(?i)(<address>)([^<]*)(</address>)", byteOptions());
  return re;
}

const RE2& webHostPattern() {
  static const RE2 re("(?m)^(\\s*WebHost\\s*=\\s*\")([^\"]*)(\")", byteOptions());
  return re;
}

// RE2 rewrite strings give "\" a meaning; the host goes in as literal text.
std::string literal(const std::string& s) { return base::ReplaceAll(s, "\\", "\\\\"); }

}  // namespace

bool IsLocal(std::string_view hostport) {
  std::string_view t = base::TrimSpace(hostport);
  std::string host = splitHost(t).value_or(std::string(t));
  size_t b = host.find_first_not_of("[]");
  host = b == std::string::npos ? "" : host.substr(b, host.find_last_not_of("[]") - b + 1);
  if (host.empty() || base::EqualsIgnoreCase(host, "localhost")) return true;
  return localAddress(host);
}

Rewrite localizer(std::string_view path, const std::string& host) {
  // Folder and name compare in lower case; grf::Key is the archive's own case rule.
  std::string key = base::ReplaceAll(grf::Key(path), "\\", "/");
  auto slash = key.rfind('/');
  std::string folder = slash == std::string::npos ? "" : key.substr(0, slash);
  std::string name = slash == std::string::npos ? key : key.substr(slash + 1);

  if (folder == "data" && (name == "clientinfo.xml" || name == "sclientinfo.xml")) {
    return [rewrite = "\\1" + literal(host) + "\\3"](const std::string& in) {
      std::string out = in;
      RE2::GlobalReplace(&out, addressPattern(), rewrite);
      return out;
    };
  }
  if (base::HasPrefix(name, "externalsettings_") && base::HasSuffix(name, ".lub")) {
    std::string web =
        host.find(':') != std::string::npos ? "[" + host + "]:" + kWebPort : host + ":" + kWebPort;
    return [rewrite = "\\1" + literal(web) + "\\3"](const std::string& in) {
      std::string out = in;
      RE2::GlobalReplace(&out, webHostPattern(), rewrite);
      return base::ReplaceAll(std::move(out), "\"https://\"", "\"http://\"");
    };
  }
  return {};
}

base::Result<int> Localize(const std::string& dir, const std::string& exe,
                           const std::string& host) {
  const std::string path = base::JoinOwn(dir, ArchiveName(dir, exe));
  std::map<std::string, std::string> changed;
  {
    grf::Archive archive = TRY(grf::Open(path));
    for (const grf::Entry& e : archive.Entries()) {
      std::string entryPath = base::ReplaceAll(e.Name, "\\", "/");
      Rewrite rewrite = localizer(entryPath, host);
      if (!rewrite) continue;
      std::string content = TRY(archive.Read(e));
      std::string out = rewrite(content);
      if (out != content) changed[entryPath] = std::move(out);
    }
    TRY(archive.Close());
  }
  if (changed.empty()) return 0;
  TRY(grf::Merge(path, changed, {}));
  return static_cast<int>(changed.size());
}

}  // namespace applier
