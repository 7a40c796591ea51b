// Retargeting a client patched from a server on this machine.

#include "applier/localhost.h"
#include "base/relpath.h"
#include "applier/migrate.h"
#include "http/http.h"
#include "patcher/documents.h"
#include "patcher/internal.h"
#include "patcher/run.h"
#include "platform/file.h"

namespace patcher {
namespace {

struct ServerHost {
  std::string hostport;  // as IsLocal takes it
  std::string host;      // without port or brackets
};

std::optional<ServerHost> serverHost(const std::string& server) {
  auto u = http::ParseURL(server);
  if (!u) return std::nullopt;
  ServerHost h{u->host, u->host};
  if (!u->port.empty()) h.hostport += ":" + u->port;
  // The size test keeps front() and back() off an empty host and keeps substr's length from going
  // below zero.
  if (h.host.size() >= 2 && h.host.front() == '[' && h.host.back() == ']')
    h.host = h.host.substr(1, h.host.size() - 2);
  return h;
}

}  // namespace

bool ServerIsLocal(const Client& c) {
  auto h = serverHost(c.Config().Server);
  // A server URL that does not parse counts as not local.
  return h && applier::IsLocal(h->hostport);
}

namespace detail {

base::Status localize(const Client& c, const Manifest& m) {
  const Config& cfg = c.Config();
  auto h = serverHost(cfg.Server);
  // Returning an empty Status here means success: a remote or unparsable server leaves nothing to
  // retarget.
  if (!h || !applier::IsLocal(h->hostport)) return {};
  const std::string exe = exeName(c, m);
  // Without its patch archive the client is left alone, so no archive is created just to hold an
  // address.
  if (!platform::Exists(base::JoinOwn(cfg.Dir, applier::ArchiveName(cfg.Dir, exe)))) return {};
  auto changed = applier::Localize(cfg.Dir, exe, h->host);
  if (!changed)
    return base::Fail(
        base::Wrap(std::move(changed).error(), "pointing the client at this machine"));
  return {};
}

}  // namespace detail
}  // namespace patcher
