// The patch engine's handle, Client: the settings and the transports (core.h) with the
// operations of every concern, each declared in the header of its concern:
//
//   documents.h   the patch server's documents: Manifest, News, Status
//   plan.h        the install plan: Plan
//   download.h    resumable downloads: downloadFile
//   run.h         the patch run and its state file: Run, LoadState, Local
//   verify.h      verification of the client folder: Verify
//   selfupdate.h  the launcher's own update: UpdateSelf
//   site.h        the web site: Account, GameTicket, SignIn, SignOut
//   launch.h      starting the game: GameExe, Launch
//
// One Client is built at start-up and then shared, read-only, by the window's thread and the
// background tasks (see core.h for the one part that changes). Every operation may run on any
// thread unless its header says otherwise.
//
// Inside the parts, whose methods carry the names of the records they return, a record is
// always written patcher::Manifest, patcher::Plan, patcher::Status.
#pragma once

#include <memory>

#include "patcher/config.h"
#include "patcher/core.h"
#include "patcher/documents.h"
#include "patcher/download.h"
#include "patcher/launch.h"
#include "patcher/plan.h"
#include "patcher/run.h"
#include "patcher/selfupdate.h"
#include "patcher/site.h"
#include "patcher/verify.h"

namespace patcher {

class Client final : public ClientDocuments,
                     public ClientPlanning,
                     public ClientDownloads,
                     public ClientRun,
                     public ClientVerify,
                     public ClientSelfUpdate,
                     public ClientSite,
                     public ClientLaunch {
 public:
  // Builds the handle: a signing patch-server client with a 60 s bound on response headers,
  // and a separate plain client for the web site. The token store stays unset.
  static std::shared_ptr<Client> New(patcher::Config cfg);
  // The same handle over given transports (tests, tools).
  Client(patcher::Config cfg, std::shared_ptr<http::Transport> patch,
         std::shared_ptr<http::Transport> site)
      : ClientCore(std::move(cfg), std::move(patch), std::move(site)) {}
};

inline const Client& ClientRun::client() const { return static_cast<const Client&>(*this); }
inline const Client& ClientSelfUpdate::client() const { return static_cast<const Client&>(*this); }

}  // namespace patcher
