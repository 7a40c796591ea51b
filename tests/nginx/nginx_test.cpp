// The patch server as a server owner runs it: Debian's nginx with the configuration in
// deploy/nginx/ (the njs signature check included), serving a folder that `mkpatch publish`
// filled, and the launcher's whole console job against it. Each case starts its own nginx on a
// free port of 127.0.0.1 with its own prefix in a temporary folder (pid file, logs and temporary
// files inside it), from the shipped files: conf.d/ and zorva/ copied as they are, the server
// block taken from sites-available/zorva-patch with only its address, folders and TLS lines
// changed. The launcher is a build that signs its requests with a key made for this build folder.
//
// Skips when nginx or its JavaScript module is not installed (scripts/setup installs both).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http.h"
#include "base/strings.h"
#include "patchauth/patchauth.h"
#include "platform/file.h"
#include "testutil/files_testutil.h"
#include "testutil/process_testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AnyOf;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;
using testutil::Exit;
using testutil::GameData;
using testutil::ReadAll;
using testutil::RunProgram;
using testutil::SplitLines;
using testutil::WriteAll;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// --- what is installed ---------------------------------------------------------------------

std::string findNginx() {
  // A non-empty ZORVA_NGINX decides alone. When it does not name an executable the result is empty
  // and the cases skip; the search below is not tried, so no other nginx runs in its place.
  if (const char* env = std::getenv("ZORVA_NGINX"); env && *env) {
    return ::access(env, X_OK) == 0 ? env : "";
  }
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH is cut by turning its colons into newlines, so "/usr/local/bin:/usr/bin" gives two
  // folders. Empty entries, which a shell reads as the current folder, are passed over.
  for (const auto& dir : SplitLines(std::regex_replace(path, std::regex(":"), "\n"))) {
    if (!dir.empty() && ::access((dir + "/nginx").c_str(), X_OK) == 0) return dir + "/nginx";
  }
  // An ordinary user's PATH often lacks the sbin folders, so the usual places are tried by name.
  for (const char* p :
       {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/local/nginx/sbin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// The JavaScript module, from the modules folder nginx was built with.
std::string findJsModule(const std::string& nginx, const fs::path& scratch) {
  // nginx writes its -V text, with the configure arguments, to stderr. Joining both streams keeps
  // the search below independent of that.
  Exit v = RunProgram({nginx, "-V"}, {}, scratch, 30s);
  std::smatch m;
  std::string text = v.out + v.err;
  std::string dir = "/usr/lib/nginx/modules";
  // The path ends at the first blank. Without the argument in the text, the default folder set
  // above stays.
  if (std::regex_search(text, m, std::regex("--modules-path=(\\S+)"))) dir = m[1];
  fs::path so = fs::path(dir) / "ngx_http_js_module.so";
  return fs::exists(so) ? so.string() : "";
}

// Finds the libfaketime library in a folder one level below /usr/lib, as on Debian with its
// per-architecture folders, then directly below it. With the error code, a /usr/lib that cannot be
// opened gives an empty loop instead of an exception. Empty means not found, and the one case that
// needs it skips.
std::string findFaketime() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    fs::path so = e.path() / "faketime" / "libfaketime.so.1";
    if (fs::exists(so, ec)) return so.string();
  }
  return fs::exists("/usr/lib/faketime/libfaketime.so.1", ec) ? "/usr/lib/faketime/libfaketime.so.1"
                                                              : "";
}

// Asks the kernel for a port by binding port 0 on loopback and reading back the number it chose;
// -1 when that fails. The socket is closed before returning, so another program may take the port
// before nginx binds it. Both Start methods that call this therefore try again with new ports.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// A connection is opened and closed with no request sent. The start loop can poll with it and
// leave no line in the access log, which matters to the cases that look at the log's first line or
// its length.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// One nginx process on the configuration under a prefix (conf/nginx.conf, logs/), stopped with
// SIGTERM.
class NginxProcess {
 public:
  explicit NginxProcess(std::string what) : what_(std::move(what)) {}
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;
  ~NginxProcess() { Stop(); }

  // Starts it and waits until every port accepts. Nothing when nginx found a port taken
  // (another program took it between our look and nginx's bind): the caller picks others.
  std::optional<testing::AssertionResult> Start(const std::string& bin, const fs::path& prefix,
                                                const testutil::Env& env,
                                                const std::vector<int>& ports) {
    // Retries use the same prefix and nginx appends to its log. An old "Address already in use"
    // left here would make a later, different failure look like a taken port.
    fs::remove(prefix / "logs" / "error.log");
    // The -e argument names the log nginx uses before it has read its configuration, so early
    // failures also land in the file read below. Relative paths in the configuration start from
    // the -p prefix, which keeps an installed nginx's own files out of play.
    pid_ = testutil::StartProgram({{bin, "-p", prefix.string() + "/", "-c", "conf/nginx.conf",
                                    "-e", (prefix / "logs" / "error.log").string()},
                                   env,
                                   prefix / "logs" / "stdout.txt",
                                   prefix / "logs" / "stderr.txt"});
    if (pid_ < 0) return testing::AssertionFailure() << "cannot start " << bin;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      // An early exit is noticed here instead of after the full 20 seconds. The call also reaps
      // the process, so its pid may be given to another one; setting pid_ to -1 keeps Stop from
      // signalling that.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (std::ranges::all_of(ports, accepts)) return testing::AssertionSuccess();
    }
    // Reached when nginx exited or when 20 seconds passed without all ports accepting. In the
    // second case Stop ends the process that is still running; in the first it does nothing.
    std::string why =
        ReadAll(prefix / "logs" / "stderr.txt") + ReadAll(prefix / "logs" / "error.log");
    Stop();
    // Three results leave this method: success, a failure that carries nginx's own words, and
    // nothing for a taken port. The callers loop on the last one alone.
    if (why.find("Address already in use") != std::string::npos) return std::nullopt;
    return testing::AssertionFailure() << what_ << " did not start:\n" << why;
  }

  // May be called any number of times, and the destructor calls it again. The check matters
  // because kill with 0 or -1 would signal a whole process group or every process the user may
  // signal.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // pid_ is cleared as the wait begins, so the process is waited for once. A process that
    // outlasts 10 seconds fails the test but does not end it, which also works from a destructor.
    if (testutil::WaitProgram(std::exchange(pid_, -1), 10s).timed_out)
      ADD_FAILURE() << what_ << " did not stop on SIGTERM";
  }

 private:
  std::string what_;
  pid_t pid_ = -1;
};

// --- HTTP as it goes on the wire -----------------------------------------------------------

struct Answer {
  // Stays 0 when the connection failed or no complete header came, so a check for a real status
  // fails as well.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request written byte for byte (no client library tidies the target), read to the end.
Answer request(int port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers) {
  Answer a;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
    return a;
  }
  // With "Connection: close" the end of the stream marks the end of the answer, so no length has
  // to be read from the headers. The target is pasted in unchanged: "/patch/../secret.txt" reaches
  // nginx with its dots.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  // One write may take only part of the request, so the loop goes on from where the last one
  // ended. On an error it stops, and whatever answer arrives is judged below.
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::write(fd, req.data() + sent, req.size() - sent);
    if (n <= 0) break;
    sent += size_t(n);
  }
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, size_t(n));
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no answer to " << method << " " << target << ": " << raw;
    return a;
  }
  Lines head = SplitLines(raw.substr(0, end));
  // "HTTP/1.1 206 Partial Content" gives 206; the minor version is read and dropped.
  if (!head.empty()) sscanf(head[0].c_str(), "HTTP/1.%*d %d", &a.status);
  for (size_t i = 1; i < head.size(); i++) {
    std::string l = head[i];
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // The first colon ends the name, so a value with colons of its own, such as a URL, stays
    // whole. Lines without a colon are passed over.
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string k = l.substr(0, colon), v = l.substr(colon + 1);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For a value of blanks alone the search gives npos, and erasing that many characters leaves
    // an empty string.
    v.erase(0, v.find_first_not_of(' '));
    // When a header comes twice the later value replaces the earlier one.
    a.headers[k] = v;
  }
  a.body = raw.substr(end + 4);
  return a;
}

