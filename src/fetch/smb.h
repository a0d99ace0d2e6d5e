// The storage writer for Windows file shares over SMB 2 and 3. Every
// operation (an upload session for Open, the stream for Download) runs in a
// helper process of its own, wendrel-smb, which drives libsmbclient: the
// runner's process neither links the library nor replaces any libc function
// for it, no job waits for another's SMB work, and the end of the job's
// context ends the helper at once. The writer resolves the host and asks the
// egress guard; the helper connects only to the approved addresses, in
// order, and lets every connection the library opens (DFS referrals
// included) pass the guard's dial-time check first. Names that would leave
// the destination's path are refused (sharepath.h), and an upload is written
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

class smbWriter : public cloudWriter {
 public:
  explicit smbWriter(fileShareOptions opts = {}) : opts_(std::move(opts)) {}
  base::Result<Downloaded> Download(const base::Context& ctx, Destination dest, std::string_view name) override;
  base::Result<std::vector<FileInfo>> List(const base::Context& ctx, Destination dest,
                                           std::string_view sub) override;
  base::Error Probe(const base::Context& ctx, Destination dest) override;
  base::Result<std::string> Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                   std::string_view data) override;
  // One mounted share through which several files can be written.
  base::Result<std::unique_ptr<uploader>> Open(const base::Context& ctx, Destination dest);

 private:
  fileShareOptions opts_;
};

// The share path of `name`: "path", the destination's object key and the
// name joined and cleaned ("\" read as "/"), one leading "/" removed, "/"
// turned into "\"; "" for a name that shareRemotePath refuses.
std::string smbPath(const Destination& dest, std::string_view name);

}  // namespace wendrel::fetch
