// The storage writer for Windows file shares over SMB 2 and 3, on
// libsmbclient: every operation opens its own connection (to an address the
// egress guard approved, never the name resolved again), NTLM session and
// share mount, and releases them when done; Open keeps one mount for several
// uploads. The job's context ends every network step. Every connection the
// library opens, DFS referrals included, passes the egress guard's dial-time
// check, and the library loads the writer's own settings, never the host's
// smb.conf (smbguard.h). Jobs on several threads take turns inside the
// library, one call at a time (smblock.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fetch/writer.h"
#include "netguard/netguard.h"

namespace wendrel::fetch {

// The writer's limits and collaborators; tests shorten the limits and give a
// resolver.
struct SMBOptions {
  std::chrono::milliseconds connectLimit{15000};  // establishing the TCP connection
  std::chrono::milliseconds uploadLimit{120000};  // one upload of a session
  netguard::Resolver resolver;                    // empty: the system's
};

class smbWriter : public cloudWriter {
 public:
  explicit smbWriter(SMBOptions opts = {}) : opts_(std::move(opts)) {}
  base::Result<Downloaded> Download(const base::Context& ctx, Destination dest, std::string_view name) override;
  base::Result<std::vector<FileInfo>> List(const base::Context& ctx, Destination dest,
                                           std::string_view sub) override;
  base::Error Probe(const base::Context& ctx, Destination dest) override;
  base::Result<std::string> Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                   std::string_view data) override;
  // One mounted share through which several files can be written.
  base::Result<std::unique_ptr<uploader>> Open(const base::Context& ctx, Destination dest);

 private:
  SMBOptions opts_;
};

// The share path of `name`: "path", the destination's object key and the
// name joined and cleaned, one leading "/" removed, "/" turned into "\".
std::string smbPath(const Destination& dest, std::string_view name);

}  // namespace wendrel::fetch
