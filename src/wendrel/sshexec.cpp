#include "wendrel/sshexec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "base/clock.h"
#include "base/errno_text.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "base/task.h"
#include "netguard/netguard.h"
#include "runnerjob/payloads.h"
#include "wendrel/sshcmd.h"

namespace wendrel::wendrel {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A libssh timeout (in seconds) far beyond any task's time limit: blocking
// libssh calls then wait as long as the task runs. (Leaving it unset would
// give them libssh's own default.)
constexpr long kNoTimeoutSec = 10'000'000;

namespace {

// ---- small helpers ----

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void wakeFd(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;  // a full counter already wakes the reader
}

void drainFd(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

int msUntil(Clock::time_point t) {
  auto d = std::chrono::duration_cast<milliseconds>(t - Clock::now()).count();
  if (d < 0) return 0;
  if (d > 1000000) return 1000000;
  return static_cast<int>(d);
}

// Reads one SSH wire string (uint32 length, bytes) at `off`.
bool wireString(std::string_view b, size_t& off, std::string_view& out) {
  if (b.size() - off < 4) return false;
  uint32_t n = (uint32_t(uint8_t(b[off])) << 24) | (uint32_t(uint8_t(b[off + 1])) << 16) |
               (uint32_t(uint8_t(b[off + 2])) << 8) | uint32_t(uint8_t(b[off + 3]));
  off += 4;
  if (b.size() - off < n) return false;
  out = b.substr(off, n);
  off += n;
  return true;
}

// A public key from its wire encoding, validated by libssh.
base::Result<PublicKey> publicKeyFromWire(std::string_view wire) {
  size_t off = 0;
  std::string_view type;
  if (!wireString(wire, off, type) || type.empty()) return base::New("ssh: short read");
  enum ssh_keytypes_e kt = ssh_key_type_from_name(std::string(type).c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN) return base::New(fmt::format("ssh: unknown key algorithm: {}", type));
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(base::Base64Encode(wire).c_str(), kt, &key) != SSH_OK || key == nullptr)
    return base::New(fmt::format("ssh: invalid {} public key", type));
  ssh_key_free(key);
  return PublicKey{std::string(type), std::string(wire)};
}

// The presented key of a connected session.
base::Result<PublicKey> serverKey(ssh_session ss) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(ss, &key) != SSH_OK || key == nullptr)
    return base::New("the server presented no host key");
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || b64 == nullptr) return base::New("the server's host key cannot be encoded");
  auto wire = base::Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!wire.ok()) return wire.error();
  size_t off = 0;
  std::string_view type;
  if (!wireString(*wire, off, type)) return base::New("the server's host key cannot be encoded");
  return PublicKey{std::string(type), *wire};
}

// Refuses every passphrase request: the payload carries no passphrase, and no
// prompt must ever reach a terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// Linux numbers of the signal names SSH servers report.
int signalNumber(std::string_view name) {
  static const std::map<std::string_view, int> kSignals = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},   {"INT", 2},  {"KILL", 9},
      {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12},
  };
  auto it = kSignals.find(name);
  return it == kSignals.end() ? 0 : it->second;
}

// ---- TCP dial ----

// Opens a TCP connection to port `port` of the addresses the egress check
// approved, in order, within `limit`, giving up when `ctx` ends. The name is
// not resolved again, so it cannot have turned into another address since
// the check; each address also passes the dial-time check. Errors read like
// "dial tcp 127.0.0.1:22: connect: connection refused".
base::Result<int> dialApproved(const base::Context& ctx, const std::string& host, int64_t port,
                               const std::vector<netguard::Addr>& approved, milliseconds limit) {
  std::string addr = sshAddress(host, port);
  if (port < 0 || port > 65535) return base::New(fmt::format("dial tcp {}: invalid port", addr));
  netguard::Dialer d;
  d.timeout = limit;
  d.keep_alive = milliseconds{0};
  d.control = netguard::guardControl;
  // The dialer's only "resolution" hands back the approved literals.
  std::vector<netguard::ResolvedAddr> literals;
  for (const auto& a : approved)
    literals.push_back({std::string(reinterpret_cast<const char*>(a.bytes()), a.size()), a.Zone()});
  d.resolver = [literals](const base::Context&, std::string_view) -> base::Result<std::vector<netguard::ResolvedAddr>> {
    return literals;
  };
  return d.Dial(ctx, "tcp", base::JoinHostPort(host, std::to_string(port)));
}

