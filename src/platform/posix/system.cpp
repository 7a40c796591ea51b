/*
 * Answers questions about the machine and user from environment variables, /proc and libc, and
 * loads shared libraries. Lookups either fall back to a default or return an error or empty value.
 * Message boxes go through a replaceable handler, the only state shared here, which a mutex
 * guards.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "platform/platform.h"
#include "platform/posix/errors.h"

namespace platform {
namespace {

std::mutex g_mu;
std::function<bool(const std::string&, const std::string&)> g_messageBox;

}  // namespace

std::vector<std::string> StartProgram(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void EndProgram() {}
void UseParentConsole() {}
bool InputHandedOver() { return true; }
std::string_view ExecutablePlatform() { return "linux-x64"; }

base::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Fail(platform::ErrnoError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating zero, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

// The first variable that is set and not empty decides alone: with LC_ALL=en_US and LANG=ar_EG the
// answer is "en".
std::string UserDefaultUILanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string lang = base::ToLower(v);
    // "ar_EG.UTF-8" is lowercased and matches through the '_' at index 2, while "arn" does not
    // match. The size test comes first so that a bare "ar" is accepted without looking further.
    if (base::HasPrefix(lang, "ar") && (lang.size() == 2 || lang[2] == '_' || lang[2] == '.' ||
                                        lang[2] == '@' || lang[2] == '-')) {
      return "ar";
    }
    return "en";
  }
  return "en";
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

base::Result<std::string> RoamingDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, and the home folder is used, from HOME or else the
  // password database.
  if (x != nullptr && *x == '/') return std::string(x);
  const char* h = std::getenv("HOME");
  std::string home = h != nullptr ? h : "";
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      home = pw->pw_dir;
    }
  }
  if (home.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
  return home + "/.config";
}

std::string HostName() {
  char buf[256] = {};
  // The zeroed last byte is never written, so even a cut-off name stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool MessageBox(const std::string& caption, const std::string& text) {
  std::function<bool(const std::string&, const std::string&)> h;
  {
    std::lock_guard lk(g_mu);
    // The handler is copied under the lock and called after its release, so a long-open box blocks
    // nobody and the handler may itself call SetMessageBoxHandler without deadlock.
    h = g_messageBox;
  }
  return h ? h(caption, text) : false;
}

void SetMessageBoxHandler(std::function<bool(const std::string&, const std::string&)> handler) {
  std::lock_guard lk(g_mu);
  g_messageBox = std::move(handler);
}

base::Result<uint64_t> DiskFree(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return base::Fail(platform::ErrnoError("statvfs", path, errno));
  // f_bavail leaves out blocks reserved for root. With 1000 blocks of 4096 bytes the result is
  // 4096000.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::vector<uint8_t> ParseIPAddress(const std::string& text) {
  unsigned char a[16];
  if (::inet_pton(AF_INET, text.c_str(), a) == 1) return {a, a + 4};
  if (::inet_pton(AF_INET6, text.c_str(), a) == 1) return {a, a + 16};
  return {};
}

int32_t LocalOffsetMinutes(int64_t t) {
  std::time_t at = static_cast<std::time_t>(t);
  std::tm local{};
  localtime_r(&at, &local);
  // The offset is the one in force at t, so it follows daylight saving; five hours west of UTC is
  // -18000 / 60 = -300.
  return static_cast<int32_t>(local.tm_gmtoff / 60);
}

// The null test matters because glibc's dlsym takes a null handle as a search of all global
// symbols.
void* Module::Symbol(const char* name) const { return h_ ? ::dlsym(h_, name) : nullptr; }

base::Result<Module> LoadModule(const std::string& path) {
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(why ? std::string(why) : "cannot load " + path);
  }
  Module m;
  m.h_ = h;
  return m;
}

}  // namespace platform
