// The connection steps of an SSH run: the TCP dial to the addresses the
// egress check approved, and the SSH handshake over it (key exchange, the
// host-key check against the pin, authentication) under its own time limit.
// Shared by the SSH run and the SFTP writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "netguard/netguard.h"
#include "ssh/keys.h"
#include "ssh/session.h"

namespace wendrel::ssh {

// Opens a TCP connection to port `port` of the addresses the egress check
// approved, in order, within `limit`, giving up when `ctx` ends. The name is
// not resolved again, so it cannot have turned into another address since
// the check; each address also passes the dial-time check. Errors read like
// "dial tcp 127.0.0.1:22: connect: connection refused".
base::Result<base::UniqueFd> dialApproved(const base::Context& ctx, const std::string& host, int64_t port,
                                          const std::vector<netguard::Addr>& approved, std::chrono::milliseconds limit);

// Who the handshake logs in as, and how.
struct HandshakeSettings {
  std::string host;  // the bare host, as the task names it
  int64_t port = 22;
  std::string address;  // the address that names the server in messages
  std::string user;
  const std::vector<AuthMethod>* methods = nullptr;
  // The pinned key; absent: any key is accepted (a test of an unpinned task).
  std::optional<PublicKey> pinned;
  // When set, decides on the presented key in place of the pin; its error
  // ends the handshake before any credential is sent.
  std::function<base::Error(const PublicKey&)> hostKeyCheck;
  // When set, receives the names of the methods the server last said it
  // allows (e.g. {"publickey", "password"}).
  std::vector<std::string>* offered = nullptr;
  // From the open connection to the end of authentication; zero: no limit
  // of its own (only the end of the context cuts it).
  std::chrono::milliseconds limit{30000};
};

// Runs the SSH handshake over the connection: key exchange, the host-key
// check (the credentials go to the server only after it passed), then
// authentication. Bounded by the settings' limit, which ends with the
// handshake, and cut short by the end of `ctx`. Returns the presented key;
// errors come unwrapped (a mismatch, an authentication failure, "context
// canceled", "the SSH handshake did not finish within 30s").
base::Result<PublicKey> handshake(const base::Context& ctx, SSHConnection& conn, const HandshakeSettings& hs);

}  // namespace wendrel::ssh
