// SSH execution of a quennet task: checks the host against the egress guard,
// connects, verifies the pinned host key (or, in a test of an unpinned task,
// records the key the server presents) before any authentication, logs in
// with the task's credentials, passes the task's environment (falling back to
// shell exports where the server refuses it), runs the command line of
// sshcmd.h with its exit-status marker and streams both remote outputs into
// the run log.
//
// Threads: the thread that calls runSSH owns the libssh session for the whole
// run; the output readers and the context watcher only signal it (an eventfd,
// and a shutdown of the socket when the task context ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runlog/runlog.h"
#include "wendrel/options.h"

namespace wendrel::runnerjob {
struct QuennetTaskPayload;
struct QuennetSSH;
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

// An SSH public key as the wire carries it: its type name (the first field of
// the encoding, e.g. "ssh-ed25519") and the whole encoding.
struct PublicKey {
  std::string type;
  std::string wire;
};

// One way to authenticate, tried in list order.
struct AuthMethod {
  enum class Kind { Password, KeyboardInteractive, PublicKey };
  Kind kind;
  std::string password;      // Password and KeyboardInteractive
  std::shared_ptr<void> key;  // PublicKey: the parsed private key (an ssh_key)
};

// The authentication methods of the task's settings: "password" gives password
// and keyboard-interactive (every prompt answered with the password); any other
// mode public key with the unencrypted private key (PEM or OpenSSH form).
base::Result<std::vector<AuthMethod>> sshAuthMethods(const runnerjob::QuennetSSH& s);

// Parses a pinned host key: standard base64 (padded) of the SSH wire encoding.
// Errors "decode: %w" and "parse: %w".
base::Result<PublicKey> parseHostKey(std::string_view text);

// Host-key algorithms to offer for a pinned key: the rsa-sha2 family and
// ssh-rsa for an RSA key, otherwise the key's own type.
std::vector<std::string> hostKeyAlgorithmsFor(const PublicKey& key);

// Standard base64 (padded) of the key's wire encoding; empty when absent.
std::string marshalHostKey(const std::optional<PublicKey>& key);

// The address that names the server: "[host]:port" when the host contains a
// colon (IPv6 literal), else "host:port". Port 0 means 22.
std::string sshAddress(std::string_view host, int64_t port);

}  // namespace wendrel::wendrel