// The launcher's signature, computed here on its own from the request line's target.
std::string signature(const std::string& key, const std::string& method, const std::string& target,
                      const std::string& time) {
  // The first question mark splits the target and later ones stay in the query. Without one,
  // substr(0, npos) takes the whole target as the path.
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  // Four fields joined by newlines, nothing decoded. GET of "/patch/manifest.json?v=2&x=%41" at
  // 1800000000 signs "GET", "/patch/manifest.json", "v=2&x=%41" and "1800000000". Without a query
  // the third field is empty but its newline stays. The Range header is not among the fields.
  std::string canon = method + "\n" + path + "\n" + query + "\n" + time;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The key's characters are used as they are, with no decoding from hex. SHA-256 fills 32 bytes
  // of the buffer, which become 64 hex digits.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(canon.data()), canon.size(), mac, &len);
  std::string hex;
  // Two digits per byte, with a leading zero where needed: 10 becomes "0a". The server compares
  // lower case, as the case with capitals shows.
  for (unsigned i = 0; i < len; i++) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The same text goes into the time header and into the signed fields; were they written
// differently, the signature would not match. The time is a parameter so that a case can sign for
// the past or the future.
Headers signedFor(const std::string& key, const std::string& method, const std::string& target,
                  int64_t time) {
  std::string t = std::to_string(time);
  return {{"X-Zorva-Time", t}, {"X-Zorva-Sig", signature(key, method, target, t)}};
}

// One line of the zorva_patch access log.
struct Logged {
  // The target is the path and query as they stood in the request line, so cases compare it with
  // the text that was sent.
  std::string method, target;
  int status = 0;
  // The bytes of the body without the headers: a range of 1 MiB is logged as 1048576, which
  // coverOnce and the resume case compare with file sizes.
  int64_t bytes = 0;
  // Empty when the signature check accepted the request; otherwise the reason, such as "clock off
  // by -45 s".
  std::string range, refused;
};

std::vector<Logged> parseLog(const std::string& text) {
  // The whole line has to match, from method and target through status and bytes to range and
  // refused; the two quoted fields between are matched but not kept. A changed log format thus
  // fails the test instead of putting values into the wrong members.
  static const std::regex line(
      R"re(^\S+ - \S+ \[[^\]]*\] "(\S+) (\S+) [^"]*" (\d+) (\d+) "[^"]*" "[^"]*" range="([^"]*)" refused="([^"]*)"$)re");
  std::vector<Logged> out;
  for (const auto& l : SplitLines(text)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      ADD_FAILURE() << "access log line in an unknown format: " << l;
      continue;
    }
    out.push_back({m[1], m[2], std::stoi(m[3]), std::stoll(m[4]), m[5], m[6]});
  }
  return out;
}

// --- nginx with the shipped configuration --------------------------------------------------

struct ServerSetup {
  // kSigned writes the key file and names it in the server block. kNone leaves the line that names
  // it out of the block. kMissingFile names the file but does not write it.
  enum class Key { kSigned, kNone, kMissingFile } key = Key::kSigned;
  std::string faketime;  // FAKETIME for nginx's clock, e.g. "+45"; empty: the real clock
  std::string limitRate{};    // limit_rate for every answer of the server block, e.g. "512k"
  bool ignoreRanges = false;  // max_ranges 0: every Range request gets the whole file
};

class Nginx {
 public:
  Nginx(std::string binary, std::string module)
      : bin_(std::move(binary)), module_(std::move(module)) {}
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx() { Stop(); }

  // Builds the prefix from the deploy folder, applies the setup, then tries up to five ports. The
  // port is part of site.conf, so the configuration is written again for each try. A failure other
  // than a taken port ends the loop at once.
  testing::AssertionResult Start(const fs::path& prefix, const fs::path& servedRoot,
                                 const std::string& key, const ServerSetup& setup,
                                 const std::string& faketimeLib) {
    prefix_ = prefix;
    // A second start in the same case begins with empty logs, so the counts taken from them cover
    // the new server alone. The server that used this prefix before must have stopped by now;
    // serve() sees to that.
    fs::remove_all(prefix);
    // nginx creates the last folder of a temp path itself but not the folders above it, and it
    // does not create a log folder.
    for (const char* d : {"conf", "logs", "tmp"}) fs::create_directories(prefix / d);
    const fs::path deploy = ZORVA_NGINX_DEPLOY;
    fs::copy(deploy / "conf.d", prefix / "conf" / "conf.d", fs::copy_options::recursive);
    fs::copy(deploy / "zorva", prefix / "conf" / "zorva", fs::copy_options::recursive);
    if (setup.ignoreRanges) {
      const fs::path loc = prefix / "conf" / "zorva" / "patch-location.conf";
      std::string conf = ReadAll(loc);
      const auto at = conf.find("    max_ranges 1;\n");
      if (at == std::string::npos)
        return testing::AssertionFailure() << "patch-location.conf has no max_ranges 1 line";
      // The 17 characters replaced are the four blanks and "max_ranges 1;", so the newline that
      // was matched along with them stays. The edit is made in the copy under the prefix, not in
      // the deploy folder.
      conf.replace(at, 17, "    max_ranges 0;");
      WriteAll(loc, conf);
    }
    const fs::path keyFile = prefix / "conf" / "zorva" / "signing.key";
    // The final newline in the file is not part of the key: signature() and the launcher work with
    // the key without it. The path is passed on for kMissingFile too, which is what makes the
    // server look for a file that is not there.
    if (setup.key == ServerSetup::Key::kSigned) {
      if (!platform::WriteFile(keyFile, key + "\n", platform::Perm::kOwnerOnly))
        return testing::AssertionFailure() << "cannot write " << keyFile;
    }
    for (int attempt = 0; attempt < 5; attempt++) {
      port_ = freePort();
      auto site =
          siteBlock(ReadAll(deploy / "sites-available" / "zorva-patch"), servedRoot,
                    setup.key == ServerSetup::Key::kNone ? "" : keyFile.string(), setup.limitRate);
      if (!site) return testing::AssertionFailure() << site.error().Message();
      WriteAll(prefix / "conf" / "site.conf", *site);
      WriteAll(prefix / "conf" / "nginx.conf", mainConf());
      testutil::Env env;
      // The library is preloaded into nginx alone. The test and the launcher keep the real clock,
      // so the two sides differ by the amount given.
      if (!setup.faketime.empty()) {
        env = {{"LD_PRELOAD", faketimeLib}, {"FAKETIME", setup.faketime}};
      }
      // Nothing means the port was taken, and the loop goes on with another. Success and other
      // failures are returned as they are.
      if (auto started = proc_.Start(bin_, prefix, env, {port_})) return *started;
    }
    return testing::AssertionFailure() << "no free port for nginx";
  }

  void Stop() { proc_.Stop(); }

  int Port() const { return port_; }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/patch/", port_); }
  // Reads the whole log again on each call. A case can keep an earlier size and look at the lines
  // after it.
  std::vector<Logged> Log() const { return parseLog(ReadAll(prefix_ / "logs" / "access.log")); }
  std::string ErrorLog() const { return ReadAll(prefix_ / "logs" / "error.log"); }

 private:
  // The shipped server block with this machine's address and folders. Each change must find
  // its line, so an edited example cannot slip past the test unchanged.
  base::Result<std::string> siteBlock(const std::string& shipped, const fs::path& servedRoot,
                                      const std::string& keyFile,
                                      const std::string& limitRate) const {
    std::string out;
    int listens = 0, roots = 0, keys = 0, logs = 0;
    for (const auto& line : SplitLines(shipped)) {
      // For an empty or all-blank line the search gives npos, and min turns that into the line's
      // length, so the substring is empty instead of out of range.
      std::string t = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
      // The first listen line becomes a plain one on loopback and further ones are dropped. The
      // server then speaks plain HTTP, so the ssl_ lines fall into the empty branch below and are
      // left out too.
      if (t.starts_with("listen ")) {
        if (listens++ == 0) out += fmt::format("    listen 127.0.0.1:{};\n", port_);
      } else if (t.starts_with("ssl_")) {
      } else if (t.starts_with("set $zorva_root ")) {
        roots++;
        out += "    set $zorva_root " + servedRoot.string() + ";\n";
      } else if (t.starts_with("set $zorva_key_file ")) {
        keys++;
        // The line is counted even when it is dropped for an empty key file, so the check at the
        // end holds for a server without a key as well.
        if (!keyFile.empty()) out += "    set $zorva_key_file " + keyFile + ";\n";
      } else if (t.starts_with("access_log ")) {
        logs++;
        out += "    access_log " + (prefix_ / "logs" / "access.log").string() + " zorva_patch;\n";
      } else if (t.starts_with("include zorva/patch-location.conf;") && !limitRate.empty()) {
        // The limit goes right before the include, in the same block, and the include line itself
        // is kept.
        out += "    limit_rate " + limitRate + ";\n" + line + "\n";
      } else {
        out += line + "\n";
      }
    }
    // Listen lines may come more than once, the other three exactly once. A renamed or doubled
    // line ends in an error here; otherwise the test could run with the server owner's paths still
    // in the configuration.
    if (listens == 0 || roots != 1 || keys != 1 || logs != 1) {
      return base::Failf(
          "sites-available/zorva-patch changed shape: {} listen, {} $zorva_root, {} key, {} "
          "access_log lines",
          listens, roots, keys, logs);
    }
    return out;
  }

  std::string mainConf() const {
    const std::string p = prefix_.string();
    // load_module has to stand before the events and http blocks, so it comes first.
    std::string conf = "load_module " + module_ + ";\n";
    // Without "daemon off" nginx would fork and the process we started would exit. waitpid would
    // then see an early end, and SIGTERM would no longer reach the master.
    conf += "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    conf += "pid " + p + "/logs/nginx.pid;\n";
    conf += "error_log " + p + "/logs/error.log info;\n";
    // Workers of a root master drop to an account that cannot enter the test's private folders.
    if (::geteuid() == 0) conf += "user root;\n";
    conf += "events { worker_connections 128; }\nhttp {\n";
    // Debian's build keeps these folders under /var/lib/nginx, where an ordinary user cannot
    // write, so all five are moved below the prefix.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += fmt::format("    {}_temp_path {}/tmp/{};\n", t, p, t);
    }
    // Relative includes are resolved from the folder of nginx.conf. These two, and the
    // zorva/patch-location.conf that the site block includes, therefore come from the copies under
    // the prefix, where ignoreRanges makes its edit.
    conf += "    include conf.d/zorva-patch.conf;\n    include site.conf;\n}\n";
    return conf;
  }

  std::string bin_, module_;
  fs::path prefix_;
  NginxProcess proc_{"nginx"};
  int port_ = -1;
};

