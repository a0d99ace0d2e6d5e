// The remote command line of an SSH task and its in-band exit-status marker.
//
// Every run gets a random marker ("__PLV_EXIT_" and 16 lower-case hex digits).
// The command ends with a shell suffix that prints a line feed, the marker,
// "=" and the script's exit status on a line of its own, then exits with that
// status. The reader of the remote standard output hides that line from the
// run log and hands the code to the waiting run, so the exit code is known
// even when the server reports no exit status. Variables the server refused
// to set over the protocol are exported through the command's standard input,
// never on its command line, where other users of the host could read them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runlog/runlog.h"

namespace wendrel::runnerjob {
struct QuennetTaskPayload;
}

namespace wendrel::wendrel {

inline constexpr std::string_view kMarkerPrefix = "__PLV_EXIT_";

// A queue of exit codes with room for one. Offers never wait: when a code is
// already queued, the new one is dropped. Safe from any thread.
class CodeQueue {
 public:
  // `notify` (may be empty) runs after a code was queued; it must not block.
  explicit CodeQueue(std::function<void()> notify = {}) : notify_(std::move(notify)) {}
  // Queues `code` unless the queue is full; true when queued.
  bool TryPut(int32_t code);
  // Takes the queued code, if any, without waiting.
  std::optional<int32_t> TryTake();

 private:
  std::mutex mu_;
  std::optional<int32_t> code_;
  std::function<void()> notify_;
};

// A new marker from the system's secure random source.
base::Result<std::string> newSentinelMarker();

// The exit code when `line` (terminator stripped) is a marker line of
// `marker`: the marker, "=", and a decimal integer with an optional sign,
// white space around it allowed.
std::optional<int32_t> sentinelCode(std::string_view line, std::string_view marker);

// The remote command and what its standard input receives.
struct SSHCommand {
  std::string line;   // the remote command line; never holds a variable's value
  std::string input;  // the command's standard input, then its end
};

// The remote command: "echo ok" in a test, "bash -s" for an inline script
// (fed on standard input), else "bash -- <quoted scriptPath>"; then the marker
// suffix. When variables were refused, the command is "bash -s" with the
// suffix, and its standard input exports them (in the given order) before the
// inline script, or before a line that runs the test's or the path's command.
base::Result<SSHCommand> sshCommand(bool test, const std::vector<std::string>& refused,
                                    std::string_view marker,
                                    const runnerjob::QuennetTaskPayload& p);

// The text as one single-quoted POSIX shell word.
std::string shellQuote(std::string_view s);

// Whether a POSIX shell can export a variable of this name: an ASCII letter or
// underscore, then ASCII letters, digits or underscores.
bool validEnvName(std::string_view name);

// Reads the remote standard output from `fd` to its end into the run log,
// line by line, hiding marker lines of `marker` and offering their codes to
// `codes`. An empty marker hides nothing.
void teeWatching(int fd, const runlog::Logger& log, std::string marker, CodeQueue& codes);
// Reads the remote standard error from `fd` into the run log, no watcher.
void teeLines(int fd, const runlog::Logger& log);

}  // namespace wendrel::wendrel
