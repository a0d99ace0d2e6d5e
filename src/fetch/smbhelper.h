// One running wendrel-smb helper process (see src/cmd/wendrel-smb): the SMB
// writer starts one per operation or upload session, so that libsmbclient
// never runs in the runner's process and no job waits for another's SMB
// work. Kill ends it at once (from any thread, e.g. when a job's context
// ends); the destructor ends it if needed, reaps it and removes its private
// directory. The helper also ends when the thread that started it ends, so
// an operation is run (and its stream read) on the job's own thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace wendrel::fetch {

class smbHelper {
 public:
  // Starts the helper program at `path` (empty: "wendrel-smb" beside the
  // running executable) and hands it the egress guard's current rules.
  static base::Result<std::unique_ptr<smbHelper>> Start(const std::string& path);
  ~smbHelper();
  smbHelper(const smbHelper&) = delete;
  smbHelper& operator=(const smbHelper&) = delete;

  // Sends one request frame and gives its answer's payload (op code first).
  // An error when the helper ended or broke the protocol. Progress frames
  // (opConnected) are noted in Connected() and skipped.
  base::Result<std::string> Call(const std::string& frame);
  // Whether the helper reported a TCP connection to the server.
  bool Connected() const { return connected_; }
  // Ends the process at once; safe from any thread, also after it ended.
  void Kill();
  // Asks the helper to unmount, log off and end, then reaps it.
  void Close();

 private:
  smbHelper(pid_t pid, base::UniqueFd sock) : pid_(pid), sock_(std::move(sock)) {}
  void reap();

  std::mutex mu_;  // guards pid_ against Kill after reaping
  pid_t pid_;
  bool reaped_ = false;
  base::UniqueFd sock_;
  std::string dir_;  // the helper's private directory
  std::atomic<bool> connected_{false};
};

// The helper program beside the running executable.
std::string smbHelperBesideExe();

}  // namespace wendrel::fetch
