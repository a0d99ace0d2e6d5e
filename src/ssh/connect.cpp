#include "ssh/connect.h"

#include <fmt/ranges.h>

#include <atomic>

#include "base/base64.h"
#include "base/hostport.h"
#include "base/strings.h"

namespace wendrel::ssh {

namespace {

// A libssh timeout (in seconds) far beyond any task's time limit: blocking
// libssh calls then wait as long as the task runs. (Leaving it unset would
// give them libssh's own default.)
constexpr long kNoTimeoutSec = 10'000'000;

// The presented key of a connected session.
base::Result<PublicKey> serverKey(ssh_session ss) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(ss, &raw) != SSH_OK || raw == nullptr)
    return base::New("the server presented no host key");
  SSHKey key(raw);
  char* b64 = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key.get(), &b64);
  std::unique_ptr<char, void (*)(char*)> text(b64, ssh_string_free_char);
  if (rc != SSH_OK || !text) return base::New("the server's host key cannot be encoded");
  auto wire = base::Base64Decode(text.get());
  if (!wire.ok()) return wire.error();
  auto presented = publicKeyFromWire(*wire);
  if (!presented.ok()) return base::New("the server's host key cannot be encoded");
  return presented;
}

// The session's settings: the socket, the names, the handshake's limit per
// wait (the whole handshake is bounded by the caller), no configuration
// files or known-hosts files, and the host-key algorithms of a pin.
void configure(ssh_session ss, int fd, const HandshakeSettings& hs) {
  bool no = false;
  int verbosity = SSH_LOG_NOLOG;
  long timeoutSec = hs.limit.count() == 0 ? kNoTimeoutSec
                                          : std::max<long>(1, static_cast<long>((hs.limit.count() + 999) / 1000));
  int portInt = static_cast<int>(hs.port);
  socket_t fdOpt = fd;
  int one = 1;
  ssh_options_set(ss, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(ss, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(ss, SSH_OPTIONS_HOST, hs.host.c_str());
  ssh_options_set(ss, SSH_OPTIONS_USER, hs.user.c_str());
  ssh_options_set(ss, SSH_OPTIONS_PORT, &portInt);
  ssh_options_set(ss, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ss, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ss, SSH_OPTIONS_TIMEOUT, &timeoutSec);
  ssh_options_set(ss, SSH_OPTIONS_NODELAY, &one);
  if (hs.pinned) {
    std::string algos;
    for (const auto& a : hostKeyAlgorithmsFor(*hs.pinned)) algos += (algos.empty() ? "" : ",") + a;
    // A libssh without the SHA-1 "ssh-rsa" signatures still checks an RSA
    // pin with the rsa-sha2 family.
    if (ssh_options_set(ss, SSH_OPTIONS_HOSTKEYS, algos.c_str()) != SSH_OK && hs.pinned->type == "ssh-rsa")
      ssh_options_set(ss, SSH_OPTIONS_HOSTKEYS, "rsa-sha2-512,rsa-sha2-256");
  }
  ssh_options_set(ss, SSH_OPTIONS_FD, &fdOpt);
}

std::vector<std::string> methodList(int mask) {
  std::vector<std::string> v;
  if (mask & SSH_AUTH_METHOD_PUBLICKEY) v.push_back("publickey");
  if (mask & SSH_AUTH_METHOD_PASSWORD) v.push_back("password");
  if (mask & SSH_AUTH_METHOD_INTERACTIVE) v.push_back("keyboard-interactive");
  return v;
}

std::string methodNames(int mask) { return fmt::format("{}", fmt::join(methodList(mask), " ")); }

// Notes the methods the server last said it allows, when asked to.
void noteOffered(ssh_session ss, std::vector<std::string>* offered) {
  if (offered == nullptr) return;
  const int mask = ssh_userauth_list(ss, nullptr);
  if (mask != 0) *offered = methodList(mask);
}

// Keyboard-interactive: every question of every challenge gets the password;
// a bounded number of rounds keeps a misbehaving server from looping forever.
int keyboardInteractive(ssh_session ss, const std::string& password) {
  int rc = ssh_userauth_kbdint(ss, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < 16; round++) {
    int n = ssh_userauth_kbdint_getnprompts(ss);
    for (int i = 0; i < n; i++)
      if (ssh_userauth_kbdint_setanswer(ss, static_cast<unsigned>(i), password.c_str()) < 0) return SSH_AUTH_ERROR;
    rc = ssh_userauth_kbdint(ss, nullptr, nullptr);
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

// Tries the methods in order, skipping those the server does not offer.
base::Error authenticate(ssh_session ss, const std::vector<AuthMethod>& methods,
                         std::vector<std::string>* offered) {
  std::vector<std::string> attempted = {"none"};
  int rc = ssh_userauth_none(ss, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  noteOffered(ss, offered);
  if (rc == SSH_AUTH_ERROR) return base::New(ssh_get_error(ss));
  for (const auto& m : methods) {
    const int allowed = ssh_userauth_list(ss, nullptr);
    switch (m.kind) {
      case AuthMethod::Kind::Password:
        if (!(allowed & SSH_AUTH_METHOD_PASSWORD)) continue;
        attempted.push_back("password");
        rc = ssh_userauth_password(ss, nullptr, m.password.c_str());
        break;
      case AuthMethod::Kind::KeyboardInteractive:
        if (!(allowed & SSH_AUTH_METHOD_INTERACTIVE)) continue;
        attempted.push_back("keyboard-interactive");
        rc = keyboardInteractive(ss, m.password);
        break;
      case AuthMethod::Kind::PublicKey:
        if (!(allowed & SSH_AUTH_METHOD_PUBLICKEY)) continue;
        attempted.push_back("publickey");
        rc = ssh_userauth_publickey(ss, nullptr, m.key.get());
        break;
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return base::New(ssh_get_error(ss));
    noteOffered(ss, offered);
  }
  return base::New(
      fmt::format("ssh: unable to authenticate, attempted methods [{}], no supported methods remain "
                  "(the server offers [{}])",
                  fmt::join(attempted, " "), methodNames(ssh_userauth_list(ss, nullptr))));
}

// Key exchange, the host-key check, then authentication.
base::Result<PublicKey> connectAndLogIn(SSHConnection& conn, const HandshakeSettings& hs) {
  ssh_session ss = conn.session();
  if (ssh_connect(ss) != SSH_OK) return base::New(ssh_get_error(ss));
  auto presented = serverKey(ss);
  if (!presented.ok()) return presented.error();
  if (hs.hostKeyCheck) {
    if (base::Error err = hs.hostKeyCheck(*presented)) return err;
  } else if (hs.pinned && presented->wire != hs.pinned->wire)
    return base::New(
        fmt::format("host key mismatch: {} presented a {} key that is not the one pinned for this task. If "
                    "the host was rebuilt deliberately, re-point the task (which clears the pin) and run "
                    "Test again",
                    hs.address, presented->type));
  // Only a key that passed the check is kept, and only then do the
  // credentials go to the server.
  if (base::Error err = authenticate(ss, *hs.methods, hs.offered)) return err;
  return presented;
}

}  // namespace

base::Result<base::UniqueFd> dialApproved(const base::Context& ctx, const std::string& host, int64_t port,
                                          const std::vector<netguard::Addr>& approved,
                                          std::chrono::milliseconds limit) {
  if (port < 0 || port > 65535)
    return base::New(fmt::format("dial tcp {}: invalid port", base::JoinHostPort(host, std::to_string(port))));
  netguard::Dialer d;
  d.timeout = limit;
  d.keep_alive = std::chrono::milliseconds{0};
  d.control = netguard::guardControl;
  // The dialer's only "resolution" hands back the approved literals.
  std::vector<netguard::ResolvedAddr> literals;
  for (const auto& a : approved)
    literals.push_back({std::string(reinterpret_cast<const char*>(a.bytes()), a.size()), a.Zone()});
  d.resolver = [literals](const base::Context&, std::string_view) -> base::Result<std::vector<netguard::ResolvedAddr>> {
    return literals;
  };
  auto fd = d.Dial(ctx, "tcp", base::JoinHostPort(host, std::to_string(port)));
  if (!fd.ok()) return fd.error();
  return base::UniqueFd(*fd);
}

base::Result<PublicKey> handshake(const base::Context& ctx, SSHConnection& conn, const HandshakeSettings& hs) {
  configure(conn.session(), conn.sessionFd(), hs);

  // The handshake's own deadline and the task context's end both cut it
  // short by shutting the socket down; a server that never answers would
  // otherwise hold a cancelled run for the whole limit. The callbacks run
  // only when their context ends: both registrations are stopped before the
  // deadline's context is cancelled.
  auto [hctx, hcancel] = hs.limit.count() == 0 ? base::WithCancel(base::Context::Background())
                                               : base::WithTimeout(base::Context::Background(), hs.limit);
  std::atomic<bool> expired{false}, cancelled{false};
  auto deadline = hctx.OnDone([&expired, &conn] {
    expired = true;
    conn.Shutdown();
  });
  auto taskEnd = ctx.OnDone([&cancelled, &conn] {
    cancelled = true;
    conn.Shutdown();
  });
  auto presented = connectAndLogIn(conn, hs);
  deadline.Stop();
  taskEnd.Stop();
  hcancel();

  if (!presented.ok()) {
    if (cancelled) return ctx.Err();
    if (expired)
      return base::New(fmt::format("the SSH handshake did not finish within {}", base::FormatDuration(hs.limit)));
    return presented.error();
  }
  // The limit ends with the handshake: the channel, the environment
  // requests and the command's start wait as long as the task runs (its end
  // closes the connection).
  long noLimit = kNoTimeoutSec;
  ssh_options_set(conn.session(), SSH_OPTIONS_TIMEOUT, &noLimit);
  return presented;
}

}  // namespace wendrel::ssh
