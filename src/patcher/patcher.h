// The patch engine for its callers: the Client handle (client.h) and the free functions of
// every concern, each declared in the header of its concern:
//
//   documents.h   the patch server's documents: FetchManifest, FetchNews, FetchStatus
//   plan.h        the install plan: MakePlan, HasGame
//   download.h    resumable downloads: downloadFile, fetchFile, hashFile
//   mirrors.h     where one run's files come from: Sources
//   run.h         the patch run: Run, ServerIsLocal; state.h: LoadState
//   verify.h      verification of the client folder: Verify
//   selfupdate.h  the launcher's own update: UpdateSelf
//   site.h        the web site: FetchAccount, GameTicket, SignOut; signin.h: SignIn
//   launch.h      starting the game: GameExe, Launch
//
// Every operation may run on any thread unless its header says otherwise. Nothing inside
// src/patcher includes this header.
#pragma once

#include "patcher/client.h"
#include "patcher/config.h"
#include "patcher/documents.h"
#include "patcher/download.h"
#include "patcher/launch.h"
#include "patcher/plan.h"
#include "patcher/run.h"
#include "patcher/selfupdate.h"
#include "patcher/signin.h"
#include "patcher/site.h"
#include "patcher/state.h"
#include "patcher/tokens.h"
#include "patcher/verify.h"
