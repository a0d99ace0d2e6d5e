#include "procstream/procstream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/errno_text.h"
#include "base/fd.h"
#include "procstream/linereader.h"
#include "procstream/poller.h"

namespace wendrel::procstream {

namespace {

constexpr size_t kPipeSize = size_t{1} << 20;

enum class ReadEnd { Data, Eof, Stopped, Error };

// One read of up to `len` bytes; waits for data or the stopper. Once the
// stopper has fired, what is already buffered in the pipe is still read (up
// to `afterStop` bytes, since a descendant may keep writing), so output the
// child wrote before it ended is never lost to the drain limit.
ReadEnd readSome(int fd, char* buf, size_t len, const Stopper* stop, size_t& afterStop, size_t& n, int& err) {
  for (;;) {
    bool stopped = stop && stop->stopped();
    if (stopped && afterStop == 0) return ReadEnd::Stopped;
    ssize_t r = ::read(fd, buf, stopped ? std::min(len, afterStop) : len);
    if (r > 0) {
      n = size_t(r);
      if (stopped) afterStop -= n;
      return ReadEnd::Data;
    }
    if (r == 0) return ReadEnd::Eof;
    if (errno == EINTR) continue;
    if (errno == EBADF) return ReadEnd::Stopped;  // a read on a closed stream ends silently
    if (stopped) return ReadEnd::Stopped;         // nothing more buffered
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && stop) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop->fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        err = errno;
        return ReadEnd::Error;
      }
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p = {fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    err = errno;
    return ReadEnd::Error;
  }
}

}  // namespace

namespace {
base::Waker newWaker() {
  auto w = base::Waker::Create();
  if (!w.ok()) throw std::runtime_error(w.error().message());
  return std::move(w).value();
}
}  // namespace

Stopper::Stopper() : waker_(newWaker()) {}

void Stopper::Stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  waker_.Wake();
}

void Tee(int fd, const runlog::Logger& log, const Watcher& watcher, const Stopper* stop) {
  if (stop) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  LineReader r(log, watcher);
  int err = 0;
  size_t afterStop = kPipeSize;
  ReadEnd end;
  for (;;) {
    size_t n = 0;
    end = readSome(fd, buf.get(), kReadBuffer, stop, afterStop, n, err);
    if (end != ReadEnd::Data) break;
    r.feed(buf.get(), n);
  }
  r.finish();
  if (end == ReadEnd::Error) log.Write(fmt::format("[log stream error: read: {}]\n", base::ErrnoText(err)));
}

void TeeLines(int fd, const runlog::Logger& log, const Stopper* stop) { Tee(fd, log, Watcher(), stop); }

namespace {

std::string signalName(int sig) {
  const char* s = strsignal(sig);
  std::string t = s ? s : ("signal " + std::to_string(sig));
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = char(t[0] - 'A' + 'a');
  return t;
}

base::Error exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return base::Typed(ExitError{code, 0}, fmt::format("exit status {}", code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return base::Typed(ExitError{-1, sig}, "signal: " + signalName(sig));
  }
  return base::Errorf("wait: unexpected status {}", status);
}

// Spawn attributes and file actions for a child with the pipes as its
// outputs; released on scope exit.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  SpawnSetup(int outW, int errW) {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    // Every signal back to its default, glibc's internal ones included:
    // sigfillset leaves those out, and the child would then start with them
    // ignored (an ignored disposition survives exec).
    memset(&all, 0xff, sizeof all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP |
                                        POSIX_SPAWN_USEVFORK);
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outW, 1);
    posix_spawn_file_actions_adddup2(&fa, errW, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// Counts the running readers; lets Run wait for them with a bound.
struct ReaderCount {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void done() {
    std::lock_guard<std::mutex> g(mu);
    if (--n == 0) cv.notify_all();
  }
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, d, [&] { return n == 0; });
  }
  void wait() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return n == 0; });
  }
};