// --- mirrors --------------------------------------------------------------------------------

// A port that is bound but never listens: connections to it are refused for as long as this
// lives, and no other program can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    // Unlike freePort, this keeps the socket open, which is what holds the port. When bind fails,
    // Port() stays -1, and the case checks for that before it uses the number.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// One request as a mirror's log records it, with every credential header it carried ("-" when
// absent).
struct MirrorLogged {
  std::string target;
  int status = 0;
  std::string sig, time, auth, cookie;
};

// Plain static mirrors, as a volunteer or a CDN runs them: one nginx with a server block per
// root, each on its own port with its own access log.
class MirrorNginx {
 public:
  explicit MirrorNginx(std::string binary) : bin_(std::move(binary)) {}
  MirrorNginx(const MirrorNginx&) = delete;
  MirrorNginx& operator=(const MirrorNginx&) = delete;
  ~MirrorNginx() { Stop(); }

  // Starts all mirrors in one nginx, with ports picked anew on each of up to five tries, since any
  // one of them may have been taken. The order of the roots is the numbering: root i gets port i
  // and mirror{i}.log, and URL(i) and Log(i) use the same index.
  testing::AssertionResult Start(const fs::path& prefix, const std::vector<fs::path>& roots) {
    prefix_ = prefix;
    fs::remove_all(prefix);
    for (const char* d : {"conf", "logs", "tmp"}) fs::create_directories(prefix / d);
    for (int attempt = 0; attempt < 5; attempt++) {
      ports_.clear();
      for (size_t i = 0; i < roots.size(); i++) ports_.push_back(freePort());
      WriteAll(prefix / "conf" / "nginx.conf", conf(roots));
      if (auto started = proc_.Start(bin_, prefix, {}, ports_)) return *started;
    }
    return testing::AssertionFailure() << "no free ports for the mirrors";
  }

  void Stop() { proc_.Stop(); }

  // The base URL of mirror i, a folder below its root as a mirror host would use.
  std::string URL(size_t i) const { return fmt::format("http://127.0.0.1:{}/zorva/", ports_[i]); }

  std::vector<MirrorLogged> Log(size_t i) const {
    // Follows the log_format line in conf() field by field, so the two have to change together.
    // The method is matched but not kept.
    static const std::regex line(
        R"re(^"(\S+) (\S+) [^"]*" (\d+) sig="([^"]*)" time="([^"]*)" auth="([^"]*)" cookie="([^"]*)"$)re");
    std::vector<MirrorLogged> out;
    for (const auto& l : SplitLines(ReadAll(prefix_ / "logs" / fmt::format("mirror{}.log", i)))) {
      std::smatch m;
      if (!std::regex_match(l, m, line)) {
        ADD_FAILURE() << "mirror log line in an unknown format: " << l;
        continue;
      }
      out.push_back({m[2], std::stoi(m[3]), m[4], m[5], m[6], m[7]});
    }
    return out;
  }

 private:
  std::string conf(const std::vector<fs::path>& roots) const {
    const std::string p = prefix_.string();
    std::string c = "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    c += "pid " + p + "/logs/nginx.pid;\nerror_log " + p + "/logs/error.log info;\n";
    if (::geteuid() == 0) c += "user root;\n";
    c += "events { worker_connections 128; }\nhttp {\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      c += fmt::format("    {}_temp_path {}/tmp/{};\n", t, p, t);
    }
    // nginx offers a request header as a variable in lower case with underscores, so X-Zorva-Sig
    // becomes $http_x_zorva_sig. It writes "-" for one that was not sent, and the mirror case
    // relies on that.
    c += "    log_format mirror '\"$request\" $status sig=\"$http_x_zorva_sig\" "
         "time=\"$http_x_zorva_time\" auth=\"$http_authorization\" cookie=\"$http_cookie\"';\n";
    for (size_t i = 0; i < roots.size(); i++) {
      // Doubled braces are fmt's way to write a single one. The root is joined with the full
      // request path, so /zorva/files/p0002.grf is looked up under zorva/files/ in that root.
      c += fmt::format(
          "    server {{\n        listen 127.0.0.1:{};\n        root {};\n"
          "        access_log {}/logs/mirror{}.log mirror;\n    }}\n",
          ports_[i], roots[i].string(), p, i);
    }
    return c + "}\n";
  }

  std::string bin_;
  fs::path prefix_;
  std::vector<int> ports_;
  NginxProcess proc_{"mirror nginx"};
};

// --- the cases -----------------------------------------------------------------------------

