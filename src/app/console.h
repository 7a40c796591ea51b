// The console front end: the launcher's whole job in plain text on standard output.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "patcher/site.h"

namespace patcher {
class Client;
struct Progress;
}  // namespace patcher

namespace app {

// Prints transfers once per 5 % step of the whole run and every other message once, without
// repeats in a row. One printer per run.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(std::FILE* out) : out_(out) {}
  void operator()(const patcher::Progress& p);

 private:
  std::FILE* out_;
  int lastStep_ = -1;
  std::string lastMessage_;
};

// A game ticket, signing in through the browser first when needed.
base::Result<patcher::Ticket> consoleTicket(const base::Context& ctx, const patcher::Client& client,
                                            std::FILE* out);

}  // namespace app
