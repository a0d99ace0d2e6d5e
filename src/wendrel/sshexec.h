// SSH execution of a quennet task: checks the host against the egress guard,
// connects, verifies the pinned host key (or, in a test of an unpinned task,
// records the key the server presents) before any authentication, logs in
// with the task's credentials, passes the task's environment (falling back to
// shell exports where the server refuses it), runs the command line of
// sshcmd.h with its exit-status marker and streams both remote outputs into
// the run log.
//
// The run's steps live in their own files: the keys (sshkeys.h), the owner
// of the connection's resources (sshsession.h), the dial and the handshake
// (sshconnect.h) and the pump of the remote streams (sshpump.h).
//
// Threads: the thread that calls runSSH owns the libssh session for the whole
// run; the output readers and the context watcher only signal it (an eventfd,
// and a shutdown of the socket when the task context ends).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runlog/runlog.h"
#include "wendrel/options.h"
#include "wendrel/sshkeys.h"

namespace wendrel::runnerjob {
struct QuennetTaskPayload;
}  // namespace wendrel::runnerjob

namespace wendrel::wendrel {

// What a mode's runner gives back to runTask: an error (nil when the script
// ran), the exit code when one is known, and the presented SSH host key as
// standard base64 of its wire encoding (empty for local runs and before the
// handshake).
struct RunOutcome {
  base::Error err;
  std::optional<int32_t> exitCode;
  std::string hostKey;
};

// Runs the task over SSH (exec mode "ssh") within the limits of `opts`. `ctx`
// is the task context; its end closes the connection. In a test (`test`
// true) the command is "echo ok".
RunOutcome runSSH(const base::Context& ctx, const runlog::Logger& log, const SSHOptions& opts, bool test,
                  const runnerjob::QuennetTaskPayload& p);

// The address that names the server: "[host]:port" when the host contains a
// colon (IPv6 literal), else "host:port". Port 0 means 22.
std::string sshAddress(std::string_view host, int64_t port);

}  // namespace wendrel::wendrel
