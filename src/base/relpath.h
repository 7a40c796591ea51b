// A relative name inside the client folder: the one rule every name from outside goes through
// before it touches the disk (a patch's entries and deletions, a full client's entries, the
// manifest's file names, the game executable's name).
//
// The rule refuses anything that could lead out of the folder on any system the launcher runs
// on: parent steps, absolute, rooted, drive and UNC paths, any ":" (drive letters and
// alternate data streams), zero bytes, empty components (doubled or trailing "/") and names
// that are empty once trimmed. It accepts ordinary names that merely contain dots
// ("readme..txt").
//
// It also refuses, on every system, what Windows would not keep as written: a component that
// ends in a dot or a space (Windows drops them, so "data.grf." would reach "data.grf") and
// the device names (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with or without an
// extension, in any letter case).
//
// A RelPath holds one spelling per name: "." components are gone and "/" separates the rest, so
// "././data.grf", ".\\data.grf" and "data.grf" are one RelPath. What spelling still leaves open
// (letter case, Windows' short names) is SameFile's to decide; nothing compares names as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

class RelPath {
 public:
  // The name with white space trimmed, backslashes turned into "/" and every "." component
  // dropped; nothing when the rule refuses it (also when nothing but "." is left).
  static std::optional<RelPath> Parse(std::string_view name);

  // "/" between components; never empty.
  const std::string& str() const { return p_; }
  // The last component.
  std::string_view Leaf() const;
  // Everything before the last component, without the "/"; empty at the top.
  std::string_view Parent() const;
  // A single component, directly inside the folder.
  bool TopLevel() const { return p_.find('/') == std::string::npos; }

  friend bool operator==(const RelPath&, const RelPath&) = default;

 private:
  explicit RelPath(std::string p) : p_(std::move(p)) {}
  std::string p_;
};

// True when a and b reach the same file on a system that resolves names as Windows does: the
// same number of components, each the same in any letter case, or a short (8.3) name Windows
// could have given the other's long name. Trailing dots and spaces, devices, "." and ".." never
// get this far (Parse refuses or removes them).
bool SameFile(const RelPath& a, const RelPath& b);

// True when component has the exact shape of a short name Windows could have generated for
// longName ("ZORVAR~1.EXE" for "ZorvaRO-Launcher.exe"). With anyExtension the extensions are not
// compared, for a long name that stands for a family of names ("ZorvaRO-Launcher" for all of
// the launcher's files). A long name that already fits 8.3 has no short name of its own, unless
// anyExtension makes it a family.
bool IsShortNameOf(std::string_view component, std::string_view longName,
                   bool anyExtension = false);

// Why Windows would not keep name as written, worded to follow a message ("\"NUL\" is a device
// on Windows"); empty when the name has no such problem or is refused for another reason.
std::string WindowsNameProblem(std::string_view name);

// dir and rel with one "/" between them.
std::string Join(std::string_view dir, const RelPath& rel);
// The same for a name of the launcher's own choosing (a constant such as its state file's
// name), which needs no check. A name from outside goes through RelPath and Join instead.
std::string JoinOwn(std::string_view dir, std::string_view name);

}  // namespace base