// Waits for the child's end without reaping it, so its group stays
// killable while the output drains.
base::Error awaitEnd(pid_t pid) {
  for (;;) {
    siginfo_t si{};
    if (::waitid(P_PID, pid, &si, WEXITED | WNOWAIT) == 0) return {};
    if (errno != EINTR) return base::Errorf("wait: {}", base::New(base::ErrnoText(errno)));
  }
}

}  // namespace

base::Error Run(const Command& cmd, const runlog::Logger& log) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Errorf("stdout pipe: {}", base::New(base::ErrnoText(errno)));
  base::UniqueFd outR(p[0]), outW(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Errorf("stderr pipe: {}", base::New(base::ErrnoText(errno)));
  base::UniqueFd errR(p[0]), errW(p[1]);

  // A larger pipe lets a chatty child run ahead of its reader instead of
  // waking it for every 64 KiB (best effort: the system may cap it).
  ::fcntl(outR.get(), F_SETPIPE_SZ, int(kPipeSize));
  ::fcntl(errR.get(), F_SETPIPE_SZ, int(kPipeSize));

  std::vector<char*> argv, envp;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    SpawnSetup s(outW.get(), errW.get());
    rc = ::posix_spawn(&pid, cmd.path.c_str(), &s.fa, &s.attr, argv.data(), envp.data());
  }
  outW.reset();
  errW.reset();
  if (rc != 0) {
    return base::Errorf("start: {}", base::New(fmt::format("fork/exec {}: {}", cmd.path, base::ErrnoText(rc))));
  }

  // The child leads its own process group; until it is reaped below, its pid
  // (and so the group id) cannot be reused, so the kill can never hit a
  // stranger.
  base::DoneRegistration killer = cmd.ctx.OnDone([pid] { ::kill(-pid, SIGKILL); });
  if (cmd.on_start) cmd.on_start(pid);

  // Both streams are read on the output poller's thread and use this frame:
  // Run does not return before they have ended (even when adding one fails).
  OutputPoller& poller = OutputPoller::Get();
  ReaderCount readers;
  std::vector<OutputPoller::StreamRef> streams;
  auto stopAll = [&] {
    for (auto& s : streams) poller.Stop(s);
  };
  struct WaitReaders {
    const std::function<void()> stopAll;
    ReaderCount& readers;
    ~WaitReaders() {
      if (std::uncaught_exceptions() == 0) return;
      stopAll();
      readers.wait();
    }
  } waitReaders{stopAll, readers};
  auto startReader = [&](int fd) {
    {
      std::lock_guard<std::mutex> g(readers.mu);
      ++readers.n;
    }
    try {
      streams.push_back(poller.Add(fd, log, [&readers] { readers.done(); }));
    } catch (...) {
      readers.done();
      throw;
    }
  };
  startReader(outR.get());
  startReader(errR.get());

  base::Error waitErr = awaitEnd(pid);

  if (!readers.waitFor(cmd.drain)) {
    stopAll();
    readers.wait();
  }
  outR.reset();
  errR.reset();
  killer.Stop();
  if (cmd.on_end) cmd.on_end();

  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (!waitErr) waitErr = base::Errorf("wait: {}", base::New(base::ErrnoText(errno)));
    return waitErr;
  }
  if (waitErr) return waitErr;
  return exitError(status);
}

base::Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (executable(n)) return n;
    return base::Errorf("exec: {}: executable file not found", base::Quote(n));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t c = dirs.find(':', pos);
    std::string_view d = dirs.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos);
    std::string cand = (d.empty() ? std::string(".") : std::string(d)) + "/" + n;
    if (executable(cand)) {
      // A program found through a relative entry of PATH ("", ".") would
      // depend on the working directory: refused, as Go's LookPath does.
      if (cand[0] != '/')
        return base::Errorf("exec: {}: cannot run executable found relative to current directory",
                            base::Quote(n));
      return cand;
    }
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(n));
}

}  // namespace wendrel::procstream
