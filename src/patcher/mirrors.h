// Where one run's downloads come from: the manifest's mirrors, each download starting at a
// random one so players spread over all of them, then the patch server last. A mirror that
// failed once is left out for the rest of the run, so a broken one costs a player one attempt,
// not one per file.
//
// A Sources is shared by the downloads of one run (and the launcher update before it); its
// methods may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "patcher/documents.h"

namespace patcher {

class Sources {
 public:
  // server is the patch server's base URL; mirrors the manifest's list. A mirror that is not
  // https is left out unless the patch server itself is plain http (the mirror must not be a
  // weaker way in than the server), and so is anything that is not an http(s) URL with a host.
  // seed picks the first mirror.
  Sources(std::string server, const std::vector<std::string>& mirrors, uint64_t seed);
  // The same, with a seed from the system's random source.
  Sources(std::string server, const std::vector<std::string>& mirrors);
  // The same, with the manifest's wish for ranged downloads (none: one connection per file).
  Sources(std::string server, const std::vector<std::string>& mirrors,
          std::optional<patcher::Parallel> parallel);
  Sources(std::string server, const std::vector<std::string>& mirrors,
          std::optional<patcher::Parallel> parallel, uint64_t seed);

  // The base URLs to try for one download, in order; the patch server is always the last.
  std::vector<std::string> Order() const;
  // Leaves a mirror out of every later Order. The patch server is never left out.
  void Failed(const std::string& base);
  bool IsServer(const std::string& base) const { return base == server_; }
  const std::string& Server() const { return server_; }
  // The mirrors kept from the manifest's list, in its order.
  const std::vector<std::string>& Mirrors() const { return mirrors_; }
  // How this run fetches large files; unset: one connection from one source at a time.
  const std::optional<patcher::Parallel>& Parallel() const { return parallel_; }

 private:
  std::string server_;
  std::vector<std::string> mirrors_;
  std::optional<patcher::Parallel> parallel_;
  size_t start_ = 0;
  mutable std::mutex mu_;
  std::set<std::string> failed_;
};

}  // namespace patcher
