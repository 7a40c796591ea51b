// One launcher per client folder: the lock every front end takes before the folder may change,
// held until the process ends (the kernel lets it go however the process ends).
//
// Called from main's thread only.
#pragma once

#include <string>

#include "base/error.h"

namespace app {

// The words both front ends show when another launcher holds the folder.
inline constexpr char kFolderBusy[] =
    "another launcher is already working in this folder; close it, then start the launcher again";

// Takes the lock of the client folder dir (made when missing) for the rest of the process.
// Fails with kFolderBusy when another launcher holds it.
base::Status LockClientFolder(const std::string& dir);
// Lets the lock go so that the updated build, started in this process's place, can take it;
// nothing may change the folder afterwards.
void UnlockClientFolder();
// Takes it again when that start failed and this process carries on.
base::Status RelockClientFolder();

}  // namespace app
