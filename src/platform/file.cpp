// The parts of the file layer that are the same on every system; posix/ and win/ hold the rest.
#include "platform/file.h"

#include <utility>

namespace platform {

// The source is left with kInvalid, so one handle never has two owners.
File::File(File&& o) noexcept : h_(std::exchange(o.h_, kInvalid)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  // Without this check a self-move would release the handle it is meant to keep.
  if (this != &o) {
    reset();
    h_ = std::exchange(o.h_, kInvalid);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() { reset(); }

Dir::Dir(Dir&& o) noexcept
    : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)), root_(std::move(o.root_)) {}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    reset();
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
    root_ = std::move(o.root_);
  }
  return *this;
}

Dir::~Dir() { reset(); }

base::Result<std::string> ReadFile(const std::string& path) {
  File f = TRY(Open(path, Mode::kRead));
  std::string out;
  // The size only saves reallocations; the loop reads until Read returns 0, so a failed or
  // outdated size does no harm.
  if (auto size = f.Size(); size && *size > 0) out.reserve(static_cast<size_t>(*size));
  char buf[65536];
  for (;;) {
    size_t n = TRY(f.Read(buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

base::Status WriteFile(const std::string& path, std::string_view data, Perm perm) {
  File f = TRY(Open(path, Mode::kCreate, perm));
  TRY(f.Write(data));
  // Closed explicitly because the close can report a delayed write error, which the destructor
  // would drop.
  return f.Close();
}

namespace detail {

base::Status replaceRunningByRenames(const std::string& exe, const std::string& fresh,
                                     const std::string& old) {
  // If this rename fails, exe has not moved, so only fresh is cleaned up.
  if (auto st = Replace(exe, old); !st) {
    (void)RemoveIfExists(fresh);
    return st;
  }
  // Until this succeeds nothing is named exe. On failure old is renamed back, and the caller gets
  // this step's error whatever the undo returns.
  if (auto st = Replace(fresh, exe); !st) {
    (void)Replace(old, exe);
    return st;
  }
  return {};
}

}  // namespace detail

}  // namespace platform
