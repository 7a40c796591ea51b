#include "patcher/site.h"

#include <algorithm>

#include "http/http.h"
#include "base/strings.h"
#include "patcher/internal.h"
#include "patcher/tokens.h"
#include "base/scope.h"

namespace patcher {
namespace {

// Every web site exchange, from sending to the end of its body.
constexpr auto kSiteLimit = std::chrono::seconds(20);
// An error page is only read for its short explanation; a large one is cut here.
constexpr size_t kErrorBodyLimit = 4096;
constexpr size_t kAnswerBodyLimit = 65536;

std::string queryEscape(std::string_view s) {
  // A form's space is "+"; a "+" of the text itself is encoded, so the swap is safe.
  return base::ReplaceAll(base::PercentEncode(s, " "), " ", "+");
}

// At most limit bytes of the body; a read error ends it with that error.
base::Result<std::string> readUpTo(http::Response& resp, size_t limit) {
  std::string out;
  TRY(http::ReadBody(resp, 4096, [&](std::string_view piece) {
    out.append(piece.substr(0, limit - out.size()));
    return base::Result<http::Next>(out.size() < limit ? http::Next::kMore : http::Next::kStop);
  }));
  return out;
}

}  // namespace

base::Status FromJSON(const base::Json& j, Account& a) { return base::Get(j, "name", a.Name); }

base::Status FromJSON(const base::Json& j, patcher::Ticket& t) {
  TRY(base::Get(j, "ticket", t.Ticket));
  return base::Get(j, "user", t.User);
}

namespace detail {

std::string encodeForm(Form form) {
  std::stable_sort(form.begin(), form.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

base::Status siteRequest(const Client& c, const base::Context& ctx, const std::string& method,
                         const std::string& path, const std::string& token, const Form* form,
                         base::Json* answer) {
  auto [rctx, cancel] = base::WithTimeout(ctx, kSiteLimit);
  base::ScopeExit release{[cancel] { cancel(); }};

  http::Request req;
  req.method = method;
  req.url = c.Config().Site + path;
  req.ctx = rctx;
  if (form != nullptr) {
    req.body = encodeForm(*form);
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  // A malformed site URL fails here, before anything (least of all the token) is sent.
  TRY(http::ParseURL(req.url));
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);

  auto sent = c.SiteHTTP().Do(std::move(req));
  if (!sent) return base::Fail(base::Wrap(sent.error(), "cannot reach the website"));
  std::unique_ptr<http::Response> resp = std::move(*sent);  // closes the body on every way out

  // The web site's own explanation of a refusal, if its answer carries one.
  auto explanation = [&] {
    std::string text;
    if (auto body = readUpTo(*resp, kErrorBodyLimit)) {
      if (auto j = base::ParseFirstJSON(*body); j && j->is_object())
        (void)base::Get(*j, "error", text);
    }
    return text;
  };
  switch (resp->status) {
    case 401:
      return base::Fail(ErrNotSignedIn);
    case 403: {
      // Only the site knows why (a ban, unpaid fees, maintenance); the player needs its words.
      const std::string why = explanation();
      if (why.empty()) return base::Fail(ErrBlocked);
      // The site's words are the refusal's cause, so a caller tells them from a bare refusal.
      return base::Fail(base::WrapAs(base::Error(why), ErrBlocked.text, ErrBlocked));
    }
    case 204:
      return {};
  }
  if (resp->status < 200 || resp->status > 299)
    return base::Failf("the website answered {} {}", resp->statusText, explanation());
  if (answer == nullptr) return {};
  std::string body = TRY(readUpTo(*resp, kAnswerBodyLimit));
  *answer = TRY(base::ParseFirstJSON(body));
  return {};
}

base::Status siteCall(const Client& c, const base::Context& ctx, const std::string& method,
                      const std::string& path, const Form* form, base::Json* answer) {
  auto store = c.Tokens();
  auto token = store->Load();
  if (!token || token->empty()) return base::Fail(ErrNotSignedIn);
  auto st = siteRequest(c, ctx, method, path, *token, form, answer);
  // A token the web site refuses is forgotten, so the next call knows at once without asking.
  if (!st && base::Is(st.error(), ErrNotSignedIn)) (void)store->Clear();
  return st;
}

}  // namespace detail

base::Result<Account> FetchAccount(const Client& c, const base::Context& ctx) {
  base::Json j;
  TRY(detail::siteCall(c, ctx, "GET", "launcher/api/me", nullptr, &j));
  Account a;
  TRY(base::DecodeValue(j, a));
  return a;
}

base::Result<Ticket> GameTicket(const Client& c, const base::Context& ctx) {
  base::Json j;
  TRY(detail::siteCall(c, ctx, "POST", "launcher/api/ticket", nullptr, &j));
  Ticket t;
  TRY(base::DecodeValue(j, t));
  if (t.Ticket.empty() || t.User.empty()) return base::Fail("the website sent an empty ticket");
  return t;
}

base::Status SignOut(const Client& c, const base::Context& ctx) {
  auto st = detail::siteCall(c, ctx, "POST", "launcher/api/signout", nullptr, nullptr);
  auto cleared = c.Tokens()->Clear();
  if (!st && !base::Is(st.error(), ErrNotSignedIn)) return st;
  return cleared;
}

}  // namespace patcher
