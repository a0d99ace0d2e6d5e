// The output poller: one thread that reads the output pipes of every running
// local process (epoll) and writes their lines to the processes' run logs, so
// a running script costs no thread of its own for its output.
//
// A stream is read until its end. Stop ends it early as a stopped Tee does:
// what is already buffered in the pipe is still read (up to the pipe's size,
// since a descendant may keep writing), then the stream ends silently. Each
// stream's lines are written in order; streams are served in turn, a bounded
// number of reads each, so a chatty one does not starve the others.
#pragma once

#include <functional>
#include <memory>

#include "runlog/runlog.h"

namespace wendrel::procstream {

class OutputPoller {
 public:
  class Stream;
  using StreamRef = std::shared_ptr<Stream>;

  // The process-wide poller; its thread starts with the first stream.
  static OutputPoller& Get();

  // Starts reading `fd` (switched to non-blocking) into `log`; `done` runs
  // on the poller's thread once the stream has ended, after its last line
  // was written. The caller keeps owning `fd` and keeps it and `log` alive
  // until then. Throws std::runtime_error when the poller cannot be set up.
  StreamRef Add(int fd, const runlog::Logger& log, std::function<void()> done);
  // Ends the stream after what is buffered (see above); no-op once it ended.
  // Safe from any thread.
  void Stop(const StreamRef& s);

  OutputPoller(const OutputPoller&) = delete;
  OutputPoller& operator=(const OutputPoller&) = delete;

 private:
  OutputPoller();
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace wendrel::procstream
