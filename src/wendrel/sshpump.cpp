#include "wendrel/sshpump.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wendrel::wendrel {

Pump::Pump(const SSHConnection& conn, std::string_view input, base::UniqueFd stdoutPipe, base::UniqueFd stderrPipe)
    : conn_(conn), in_(input) {
  w_[0] = std::move(stdoutPipe);
  w_[1] = std::move(stderrPipe);
}

void Pump::Step() {
  if (!broken_ && !closed_) writeStdin();
  for (int s = 0; s < 2; s++) {
    readStream(s);
    flush(s);
  }
  // A channel counts as closed by the server only while the connection is
  // up; libssh also marks channels closed when the connection breaks.
  if (!broken_ && !connected()) broken_ = true;
  if (!closed_ && !broken_ && ssh_channel_is_closed(conn_.channel())) closed_ = true;
  for (int s = 0; s < 2; s++)
    if (w_[s] && pend_[s].empty() && (eof_[s] || broken_)) w_[s].reset();
}

void Pump::Wait(int ms) {
  // While output is held back for a full pipe, poll again soon.
  if (!pend_[0].empty() || !pend_[1].empty()) ms = std::min(ms, 5);
  if (broken_) {
    pollfd pf{conn_.wakeFd(), POLLIN, 0};
    if (::poll(&pf, 1, ms) > 0) conn_.DrainWake();
    return;
  }
  if (ssh_event_dopoll(conn_.event(), ms) == SSH_ERROR && !connected()) broken_ = true;
}

void Pump::CloseOutputs() {
  for (int s = 0; s < 2; s++) {
    pend_[s].clear();
    sent_[s] = 0;
    w_[s].reset();
  }
}

bool Pump::connected() const {
  ssh_session ss = conn_.session();
  int st = ssh_get_status(ss);
  return ssh_is_connected(ss) && !(st & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

void Pump::writeStdin() {
  ssh_channel ch = conn_.channel();
  while (inOff_ < in_.size()) {
    size_t n = std::min<size_t>(in_.size() - inOff_, 32768);
    int w = ssh_channel_write(ch, in_.data() + inOff_, static_cast<uint32_t>(n));
    if (w == SSH_ERROR) {
      // The command no longer takes input (or the connection broke, which
      // the status check finds).
      inOff_ = in_.size();
      eofSent_ = true;
      return;
    }
    if (w <= 0) return;  // the remote window is full
    inOff_ += static_cast<size_t>(w);
  }
  if (!eofSent_) {
    eofSent_ = true;
    ssh_channel_send_eof(ch);
  }
}

void Pump::readStream(int s) {
  if (eof_[s]) return;
  ssh_channel ch = conn_.channel();
  char buf[65536];
  while (pend_[s].size() < kHoldLimit) {
    int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, s);
    if (n > 0) {
      pend_[s].append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == SSH_EOF || (n == 0 && ssh_channel_is_closed(ch) && ssh_channel_poll(ch, s) <= 0)) eof_[s] = true;
    if (n == SSH_ERROR) {
      if (!connected()) broken_ = true;
      eof_[s] = true;
    }
    return;
  }
}

void Pump::flush(int s) {
  while (sent_[s] < pend_[s].size() && w_[s]) {
    ssize_t n = ::write(w_[s].get(), pend_[s].data() + sent_[s], pend_[s].size() - sent_[s]);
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
    w_[s].reset();
    return;
  }
}

}  // namespace wendrel::wendrel