class PatchServer : public testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary folder's own path are resolved once here, and the other folders are
    // built from the result.
    root_ = fs::canonical(tmp_.path);
    nginxBin_ = findNginx();
    jsModule_ = nginxBin_.empty() ? "" : findJsModule(nginxBin_, root_);
    if (nginxBin_.empty() || jsModule_.empty()) {
      // Skipping in SetUp keeps the test body from running, but TearDown still runs, with no
      // server to reset.
      GTEST_SKIP() << "nginx with its JavaScript module (libnginx-mod-http-js) is not installed";
    }
    served_ = root_ / "srv";
    // served_ becomes $zorva_root and site_ lies in its patch/ folder, so the URL
    // /patch/manifest.json and the file srv/patch/manifest.json belong together.
    site_ = served_ / "patch";
    src_ = root_ / "src";
    client_ = root_ / "client";
    home_ = root_ / "home";
    fs::create_directories(home_);
  }

  void TearDown() override {
    // nginx writes its logs into the temporary folder, so it is stopped before the folder is dealt
    // with.
    srv_.reset();
    tmp_.KeepIfFailed("nginx test");
  }

  // Callers wrap this in ASSERT_NO_FATAL_FAILURE, because a fatal failure inside a helper leaves
  // just the helper and the case would otherwise carry on.
  void mkpatch(std::vector<std::string> args) {
    args.insert(args.begin(), ZORVA_NGINX_MKPATCH);
    testutil::RunTool(args, root_);
  }

  // The first release: a full client covering patch 1, and patches 1 to 3.
  void publishSample() {
    // The order matters: data.grf is packed into the client folder before that folder is published
    // as the base, and the patches follow by number. A fresh launcher then has three steps: the
    // full client, patch 2 and patch 3. Patch 1 is published too but already counts as part of the
    // full client.
    fs::path c = src_ / "client";
    WriteAll(c / "ragnarok.exe", "#!/bin/sh\n# stand-in game\n");
    WriteAll(c / "DATA.INI", "[Data]\r\n1=data.grf\r\n");
    WriteAll(c / "readme.txt", "readme of the sample client\n");
    // GameData gives the same bytes for the same arguments, so the cases rebuild them to check the
    // installed file. The size also has to leave a full client of more than 100000 bytes, which
    // the resume case needs.
    WriteAll(c / "data" / "texture" / "loading.bmp", GameData(300000, 1));
    WriteAll(src_ / "grfdata" / "data" / "clientinfo.xml", "clientinfo\n");
    ASSERT_NO_FATAL_FAILURE(
        mkpatch({"grf", (src_ / "grfdata").string(), (c / "data.grf").string()}));
    ASSERT_NO_FATAL_FAILURE(
        mkpatch({"publish", site_.string(), "base", c.string(), "-init", "-through", "1",
                 "-game-exe", "ragnarok.exe", "-client-version", "nginx sample"}));
    fs::path p = src_ / "patches";
    WriteAll(p / "1" / "data" / "p1.txt", "first patch, inside the full client\n");
    WriteAll(p / "2" / "System" / "new.lua", "new setting\n");
    WriteAll(p / "3" / "data" / "event.txt", "event table v3\n");
    for (int id = 1; id <= 3; id++) {
      std::vector<std::string> args = {"publish", site_.string(), "patch",
                                       (p / std::to_string(id)).string(), "-id",
                                       std::to_string(id)};
      // Patch 2 brings a folder the full client lacks, which mkpatch asks to be confirmed.
      if (id == 2) args.push_back("-new-top-level");
      // readme.txt is in the full client, so its absence after an install shows that patch 3 was
      // applied after the base.
      if (id == 3) args.insert(args.end(), {"-delete", "readme.txt"});
      ASSERT_NO_FATAL_FAILURE(mkpatch(args));
    }
    WriteAll(site_ / "news.json",
             R"([{"id":1,"title":"Hello","body":"","date":"2026-12-01T10:00:00Z"}])");
    WriteAll(site_ / "status.json", R"({"online":true,"players":3,"name":"Zorva RO"})");
  }

  // Assigning srv_ destroys the previous Nginx, which stops its process, before Start clears the
  // prefix both share. A case can therefore call this again to go on with another setup, and the
  // log begins anew.
  testing::AssertionResult serve(ServerSetup setup = {}) {
    srv_ = std::make_unique<Nginx>(nginxBin_, jsModule_);
    return srv_->Start(root_ / "nginx", served_, ZORVA_NGINX_KEY, setup, findFaketime());
  }

  // Runs the launcher to its end against the current server, so serve() has to come first. HOME
  // and the config folder point into the temporary folder, which keeps the settings of whoever
  // runs the tests out of the result.
  Exit launcher(std::vector<std::string> flags, testutil::Env extra = {}) {
    std::vector<std::string> argv = {ZORVA_NGINX_LAUNCHER, "-dir", client_.string(), "-server",
                                     srv_->URL()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    testutil::Env env = {{"HOME", home_.string()},
                         {"XDG_CONFIG_HOME", (home_ / ".config").string()}};
    env.insert(extra.begin(), extra.end());
    return RunProgram(argv, env, root_);
  }

  // Parsed from disk on each call, so it shows the latest publish, and baseFile() with it.
  nlohmann::json manifest() const {
    return nlohmann::json::parse(ReadAll(site_ / "manifest.json"));
  }
  std::string baseFile() const { return manifest()["base"]["file"]; }

  Answer get(const std::string& target, const Headers& h) {
    return request(srv_->Port(), "GET", target, h);
  }
  // The method is part of what is signed, so a request sent with another method needs it named
  // here.
  Headers signedNow(const std::string& target, const std::string& method = "GET") {
    return signedFor(ZORVA_NGINX_KEY, method, target, unixNow());
  }

  testutil::TempDir tmp_{"zorva-nginx"};
  fs::path root_, served_, site_, src_, client_, home_;
  std::string nginxBin_, jsModule_;
  std::unique_ptr<Nginx> srv_;
};

TEST_F(PatchServer, LauncherInstallsThenUpdatesWithSignedRequests) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());

  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err << srv_->ErrorLog();
  // Three steps: the full client, patch 2 and patch 3.
  EXPECT_EQ(SplitLines(r.out).back(), "All 3 step(s) installed.") << r.out;
  EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
  EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "new setting\n");
  EXPECT_FALSE(fs::exists(client_ / "readme.txt")) << "deleted by patch 3";
  auto state = nlohmann::json::parse(ReadAll(client_ / "ZorvaRO-Launcher.state.json"));
  EXPECT_EQ(state["applied"], 3);
  EXPECT_EQ(state["base"], baseFile());

  // Every request was signed and checked, and nothing was refused.
  auto log = srv_->Log();
  ASSERT_FALSE(log.empty());
  // Status 200 also says that the files came whole, since a range would be logged as 206.
  for (const auto& l : log) {
    EXPECT_EQ(l.status, 200) << l.target << " " << l.refused;
    EXPECT_EQ(l.refused, "") << l.target;
  }
  // The manifest names the files, so it has to come first. The patches go in order, which leaves
  // patch 3 for last.
  EXPECT_EQ(log.front().target, "/patch/manifest.json");
  EXPECT_EQ(log.back().target, "/patch/files/p0003.grf");

  // The owner publishes patch 4 while nginx serves; the next run installs only that.
  WriteAll(src_ / "patches" / "4" / "System" / "new.lua", "newer setting\n");
  ASSERT_NO_FATAL_FAILURE(
      mkpatch({"publish", site_.string(), "patch", (src_ / "patches" / "4").string(), "-id", "4",
               "-name", "Spring"}));
  // The log is not cleared between runs, so its old length marks where the second run begins.
  const size_t before = log.size();
  r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Lines out = SplitLines(r.out);
  EXPECT_THAT(out, testing::Contains("1 patch(es) to install.")) << r.out;
  EXPECT_EQ(out.back(), "All 1 step(s) installed.") << r.out;
  EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "newer setting\n");
  log = srv_->Log();
  // Two requests show that the installed state was used: neither the full client nor patches 2 and
  // 3 are asked for again.
  ASSERT_EQ(log.size(), before + 2) << "the manifest and patch 4, nothing else";
  EXPECT_EQ(log[before].target, "/patch/manifest.json");
  EXPECT_EQ(log[before + 1].target, "/patch/files/p0004.grf");
  EXPECT_EQ(log[before + 1].status, 200);
}

