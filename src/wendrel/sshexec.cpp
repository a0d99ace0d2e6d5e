#include "wendrel/sshexec.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/task.h"
#include "netguard/netguard.h"
#include "runnerjob/payloads.h"
#include "wendrel/sshcmd.h"
#include "wendrel/sshconnect.h"
#include "wendrel/sshpump.h"
#include "wendrel/sshsession.h"

namespace wendrel::wendrel {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

int msUntil(Clock::time_point t) {
  auto d = std::chrono::duration_cast<milliseconds>(t - Clock::now()).count();
  if (d < 0) return 0;
  if (d > 1000000) return 1000000;
  return static_cast<int>(d);
}

// Linux numbers of the signal names SSH servers report.
int signalNumber(std::string_view name) {
  static const std::map<std::string_view, int> kSignals = {
      {"ABRT", 6},  {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},   {"INT", 2},   {"KILL", 9},
      {"PIPE", 13}, {"QUIT", 3},  {"SEGV", 11}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12},
  };
  auto it = kSignals.find(name);
  return it == kSignals.end() ? 0 : it->second;
}

// ---- preparation: everything decided before a connection is opened ----

struct sshPlan {
  std::vector<AuthMethod> methods;
  std::optional<PublicKey> pinned;  // absent: a test of an unpinned task
  int64_t port = 22;
  std::string address;
  std::vector<netguard::Addr> approved;  // what the egress check let through
};

// The credentials, the pin, the address and the egress check, in this order;
// each failure is the run's error.
base::Result<sshPlan> prepare(const base::Context& ctx, const SSHOptions& opts, bool test,
                              const runnerjob::QuennetTaskPayload& p) {
  if (!p.SSH) return base::New("this task is exec mode ssh but carries no ssh configuration");
  const runnerjob::QuennetSSH& s = *p.SSH;
  sshPlan plan;
  auto methods = sshAuthMethods(s);
  if (!methods.ok()) return methods.error();
  plan.methods = std::move(*methods);

  if (!s.HostKey.empty()) {
    auto k = parseHostKey(s.HostKey);
    if (!k.ok()) return base::Errorf("stored host key for this task is unreadable: {}", k.error());
    plan.pinned = std::move(*k);
  } else if (!test) {
    return base::New("this task has no pinned SSH host key: run Test first to pin the host key");
  }

  plan.port = s.Port == 0 ? 22 : s.Port;
  plan.address = sshAddress(s.Host, plan.port);
  auto approved =
      opts.resolver ? netguard::CheckHostAddrsWith(ctx, s.Host, opts.resolver) : netguard::CheckHostAddrs(ctx, s.Host);
  if (!approved.ok()) return base::Errorf("refusing to connect to {}: {}", plan.address, approved.error());
  plan.approved = std::move(*approved);
  return plan;
}

// ---- the connection: the dial and the handshake ----

struct connected {
  std::unique_ptr<SSHConnection> conn;
  std::string hostKey;  // the presented key's text
};

base::Result<connected> connect(const base::Context& ctx, const SSHLimits& limits, const runnerjob::QuennetSSH& s,
                                const sshPlan& plan) {
  auto sock = dialApproved(ctx, s.Host, plan.port, plan.approved, limits.connect);
  if (!sock.ok()) return base::Errorf("connect to {}: {}", plan.address, sock.error());
  auto conn = SSHConnection::Open(std::move(*sock));
  if (!conn.ok()) return base::Errorf("ssh to {}: {}", plan.address, conn.error());

  HandshakeSettings hs;
  hs.host = s.Host;
  hs.port = plan.port;
  hs.address = plan.address;
  hs.user = s.User;
  hs.methods = &plan.methods;
  hs.pinned = plan.pinned;
  hs.limit = limits.handshake;
  auto presented = handshake(ctx, **conn, hs);
  if (!presented.ok()) return base::Errorf("ssh to {}: {}", plan.address, presented.error());
  return connected{std::move(*conn), marshalHostKey(*presented)};
}

// ---- the session: the command, the pump and the outcome ----

// What the server reported about the command's end.
struct ExitInfo {
  std::optional<int> status;
  std::optional<std::string> signal;
};

void onExitStatus(ssh_session, ssh_channel, int status, void* info) { static_cast<ExitInfo*>(info)->status = status; }

void onExitSignal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*, void* info) {
  try {
    static_cast<ExitInfo*>(info)->signal = std::string(sig ? sig : "");
  } catch (...) {
    // No exception may cross libssh; an unknown signal then counts as none.
  }
}

