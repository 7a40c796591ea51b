// Verification of the client folder: the game's base archive and executable are present, and
// every file of the launcher's patch archive reads back and inflates. It only reads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "patcher/client.h"

namespace patcher {

struct Manifest;

// (files checked so far, files in the archive)
using VerifyProgress = std::function<void(int, int)>;

struct VerifyReport {
  std::string Archive;               // the patch archive's file name in the client folder
  int Files = 0;                     // files read back without error
  std::vector<std::string> Missing;  // "data.grf" and/or the game executable, when absent

  // Whether the base files are present; the archive's soundness is told by Verify's error.
  bool OK() const { return Missing.empty(); }
};

// Verifies the client folder on the calling thread. The manifest only names the game's
// executable. The report, when given, is filled as far as the check got, also on error.
base::Status Verify(const Client& c, const VerifyProgress& progress, const Manifest& m,
                    VerifyReport* report);

}  // namespace patcher
