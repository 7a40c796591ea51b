// The program behind the launcher page: one `Launcher` record whose methods are the page's
// host functions, and the background tasks they start (patch run, repair, sign-in, the close
// after Play). The names the page and the program share, the answers and the events are
// written down in app/protocol.h.
//
// Threads: every method runs on the window thread, one call at a time. Background tasks reach
// the page only through emit (which queues script through the web view's dispatch) and the
// window only through a dispatched Terminate, so events arrive in the order they were sent.
// `mu_` guards the kept manifest, `running_`, `ready_` and `signingIn_`; it is never held
// across an engine call (cancelSignIn calls the sign-in's cancel function under it). `reset_`
// is written by the task that finished successfully and read on the window thread, so it is
// atomic; `lang_` is only touched on the window thread. The record lives until the process
// ends: tasks hold a reference to it, and nothing waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/protocol.h"
#include "app/webview.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "patcher/documents.h"
#include "patcher/patcher.h"

namespace app {

// The answer of roState. Unset optionals are sent as null (or left out, for `Base`).
struct StateView {
  std::string Server;
  std::string Dir;
  std::string Version;
  std::string Name;
  std::optional<patcher::Status> Status;
  std::optional<std::vector<patcher::News>> News;
  std::optional<std::vector<patcher::Patch>> Patches;
  int Pending = 0;
  int Applied = 0;
  std::string Error;
  bool AutoPlay = false;
  std::string Preview;
  std::string Lang;
  bool NeedBase = false;
  int64_t Download = 0;
  std::optional<patcher::Base> Base;
  std::string Client;
  std::string Update;
  std::optional<std::string> Account;  // the account's display name; unset when not signed in
};

// roState's answer as the page reads it (app/protocol.h), keys in the order of the fields.
nlohmann::ordered_json ToJSON(const StateView& v);

// The JSON encoding of a text, usable as a script string literal.
std::string jsString(std::string_view text);

// The script that delivers one event to the page; harmless before the page has defined
// window.roEvent.
std::string eventScript(std::string_view kind, const nlohmann::ordered_json& payload);

class Launcher : public std::enable_shared_from_this<Launcher> {
 public:
  struct Options {
    bool noLaunch = false;
    bool reset = false;
    bool autoPlay = false;  // the record starts no game when noLaunch is set
    std::string preview{};
    std::string lang = "en";
  };

  // What the record does outside the engine, replaceable by tests so that nothing opens a
  // browser or a file manager and a launcher update can be pointed at a test executable.
  struct Hooks {
    std::string version;                                      // the launcher's version
    std::function<base::Json()> themeView;                    // roTheme's answer
    std::function<base::Status(const std::string&)> openURL;  // the browser for sign-in
    std::function<void(const std::string&)> shellOpen;        // the file manager for roOpenFolder
    std::function<base::Result<bool>(const base::Context&, const patcher::Client&,
                                     const patcher::ByteProgress&, const patcher::Manifest&,
                                     patcher::Sources*,
                                     const std::function<void(const std::string&)>&)>
        selfUpdate;
    std::function<void(const std::string&)> log;  // one diagnostic line, without time stamp
    std::chrono::milliseconds closeDelay{800};    // from a started game to the window's end
    std::chrono::milliseconds stateLimit{20000};  // everything roState asks the servers
  };
  // The production hooks: app::Version, the platform's opener, app::selfUpdate, standard error.
  static Hooks DefaultHooks();

  static std::shared_ptr<Launcher> New(std::shared_ptr<patcher::Client> c,
                                       std::shared_ptr<WebView> w, Options opts, Hooks hooks);

  // Binds the thirteen host functions of app/protocol.h to the web view, in its order.
  void bind();

  // The host functions. Those that answer with a word answer with its code (protocol::Text
  // spells it for the page).
  base::Json themeView();
  StateView state();
  protocol::Answer start();
  protocol::Answer repair();
  protocol::Answer play();
  protocol::Answer signIn();
  protocol::Answer cancelSignIn();
  protocol::Answer signOut();
  protocol::Answer setLang(const std::string& code);
  protocol::Answer open();
  protocol::Answer drag();
  protocol::Answer minimize();
  protocol::Answer close();

  // Sends one event to the page; any thread, never blocks.
  // Payloads keep their keys in the order they were put in, as app/protocol.h lists them.
  void emit(std::string_view kind, const nlohmann::ordered_json& payload);

  std::string lang() const { return lang_; }
  bool reset() const { return reset_; }

 private:
  Launcher(std::shared_ptr<patcher::Client> c, std::shared_ptr<WebView> w, Options opts,
           Hooks hooks);

  // Starts a run or a repair task unless one is under way.
  protocol::Answer startTask(bool repair);
  // A run (the launcher's own update first) or a repair (the client check first), then the
  // patch run both end with.
  void patchTask(bool repair, std::optional<patcher::Manifest> m);
  // True when the launcher replaced itself and the window is closing; a failed update is logged
  // and the run goes on with this build.
  bool updateLauncher(const patcher::Manifest& m, patcher::Sources& sources);
  // Checks the patch archive and tells the page what reinstalling will and will not fix.
  void checkClient(const patcher::Manifest& m);
  void signInTask(base::Context ctx, base::CancelFunc cancel, std::string lang);
  // The manifest a task works on: the kept one, or a fresh fetch when roState never got one.
  base::Result<patcher::Manifest> taskManifest(std::optional<patcher::Manifest> m);
  // Clears `running` and sends the task's last event.
  void finishTask(std::string_view kind, const nlohmann::ordered_json& payload, bool succeeded);
  void logf(const std::string& line) const;
  void terminateLater(std::chrono::milliseconds delay);

  const std::shared_ptr<patcher::Client> c_;
  const std::shared_ptr<WebView> w_;
  const Options opts_;
  const Hooks hooks_;
  const bool autoPlay_;
  std::atomic<bool> reset_;
  std::string lang_;

  std::mutex mu_;
  std::optional<patcher::Manifest> manifest_;  // from the last successful roState
  bool running_ = false;
  bool ready_ = false;
  base::CancelFunc signingIn_;
};

}  // namespace app