// What ended the wait for the command.
enum class Ended { Context, Session, Code };

// The part of a run after the handshake, on one connection. From its
// construction until its end the task context's end closes the connection.
// Its end closes the session, stops that watcher, shuts the connection down
// and joins the output readers, in this order.
class SessionRun {
 public:
  SessionRun(const base::Context& ctx, const runlog::Logger& log, const SSHLimits& limits, SSHConnection& conn,
             std::string address)
      : ctx_(ctx),
        log_(log),
        limits_(limits),
        conn_(conn),
        address_(std::move(address)),
        codes_([c = &conn] { c->Wake(); }),
        watch_(ctx.OnDone([c = &conn] {
          c->Shutdown();
          c->Wake();
        })) {}
  ~SessionRun() { finish(); }
  SessionRun(const SessionRun&) = delete;
  SessionRun& operator=(const SessionRun&) = delete;

  // Opens the session, passes the environment, builds and starts the
  // command and its output readers.
  base::Error Start(bool test, const runnerjob::QuennetTaskPayload& p);
  // Pumps until the task context ends, the session ends or a marker code
  // arrives, then gives the readers the rest of the output (within the
  // drain limits).
  Ended RunToEnd();
  // The outcome of a run that got past Start.
  RunOutcome Outcome(Ended ended);

 private:
  std::vector<std::string> passEnvironment(const runnerjob::QuennetTaskPayload& p);
  base::Error startReaders();
  void drainReaders();
  void finish();

  const base::Context& ctx_;
  const runlog::Logger log_;
  const SSHLimits& limits_;
  SSHConnection& conn_;
  const std::string address_;
  ExitInfo exit_;
  ssh_channel_callbacks_struct callbacks_{};
  std::string marker_;
  SSHCommand cmd_;
  base::UniqueFd outRead_, outWrite_, errRead_, errWrite_;
  std::atomic<int> readersLeft_{0};
  base::Task outReader_, errReader_;
  CodeQueue codes_;
  std::optional<int32_t> code_;
  std::optional<Pump> pump_;
  base::DoneRegistration watch_;
};

std::vector<std::string> SessionRun::passEnvironment(const runnerjob::QuennetTaskPayload& p) {
  // In name order; refused (or failed) names fall back to exports.
  std::vector<std::pair<std::string, std::string>> env(p.EnvVars.begin(), p.EnvVars.end());
  std::sort(env.begin(), env.end());
  std::vector<std::string> refused;
  for (const auto& [name, value] : env)
    if (ssh_channel_request_env(conn_.channel(), name.c_str(), value.c_str()) != SSH_OK) refused.push_back(name);
  return refused;
}

base::Error SessionRun::Start(bool test, const runnerjob::QuennetTaskPayload& p) {
  if (base::Error err = conn_.OpenChannel()) {
    if (ctx_.IsDone()) return base::New("the remote command did not finish");
    return base::Errorf("open ssh session: {}", err);
  }
  callbacks_.userdata = &exit_;
  callbacks_.channel_exit_status_function = onExitStatus;
  callbacks_.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&callbacks_);
  ssh_set_channel_callbacks(conn_.channel(), &callbacks_);

  const std::vector<std::string> refused = passEnvironment(p);
  auto marker = newSentinelMarker();
  if (!marker.ok()) return base::Errorf("generate exit marker: {}", marker.error());
  marker_ = *marker;
  auto cmd = sshCommand(test, refused, marker_, p);
  if (!cmd.ok()) return cmd.error();
  cmd_ = std::move(*cmd);
  if (!refused.empty())
    log_.Line("the remote sshd refused {} environment variable(s) (AcceptEnv); passing them as shell exports instead",
              refused.size());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("stdout pipe: {}", base::New(base::ErrnoText(errno)));
  outRead_.reset(fds[0]);
  outWrite_.reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("stderr pipe: {}", base::New(base::ErrnoText(errno)));
  errRead_.reset(fds[0]);
  errWrite_.reset(fds[1]);
  // The pump never waits on a reader.
  ::fcntl(outWrite_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errWrite_.get(), F_SETFL, O_NONBLOCK);

  if (ssh_channel_request_exec(conn_.channel(), cmd_.line.c_str()) != SSH_OK) {
    if (ctx_.IsDone()) return base::New("the remote command did not finish");
    return base::Errorf("start remote command: {}", base::New(ssh_get_error(conn_.session())));
  }
  return startReaders();
}