TEST_F(PatchServer, RefusesRequestsThatAreNotSignedRight) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  const std::string key = ZORVA_NGINX_KEY;
  // The signer here and the launcher's must agree, or the cases below prove nothing.
  {
    http::Request req;
    req.method = "GET";
    req.url = "http://127.0.0.1/patch/manifest.json?v=2&x=%41";
    // The launcher's signer gets a full URL and this one a bare target. Equal results show that
    // host and port stay out of the signature and that %41 is signed as written, not as "A".
    ASSERT_EQ(patchauth::signature(key, req, "1800000000"),
              signature(key, "GET", "/patch/manifest.json?v=2&x=%41", "1800000000"));
  }
  const std::string m = "/patch/manifest.json";
  // Read once for the whole table. Offsets of 25 and 120 seconds leave room for the time the
  // requests take: the first must be accepted and the second refused.
  const int64_t now = unixNow();
  // Joins any time text with any signature, also where they do not belong together; signedFor
  // would make them match.
  auto with = [&](const std::string& t, const std::string& sig) {
    return Headers{{"X-Zorva-Time", t}, {"X-Zorva-Sig", sig}};
  };
  auto sigAt = [&](const std::string& target, int64_t t) {
    return signature(key, "GET", target, std::to_string(t));
  };
  const std::string otherKey(64, 'a');
  struct Case {
    std::string what, target;
    Headers headers;
    int status;
    std::string refused;  // start of the 401's text
  };
  // The number in the text is the request's time minus the server's. A request 120 s old gives
  // -120, or -121 once a second has passed, so the match stops at "-12". One from 120 s ahead
  // gives 120 or perhaps 119, so just the "1" is fixed.
  const std::vector<Case> cases = {
      {"signed now", m, signedNow(m), 200, ""},
      {"signed with a query", m + "?v=2&x=%41", signedNow(m + "?v=2&x=%41"), 200, ""},
      {"25 s behind, inside the window", m, with(std::to_string(now - 25), sigAt(m, now - 25)), 200,
       ""},
      {"no headers", m, {}, 401, "unsigned request"},
      {"time without signature",
       m,
       {{"X-Zorva-Time", std::to_string(now)}},
       401,
       "unsigned request"},
      {"other key", m, signedFor(otherKey, "GET", m, now), 401, "bad signature"},
      {"signature of another file", m, with(std::to_string(now), sigAt("/patch/news.json", now)),
       401, "bad signature"},
      {"query changed after signing", m + "?v=3", with(std::to_string(now), sigAt(m + "?v=2", now)),
       401, "bad signature"},
      {"signature in capitals", m,
       with(std::to_string(now),
            [&] {
              // The same 32 bytes written with capital digits: the check is on the text, not on
              // the value.
              std::string s = sigAt(m, now);
              for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              return s;
            }()),
       401, "bad signature"},
      {"signed for HEAD, sent as GET", m,
       with(std::to_string(now), signature(key, "HEAD", m, std::to_string(now))), 401,
       "bad signature"},
      {"stale time", m, with(std::to_string(now - 120), sigAt(m, now - 120)), 401,
       "clock off by -12"},
      {"time from the future", m, with(std::to_string(now + 120), sigAt(m, now + 120)), 401,
       "clock off by 1"},
      {"empty time", m, with("", sigAt(m, now)), 401, "bad X-Zorva-Time"},
      {"time with a plus sign", m, with("+" + std::to_string(now), sigAt(m, now)), 401,
       "bad X-Zorva-Time"},
      {"time with a fraction", m, with(std::to_string(now) + ".5", sigAt(m, now)), 401,
       "bad X-Zorva-Time"},
      {"time twice",
       m,
       {{"X-Zorva-Time", std::to_string(now)},
        {"X-Zorva-Time", std::to_string(now)},
        {"X-Zorva-Sig", sigAt(m, now)}},
       401,
       "bad X-Zorva-Time"},
  };
  for (const auto& c : cases) {
    Answer a = get(c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.status != 401) continue;
    EXPECT_THAT(a.body, testing::StartsWith(c.refused)) << c.what;
    // The launcher corrects its clock from this header, so every 401 carries it.
    long long serverTime = 0;
    // Checked before the lookups below, because operator[] on the map would add an empty entry for
    // an absent header.
    ASSERT_TRUE(a.headers.contains("x-zorva-time")) << c.what;
    EXPECT_TRUE(base::ParseInt64(a.headers["x-zorva-time"], serverTime)) << c.what;
    EXPECT_NEAR(serverTime, unixNow(), 5) << c.what;
    EXPECT_EQ(a.headers["cache-control"], "no-store") << c.what;
  }

  // Only GET and HEAD, signed like any other request.
  Answer head = request(srv_->Port(), "HEAD", m, signedNow(m, "HEAD"));
  // The signature was made for HEAD. One made for GET would be refused, as the table shows the
  // other way round.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Each request carries a signature that fits its own method, so the 405 comes from the method
  // and not from the signature check.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    Answer a = request(srv_->Port(), method, m, signedNow(m, method));
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_EQ(a.headers["allow"], "GET, HEAD") << method;
  }
}

TEST_F(PatchServer, DocumentsAreNeverCachedAndFilesAreKeptWithRanges) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  for (const char* doc : {"/patch/manifest.json", "/patch/news.json", "/patch/status.json"}) {
    Answer a = get(doc, signedNow(doc));
    EXPECT_EQ(a.status, 200) << doc;
    EXPECT_EQ(a.headers["cache-control"], "no-store") << doc;
    EXPECT_EQ(a.headers["content-type"], "application/json") << doc;
    // relative_path drops the leading slash. With it, joining would throw served_ away and read
    // /patch/... from the root of the disk.
    EXPECT_EQ(a.body, ReadAll(served_ / fs::path(doc).relative_path())) << doc;
  }
  // The manifest's signature goes with it: a cached one would stop matching at the next release.
  const std::string sig = "/patch/manifest.json.minisig";
  // publishSample leaves no such file, so the first request gets a 404 and the second, after the
  // write, a 200 from the same running server.
  Answer none = get(sig, signedNow(sig));
  EXPECT_EQ(none.status, 404);
  EXPECT_FALSE(none.headers.contains("cache-control")) << none.headers["cache-control"];
  WriteAll(served_ / "patch" / "manifest.json.minisig", "untrusted comment: x\n");
  Answer signature = get(sig, signedNow(sig));
  EXPECT_EQ(signature.status, 200);
  EXPECT_EQ(signature.headers["cache-control"], "no-store");
  const std::string p1 = "/patch/files/p0001.grf";
  const std::string bytes = ReadAll(site_ / "files" / "p0001.grf");
  // The range below starts at byte 100, so the file has to be longer than that.
  ASSERT_GT(bytes.size(), 100u);
  Answer whole = get(p1, signedNow(p1));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  // 31536000 seconds are 365 days. "immutable" tells a cache not to ask again in that time, which
  // fits files whose bytes stay the same under their name.
  EXPECT_EQ(whole.headers["cache-control"], "public, max-age=31536000, immutable");

  Headers h = signedNow(p1);
  // Range is not part of what is signed, so it can be added after the headers were made.
  h.push_back({"Range", "bytes=100-"});
  Answer rest = get(p1, h);
  EXPECT_EQ(rest.status, 206);
  // The last position counts from 0: a file of 500 bytes gives "bytes 100-499/500".
  EXPECT_EQ(rest.headers["content-range"],
            fmt::format("bytes 100-{}/{}", bytes.size() - 1, bytes.size()));
  EXPECT_EQ(rest.body, bytes.substr(100));

  // A file that is not published yet: its 404 must not be kept, or it would outlive the release.
  const std::string p9 = "/patch/files/p0009.grf";
  Answer missing = get(p9, signedNow(p9));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.headers.contains("cache-control")) << missing.headers["cache-control"];
}

