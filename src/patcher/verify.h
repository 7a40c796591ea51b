// Verification of the client folder: the game's base archive and executable are present, and
// every file of the launcher's patch archive reads back and inflates. It only reads.
#pragma once

#include <string>
#include <vector>

namespace patcher {

struct VerifyReport {
  std::string Archive;               // the patch archive's file name in the client folder
  int Files = 0;                     // files read back without error
  std::vector<std::string> Missing;  // "data.grf" and/or the game executable, when absent

  // Whether the base files are present; the archive's soundness is told by Verify's error.
  bool OK() const { return Missing.empty(); }
};

}  // namespace patcher