base::Error SessionRun::startReaders() {
  readersLeft_ = 2;
  auto done = [this] {
    readersLeft_--;
    conn_.Wake();
  };
  outReader_ = base::Task("ssh-stdout", [this, fd = outRead_.get(), done] {
    teeWatching(fd, log_, marker_, codes_);
    done();
  });
  errReader_ = base::Task("ssh-stderr", [this, fd = errRead_.get(), done] {
    teeLines(fd, log_);
    done();
  });
  if (base::Error err = conn_.StartPolling()) return base::Errorf("ssh to {}: {}", address_, err);
  pump_.emplace(conn_, cmd_.input, std::move(outWrite_), std::move(errWrite_));
  return {};
}

Ended SessionRun::RunToEnd() {
  Ended ended;
  for (;;) {
    pump_->Step();
    if ((code_ = codes_.TryTake())) {
      ended = Ended::Code;
      break;
    }
    if (ctx_.IsDone()) {
      // The watcher has shut the connection down; nothing more will arrive.
      pump_->MarkBroken();
      ended = Ended::Context;
      break;
    }
    if (pump_->closed() || pump_->broken()) {
      ended = Ended::Session;
      break;
    }
    pump_->Wait(1000);
  }
  drainReaders();
  return ended;
}

void SessionRun::drainReaders() {
  const auto until = base::NowPlus(limits_.drain);
  while (readersLeft_.load() > 0 && Clock::now() < until) {
    pump_->Step();
    if (readersLeft_.load() == 0) break;
    pump_->Wait(std::max(1, msUntil(until)));
  }
  if (readersLeft_.load() == 0) return;
  // Something (a background process) still holds the output open: close the
  // session and the connection, then give the readers a last moment.
  conn_.Shutdown();
  pump_->CloseOutputs();
  const auto last = base::NowPlus(limits_.closeDrain);
  while (readersLeft_.load() > 0 && Clock::now() < last) {
    pollfd pf{conn_.wakeFd(), POLLIN, 0};
    if (::poll(&pf, 1, std::max(1, msUntil(last))) > 0) conn_.DrainWake();
  }
}

RunOutcome SessionRun::Outcome(Ended ended) {
  if (!code_) code_ = codes_.TryTake();
  RunOutcome res;
  if (code_) {
    // The marker's code counts even when the session reported another status
    // or the task context ended.
    res.exitCode = *code_;
  } else if (ended == Ended::Session) {
    if (pump_->closed() && exit_.status) {
      res.exitCode = *exit_.status;
    } else if (pump_->closed() && exit_.signal) {
      res.exitCode = 128 + signalNumber(*exit_.signal);
    } else if (pump_->closed()) {
      res.err = base::New("remote command exited without exit status or exit signal");
    } else {
      res.err = base::New(fmt::format("ssh connection to {} lost: {}", address_, ssh_get_error(conn_.session())));
    }
  } else {
    res.err = base::New("the remote command did not finish");
  }
  return res;
}

void SessionRun::finish() {
  conn_.CloseChannel();
  watch_.Stop();
  conn_.Shutdown();
  pump_.reset();  // closes the pipes' write ends it holds
  outWrite_.reset();
  errWrite_.reset();
  if (outReader_.joinable()) outReader_.Join();
  if (errReader_.joinable()) errReader_.Join();
  outRead_.reset();
  errRead_.reset();
}

}  // namespace

std::string sshAddress(std::string_view host, int64_t port) {
  if (port == 0) port = 22;
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

RunOutcome runSSH(const base::Context& ctx, const runlog::Logger& log, const SSHOptions& opts, bool test,
                  const runnerjob::QuennetTaskPayload& p) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { ssh_init(); });

  auto plan = prepare(ctx, opts, test, p);
  if (!plan.ok()) return {plan.error(), {}, {}};
  log.Line("connecting to {} as {}", plan->address, p.SSH->User);
  auto c = connect(ctx, opts.limits, *p.SSH, *plan);
  if (!c.ok()) return {c.error(), {}, {}};

  // Every outcome after the handshake carries the presented key.
  RunOutcome out;
  {
    SessionRun run(ctx, log, opts.limits, *c->conn, plan->address);
    if (base::Error err = run.Start(test, p))
      out.err = std::move(err);
    else
      out = run.Outcome(run.RunToEnd());
  }
  out.hostKey = c->hostKey;
  return out;  // the connection closes here, after the session's end
}

}  // namespace wendrel::wendrel
