/*
 * Turns calls from the launcher page into engine work, and the engine's results into answers and
 * events. `bind` registers the table of host functions; a call has its argument list decoded and
 * counted, then goes to a `Launcher` method. A patch run and a sign-in go to detached threads: the
 * call answers at once and the outcome follows as an event through `emit`. The manifest that
 * `state` keeps is what `startTask` and `play` work from, so the page normally asks for the state
 * first. `running_` and `signingIn_` keep a second task of the same kind from starting.
 */
#include "app/controller.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/buildinfo.h"
#include "app/preview.h"
#include "app/protocol.h"
#include "app/selfupdate.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/time.h"
#include "patcher/plan.h"
#include "patcher/rate.h"
#include "patcher/run.h"
#include "patcher/selfupdate.h"
#include "patcher/signin.h"
#include "patcher/site.h"
#include "patcher/state.h"
#include "patcher/verify.h"
#include "platform/platform.h"

namespace app {

namespace {

namespace proto = protocol;
using proto::Answer;
using proto::Code;

// The same text as kFallbackVersion, which a build with an empty version marker reports. `state`
// announces no update to such a build; the selfUpdate hook of a run is called regardless.
constexpr char kNoUpdateVersion[] = "0.0.0";
// `play` and `signOut` wait for the server on the window thread, so these limits bound how long
// the window can stand still.
constexpr auto kTicketLimit = std::chrono::seconds(30);
constexpr auto kSignOutLimit = std::chrono::seconds(20);

using base::ScopeExit;

// Invalid UTF-8 (a file name from an old archive, say) becomes U+FFFD instead of losing the
// whole payload.
template <class J>
std::string dumpJSON(const J& j) {
  try {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
  } catch (...) {
    // Still valid JSON, so the answer or event script built around it keeps parsing.
    return "null";
  }
}

// Refusals such as kAlreadyRunning travel as successful calls whose text is the answer's word;
// false in the first field is kept for calls that never reached their method.
CallResult textResult(const Answer& a) { return {true, dumpJSON(base::Json(proto::Text(a)))}; }

// Decodes the argument list of a page call; a call whose arguments do not fit is rejected
// before the method runs.
base::Result<base::Json> callArgs(const std::string& name, const std::string& argsJSON,
                                  size_t want) {
  // The exact count is settled here, so an answering function may index its arguments without
  // looking at the size. A function of one argument called with [] is refused with "takes 1
  // argument, got 0".
  auto args = base::ParseJSON(argsJSON);
  if (!args || !args->is_array()) return base::Failf("{}: arguments are not a list", name);
  if (args->size() != want) {
    return base::Failf("{}: takes {} argument{}, got {}", name, want, want == 1 ? "" : "s",
                       args->size());
  }
  return args;
}

CallResult answerTheme(Launcher& l, const base::Json&) { return {true, dumpJSON(l.themeView())}; }
CallResult answerState(Launcher& l, const base::Json&) {
  return {true, dumpJSON(ToJSON(l.state()))};
}
CallResult answerSetLang(Launcher& l, const base::Json& args) {
  // Tested first because get<std::string>() throws for any other JSON type.
  if (!args[0].is_string())
    return {false, std::string(proto::kSetLang) + ": the language is not a text"};
  return textResult(l.setLang(args[0].get<std::string>()));
}
// The method is a template argument, so each instantiation is a plain function that fits the
// pointer in `Binding`. The argument list is ignored; `callArgs` has already made sure of its
// length.
template <Answer (Launcher::*Method)()>
CallResult answerText(Launcher& l, const base::Json&) {
  return textResult((l.*Method)());
}

// One host function: its page name, the number of arguments it takes and what answers it.
struct Binding {
  const char* name;
  size_t args;
  // A bare function pointer, not a std::function, so that the table can be constexpr.
  CallResult (*answer)(Launcher& l, const base::Json& args);
};

// Bound in this order, which is the order of app/protocol.h.
constexpr Binding kBindings[] = {
    {proto::kTheme, 0, answerTheme},
    {proto::kState, 0, answerState},
    {proto::kStart, 0, answerText<&Launcher::start>},
    {proto::kPlay, 0, answerText<&Launcher::play>},
    {proto::kRepair, 0, answerText<&Launcher::repair>},
    {proto::kOpenFolder, 0, answerText<&Launcher::open>},
    {proto::kDrag, 0, answerText<&Launcher::drag>},
    {proto::kMinimize, 0, answerText<&Launcher::minimize>},
    {proto::kClose, 0, answerText<&Launcher::close>},
    {proto::kSetLang, 1, answerSetLang},
    {proto::kSignIn, 0, answerText<&Launcher::signIn>},
    {proto::kCancelSignIn, 0, answerText<&Launcher::cancelSignIn>},
    {proto::kSignOut, 0, answerText<&Launcher::signOut>},
};

}  // namespace

nlohmann::ordered_json ToJSON(const StateView& v) {
  using OJ = nlohmann::ordered_json;
  OJ j = OJ::object();
  j["server"] = v.Server;
  j["dir"] = v.Dir;
  j["version"] = v.Version;
  j["name"] = v.Name;
  j["status"] = v.Status ? OJ(patcher::ToJSON(*v.Status)) : OJ();
  j["news"] = v.News ? OJ(patcher::ToJSON(*v.News)) : OJ();
  // Null and an empty list differ: null means that no patch list was obtained, as after a failed
  // manifest fetch, and [] means a manifest without patches.
  if (v.Patches) {
    OJ list = OJ::array();
    for (const auto& p : *v.Patches) list.push_back(patcher::ToOrderedJSON(p));
    j["patches"] = std::move(list);
  } else {
    j["patches"] = nullptr;
  }
  j["pending"] = v.Pending;
  j["applied"] = v.Applied;
  // Empty texts leave their key out here and for preview, client and update, whereas status, news
  // and account keep their key with null.
  if (!v.Error.empty()) j["error"] = v.Error;
  j["autoPlay"] = v.AutoPlay;
  if (!v.Preview.empty()) j["preview"] = v.Preview;
  j["lang"] = v.Lang;
  j["needBase"] = v.NeedBase;
  j["download"] = v.Download;
  if (v.Base) j["base"] = OJ(patcher::ToJSON(*v.Base));
  if (!v.Client.empty()) j["client"] = v.Client;
  if (!v.Update.empty()) j["update"] = v.Update;
  j["account"] = v.Account ? OJ{{proto::kName, *v.Account}} : OJ();
  return j;
}

std::string jsString(std::string_view text) { return dumpJSON(base::Json(std::string(text))); }

// For kind "k" and payload 5 this yields entry && entry("k",5); with the page's handler as entry.
// An event that arrives before the handler exists is dropped, not kept for later.
std::string eventScript(std::string_view kind, const nlohmann::ordered_json& payload) {
  return std::string(proto::kEventEntry) + " && " + proto::kEventEntry + "(" + jsString(kind) +
         "," + dumpJSON(payload) + ");";
}

Launcher::Hooks Launcher::DefaultHooks() {
  // themeView stays unset here, and `Launcher::themeView` then answers null; a caller with a theme
  // to show must fill it in.
  Hooks h;
  h.version = Version();
  h.openURL = [](const std::string& url) { return patcher::openURL(url); };
  // The result is dropped, so the page hears kOK from `open` whether or not a file manager
  // appeared.
  h.shellOpen = [](const std::string& path) { (void)platform::OpenWithDefault(path); };
  h.selfUpdate = [](const base::Context& ctx, const patcher::Client& c,
                    const patcher::ByteProgress& progress, const patcher::Manifest& m,
                    patcher::Sources* sources, const MirrorNote& note) {
    return selfUpdate(ctx, c, progress, m, sources, note);
  };
  h.log = [](const std::string& line) {
    // Put together first and written by one call, since the window thread and background tasks may
    // log at the same time.
    std::string text = base::LocalTimestamp() + " " + line + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  };
  return h;
}

// The last three members are initialised from opts_, the parameter having been moved from by then,
// so opts_ must stay declared ahead of them in the class. noLaunch overrides autoPlay.
Launcher::Launcher(std::shared_ptr<patcher::Client> c, std::shared_ptr<WebView> w, Options opts,
                   Hooks hooks)
    : c_(std::move(c)),
      w_(std::move(w)),
      opts_(std::move(opts)),
      hooks_(std::move(hooks)),
      autoPlay_(opts_.autoPlay && !opts_.noLaunch),
      reset_(opts_.reset),
      lang_(opts_.lang) {}

// The constructor is private so that a record always belongs to a shared_ptr; without one,
// shared_from_this in `startTask` and `signIn` would throw.
std::shared_ptr<Launcher> Launcher::New(std::shared_ptr<patcher::Client> c,
                                        std::shared_ptr<WebView> w, Options opts, Hooks hooks) {
  return std::shared_ptr<Launcher>(
      new Launcher(std::move(c), std::move(w), std::move(opts), std::move(hooks)));
}

void Launcher::logf(const std::string& line) const {
  if (hooks_.log) hooks_.log(line);
}

void Launcher::bind() {
  // The bindings are called only while runGUI (or a test) holds this record, and holding it
  // from inside the web view would make a cycle through w_.
  Launcher* self = this;
  for (const Binding& b : kBindings) {
    // `b` may be captured by reference because it names an element of kBindings, which has static
    // storage, and not a copy local to the loop.
    w_->Bind(b.name, [self, &b](const std::string& argsJSON) -> CallResult {
      auto args = callArgs(b.name, argsJSON, b.args);
      if (!args) return {false, args.error().Message()};
      return b.answer(*self, *args);
    });
  }
}

base::Json Launcher::themeView() { return hooks_.themeView ? hooks_.themeView() : base::Json(); }

// Only a failed manifest fetch fills Error and cuts the answer short. Status, news and account are
// extras: when one of them fails, its field stays unset and the rest is still sent.
StateView Launcher::state() {
  // One deadline covers all the requests together: with the default of 20 s, a manifest that takes
  // 15 s leaves 5 s for the others.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), hooks_.stateLimit);
  ScopeExit release{cancel};

  const patcher::Config cfg = c_->Config();
  StateView v;
  v.Server = cfg.Server;
  v.Dir = cfg.Dir;
  v.Version = hooks_.version;
  v.Name = kDisplayName;
  if (patcher::ServerIsLocal(*c_)) v.Name = std::string("[DEV] ") + kDisplayName;
  v.AutoPlay = autoPlay_;
  v.Lang = lang_;

  // A preview returns before any request is made and leaves manifest_ alone.
  if (!opts_.preview.empty()) {
    v.Preview = opts_.preview;
    return sampleState(std::move(v));
  }

  auto m = patcher::FetchManifest(*c_, ctx);
  if (!m) {
    v.Error = m.error().Message();
    return v;
  }
  {
    std::lock_guard lock(mu_);
    // Copied, not moved, because the rest of the method still reads `m`.
    manifest_ = *m;
  }

  patcher::State saved = patcher::LoadState(*c_);
  v.Applied = saved.Applied;
  v.Patches = m->Patches;
  // With reset_ set the plan starts over, as the run will, while Applied above still tells the
  // saved number.
  patcher::Plan plan = patcher::MakePlan(*c_, reset_ ? patcher::StartingOver(saved) : saved, *m);
  // Counts steps, so a full client adds one: the client and 3 patches make 4.
  v.Pending = static_cast<int>(plan.Steps.size());
  v.NeedBase = plan.NeedBase;
  v.Download = plan.Download;
  v.Base = m->Base;
  v.Client = m->Client;

  if (auto newer = patcher::NewerLauncher(hooks_.version, *m);
      newer && hooks_.version != kNoUpdateVersion) {
    v.Update = newer->Version;
  }

  if (auto status = patcher::FetchStatus(*c_, ctx)) v.Status = std::move(*status);
  if (auto news = patcher::FetchNews(*c_, ctx)) v.News = std::move(*news);

  auto account = patcher::FetchAccount(*c_, ctx);
  if (account) {
    v.Account = account->Name;
  } else if (!base::Is(account.error(), patcher::ErrNotSignedIn)) {
    logf("account: " + account.error().Message());
  }
  return v;
}

Answer Launcher::start() { return startTask(false); }
Answer Launcher::repair() { return startTask(true); }

// Testing and setting `running_` under one lock lets only one of two quick requests through. The
// manifest is copied out at the same moment, so a later `state` call cannot change it under the
// running task.
Answer Launcher::startTask(bool repair) {
  std::optional<patcher::Manifest> m;
  {
    std::lock_guard lock(mu_);
    if (running_) return {Code::kAlreadyRunning};
    running_ = true;
    m = manifest_;
  }
  // The thread is detached, so this reference is what keeps the record alive until the task ends.
  auto self = shared_from_this();
  std::thread([self, repair, m = std::move(m)]() mutable {
    self->patchTask(repair, std::move(m));
  }).detach();
  return {Code::kOK};
}

// Retry after a failed roState reaches here with no manifest. Fetching it now is what the
// player asked for by pressing Retry; a run of an empty manifest would report "ready" with
// nothing installed.
base::Result<patcher::Manifest> Launcher::taskManifest(std::optional<patcher::Manifest> m) {
  if (m) return std::move(*m);
  auto got = TRY(patcher::FetchManifest(*c_, base::Context::Background()));
  // Locked only after the fetch. A `state` call may have stored a manifest in the meantime; that
  // one is kept, and this task still works with its own.
  std::lock_guard lock(mu_);
  if (!manifest_) manifest_ = got;
  return got;
}

void Launcher::finishTask(std::string_view kind, const nlohmann::ordered_json& payload,
                          bool succeeded) {
  // `running` is cleared before the last event is queued, so a page that reacts to that event
  // by asking for another run is not told "already running".
  {
    std::lock_guard lock(mu_);
    running_ = false;
    if (succeeded) ready_ = true;
  }
  emit(kind, payload);
}

// Every way out must clear `running_`, or later requests would be answered with kAlreadyRunning
// for good: finishTask does it for errors and success, updateLauncher for a restart.
void Launcher::patchTask(bool repair, std::optional<patcher::Manifest> given) {
  auto m = taskManifest(std::move(given));
  if (!m) {
    finishTask(proto::kEventError, base::Json(m.error().Message()), false);
    return;
  }

  // One run's sources: a mirror that fails the launcher update is not tried again for the game.
  patcher::Sources sources(c_->Config().Server, m->Mirrors, m->Parallel);
  // A repair never updates the launcher; it checks the client and goes on to the run whatever the
  // check says.
  if (repair) {
    checkClient(*m);
  } else if (updateLauncher(*m, sources)) {
    return;
  }

  // A repair reinstalls every patch, whatever -reset said.
  patcher::RunResult result;
  auto st = patcher::Run(
      *c_, base::Context::Background(), repair || reset_,
      [this](const patcher::Progress& p) { emit(proto::kEventProgress, patcher::ToJSON(p)); }, *m,
      &result, &sources);
  if (!st) {
    finishTask(proto::kEventError, base::Json(st.error().Message()), false);
    return;
  }
  // Cleared only after success, so a failed reset run starts over again on the next try, and a run
  // after a successful one installs just what is missing.
  reset_ = false;
  nlohmann::ordered_json done{{proto::kInstalled, result.patches}, {proto::kBase, result.base}};
  if (repair) done[proto::kRepaired] = true;
  // The game must not start by itself after a repair, even when autoPlay is on.
  done[proto::kAutoPlay] = repair ? false : autoPlay_;
  finishTask(proto::kEventReady, done, true);
}

// On true the restart event is already sent and `running_` cleared, so the caller must return
// without finishTask. No hook, no update and a failed update all give false.
bool Launcher::updateLauncher(const patcher::Manifest& m, patcher::Sources& sources) {
  if (!hooks_.selfUpdate) return false;
  patcher::RateMeter meter;
  auto updated = hooks_.selfUpdate(
      base::Context::Background(), *c_,
      [&](int64_t done, int64_t total) {
        patcher::Progress p;
        p.Kind = proto::kLauncherKind;
        p.Phase = patcher::Phase::kDownload;
        p.Done = done;
        p.Bytes = total;
        // The divisor is at least 1, so a total of 0 gives 0 / 1 = 0 at the start instead of a
        // division by zero.
        p.Fraction = static_cast<double>(done) / static_cast<double>(std::max<int64_t>(total, 1));
        p.Rate = meter.Observe(done, patcher::RateMeter::Clock::now());
        emit(proto::kEventProgress, patcher::ToJSON(p));
      },
      m, &sources,
      [&](const std::string& text) {
        patcher::Progress p;
        p.Kind = proto::kLauncherKind;
        p.Phase = patcher::Phase::kDownload;
        p.Message = text;
        emit(proto::kEventProgress, patcher::ToJSON(p));
      });
  if (!updated) {
    logf("launcher update failed, carrying on: " + updated.error().Message());
    return false;
  }
  if (!*updated) return false;
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  // Queued ahead of the Terminate below, so the page is told of the restart before its window goes
  // away.
  emit(proto::kEventRestart, nullptr);
  // The queued function owns a reference of its own to the web view, which keeps it alive until
  // the function has run.
  auto w = w_;
  w_->Dispatch([w] { w->Terminate(); });
  return true;
}

// Purely informative: the outcome goes to the page as a message and nothing is returned, because
// the run that follows reinstalls the patches in any case.
void Launcher::checkClient(const patcher::Manifest& m) {
  patcher::VerifyReport report;
  auto checked = patcher::Verify(*c_, 
      [this](int done, int total) {
        patcher::Progress p;
        p.Phase = patcher::Phase::kVerify;
        // Converted before dividing, since 3 / 12 in integers would be 0 instead of 0.25.
        p.Fraction = static_cast<double>(done) / static_cast<double>(std::max(total, 1));
        p.Message = fmt::format("Checking the patch archive ({} / {} files)", done, total);
        emit(proto::kEventProgress, patcher::ToJSON(p));
      },
      m, &report);
  patcher::Progress verdict;
  verdict.Phase = patcher::Phase::kVerify;
  // The error is tested first, so the report is read only after a check that completed.
  if (!checked) {
    verdict.Message = checked.error().Message() + "; reinstalling every patch";
  } else if (!report.Missing.empty()) {
    verdict.Message = fmt::format(
        "{} is missing from the client folder — reinstalling the patches will not restore it; "
        "the client needs downloading again",
        base::Join(report.Missing, " and "));
  } else {
    verdict.Message = fmt::format("{} is fine ({} files); reinstalling every patch to be sure",
                                  report.Archive, report.Files);
  }
  emit(proto::kEventProgress, patcher::ToJSON(verdict));
}

Answer Launcher::play() {
  // Stays empty when no manifest has been kept, and Launch then gets the empty one. Copying it
  // lets the lock go before the ticket request and the launch.
  patcher::Manifest m;
  {
    std::lock_guard lock(mu_);
    if (manifest_) m = *manifest_;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTicketLimit);
  ScopeExit release{cancel};
  auto ticket = patcher::GameTicket(*c_, ctx);
  if (!ticket) {
    const base::Error& err = ticket.error();
    // The page gets a word of its own for this case, so it can offer the sign-in instead of
    // showing an error text.
    if (base::Is(err, patcher::ErrNotSignedIn)) return {Code::kNeedSignIn};
    // The page's own notice, unless the web site said why (the refusal's cause): then its words.
    if (err.Id() == &patcher::ErrBlocked && err.Cause() == nullptr) return {Code::kBlocked};
    return proto::Failed(err.Message());
  }
  auto launched = patcher::Launch(*c_, patcher::GameArgs(ticket->Ticket, ticket->User), m);
  if (!launched) return proto::Failed(launched.error().Message());
  // Reached only once the game has started; after a failed launch the window stays open with the
  // error.
  terminateLater(hooks_.closeDelay);
  return {Code::kOK};
}

void Launcher::terminateLater(std::chrono::milliseconds delay) {
  auto w = w_;
  // Sleeps on a thread of its own so that the window keeps responding during the delay. It needs
  // only the web view, not the record.
  std::thread([w, delay] {
    std::this_thread::sleep_for(delay);
    w->Dispatch([w] { w->Terminate(); });
  }).detach();
}

Answer Launcher::signIn() {
  std::lock_guard lock(mu_);
  if (signingIn_) return {Code::kAlready};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Serves as both the flag for a sign-in under way and the means to stop it, and is set before
  // the thread starts so the task cannot clear it too early.
  signingIn_ = cancel;
  auto self = shared_from_this();
  // The language is copied here, on the window thread, because `setLang` may change lang_ while
  // the task runs.
  std::thread([self, ctx = ctx, cancel = cancel, lang = lang_] {
    self->signInTask(ctx, cancel, lang);
  }).detach();
  return {Code::kOK};
}

void Launcher::signInTask(base::Context ctx, base::CancelFunc cancel, std::string lang) {
  patcher::SignInOptions opts;
  opts.Device = patcher::DeviceName();
  opts.Lang = std::move(lang);
  opts.Open = hooks_.openURL;
  auto name = patcher::SignIn(*c_, ctx, opts);
  // Cleared before the outcome is queued, so a page that signs in again at once is not told
  // "already".
  {
    std::lock_guard lock(mu_);
    signingIn_ = nullptr;
  }
  // SignIn has returned by now, so this cannot alter the outcome; it only releases the context.
  cancel();
  if (name) {
    emit(proto::kEventAccount, base::Json{{proto::kName, *name}});
    return;
  }
  const base::Error& err = name.error();
  std::string why = err.Message();
  // Known endings become fixed words for the page, other errors keep their own text. ErrCanceled
  // is the context's and follows from `cancelSignIn`; ErrSignInCancelled is the sign-in's own and
  // gets a different word.
  if (base::Is(err, base::ErrCanceled)) {
    why = proto::kReasonCancelled;
  } else if (base::Is(err, base::ErrDeadline)) {
    why = proto::kReasonTimeout;
  } else if (base::Is(err, patcher::ErrSignInCancelled)) {
    why = proto::kReasonDenied;
  }
  emit(proto::kEventSignInError, base::Json(why));
}

// Leaves signingIn_ set, since signInTask clears it when SignIn returns; until then a new `signIn`
// still answers kAlready. With no sign-in under way this does nothing and answers kOK.
Answer Launcher::cancelSignIn() {
  std::lock_guard lock(mu_);
  if (signingIn_) signingIn_();
  return {Code::kOK};
}

Answer Launcher::signOut() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSignOutLimit);
  ScopeExit release{cancel};
  // A failure goes to the log only; the page is answered kOK either way.
  if (auto st = patcher::SignOut(*c_, ctx); !st) logf("sign out: " + st.error().Message());
  return {Code::kOK};
}

