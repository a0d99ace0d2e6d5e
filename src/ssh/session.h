// The resources of one SSH run under one owner: the TCP connection, the
// descriptor of it that libssh holds, the wake-up descriptor of the run's
// poll, the libssh session, the event the pump polls and the session
// channel. Shared by the SSH run and the SFTP writer.
//
// Threads: the thread that runs the SSH run owns the object and makes every
// libssh call. Shutdown() and Wake() may be called from any thread (the
// handshake deadline, the context watcher and the output readers do) while
// the object lives.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <optional>

#include "base/error.h"
#include "base/fd.h"

namespace wendrel::ssh {

class SSHConnection {
 public:
  // Takes the connected socket and sets up libssh's descriptor of it, the
  // wake-up descriptor and the session (not yet connected).
  static base::Result<std::unique_ptr<SSHConnection>> Open(base::UniqueFd sock);
  ~SSHConnection() { Close(); }
  SSHConnection(const SSHConnection&) = delete;
  SSHConnection& operator=(const SSHConnection&) = delete;

  ssh_session session() const { return session_.get(); }
  ssh_channel channel() const { return channel_.get(); }
  ssh_event event() const { return event_.get(); }
  // The descriptor libssh reads and writes (SSH_OPTIONS_FD).
  int sessionFd() const { return sessionFd_; }
  // The wake-up descriptor (readable after Wake() until DrainWake()).
  int wakeFd() const { return waker_->fd(); }

  // Stops all traffic at once: shuts the socket down both ways, so that a
  // blocked libssh call returns. Safe from any thread.
  void Shutdown() const;
  // Wakes the run's poll. Safe from any thread.
  void Wake() const { waker_->Wake(); }
  void DrainWake() const { waker_->Drain(); }

  // Opens the session channel; the error is libssh's text.
  base::Error OpenChannel();
  // Closes and frees the channel (when one is open).
  void CloseChannel();
  // Sets up the event the pump polls: the session and the wake-up
  // descriptor. Switches the session to non-blocking calls.
  base::Error StartPolling();

  // Frees everything, in this order: the event's registrations, the channel,
  // the event, the session (disconnected), libssh's descriptor when libssh
  // left it open, the wake-up descriptor and the socket. Idempotent.
  void Close();

 private:
  struct SessionFree {
    void operator()(ssh_session s) const;
  };
  struct ChannelFree {
    void operator()(ssh_channel c) const;
  };
  struct EventFree {
    void operator()(ssh_event e) const { ssh_event_free(e); }
  };

  SSHConnection(base::UniqueFd sock, base::Waker waker) : sock_(std::move(sock)), waker_(std::move(waker)) {}

  base::UniqueFd sock_;               // ours: shut down by the watchers, closed last
  int sessionFd_ = -1;                // libssh's copy of the socket (see Close)
  std::optional<base::Waker> waker_;  // always set once opened
  std::unique_ptr<ssh_session_struct, SessionFree> session_;
  std::unique_ptr<ssh_event_struct, EventFree> event_;
  bool eventHasSession_ = false;
  bool eventHasWake_ = false;
  std::unique_ptr<ssh_channel_struct, ChannelFree> channel_;
};

}  // namespace wendrel::ssh