TEST_F(PatchServer, LauncherCorrectsItsClockFromThe401) {
  const std::string faketime = findFaketime();
  if (faketime.empty()) GTEST_SKIP() << "libfaketime is not installed";
  ASSERT_NO_FATAL_FAILURE(publishSample());
  // The 45 seconds lie outside the accepted window, while 25 seconds pass in the case above, so
  // the launcher's first request has to be refused.
  ASSERT_TRUE(serve({ServerSetup::Key::kSigned, "+45"}));
  // The server's clock runs 45 s ahead, which the launcher learns from the first refusal.
  Answer probe = get("/patch/manifest.json", {});
  // The probe is unsigned, and its 401 still carries the server's time. This proves that the moved
  // clock works before the launcher is judged by it.
  long long serverTime = 0;
  ASSERT_TRUE(base::ParseInt64(probe.headers["x-zorva-time"], serverTime)) << probe.body;
  ASSERT_NEAR(serverTime - unixNow(), 45, 3) << "libfaketime did not move nginx's clock";
  // The probe is in the log as well; the launcher's requests begin after it.
  const size_t probes = srv_->Log().size();

  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(SplitLines(r.out).back(), "All 3 step(s) installed.") << r.out;
  auto log = srv_->Log();
  // At least three lines: the refused manifest request, its repeat, and one file.
  ASSERT_GT(log.size(), probes + 2);
  EXPECT_EQ(log[probes].target, "/patch/manifest.json");
  EXPECT_EQ(log[probes].status, 401);
  // The launcher's time minus the server's, so -45. One second either way allows for the clocks
  // being read just before or after a full second.
  EXPECT_THAT(log[probes].refused, testing::MatchesRegex("clock off by -4[4-6] s"));
  // Sent once more with the corrected clock, and every later request is signed right at once.
  EXPECT_EQ(log[probes + 1].target, "/patch/manifest.json");
  for (size_t i = probes + 1; i < log.size(); i++) {
    EXPECT_EQ(log[i].status, 200) << log[i].target << " " << log[i].refused;
  }
}

TEST_F(PatchServer, LauncherResumesACutDownloadWithRange) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  // What a connection cut part way through the full client leaves in the client folder.
  const std::string zip = ReadAll(site_ / "files" / baseFile());
  // The first 100000 bytes are real ones from the published file, so the joined file is correct if
  // the launcher asks for exactly the rest. With a file of 310000 bytes the log would show
  // "bytes=100000-" and 210000 bytes sent.
  const size_t kept = 100000;
  ASSERT_GT(zip.size(), kept);
  WriteAll(client_ / (baseFile() + ".part"), zip.substr(0, kept));

  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(SplitLines(r.out).back(), "All 3 step(s) installed.") << r.out;
  EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
  bool resumed = false;
  for (const auto& l : srv_->Log()) {
    // Manifest and patch requests come without a partial file and are passed over here.
    if (l.target != "/patch/files/" + baseFile()) continue;
    EXPECT_EQ(l.status, 206);
    EXPECT_EQ(l.range, fmt::format("bytes={}-", kept));
    EXPECT_EQ(l.bytes, static_cast<int64_t>(zip.size() - kept)) << "only the rest is sent";
    resumed = true;
  }
  // Without this the case would pass when the loop found no request for the full client.
  EXPECT_TRUE(resumed);
}

TEST_F(PatchServer, NothingOutsideThePatchFolderIsServed) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  const std::string secret = "SECRET-BYTES-OUTSIDE-THE-PATCH-FOLDER";
  // The file lies inside $zorva_root but beside the patch folder, so a mistake in the location or
  // in path handling would be enough to reach it.
  WriteAll(served_ / "secret.txt", secret);
  // The link's target is read from files/, so two levels up is the served root, where secret.txt
  // lies.
  fs::create_symlink("../../secret.txt", site_ / "files" / "escape.txt");
  WriteAll(site_ / "files" / ".publish-staging", secret);  // what a killed publish leaves
  ASSERT_TRUE(serve());
  // Each request is signed for its own target: what refuses it is the path, not the signature.
  const std::vector<std::string> targets = {
      "/secret.txt",
      "/patch/../secret.txt",
      "/patch/%2e%2e/secret.txt",
      "/patch/files/../../secret.txt",
      "/patch/files/%2E%2E%2F%2E%2E%2Fsecret.txt",
      "/patch/../../etc/passwd",
      "/patch/../../nginx/conf/zorva/signing.key",
      "/patch/files/escape.txt",
      "/patch/files/.publish-staging",
      "/patch/",
      "/patch/files/",
  };
  // The statuses differ by the way a path fails: nginx answers 400 when the dots climb above the
  // root, and others end in 403 or 404. The signing.key target climbs from srv/patch to this
  // server's own prefix, so the body is checked for the key too.
  for (const auto& t : targets) {
    Answer a = get(t, signedNow(t));
    EXPECT_THAT(a.status, AnyOf(400, 403, 404)) << t;
    EXPECT_THAT(a.body, Not(HasSubstr(secret))) << t;
    EXPECT_THAT(a.body, Not(HasSubstr(ZORVA_NGINX_KEY))) << t;
  }
  // A control: the same server does answer a good request, so the refusals above do not come from
  // a server that refuses everything.
  EXPECT_EQ(get("/patch/manifest.json", signedNow("/patch/manifest.json")).status, 200);
}

