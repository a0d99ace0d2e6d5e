// Streaming of a process's output into a job's run log, line by line.
//
// Run starts a local child with its standard output and standard error on two
// pipes, copies both into the run log while it runs and waits for it. The
// pipes of all runs are read by one shared thread (the output poller). Tee is
// the line reader behind it, also used on the two remote streams of an SSH
// run (there with a watcher that hides the exit-status marker line).
//
// Lines are limited to kMaxLine bytes counted with their terminator; a longer
// line is masked of the log's secrets first, then cut to kMaxLine bytes at a
// character boundary (so no part of a secret across the cut shows), and
// kTruncatedNotice follows it. A CR before
// the LF is stripped; every line reaches the log with one LF.
//
// Spawning: the child gets the null device as standard input, only
// descriptors 0 to 2, an empty signal mask, default signal dispositions and a
// process group of its own; the end of the command's context kills that whole
// group with SIGKILL (so a script that traps signals and leaves background
// children behind is stopped with all of them).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "runlog/runlog.h"

namespace wendrel::procstream {

// Line limit, terminator included.
inline constexpr size_t kMaxLine = size_t{1} << 20;
// Read buffer of a reader.
inline constexpr size_t kReadBuffer = 65536;
// How long Run waits for the readers after the process ended.
inline constexpr std::chrono::milliseconds kDrain{2000};

inline constexpr std::string_view kTruncatedNotice = "[log truncated: line longer than 1 MiB]\n";

// Sees each line (terminator stripped) before it is written; true hides it.
// Runs on the reader's thread.
using Watcher = std::function<bool(std::string_view line)>;

// Ends readers blocked on their streams: after Stop, a Tee that was given
// this stopper returns at once and silently, as after a read on a closed
// stream. Safe from any thread.
class Stopper {
 public:
  Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;
  void Stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  int fd() const { return waker_.fd(); }  // readable once stopped

 private:
  base::Waker waker_;
  std::atomic<bool> stopped_{false};
};

// Reads `fd` to its end, writing its lines to `log`. `watcher` may be empty.
// A read error other than the end of the stream (or a stop) writes
// "[log stream error: %v]\n" to the log. The caller keeps owning `fd`. With
// a stopper, `fd` is switched to non-blocking reads.
void Tee(int fd, const runlog::Logger& log, const Watcher& watcher, const Stopper* stop = nullptr);
// Tee without a watcher.
void TeeLines(int fd, const runlog::Logger& log, const Stopper* stop = nullptr);

// The end of a process that ran: its exit status, or the signal that ended it.
// Text as Go's exec.ExitError: "exit status 3", "signal: killed".
struct ExitError {
  int code = -1;   // 0..255 when it exited, else -1
  int signal = 0;  // the terminating signal, else 0
};

// A child process ready to start.
struct Command {
  std::string path;               // program to run (see LookPath)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  // The end of this context kills the child's process group with SIGKILL.
  base::Context ctx = base::Context::Background();
  // Bound on waiting for the readers after the process ended.
  std::chrono::milliseconds drain = kDrain;
  // Called with the child's pid, which is also its process group id, right
  // after it started; `on_end` right before it is reaped (until then the id
  // cannot be reused). Both run on Run's thread and must not throw.
  std::function<void(pid_t)> on_start;
  std::function<void()> on_end;
};

// Starts `cmd`, streams its standard output and standard error into `log`
// and waits for it. Nil after exit status 0; an error carrying ExitError
// after another status or a signal; "stdout pipe: %w", "stderr pipe: %w" or
// "start: %w" when it could not be started; another error when the wait
// failed. Returns when the process has ended and both readers have finished,
// or `drain` after its end when a descendant still holds a pipe open (its
// later output is lost; what was already in the pipes is still read).
base::Error Run(const Command& cmd, const runlog::Logger& log);

// The path of an executable file named `name` on PATH (or `name` itself when
// it holds a slash); an error when none is found.
base::Result<std::string> LookPath(std::string_view name);

}  // namespace wendrel::procstream