// ---- authentication ----

std::vector<std::string> methodNames(int mask) {
  std::vector<std::string> v;
  if (mask & SSH_AUTH_METHOD_PUBLICKEY) v.push_back("publickey");
  if (mask & SSH_AUTH_METHOD_PASSWORD) v.push_back("password");
  if (mask & SSH_AUTH_METHOD_INTERACTIVE) v.push_back("keyboard-interactive");
  return v;
}

// Tries the methods in order, skipping those the server does not offer.
base::Error authenticate(ssh_session ss, const std::vector<AuthMethod>& methods) {
  std::vector<std::string> attempted = {"none"};
  int rc = ssh_userauth_none(ss, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return base::New(ssh_get_error(ss));
  for (const auto& m : methods) {
    int allowed = ssh_userauth_list(ss, nullptr);
    switch (m.kind) {
      case AuthMethod::Kind::Password:
        if (!(allowed & SSH_AUTH_METHOD_PASSWORD)) continue;
        attempted.push_back("password");
        rc = ssh_userauth_password(ss, nullptr, m.password.c_str());
        break;
      case AuthMethod::Kind::KeyboardInteractive: {
        if (!(allowed & SSH_AUTH_METHOD_INTERACTIVE)) continue;
        attempted.push_back("keyboard-interactive");
        rc = ssh_userauth_kbdint(ss, nullptr, nullptr);
        // Every question of every challenge gets the password; a bounded
        // number of rounds keeps a misbehaving server from looping forever.
        for (int round = 0; rc == SSH_AUTH_INFO && round < 16; round++) {
          int n = ssh_userauth_kbdint_getnprompts(ss);
          for (int i = 0; i < n; i++)
            if (ssh_userauth_kbdint_setanswer(ss, static_cast<unsigned>(i), m.password.c_str()) < 0)
              return base::New(ssh_get_error(ss));
          rc = ssh_userauth_kbdint(ss, nullptr, nullptr);
        }
        if (rc == SSH_AUTH_INFO) rc = SSH_AUTH_DENIED;
        break;
      }
      case AuthMethod::Kind::PublicKey:
        if (!(allowed & SSH_AUTH_METHOD_PUBLICKEY)) continue;
        attempted.push_back("publickey");
        rc = ssh_userauth_publickey(ss, nullptr, static_cast<ssh_key>(m.key.get()));
        break;
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return base::New(ssh_get_error(ss));
  }
  std::string list;
  for (const auto& a : attempted) list += (list.empty() ? "" : " ") + a;
  auto offered = methodNames(ssh_userauth_list(ss, nullptr));
  std::string off;
  for (const auto& a : offered) off += (off.empty() ? "" : " ") + a;
  return base::New(fmt::format(
      "ssh: unable to authenticate, attempted methods [{}], no supported methods remain "
      "(the server offers [{}])",
      list, off));
}

// ---- the run ----

struct ExitInfo {
  std::optional<int> status;
  std::optional<std::string> signal;
};

void onExitStatus(ssh_session, ssh_channel, int status, void* ud) {
  static_cast<ExitInfo*>(ud)->status = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*, void* ud) {
  try {
    static_cast<ExitInfo*>(ud)->signal = std::string(sig ? sig : "");
  } catch (...) {
    // No exception may cross libssh; an unknown signal then counts as none.
  }
}

int onWake(socket_t fd, int, void*) {
  drainFd(fd);
  return 0;
}

// Moves the remote command's streams: the script into standard input, the
// outputs into the pipes of the readers. Runs on the thread that owns the
// session.
class Pump {
 public:
  Pump(ssh_session ss, ssh_channel ch, ssh_event ev, std::string_view stdinData, int outW, int errW)
      : ss_(ss), ch_(ch), ev_(ev), in_(stdinData) {
    w_[0] = outW;
    w_[1] = errW;
  }
  ~Pump() {
    closeFd(w_[0]);
    closeFd(w_[1]);
  }

  // One round: write standard input, read what arrived, pass it on.
  void Step() {
    if (!broken_ && !closed_) writeStdin();
    for (int s = 0; s < 2; s++) {
      readStream(s);
      flush(s);
    }
    // A channel counts as closed by the server only while the connection is
    // up; libssh also marks channels closed when the connection breaks.
    if (!broken_ && !connected()) broken_ = true;
    if (!closed_ && !broken_ && ssh_channel_is_closed(ch_)) closed_ = true;
    for (int s = 0; s < 2; s++)
      if (w_[s] >= 0 && pend_[s].empty() && (eof_[s] || broken_)) closeFd(w_[s]);
  }

  // Waits for socket activity, a wake-up or `ms`.
  void Wait(int ms) {
    // While output is held back for a full pipe, poll again soon.
    if (!pend_[0].empty() || !pend_[1].empty()) ms = std::min(ms, 5);
    if (broken_) {
      pollfd pf{wakeFd_, POLLIN, 0};
      if (::poll(&pf, 1, ms) > 0) drainFd(wakeFd_);
      return;
    }
    if (ssh_event_dopoll(ev_, ms) == SSH_ERROR && !connected()) broken_ = true;
  }

  void SetWakeFd(int fd) { wakeFd_ = fd; }

  // Ends the output streams now (after the session was closed).
  void CloseOutputs() {
    for (int s = 0; s < 2; s++) {
      pend_[s].clear();
      sent_[s] = 0;
      closeFd(w_[s]);
    }
  }
  void MarkBroken() { broken_ = true; }

  bool closed() const { return closed_; }
  bool broken() const { return broken_; }

 private:
  bool connected() const {
    int st = ssh_get_status(ss_);
    return ssh_is_connected(ss_) && !(st & (SSH_CLOSED | SSH_CLOSED_ERROR));
  }

  void writeStdin() {
    while (inOff_ < in_.size()) {
      size_t n = std::min<size_t>(in_.size() - inOff_, 32768);
      int w = ssh_channel_write(ch_, in_.data() + inOff_, static_cast<uint32_t>(n));
      if (w == SSH_ERROR) {
        // The command no longer takes input (or the connection broke,
        // which the status check finds).
        inOff_ = in_.size();
        eofSent_ = true;
        return;
      }
      if (w <= 0) return;  // the remote window is full
      inOff_ += static_cast<size_t>(w);
    }
    if (!eofSent_) {
      eofSent_ = true;
      ssh_channel_send_eof(ch_);
    }
  }

  void readStream(int s) {
    if (eof_[s]) return;
    char buf[65536];
    while (pend_[s].size() < kHoldLimit) {
      int n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, s);
      if (n > 0) {
        pend_[s].append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == SSH_EOF || (n == 0 && ssh_channel_is_closed(ch_) && ssh_channel_poll(ch_, s) <= 0))
        eof_[s] = true;
      if (n == SSH_ERROR) {
        if (!connected()) broken_ = true;
        eof_[s] = true;
      }
      return;
    }
  }

  void flush(int s) {
    while (sent_[s] < pend_[s].size() && w_[s] >= 0) {
      ssize_t n = ::write(w_[s], pend_[s].data() + sent_[s], pend_[s].size() - sent_[s]);
      if (n > 0) {
        sent_[s] += static_cast<size_t>(n);
        if (sent_[s] == pend_[s].size()) {
          pend_[s].clear();
          sent_[s] = 0;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The reader is gone: drop the stream.
      pend_[s].clear();
      sent_[s] = 0;
      closeFd(w_[s]);
      return;
    }
  }

  static constexpr size_t kHoldLimit = size_t{1} << 20;
  ssh_session ss_;
  ssh_channel ch_;
  ssh_event ev_;
  std::string_view in_;
  size_t inOff_ = 0;
  bool eofSent_ = false;
  int w_[2] = {-1, -1};
  std::string pend_[2];  // output not yet in the pipes, from sent_ on
  size_t sent_[2] = {0, 0};
  bool eof_[2] = {false, false};
  bool closed_ = false;
  bool broken_ = false;
  int wakeFd_ = -1;
};

struct SessionHolder {
  ssh_session ss = nullptr;
  ssh_channel ch = nullptr;
  ssh_event ev = nullptr;
  bool evHasSession = false;
  int evFd = -1;  // a descriptor added to the event
  ~SessionHolder() { Reset(); }
  // Frees the channel, the event and the session (which closes libssh's
  // descriptor of the socket).
  void Reset() {
    if (ev && evFd >= 0) ssh_event_remove_fd(ev, evFd);
    evFd = -1;
    if (ev && evHasSession) ssh_event_remove_session(ev, ss);
    evHasSession = false;
    if (ch) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      ch = nullptr;
    }
    if (ev) ssh_event_free(ev);
    ev = nullptr;
    if (ss) {
      ssh_disconnect(ss);
      ssh_free(ss);
    }
    ss = nullptr;
  }
};

}  // namespace

// ---- public helpers ----

std::string sshAddress(std::string_view host, int64_t port) {
  if (port == 0) port = 22;
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<PublicKey> parseHostKey(std::string_view text) {
  auto wire = base::Base64Decode(text);
  if (!wire.ok()) return base::Errorf("decode: {}", wire.error());
  auto key = publicKeyFromWire(*wire);
  if (!key.ok()) return base::Errorf("parse: {}", key.error());
  return key;
}

std::vector<std::string> hostKeyAlgorithmsFor(const PublicKey& key) {
  if (key.type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {key.type};
}

std::string marshalHostKey(const std::optional<PublicKey>& key) {
  if (!key) return "";
  return base::Base64Encode(key->wire);
}

base::Result<std::vector<AuthMethod>> sshAuthMethods(const runnerjob::QuennetSSH& s) {
  if (s.AuthMode == "password") {
    if (s.Password.empty())
      return base::New(
          "this task authenticates with a password, but no password reached the runner -- the "
          "stored password is empty, or the named secret resolved to nothing");
    return std::vector<AuthMethod>{{AuthMethod::Kind::Password, s.Password, nullptr},
                                   {AuthMethod::Kind::KeyboardInteractive, s.Password, nullptr}};
  }
  if (s.PrivateKey.empty())
    return base::New("parse ssh private key: no key reached the runner -- the named secret resolved to nothing");
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(s.PrivateKey.c_str(), nullptr, refusePassphrase, nullptr, &key) !=
          SSH_OK ||
      key == nullptr || !ssh_key_is_private(key)) {
    if (key) ssh_key_free(key);
    return base::New(
        "parse ssh private key: the text is not an unencrypted private key in PEM or OpenSSH form "
        "(a PEM key must keep its line breaks)");
  }
  std::shared_ptr<void> holder(key, [](void* k) { ssh_key_free(static_cast<ssh_key>(k)); });
  return std::vector<AuthMethod>{{AuthMethod::Kind::PublicKey, "", std::move(holder)}};
}

RunOutcome runSSH(const base::Context& ctx, const runlog::Logger& log, const SSHOptions& opts, bool test,
                  const runnerjob::QuennetTaskPayload& p) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { ssh_init(); });
  const SSHLimits& limits = opts.limits;
  RunOutcome out;
  if (!p.SSH) {
    out.err = base::New("this task is exec mode ssh but carries no ssh configuration");
    return out;
  }
  const runnerjob::QuennetSSH& s = *p.SSH;

  auto methods = sshAuthMethods(s);
  if (!methods.ok()) {
    out.err = methods.error();
    return out;
  }

  std::optional<PublicKey> pinned;
  if (!s.HostKey.empty()) {
    auto k = parseHostKey(s.HostKey);
    if (!k.ok()) {
      out.err = base::Errorf("stored host key for this task is unreadable: {}", k.error());
      return out;
    }
    pinned = *k;
  } else if (!test) {
    out.err = base::New("this task has no pinned SSH host key: run Test first to pin the host key");
    return out;
  }

  const int64_t port = s.Port == 0 ? 22 : s.Port;
  const std::string addr = sshAddress(s.Host, port);

  const netguard::Resolver& resolver = opts.resolver;
  auto approved = resolver ? netguard::CheckHostAddrsWith(ctx, s.Host, resolver)
                           : netguard::CheckHostAddrs(ctx, s.Host);
  if (!approved.ok()) {
    out.err = base::Errorf("refusing to connect to {}: {}", addr, approved.error());
    return out;
  }

  log.Line("connecting to {} as {}", addr, s.User);

  auto dialed = dialApproved(ctx, s.Host, port, *approved, limits.connect);
  if (!dialed.ok()) {
    out.err = base::Errorf("connect to {}: {}", addr, dialed.error());
    return out;
  }
  int sock = *dialed;  // ours: shut down by the watchers, closed last

  // libssh gets its own descriptor of the socket. It may or may not close a
  // descriptor it was given, so after the session is freed the copy is closed
  // here only while it still names this very socket (ours stays open until
  // then, so its number cannot have been reused for another socket).
  SessionHolder h;
  int wake = -1;
  int sshFd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
  auto cleanupFds = [&] {
    if (sshFd >= 0) {
      struct stat a {}, b {};
      if (::fstat(sshFd, &a) == 0 && ::fstat(sock, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        ::close(sshFd);
      sshFd = -1;
    }
    closeFd(wake);
    closeFd(sock);
  };
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  h.ss = ssh_new();
  if (sshFd < 0 || wake < 0 || h.ss == nullptr) {
    out.err = base::Errorf("ssh to {}: cannot set up the session", addr);
    h.Reset();
    cleanupFds();
    return out;
  }

  // ---- handshake, bounded by its own deadline ----
  {
    bool no = false;
    int verbosity = SSH_LOG_NOLOG;
    long timeoutSec = std::max<long>(1, static_cast<long>((limits.handshake.count() + 999) / 1000));
    int portInt = static_cast<int>(port);
    socket_t fdOpt = sshFd;
    int one = 1;
    ssh_options_set(h.ss, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(h.ss, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(h.ss, SSH_OPTIONS_HOST, s.Host.c_str());
    ssh_options_set(h.ss, SSH_OPTIONS_USER, s.User.c_str());
    ssh_options_set(h.ss, SSH_OPTIONS_PORT, &portInt);
    ssh_options_set(h.ss, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(h.ss, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(h.ss, SSH_OPTIONS_TIMEOUT, &timeoutSec);
    ssh_options_set(h.ss, SSH_OPTIONS_NODELAY, &one);
    if (pinned) {
      std::string algos;
      for (const auto& a : hostKeyAlgorithmsFor(*pinned)) algos += (algos.empty() ? "" : ",") + a;
      if (ssh_options_set(h.ss, SSH_OPTIONS_HOSTKEYS, algos.c_str()) != SSH_OK && pinned->type == "ssh-rsa")
        ssh_options_set(h.ss, SSH_OPTIONS_HOSTKEYS, "rsa-sha2-512,rsa-sha2-256");
    }
    ssh_options_set(h.ss, SSH_OPTIONS_FD, &fdOpt);
  }

  auto [hctx, hcancel] = base::WithTimeout(base::Context::Background(), limits.handshake);
  std::atomic<bool> handshakeExpired{false};
  // Runs only when the deadline passes: the registration is stopped before
  // the handshake context is cancelled.
  auto hreg = hctx.OnDone([&handshakeExpired, sock] {
    handshakeExpired = true;
    ::shutdown(sock, SHUT_RDWR);
  });
  // The task context's end also cuts a handshake short (a server that never
  // answers would otherwise hold a cancelled run for the whole limit).
  std::atomic<bool> handshakeCancelled{false};
  auto creg = ctx.OnDone([&handshakeCancelled, sock] {
    handshakeCancelled = true;
    ::shutdown(sock, SHUT_RDWR);
  });
  base::Error herr;
  if (ssh_connect(h.ss) != SSH_OK) {
    herr = base::New(ssh_get_error(h.ss));
  } else {
    auto presented = serverKey(h.ss);
    if (!presented.ok()) {
      herr = presented.error();
    } else if (pinned && presented->wire != pinned->wire) {
      herr = base::New(fmt::format(
          "host key mismatch: {} presented a {} key that is not the one pinned for this task. If "
          "the host was rebuilt deliberately, re-point the task (which clears the pin) and run "
          "Test again",
          addr, presented->type));
    } else {
      // Only a key that passed the check is recorded, and only then do the
      // credentials go to the server.
      out.hostKey = marshalHostKey(*presented);
      herr = authenticate(h.ss, *methods);
    }
  }
  hreg.Stop();
  creg.Stop();
  hcancel();
  if (herr) {
    if (handshakeCancelled)
      herr = ctx.Err();
    else if (handshakeExpired)
      herr = base::New(fmt::format("the SSH handshake did not finish within {}",
                                   base::FormatDuration(limits.handshake)));
    out.err = base::Errorf("ssh to {}: {}", addr, herr);
    // hostKey is reported only for runs that got past the handshake.
    out.hostKey.clear();
    h.Reset();
    cleanupFds();
    return out;
  }

  // The handshake limit ends with the handshake: libssh's blocking calls
  // (channel open, environment requests, exec) wait without one; the task
  // context's end still cuts them short through the watcher below.
  {
    long noLimitSec = kNoTimeoutSec;
    ssh_options_set(h.ss, SSH_OPTIONS_TIMEOUT, &noLimitSec);
  }

  // ---- from here the task context's end closes the connection ----
  auto watch = ctx.OnDone([sock, wake] {
    ::shutdown(sock, SHUT_RDWR);
    wakeFd(wake);
  });

  ExitInfo exitInfo;
  ssh_channel_callbacks_struct cbs{};
  cbs.userdata = &exitInfo;
  cbs.channel_exit_status_function = onExitStatus;
  cbs.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&cbs);

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  std::atomic<int> readersLeft{0};
  base::Task outReader, errReader;
  CodeQueue codes([wake] { wakeFd(wake); });

  auto finish = [&](RunOutcome o) {
    // Session first, then the watcher, then the connection.
    if (h.ch) {
      ssh_channel_close(h.ch);
      ssh_channel_free(h.ch);
      h.ch = nullptr;
    }
    watch.Stop();
    ::shutdown(sock, SHUT_RDWR);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (outReader.joinable()) outReader.Join();
    if (errReader.joinable()) errReader.Join();
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    h.Reset();
    cleanupFds();
    return o;
  };
  auto fail = [&](base::Error e) {
    RunOutcome o;
    o.err = std::move(e);
    o.hostKey = out.hostKey;
    return finish(std::move(o));
  };

  h.ch = ssh_channel_new(h.ss);
  if (h.ch == nullptr || ssh_channel_open_session(h.ch) != SSH_OK) {
    if (ctx.IsDone()) return fail(base::New("the remote command did not finish"));
    return fail(base::Errorf("open ssh session: {}", base::New(ssh_get_error(h.ss))));
  }
  ssh_set_channel_callbacks(h.ch, &cbs);

  // Environment, in name order; refused (or failed) names fall back to exports.
  std::vector<std::pair<std::string, std::string>> env(p.EnvVars.begin(), p.EnvVars.end());
  std::sort(env.begin(), env.end());
  std::vector<std::string> refused;
  for (const auto& [name, value] : env)
    if (ssh_channel_request_env(h.ch, name.c_str(), value.c_str()) != SSH_OK) refused.push_back(name);

  auto marker = newSentinelMarker();
  if (!marker.ok()) return fail(base::Errorf("generate exit marker: {}", marker.error()));
  auto cmd = sshCommand(test, refused, *marker, p);
  if (!cmd.ok()) return fail(cmd.error());
  if (!refused.empty())
    log.Line("the remote sshd refused {} environment variable(s) (AcceptEnv); passing them as shell exports instead",
             refused.size());

  std::string_view stdinData = cmd->input;

  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    return fail(base::Errorf("stdout pipe: {}", base::New(base::ErrnoText(errno))));
  if (::pipe2(errPipe, O_CLOEXEC) != 0)
    return fail(base::Errorf("stderr pipe: {}", base::New(base::ErrnoText(errno))));
  ::fcntl(outPipe[1], F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe[1], F_SETFL, O_NONBLOCK);

  if (ssh_channel_request_exec(h.ch, cmd->line.c_str()) != SSH_OK) {
    if (ctx.IsDone()) return fail(base::New("the remote command did not finish"));
    return fail(base::Errorf("start remote command: {}", base::New(ssh_get_error(h.ss))));
  }

  readersLeft = 2;
  auto readerDone = [&readersLeft, wake] {
    readersLeft--;
    wakeFd(wake);
  };
  {
    int rfd = outPipe[0];
    std::string m = *marker;
    outReader = base::Task("ssh-stdout", [rfd, log, m, &codes, readerDone] {
      teeWatching(rfd, log, m, codes);
      readerDone();
    });
  }
  {
    int rfd = errPipe[0];
    errReader = base::Task("ssh-stderr", [rfd, log, readerDone] {
      teeLines(rfd, log);
      readerDone();
    });
  }

  // The pump owns the pipes' write ends from here.
  ssh_set_blocking(h.ss, 0);
  h.ev = ssh_event_new();
  if (h.ev == nullptr || ssh_event_add_session(h.ev, h.ss) != SSH_OK)
    return fail(base::Errorf("ssh to {}: cannot poll the session", addr));
  h.evHasSession = true;
  if (ssh_event_add_fd(h.ev, wake, POLLIN, onWake, nullptr) == SSH_OK) h.evFd = wake;
  Pump pump(h.ss, h.ch, h.ev, stdinData, outPipe[1], errPipe[1]);
  outPipe[1] = errPipe[1] = -1;
  pump.SetWakeFd(wake);

  // Step: wait for the first of the context's end, the session's end or a
  // marker code.
  enum class Ended { Context, Session, Code } ended;
  std::optional<int32_t> code;
  for (;;) {
    pump.Step();
    if ((code = codes.TryTake())) {
      ended = Ended::Code;
      break;
    }
    if (ctx.IsDone()) {
      ended = Ended::Context;
      break;
    }
    if (pump.closed() || pump.broken()) {
      ended = Ended::Session;
      break;
    }
    pump.Wait(1000);
  }
  if (ended == Ended::Context) {
    // The watcher has shut the connection down; nothing more will arrive.
    pump.MarkBroken();
  }

  // Give the readers the rest of the output, at most the drain limit.
  auto drainUntil = base::NowPlus(limits.drain);
  while (readersLeft.load() > 0 && Clock::now() < drainUntil) {
    pump.Step();
    if (readersLeft.load() == 0) break;
    pump.Wait(std::max(1, msUntil(drainUntil)));
  }
  if (readersLeft.load() > 0) {
    // Something (a background process) still holds the output open: close
    // the session and the connection, then give the readers a last moment.
    ::shutdown(sock, SHUT_RDWR);
    pump.CloseOutputs();
    auto lastUntil = base::NowPlus(limits.closeDrain);
    while (readersLeft.load() > 0 && Clock::now() < lastUntil) {
      pollfd pf{wake, POLLIN, 0};
      if (::poll(&pf, 1, std::max(1, msUntil(lastUntil))) > 0) drainFd(wake);
    }
  }
  if (!code) code = codes.TryTake();

  RunOutcome res;
  res.hostKey = out.hostKey;
  if (code) {
    res.exitCode = *code;
  } else if (ended == Ended::Session) {
    if (pump.closed() && exitInfo.status) {
      res.exitCode = *exitInfo.status;
    } else if (pump.closed() && exitInfo.signal) {
      res.exitCode = 128 + signalNumber(*exitInfo.signal);
    } else if (pump.closed()) {
      res.err = base::New("remote command exited without exit status or exit signal");
    } else {
      res.err = base::New(fmt::format("ssh connection to {} lost: {}", addr, ssh_get_error(h.ss)));
    }
  } else {
    res.err = base::New("the remote command did not finish");
  }
  return finish(std::move(res));
}

}  // namespace wendrel::wendrel