TEST_F(PatchServer, WithoutAKeyEverythingIsServedAndALostKeyServesNothing) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  const std::string m = "/patch/manifest.json";
  ASSERT_TRUE(serve({ServerSetup::Key::kNone, ""}));
  EXPECT_EQ(get(m, {}).status, 200);
  // This launcher build signs its requests all the same, and a server without a key line must
  // accept them.
  Exit r = launcher({"-console", "-nolaunch"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;

  // Told to check signatures but without its key file, the server refuses rather than serving
  // everyone.
  ASSERT_TRUE(serve({ServerSetup::Key::kMissingFile, ""}));
  // Asked both unsigned and signed. A correct signature must not help either, since there is no
  // key to check it with.
  EXPECT_EQ(get(m, {}).status, 500);
  EXPECT_EQ(get(m, signedNow(m)).status, 500);
  EXPECT_THAT(srv_->ErrorLog(), HasSubstr("cannot read the signing key"));
}

// The files from three mirrors while the documents stay with the patch server: one mirror that
// refuses connections, one whose copy of a patch has one byte changed, one good. The launcher's
// start is pinned to the manifest's first mirror, so every run meets the broken ones first.
TEST_F(PatchServer, LauncherFetchesFilesFromMirrorsAndSkipsBrokenOnes) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  const fs::path good = root_ / "mirror-good", bad = root_ / "mirror-bad";
  // What rsync keeps in step on a mirror host: the patch folder's files/.
  auto sync = [&] {
    // update_existing copies a file when it is absent or older on the mirror. The second call thus
    // brings patch 4 to both mirrors but leaves the changed p0002.grf in place, since that copy
    // was written after the published one.
    for (const auto& m : {good, bad}) {
      fs::create_directories(m / "zorva");
      fs::copy(site_ / "files", m / "zorva" / "files",
               fs::copy_options::recursive | fs::copy_options::update_existing);
    }
  };
  sync();
  {
    std::string p2 = ReadAll(bad / "zorva" / "files" / "p0002.grf");
    ASSERT_GT(p2.size(), 50u);
    // One bit changes and the length stays, so just the checksum can tell the copy from the right
    // file.
    p2[p2.size() / 2] ^= 0x01;
    WriteAll(bad / "zorva" / "files" / "p0002.grf", p2);
  }
  // Has to live until both launcher runs are over, as the port is refused only while this object
  // holds it.
  RefusingPort refusing;
  ASSERT_GT(refusing.Port(), 0);
  MirrorNginx mirrors(nginxBin_);
  // The order of the roots gives the numbers used below: 0 is the bad mirror, 1 the good one.
  ASSERT_TRUE(mirrors.Start(root_ / "nginx-mirrors", {bad, good}));
  const std::string refusingURL = fmt::format("http://127.0.0.1:{}/zorva/", refusing.Port());
  const std::string badURL = mirrors.URL(0), goodURL = mirrors.URL(1);
  nlohmann::json m = manifest();
  // The order in the manifest is the order in which the pinned launcher meets the mirrors.
  m["mirrors"] = {refusingURL, badURL, goodURL};
  WriteAll(site_ / "manifest.json", m.dump());
  const testutil::Env pinned = {{"ZORVA_MIRROR_SEED", "0"}};

  Exit r = launcher({"-console", "-nolaunch"}, pinned);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Lines out = SplitLines(r.out);
  EXPECT_EQ(out.back(), "All 3 step(s) installed.") << r.out;
  EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
  EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "new setting\n");
  auto named = [&](const Lines& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // The refused connection shows up once for the full client, which then comes from the next
  // mirror in the list.
  EXPECT_EQ(named(out, "download " + baseFile() + ": mirror " + refusingURL + " failed ("), 1)
      << r.out;
  EXPECT_EQ(
      named(out, "download p0002.grf: mirror " + badURL +
                     " failed (the file does not match its checksum); trying the next source"),
      1)
      << r.out;
  // Output names a mirror when a download from it fails, so the good one must not appear.
  EXPECT_EQ(named(out, "mirror " + goodURL), 0) << r.out;

  // The owner publishes patch 4 (the mirror list stays) and the mirrors catch up.
  WriteAll(src_ / "patches" / "4" / "System" / "new.lua", "newer setting\n");
  ASSERT_NO_FATAL_FAILURE(
      mkpatch({"publish", site_.string(), "patch", (src_ / "patches" / "4").string(), "-id", "4"}));
  // Publishing a patch rewrites the manifest, and the list added by hand above has to survive
  // that, or the second run would not use mirrors at all.
  ASSERT_EQ(manifest()["mirrors"], m["mirrors"]);
  sync();
  r = launcher({"-console", "-nolaunch"}, pinned);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  out = SplitLines(r.out);
  EXPECT_EQ(out.back(), "All 1 step(s) installed.") << r.out;
  EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "newer setting\n");
  EXPECT_EQ(named(out, "download p0004.grf: mirror " + refusingURL + " failed ("), 1) << r.out;

  // The patch server served the documents only, every request signed and accepted.
  for (const auto& l : srv_->Log()) {
    EXPECT_EQ(l.target, "/patch/manifest.json");
    EXPECT_EQ(l.status, 200);
    EXPECT_EQ(l.refused, "");
  }
  // No signature, token or cookie reached a mirror; each served what the run took from it.
  std::vector<std::string> fromBad, fromGood;
  for (size_t i : {0u, 1u}) {
    for (const auto& l : mirrors.Log(i)) {
      // Four absent headers are logged as four single dashes, and joined they read "----". One
      // that was sent would change the text.
      EXPECT_EQ(l.sig + l.time + l.auth + l.cookie, "----") << l.target;
      EXPECT_EQ(l.status, 200) << l.target;
      (i == 0 ? fromBad : fromGood).push_back(l.target);
    }
  }
  // Both runs together. The bad mirror gives a good full client, then the wrong p0002.grf, after
  // which the first run goes on with the good mirror. The second run starts from the list's
  // beginning again, and the bad mirror's copy of p0004.grf is fine.
  EXPECT_EQ(fromBad,
            (std::vector<std::string>{"/zorva/files/" + baseFile(), "/zorva/files/p0002.grf",
                                      "/zorva/files/p0004.grf"}));
  EXPECT_EQ(fromGood,
            (std::vector<std::string>{"/zorva/files/p0002.grf", "/zorva/files/p0003.grf"}));
}

// --- ranged downloads -----------------------------------------------------------------------
//
// A full client of about 6 MiB that the manifest, set by `mkpatch publish -parallel`, asks to be
// fetched in 1 MiB ranges over three connections, every one of them signed and checked by the
// shipped configuration.

constexpr size_t kBig = 6 << 20;

class RangedPatchServer : public PatchServer {
 protected:
  void publishLarge() {
    // Written before publishSample, which packs the same client folder into the base, so the large
    // file becomes part of the full client.
    WriteAll(src_ / "client" / "BGM" / "theme.mp3", GameData(kBig, 7));
    ASSERT_NO_FATAL_FAILURE(publishSample());
    // The download settings are given along with a publish, here that of patch 4. A fresh install
    // then takes four steps: the full client and patches 2, 3 and 4.
    WriteAll(src_ / "patches" / "4" / "System" / "new.lua", "newer setting\n");
    ASSERT_NO_FATAL_FAILURE(
        mkpatch({"publish", site_.string(), "patch", (src_ / "patches" / "4").string(), "-id", "4",
                 "-parallel", "on", "-connections", "3", "-range-size", "1m", "-min-size", "1m"}));
    zipSize_ = manifest()["base"]["size"].get<int64_t>();
    // More than 4 MiB in ranges of 1 MiB means at least five of them, the number the first case
    // below asks for.
    ASSERT_GT(zipSize_, int64_t{4} << 20) << "room for several 1 MiB ranges";
  }

  void expectInstalled(const Exit& r) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(SplitLines(r.out).back(), "All 4 step(s) installed.") << r.out;
    EXPECT_EQ(ReadAll(client_ / "BGM" / "theme.mp3"), GameData(kBig, 7));
    EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "newer setting\n");
    // No working files may remain after a finished install. ".rpart" needs its own check, since a
    // name ending in it does not end in ".part".
    for (const auto& e : fs::recursive_directory_iterator(client_)) {
      const std::string n = e.path().filename().string();
      EXPECT_FALSE(n.ends_with(".part") || n.ends_with(".rpart") || n.ends_with(".ranges")) << n;
    }
  }

  // The full client's requests in the access log.
  std::vector<Logged> zipRequests() const {
    std::vector<Logged> out;
    for (const auto& l : srv_->Log()) {
      if (l.target == "/patch/files/" + baseFile()) out.push_back(l);
    }
    return out;
  }

  // Whether the answers, each a closed range sent whole, cover the file exactly once.
  testing::AssertionResult coverOnce(const std::vector<Logged>& reqs) const {
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const auto& r : reqs) {
      long long a = -1, b = -1;
      // An open range such as "bytes=100000-" yields one number instead of two and is turned down.
      // So is an answer that was cut short, as its bytes do not add up to the range's length.
      if (r.status != 206 || std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &a, &b) != 2 ||
          r.bytes != b - a + 1) {
        return testing::AssertionFailure()
               << "not a whole closed range: " << r.range << " " << r.status << " " << r.bytes;
      }
      spans.emplace_back(a, b);
    }
    // Several connections finish in no fixed order, so the log's order says nothing. Sorted,
    // 0-1048575 and 1048576-2097151 move next from 0 to 1048576 and then to 2097152. A start above
    // next is a gap, one below it an overlap.
    std::sort(spans.begin(), spans.end());
    int64_t next = 0;
    for (const auto& [a, b] : spans) {
      if (a != next) return testing::AssertionFailure() << "gap or overlap at " << next;
      next = b + 1;
    }
    // zipSize_ is set by publishLarge, which therefore has to run first. This also catches ranges
    // that stop before the end and an empty list.
    if (next != zipSize_) return testing::AssertionFailure() << "ends at " << next;
    return testing::AssertionSuccess();
  }

  int64_t zipSize_ = 0;
};

