// The pump of an SSH run: moves the remote command's streams on the thread
// that owns the session, the script into the command's standard input and
// both outputs into the pipes of the output readers. Internal to the SSH run.
//
// Output is held back (up to 1 MiB a stream) while a reader's pipe is full,
// and the pump then polls again soon. A stream's pipe is closed once the
// server ended it (or the connection broke) and all of it was passed on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "wendrel/sshsession.h"

namespace wendrel::wendrel {

class Pump {
 public:
  // `input` must outlive the pump; the pipes' write ends become the pump's.
  Pump(const SSHConnection& conn, std::string_view input, base::UniqueFd stdoutPipe, base::UniqueFd stderrPipe);

  // One round: write standard input, read what arrived, pass it on.
  void Step();
  // Waits for socket activity, a wake-up or `ms` milliseconds.
  void Wait(int ms);
  // Ends the output streams now (after the session was closed).
  void CloseOutputs();
  // Counts the connection as broken (the watcher shut it down).
  void MarkBroken() { broken_ = true; }

  // The server closed the channel while the connection was up.
  bool closed() const { return closed_; }
  // The connection broke.
  bool broken() const { return broken_; }

 private:
  bool connected() const;
  void writeStdin();
  void readStream(int s);
  void flush(int s);

  static constexpr size_t kHoldLimit = size_t{1} << 20;
  const SSHConnection& conn_;
  std::string_view in_;
  size_t inOff_ = 0;
  bool eofSent_ = false;
  base::UniqueFd w_[2];
  std::string pend_[2];  // output not yet in the pipes, from sent_ on
  size_t sent_[2] = {0, 0};
  bool eof_[2] = {false, false};
  bool closed_ = false;
  bool broken_ = false;
};

}  // namespace wendrel::wendrel
