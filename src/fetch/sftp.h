// The storage writer for SFTP servers: every operation opens its own SSH
// connection (to the addresses the egress guard approved, the host key
// checked against the destination's SHA-256 fingerprint before any
// credential is sent) and SFTP session, and closes them when done; Open
// keeps one connection for several uploads. Names that would leave the
// destination's path are refused (sharepath.h), and an upload is written
// under a temporary name and renamed over the final one when complete.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fetch/sharepath.h"
#include "fetch/writer.h"
#include "netguard/netguard.h"

namespace wendrel::fetch {

class sftpWriter : public cloudWriter {
 public:
  explicit sftpWriter(fileShareOptions opts = {}) : opts_(std::move(opts)) {}
  base::Result<Downloaded> Download(const base::Context& ctx, Destination dest, std::string_view name) override;
  base::Result<std::vector<FileInfo>> List(const base::Context& ctx, Destination dest,
                                           std::string_view sub) override;
  base::Error Probe(const base::Context& ctx, Destination dest) override;
  base::Result<std::string> Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                   std::string_view data) override;
  // One connection through which several files can be written.
  base::Result<std::unique_ptr<uploader>> Open(const base::Context& ctx, Destination dest);

 private:
  fileShareOptions opts_;
};

// The explanatory suffix of a failed SSH connection: who was dialled where in
// which mode, whether a credential arrived, and the methods the server
// offered. Never holds the secret.
std::string sshAuthHint(std::string_view user, std::string_view address, std::string_view mode,
                        std::string_view secret, const std::vector<std::string>& offered);

}  // namespace wendrel::fetch
