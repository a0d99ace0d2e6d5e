// The executor's options: the time limits of script tasks, SSH runs and
// outbound calls, and the collaborators they use (the resolver of SSH host
// names, the transports of outbound calls and log-export deliveries). Built once in main (or by a test)
// and handed to the Executor, which holds them for its whole life; the
// defaults here are the limits the runner runs with.
#pragma once

#include <chrono>
#include <memory>

#include "httpclient/httpclient.h"
#include "logexport/sender.h"
#include "netguard/netguard.h"

namespace wendrel::wendrel {

// The time limits of a script task.
struct TaskLimits {
  // The length of one second of `timeoutS` (tests make it shorter).
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // The limit when `timeoutS` is below 1.
  std::chrono::nanoseconds defaultTimeout = std::chrono::hours(1);
  // The longest a test may run.
  std::chrono::nanoseconds testTimeout = std::chrono::seconds(60);
  // How long a finished script's background processes may hold its output.
  std::chrono::milliseconds drain = std::chrono::milliseconds(2000);
};

// The time limits of an SSH run.
struct SSHLimits {
  std::chrono::milliseconds connect{30000};    // opening the TCP connection
  std::chrono::milliseconds handshake{30000};  // key exchange, host-key check, authentication
  std::chrono::milliseconds drain{2000};       // output readers after the command ended
  std::chrono::milliseconds closeDrain{2000};  // readers after the session was closed
};

// What an SSH run needs besides its payload.
struct SSHOptions {
  SSHLimits limits;
  // Resolves host names for the egress check; empty means the system
  // resolver.
  netguard::Resolver resolver;
};

// What an outbound call needs besides its payload.
struct OutboundOptions {
  // The overall limit of one call: connection, redirects and the answer.
  std::chrono::milliseconds timeout{15000};
  // The transport of the calls; empty means the guarded transport (every
  // socket checked by the egress guard, no proxy).
  std::shared_ptr<const httpclient::Transport> transport;
};

struct Options {
  TaskLimits task;
  SSHOptions ssh;
  OutboundOptions outbound;
  // Log-export deliveries: the transport of the HTTP-based sinks.
  logexport::Options logExport;
};

}  // namespace wendrel::wendrel
