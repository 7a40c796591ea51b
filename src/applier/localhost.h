// Pointing a client at a patch server on this machine. A client patched from a development
// server still names the real servers in its configuration files; after a run against a local
// server the launcher rewrites those files inside its own patch archive (never the client's
// other archives or loose files) so the game talks to this machine too.
//
// Runs on the patch run's task after all its steps; nothing here locks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace applier {

// True for an empty host, "localhost" (any case), loopback addresses (127.0.0.0/8, ::1, and
// IPv4 loopback mapped into IPv6) and the unspecified addresses. Takes "host", "host:port" or
// "[v6]:port". Any other name or address is not local: this never resolves names.
bool IsLocal(std::string_view hostport);

// Content in, content out.
using Rewrite = std::function<std::string(const std::string&)>;

// The rewrite for an entry path ("/" separators) of the patch archive: the server address of
// data/clientinfo.xml and data/sclientinfo.xml, or the WebHost line and quoted https:// URLs
// of externalsettings_*.lub in any folder. An empty function for every other path. Applying a
// rewrite twice gives the same content as applying it once.
Rewrite localizer(std::string_view path, const std::string& host);

// Rewrites the configuration files of dir's patch archive (named by ArchiveName for exe) to
// host (no port, IPv6 without brackets) and returns how many changed. The archive is rewritten
// only when one did.
base::Result<int> Localize(const std::string& dir, const std::string& exe, const std::string& host);

}  // namespace applier
