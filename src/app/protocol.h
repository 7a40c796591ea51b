// The conversation between the launcher page (web/) and the program behind it: the host
// functions the page calls, what they answer, and the events the program sends. The page's
// script, the controller and every window host (GTK here, WebView2 on Windows) speak exactly
// these names and words, so this header is the one place to read or change them.
//
// Host functions. Each is a global function of the page that returns a promise; a call whose
// arguments do not fit is rejected before the controller sees it. They are bound in this order.
//
//   function        argument        answer
//   roTheme         none            the theme view object (theme.h, themeView)
//   roState         none            the state view object (controller.h, StateView); up to 20 s
//   roStart         none            "ok" | "already running"
//   roPlay          none            "ok" | "signin" | "blocked" | an error message
//   roRepair        none            "ok" | "already running"
//   roOpenFolder    none            "ok"
//   roDrag          none            "ok"
//   roMinimize      none            "ok"
//   roClose         none            "ok"
//   roSetLang       "ar" | "en"     "ok" | "unknown language" | an error message
//   roSignIn        none            "ok" | "already"
//   roCancelSignIn  none            "ok"
//   roSignOut       none            "ok" (a failure is only logged)
//
// Events. The program calls window.roEvent(kind, payload) in the page; one sent before the page
// has defined it is dropped. Events arrive in the order they were sent.
//
//   kind            payload
//   "progress"      a progress record (patcher/progress.h): kind, patch, name, index, total,
//                   phase, done, bytes, fraction, rate, message
//   "restart"       null: the launcher replaced itself and the window is about to close
//   "error"         text: why a run or a repair failed
//   "ready"         after a run {"installed": n, "base": bool, "autoPlay": bool}; after a
//                   repair {"installed": n, "base": bool, "repaired": true, "autoPlay": false}
//   "account"       {"name": text}: the browser sign-in finished
//   "signin_error"  text: "cancelled" | "timeout" | "denied" | an error message
//
// Inside the program a host function answers with an `Answer`: a code for each word above, or
// kError with the message the page shows as it is. `Text` is the one place that turns it into
// the page's answer, so the program decides by code and never by comparing texts.
//
// Nothing here has state; any thread may use it.
#pragma once

#include <string>
#include <utility>

namespace app::protocol {

// Host functions, in binding order.
inline constexpr char kTheme[] = "roTheme";
inline constexpr char kState[] = "roState";
inline constexpr char kStart[] = "roStart";
inline constexpr char kPlay[] = "roPlay";
inline constexpr char kRepair[] = "roRepair";
inline constexpr char kOpenFolder[] = "roOpenFolder";
inline constexpr char kDrag[] = "roDrag";
inline constexpr char kMinimize[] = "roMinimize";
inline constexpr char kClose[] = "roClose";
inline constexpr char kSetLang[] = "roSetLang";
inline constexpr char kSignIn[] = "roSignIn";
inline constexpr char kCancelSignIn[] = "roCancelSignIn";
inline constexpr char kSignOut[] = "roSignOut";

// The page's event entry.
inline constexpr char kEventEntry[] = "window.roEvent";

// Answer words.
inline constexpr char kOK[] = "ok";
inline constexpr char kAlreadyRunning[] = "already running";    // roStart, roRepair
inline constexpr char kAlready[] = "already";                   // roSignIn
inline constexpr char kNeedSignIn[] = "signin";                 // roPlay
inline constexpr char kBlocked[] = "blocked";                   // roPlay
inline constexpr char kUnknownLanguage[] = "unknown language";  // roSetLang

// An answer of a host function that answers with a word (or an error message).
enum class Code {
  kOK,
  kAlreadyRunning,
  kAlready,
  kNeedSignIn,
  kBlocked,
  kUnknownLanguage,
  kError,  // `message` is what the page shows
};

struct Answer {
  Code code = Code::kOK;
  std::string message{};  // kError only
};

inline Answer Failed(std::string message) { return {Code::kError, std::move(message)}; }

// The answer as the page reads it: the code's word, or the error's message.
inline std::string Text(const Answer& a) {
  switch (a.code) {
    case Code::kOK:
      return kOK;
    case Code::kAlreadyRunning:
      return kAlreadyRunning;
    case Code::kAlready:
      return kAlready;
    case Code::kNeedSignIn:
      return kNeedSignIn;
    case Code::kBlocked:
      return kBlocked;
    case Code::kUnknownLanguage:
      return kUnknownLanguage;
    case Code::kError:
      break;
  }
  return a.message;
}

// The languages roSetLang takes.
inline constexpr char kLangArabic[] = "ar";
inline constexpr char kLangEnglish[] = "en";

// Event kinds.
inline constexpr char kEventProgress[] = "progress";
inline constexpr char kEventRestart[] = "restart";
inline constexpr char kEventError[] = "error";
inline constexpr char kEventReady[] = "ready";
inline constexpr char kEventAccount[] = "account";
inline constexpr char kEventSignInError[] = "signin_error";

// The progress kind of the launcher's own download; the page names it "the launcher update".
inline constexpr char kLauncherKind[] = "launcher";

// Payload keys of "ready" and "account" (and of the account in the state view).
inline constexpr char kInstalled[] = "installed";
inline constexpr char kBase[] = "base";
inline constexpr char kRepaired[] = "repaired";
inline constexpr char kAutoPlay[] = "autoPlay";
inline constexpr char kName[] = "name";

// Why a sign-in failed, when it is not an error message.
inline constexpr char kReasonCancelled[] = "cancelled";  // roCancelSignIn
inline constexpr char kReasonTimeout[] = "timeout";      // the sign-in's wait ran out
inline constexpr char kReasonDenied[] = "denied";        // the player refused in the browser

}  // namespace app::protocol
