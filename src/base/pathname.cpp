#include "base/pathname.h"

namespace base {
namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

// Length of the part that is never split: a drive ("C:") or nothing.
size_t driveLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return 2;
  return 0;
}

std::string_view trimTrailing(std::string_view p) {
  size_t keep = driveLen(p) + 1;
  while (p.size() > keep && isSep(p.back())) p.remove_suffix(1);
  return p;
}

}  // namespace

std::string DirName(std::string_view path) {
  std::string_view p = trimTrailing(path);
  const size_t drive = driveLen(p);
  size_t end = p.size();
  while (end > drive && !isSep(p[end - 1])) end--;  // drop the last component
  if (end == drive) return drive > 0 ? std::string(p.substr(0, drive)) : ".";
  while (end > drive + 1 && isSep(p[end - 1])) end--;  // and the separators before it
  return std::string(p.substr(0, end));                // a root ("/", "C:\\") keeps its separator
}

std::string BaseName(std::string_view path) {
  std::string_view p = trimTrailing(path);
  const size_t drive = driveLen(p);
  size_t start = p.size();
  while (start > drive && !isSep(p[start - 1])) start--;
  return std::string(p.substr(start));
}

}  // namespace base
