/*
 * Runs one script task from its payload to a Result. runTask registers the secrets with the log,
 * starts the time limit, hands over to runSSH or runLocal, and then judges the RunOutcome together
 * with the state of the task's context. An outcome carries an error, an exit code or neither, and
 * a context that has ended overrides all but exit code 0. The failures runTask returns pass
 * through failure(), which masks the message.
 */
#include "wendrel/task.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/strings.h"
#include "netguard/netguard.h"
#include "procstream/procstream.h"
#include "wendrel/livescripts.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace wendrel::wendrel {

// Serves as a marker: runTask sets it as the cause of its timeout, and stoppedMessage looks for it
// to tell the task's own limit from the job's deadline.
const base::Error errTaskTimeout = base::New("wendrel: task timeout");

namespace {

// A file-system error in Go's *PathError form: "open /tmp/x: permission denied".
base::Error pathError(std::string_view op, std::string_view path, int err) {
  return base::New(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// Rounds to the nearest millisecond, a tie to the even one: 1,234,500,000 ns becomes 1,234,000,000
// ns.
std::chrono::nanoseconds roundToMillis(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(round<milliseconds>(d));
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// The range covers tab, line feed, vertical tab, form feed and carriage return. An empty text
// counts as blank.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Removes the script file when the run ends, on every path.
struct RemoveOnExit {
  // Stays empty until the file exists, so a run that made no file removes nothing.
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// The cap is 3,153,600,000 seconds. With a unit of one second that is about 3.15e18 ns, below the
// 9.22e18 a signed 64-bit count can hold. The test limit comes last, so it also bounds the
// default.
std::chrono::nanoseconds taskTimeout(const TaskLimits& l, int64_t timeoutS, bool test) {
  std::chrono::nanoseconds t = l.defaultTimeout;
  // Limits beyond a century are as good as none; keep the arithmetic finite.
  if (timeoutS >= 1) t = l.second * std::min<int64_t>(timeoutS, int64_t(100) * 365 * 86400);
  if (test) t = std::min(t, l.testTimeout);
  return t;
}

std::string stoppedMessage(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  // The cause is checked first because it alone names the task's limit; the last message is what
  // remains when neither check matches.
  if (base::Is(ctx.Cause(), errTaskTimeout))
    return fmt::format("remote task timed out after {}", base::FormatDuration(timeout));
  if (base::Is(ctx.Err(), base::Canceled)) return "remote task cancelled";
  return "remote task stopped before it finished: the job's deadline passed";
}

runnerjob::Result failure(const runlog::Logger& log, const std::vector<std::string>& secrets,
                          std::optional<int32_t> exitCode, std::string_view message) {
  runnerjob::Result r = runnerjob::Failed(runlog::Mask(message, runlog::ExpandSecrets(secrets)));
  r.ExitCode = exitCode;
  r.ServiceLog = log.String();
  return r;
}

std::vector<std::string> payloadSecrets(const runnerjob::QuennetTaskPayload& p) {
  std::vector<std::string> out;
  if (p.SSH) {
    out.push_back(p.SSH->PrivateKey);
    out.push_back(p.SSH->Password);
  }
  for (const auto& name : p.SecretEnvVars) {
    auto it = p.EnvVars.find(name);
    // A name without a variable still adds an entry, so the list can hold empty strings.
    out.push_back(it == p.EnvVars.end() ? std::string() : it->second);
  }
  return out;
}

std::vector<std::string> envList(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);  // std::map is in byte order
  return out;
}

std::vector<std::string> envNames(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& kv : vars) out.push_back(kv.first);
  return out;
}

// With a runner environment of A=1, B=2, A=3 and a task that sets B=9, the walk keeps A=3, skips
// B=2 and drops A=1; the result is A=3, B=9.
std::vector<std::string> scriptEnv(const std::vector<std::string>& runnerEnv,
                                   const std::map<std::string, std::string>& vars) {
  std::vector<std::string> out;
  out.reserve(runnerEnv.size() + vars.size());
  std::set<std::string_view> seen;
  // Later entries win: walk the runner's environment backwards, keep the
  // last entry of each name that the task does not set itself.
  for (auto it = runnerEnv.rbegin(); it != runnerEnv.rend(); ++it) {
    std::string_view e = *it;
    // An entry without "=" counts as a name as a whole, since substr then takes the full text.
    std::string_view name = e.substr(0, e.find('='));
    if (name == "PLV_RUNNER_KEY" || vars.count(std::string(name)) || !seen.insert(name).second) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  for (auto& e : envList(vars)) out.push_back(std::move(e));
  return out;
}

std::optional<int32_t> exitCodeOf(const base::Error& err) {
  if (!err) return 0;
  // A negative code means there is no exit status to report, so the caller keeps the error itself.
  if (auto* x = base::As<procstream::ExitError>(err); x && x->code >= 0) return x->code;
  return std::nullopt;
}

RunOutcome runLocal(const base::Context& ctx, const runlog::Logger& log, const TaskLimits& limits, bool test,
                    const runnerjob::QuennetTaskPayload& p) {
  // Comes before any other step, so a test is refused here too.
  if (!netguard::PrivateNetworksAllowed()) return {base::New(std::string(kManagedRunnerRefusal)), {}, {}};
  auto bash = procstream::LookPath("bash");
  if (!bash.ok()) return {base::New("bash is not installed on this runner"), {}, {}};

  procstream::Command cmd;
  cmd.path = *bash;
  cmd.ctx = ctx;
  cmd.drain = limits.drain;
  RemoveOnExit script;
  LiveScript live;
  // Both callbacks hold a reference to live, which therefore has to outlast procstream::Run.
  cmd.on_start = [&live](pid_t pgid) { live.Started(pgid); };
  cmd.on_end = [&live] { live.Ended(); };
  if (test) {
    // A test only proves that bash starts and exits with 0.
    cmd.argv = {"bash", "-c", "true"};
  } else if (p.ScriptSource == "inline") {
    std::string tmpl = base::SystemTempDir() + "/plv-quennet-XXXXXX.sh";
    // The 3 is the length of ".sh", which must follow the six X's. The call writes the chosen name
    // into tmpl, and O_CLOEXEC keeps the descriptor out of started programs.
    int fd = ::mkostemps(tmpl.data(), 3, O_CLOEXEC);
    if (fd < 0) return {runnerjob::NewHostError("create the script file", pathError("open", tmpl, errno)), {}, {}};
    script.path = tmpl;
    live.SetFile(tmpl);
    const std::string& body = p.Script;
    size_t off = 0;
    while (off < body.size()) {
      ssize_t n = ::write(fd, body.data() + off, body.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // errno is saved before close can change it; a write of 0 bytes sets none, so EIO stands
        // in.
        int e = n < 0 ? errno : EIO;
        ::close(fd);
        return {runnerjob::NewHostError("write the script file", pathError("write", tmpl, e)), {}, {}};
      }
      off += size_t(n);
    }
    // A write error may surface only at close, and bash must not run a script that was cut short.
    if (::close(fd) != 0)
      return {runnerjob::NewHostError("write the script file", pathError("close", tmpl, errno)), {}, {}};
    if (::chmod(tmpl.c_str(), 0700) != 0)
      return {runnerjob::NewHostError("set the script file's permissions", pathError("chmod", tmpl, errno)), {}, {}};
    log.Debug("inline script written to {} (removed when the run ends)", tmpl);
    cmd.argv = {"bash", tmpl};
  } else {
    if (blank(p.ScriptPath)) return {base::New("this task has no script path"), {}, {}};
    // "--" keeps a path that begins with "-" from being read as an option.
    cmd.argv = {"bash", "--", p.ScriptPath};
  }

  std::vector<std::string> runnerEnv;
  for (char** e = environ; e && *e; ++e) runnerEnv.emplace_back(*e);
  cmd.env = scriptEnv(runnerEnv, p.EnvVars);

  base::Error err = procstream::Run(cmd, log);
  // A non-zero exit is an outcome, not an error: the code is passed on and err dropped. Only a run
  // without an exit code keeps its error.
  if (auto code = exitCodeOf(err)) return {{}, code, {}};
  return {err, std::nullopt, {}};
}

runnerjob::Result runTask(const base::Context& jobCtx, const Options& opts, bool test,
                          const runnerjob::QuennetTaskPayload& p) {
  auto [ctx, log] = runlog::Ensure(jobCtx);
  const std::vector<std::string> secrets = payloadSecrets(p);
  // Done before this run's first log line.
  log.AddSecrets(secrets);

  const auto timeout = taskTimeout(opts.task, p.TimeoutS, test);
  const std::string name = p.TaskName.empty() ? "remote task" : p.TaskName;
  if (test) {
    log.Line("testing remote task {} (exec {})", base::Quote(name), p.ExecMode);
  } else {
    log.Line("remote task {} - exec {}, script {}, timeout {}", base::Quote(name), p.ExecMode, p.ScriptSource,
             base::FormatDuration(timeout));
  }
  if (!p.EnvVars.empty()) log.Line("environment: {}", joinNames(envNames(p.EnvVars)));

  auto [taskCtx, cancel] = base::WithTimeout(ctx, timeout, errTaskTimeout);
  // Cancels the task's context on every return, also the one for an unsupported mode.
  struct Release {
    base::CancelFunc c;
    ~Release() { c(); }
  } release{cancel};

  const auto start = std::chrono::steady_clock::now();
  RunOutcome out;
  if (p.ExecMode == "ssh") {
    out = runSSH(taskCtx, log, opts.ssh, test, p);
  } else if (p.ExecMode == "local") {
    out = runLocal(taskCtx, log, opts.task, test, p);
  } else {
    return failure(log, secrets, std::nullopt, fmt::format("unsupported exec mode {}", base::Quote(p.ExecMode)));
  }
  const std::string took = base::FormatDuration(roundToMillis(std::chrono::steady_clock::now() - start));

  // A script that finished with 0 just as the limit passed still counts as a success. Any other
  // outcome after the context ended, say exit code 143, is reported as a stop further down.
  if (!taskCtx.IsDone() || (out.exitCode && *out.exitCode == 0)) {
    if (out.err) {
      if (auto* he = base::As<runnerjob::HostError>(out.err)) {
        runnerjob::Result hf = runnerjob::HostFailure(taskCtx, he->What, he->Err);
        log.Line("FAILED after {}: {}", took, hf.Error);
        return failure(log, secrets, out.exitCode, hf.Error);
      }
      log.Line("FAILED after {}: {}", took, runlog::Mask(out.err.message(), runlog::ExpandSecrets(secrets)));
      return failure(log, secrets, out.exitCode, out.err.message());
    }
    if (out.exitCode && *out.exitCode != 0) {
      log.Line("exited {} after {}", *out.exitCode, took);
      return failure(log, secrets, out.exitCode, fmt::format("exit status {}", *out.exitCode));
    }
    if (out.exitCode) {
      log.Line("completed in {}", took);
      runnerjob::Result r;
      r.Status = "success";
      r.ExitCode = 0;
      r.ServiceLog = log.String();
      if (test && !out.hostKey.empty()) {
        runnerjob::QuennetHostKeyResult hk;
        hk.HostKey = out.hostKey;
        r.Data = runnerjob::ToJSON(hk);
      }
      return r;
    }
    // Reached when the outcome has neither an error nor an exit code.
    return failure(log, secrets, std::nullopt, "the script never ran to completion and reported no exit code");
  }

  // The exit code is left out here, since it would describe the stop and not the script's own
  // result.
  const std::string msg = stoppedMessage(taskCtx, timeout);
  log.Line("{} (after {})", msg, took);
  return failure(log, secrets, std::nullopt, msg);
}

}  // namespace wendrel::wendrel