Answer Launcher::setLang(const std::string& code) {
  // Just these two codes pass, so no other text from the page reaches the settings file.
  if (code != proto::kLangArabic && code != proto::kLangEnglish) return {Code::kUnknownLanguage};
  // Set before the file is written: if saving fails, the page gets the error but the new language
  // holds for this session.
  lang_ = code;
  if (auto st = patcher::SetINIValue(c_->Config().Dir, "lang", code); !st)
    return proto::Failed(st.error().Message());
  return {Code::kOK};
}

Answer Launcher::open() {
  if (hooks_.shellOpen) hooks_.shellOpen(c_->Config().Dir);
  return {Code::kOK};
}

Answer Launcher::drag() {
  auto w = w_;
  w_->Dispatch([w] { w->Drag(); });
  return {Code::kOK};
}

Answer Launcher::minimize() {
  auto w = w_;
  w_->Dispatch([w] { w->Minimize(); });
  return {Code::kOK};
}

Answer Launcher::close() {
  auto w = w_;
  w_->Dispatch([w] { w->Terminate(); });
  return {Code::kOK};
}

void Launcher::emit(std::string_view kind, const nlohmann::ordered_json& payload) {
  auto w = w_;
  // The script is built now, on the calling thread, so the payload need not outlive this call.
  w_->Dispatch([w, script = eventScript(kind, payload)] { w->Eval(script); });
}

}  // namespace app
