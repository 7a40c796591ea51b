/*
 * Runs one patch job from start to finish on the calling thread and reports it as lines of text.
 * The manifest is fetched first and feeds what follows: the launcher's own update, the printed
 * plan, the patch run and the launch. Steps wrapped in TRY end the run with their error, while a
 * failed launcher update is only reported. A check stops after listing the plan, and the game
 * starts only after a successful run and with a ticket in hand.
 */
#include "app/console.h"

#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "app/buildinfo.h"
#include "app/selfupdate.h"
#include "patcher/documents.h"
#include "patcher/patcher.h"
#include "patcher/plan.h"
#include "patcher/rate.h"
#include "patcher/run.h"
#include "patcher/signin.h"
#include "patcher/site.h"
#include "patcher/state.h"
#include "platform/platform.h"

namespace app {
namespace {

// Flushed line by line, because standard output is block-buffered when it goes to a file or pipe
// and the progress would show up late.
void line(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace

void ProgressPrinter::operator()(const patcher::Progress& p) {
  // A transfer whose Done has reached Bytes falls through to the message branch and prints without
  // a percentage.
  if (p.Bytes > 0 && p.Done < p.Bytes) {
    // Twenty steps: 0.37 gives floor(7.4) = 7, and the next line waits until 0.40 gives 8.
    // lastStep_ starts at -1, so step 0 is printed too.
    int step = static_cast<int>(std::floor(20 * p.Fraction));
    if (step == lastStep_) return;
    lastStep_ = step;
    std::string rate = patcher::HumanRate(p.Rate);
    line(out_,
         fmt::format("  {:3}%  {}{}", p.Percent(), p.Message, rate.empty() ? "" : "  " + rate));
    return;
  }
  if (!p.Message.empty() && p.Message != lastMessage_) {
    lastMessage_ = p.Message;
    line(out_, p.Message);
  }
}

base::Result<patcher::Ticket> consoleTicket(const base::Context& ctx, const patcher::Client& client,
                                            std::FILE* out) {
  auto ticket = patcher::GameTicket(client, ctx);
  // Only ErrNotSignedIn leads to the browser; other errors go straight back to the caller.
  if (ticket || !base::Is(ticket.error(), patcher::ErrNotSignedIn)) return ticket;
  line(out, "sign in on the website: your browser opens; allow the launcher there.");
  patcher::SignInOptions opts;
  opts.Device = patcher::DeviceName();
  opts.Lang = client.Config().Lang;
  opts.Open = [out](const std::string& url) -> base::Status {
    // Printed before the browser is asked, so the player can open the address by hand if that
    // fails.
    line(out, url);
    return patcher::openURL(url);
  };
  std::string name = TRY(patcher::SignIn(client, ctx, opts));
  line(out, "signed in as " + name);
  return patcher::GameTicket(client, ctx);
}

base::Status runConsole(const std::shared_ptr<patcher::Client>& client, bool noLaunch, bool check,
                        bool reset) {
  std::FILE* out = stdout;
  const patcher::Config cfg = client->Config();
  line(out, fmt::format("tolvanex {}  |  client: {}", Version(), cfg.Dir));
  line(out, fmt::format("server: {}", cfg.Server));

  base::Context ctx;
  patcher::Manifest m = TRY(patcher::FetchManifest(*client, ctx));

  // One run's sources: a mirror that fails the launcher update is not tried again for the game.
  patcher::Sources sources(cfg.Server, m.Mirrors, m.Parallel);
  if (!check) {
    auto updated = selfUpdate(ctx, *client, nullptr, m, &sources,
                              [out](const std::string& text) { line(out, text); });
    // Three outcomes: true ends this run before the game is touched, false and an error both carry
    // on.
    if (updated && *updated) {
      line(out, "the launcher updated itself and is starting again.");
      return {};
    }
    if (!updated) line(out, "launcher update failed, carrying on: " + updated.error().Message());
  }

  if (!m.Client.empty()) line(out, "game version: " + m.Client);

  // Planned from the state the run itself starts from, so this summary and the run agree.
  patcher::State state = patcher::LoadState(*client);
  if (reset) state = patcher::StartingOver(state);
  patcher::Plan plan = patcher::MakePlan(*client, state, m);
  if (plan.Steps.empty()) {
    line(out, "client is up to date.");
  } else if (plan.NeedBase) {
    line(out,
         fmt::format("no game here: the full client ({}) will be downloaded, then {} patch(es).",
                     patcher::HumanBytes(m.Base ? m.Base->Size : 0), plan.Patches()));
  } else {
    line(out, fmt::format("{} patch(es) to install.", plan.Patches()));
  }

  if (check) {
    for (const auto& step : plan.Steps) {
      if (const auto* b = std::get_if<patcher::BaseStep>(&step)) {
        line(out, fmt::format("  full client {} ({})", patcher::NameText(b->Base.File),
                              patcher::HumanBytes(b->Base.Size)));
      } else {
        // A step that is not a BaseStep must be a PatchStep; std::get throws for a further kind.
        const auto& p = std::get<patcher::PatchStep>(step).Patch;
        line(out, fmt::format("  #{} {}", p.ID, p.Name));
      }
    }
    return {};
  }

  ProgressPrinter printer(out);
  TRY(patcher::Run(
      *client, ctx, reset, [&](const patcher::Progress& p) { printer(p); }, m, nullptr, &sources));

  if (noLaunch) return {};
  // Asked for after the noLaunch test, so a run that starts no game never demands a sign-in.
  const patcher::Ticket ticket = TRY(consoleTicket(ctx, *client, out));
  line(out, "starting the game");
  return patcher::Launch(*client, patcher::GameArgs(ticket.Ticket, ticket.User), m);
}

}  // namespace app