TEST_F(RangedPatchServer, FullClientInSignedRangesOverThreeConnections) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  ASSERT_TRUE(serve());
  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
  auto zip = zipRequests();
  EXPECT_TRUE(coverOnce(zip));
  EXPECT_GE(zip.size(), 5u);
  for (const auto& l : srv_->Log()) EXPECT_EQ(l.refused, "") << l.target << " " << l.range;
}

// Killed with ranges done, against a server slowed to 512 KiB/s per answer; the next run, from
// the server at full speed, fetches only what is missing.
TEST_F(RangedPatchServer, KilledInTheMiddleThenResumed) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  ServerSetup slow;
  // At this speed a range of 1 MiB takes about two seconds, which leaves time to stop the launcher
  // between the first ranges and the last.
  slow.limitRate = "512k";
  ASSERT_TRUE(serve(slow));
  // Started directly, because launcher() waits for the end. The folders and environment are those
  // launcher() uses, so the second run finds what this one left.
  pid_t pid = testutil::StartProgram(
      {{ZORVA_NGINX_LAUNCHER, "-dir", client_.string(), "-server", srv_->URL(), "-console",
        "-nolaunch"},
       {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", (home_ / ".config").string()}},
       (root_ / "first.out").string(),
       (root_ / "first.err").string()});
  ASSERT_GT(pid, 0);
  const fs::path record = client_ / (baseFile() + ".rpart.ranges");
  bool midway = false;
  for (auto deadline = Clock::now() + 120s; Clock::now() < deadline && !midway;
       std::this_thread::sleep_for(20ms)) {
    size_t done = 0;
    // Counts answers that sent a full 1 MiB, 1048576 bytes; a shorter last range does not count.
    // The record also has to exist with something in it, since the next run can only build on
    // ranges noted there.
    for (const auto& l : zipRequests()) done += l.status == 206 && l.bytes == (1 << 20);
    midway = done >= 2 && fs::exists(record) && fs::file_size(record) > 0;
  }
  // SIGKILL cannot be caught, so the launcher gets no chance to tidy up or save its state. It is
  // sent before the check below, so no launcher is left running when that fails.
  kill(pid, SIGKILL);
  testutil::WaitProgram(pid, 10s);
  ASSERT_TRUE(midway) << ReadAll(root_ / "first.out");

  // Starts a server without the limit and with an empty log, so the sum below holds the second
  // run's bytes alone.
  ASSERT_TRUE(serve());
  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
  int64_t again = 0;
  for (const auto& l : zipRequests()) again += l.bytes;
  EXPECT_GT(again, 0);
  // At least two ranges of 1 MiB were done, so at most the file's size less 2 MiB may be sent now.
  EXPECT_LE(again, zipSize_ - (int64_t{2} << 20)) << "finished ranges were fetched again";
}

// max_ranges 0: every range request gets the whole file. One connection, the same bytes.
TEST_F(RangedPatchServer, AServerThatIgnoresRangeGetsOneConnection) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  ServerSetup whole;
  whole.ignoreRanges = true;
  ASSERT_TRUE(serve(whole));
  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
  auto zip = zipRequests();
  ASSERT_FALSE(zip.empty());
  // The limit equals the three connections set in publishLarge: besides the request whose answer
  // is used, others may have gone out before the first 200 showed that ranges are ignored.
  EXPECT_LE(zip.size(), 3u);
  for (const auto& l : zip) EXPECT_EQ(l.status, 200) << l.range;
}

// A mirror's copy has one byte changed: whichever range holds it, the SHA-256 catches it and the
// right bytes come in the end.
TEST_F(RangedPatchServer, ACorruptedRangeOnAMirrorIsCaught) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  ASSERT_TRUE(serve());
  const fs::path bad = root_ / "mirror-bad";
  fs::create_directories(bad / "zorva");
  fs::copy(site_ / "files", bad / "zorva" / "files", fs::copy_options::recursive);
  {
    const fs::path zip = bad / "zorva" / "files" / baseFile();
    std::string bytes = ReadAll(zip);
    // The position lies inside the file, as publishLarge has checked for more than 4 MiB. With
    // ranges of 1 MiB from the start it falls into the second, 1048576 to 2097151.
    bytes[1500000] ^= 0x01;
    WriteAll(zip, bytes);
  }
  MirrorNginx mirrors(nginxBin_);
  ASSERT_TRUE(mirrors.Start(root_ / "nginx-mirrors", {bad}));
  nlohmann::json m = manifest();
  m["mirrors"] = {mirrors.URL(0)};
  WriteAll(site_ / "manifest.json", m.dump());
  Exit r = launcher({"-console", "-nolaunch"});
  // The first run may end with an error once the checksum fails, so a second one is allowed. What
  // counts is that the right bytes are installed at the end.
  if (r.code != 0) r = launcher({"-console", "-nolaunch"});
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
}

// A devserver mirror dies after serving two ranges; a good nginx mirror and the patch server
// finish the file.
TEST_F(RangedPatchServer, AMirrorThatDiesIsFinishedFromTheOthers) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  ASSERT_TRUE(serve());
  const fs::path good = root_ / "mirror-good";
  fs::create_directories(good / "zorva");
  fs::copy(site_ / "files", good / "zorva" / "files", fs::copy_options::recursive);
  MirrorNginx mirrors(nginxBin_);
  ASSERT_TRUE(mirrors.Start(root_ / "nginx-mirrors", {good}));
  // The devserver serves the patch folder under /patch/ and ends after two downloads.
  const fs::path out = root_ / "dying.out", log = root_ / "dying.log";
  pid_t dying = testutil::StartProgram(
      {{ZORVA_NGINX_DEVSERVER, "-root", site_.string(), "-addr", "127.0.0.1:0", "-die-after", "2"},
       {},
       out.string(),
       log.string()});
  ASSERT_GT(dying, 0);
  std::string first;
  // The devserver picks its own port, so its address has to be read from its output. Waiting for
  // the newline makes sure the line is complete.
  for (auto deadline = Clock::now() + 30s;
       Clock::now() < deadline && first.find('\n') == std::string::npos;
       std::this_thread::sleep_for(20ms)) {
    first = ReadAll(out);
  }
  const std::string prefix = "devserver listening on ";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  const std::string dyingURL =
      first.substr(prefix.size(), first.find(' ', prefix.size()) - prefix.size()) + "patch/";
  nlohmann::json m = manifest();
  m["mirrors"] = {dyingURL, mirrors.URL(0)};
  WriteAll(site_ / "manifest.json", m.dump());
  // The seed makes the launcher begin with the first mirror in the list, the one that dies, so the
  // switch to another source is sure to be needed.
  Exit r = launcher({"-console", "-nolaunch"}, {{"ZORVA_MIRROR_SEED", "0"}});
  // The devserver may have ended by itself. As our child it keeps its pid until WaitProgram
  // collects it, so the signal cannot reach another process.
  kill(dying, SIGTERM);
  testutil::WaitProgram(dying, 10s);
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
  // Together these two show that the case happened as planned: the devserver ran with its limit,
  // and the launcher's output names that mirror.
  EXPECT_THAT(ReadAll(log), HasSubstr("dies after 2 downloads"));
  EXPECT_THAT(r.out, HasSubstr("mirror " + dyingURL)) << r.out;
}

}  // namespace
