#include "ssh/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendrel::ssh {

namespace {

int onWake(socket_t, int, void* conn) {
  static_cast<const SSHConnection*>(conn)->DrainWake();
  return 0;
}

}  // namespace

void SSHConnection::SessionFree::operator()(ssh_session s) const {
  ssh_disconnect(s);
  ssh_free(s);
}

void SSHConnection::ChannelFree::operator()(ssh_channel c) const {
  ssh_channel_close(c);
  ssh_channel_free(c);
}

base::Result<std::unique_ptr<SSHConnection>> SSHConnection::Open(base::UniqueFd sock) {
  auto waker = base::Waker::Create();
  if (!waker.ok()) return waker.error();
  std::unique_ptr<SSHConnection> c(new SSHConnection(std::move(sock), std::move(*waker)));
  // libssh gets its own descriptor of the socket: it may or may not close a
  // descriptor it was given (see Close).
  c->sessionFd_ = ::fcntl(c->sock_.get(), F_DUPFD_CLOEXEC, 0);
  c->session_.reset(ssh_new());
  if (c->sessionFd_ < 0 || !c->session_) return base::New("cannot set up the session");
  return c;
}

void SSHConnection::Shutdown() const { ::shutdown(sock_.get(), SHUT_RDWR); }

base::Error SSHConnection::OpenChannel() {
  channel_.reset(ssh_channel_new(session_.get()));
  if (channel_ && ssh_channel_open_session(channel_.get()) == SSH_OK) return {};
  return base::New(ssh_get_error(session_.get()));
}

void SSHConnection::CloseChannel() { channel_.reset(); }

base::Error SSHConnection::StartPolling() {
  ssh_set_blocking(session_.get(), 0);
  event_.reset(ssh_event_new());
  if (!event_ || ssh_event_add_session(event_.get(), session_.get()) != SSH_OK)
    return base::New("cannot poll the session");
  eventHasSession_ = true;
  // Without the wake-up descriptor the pump still polls the session, only
  // less promptly.
  eventHasWake_ = ssh_event_add_fd(event_.get(), wakeFd(), POLLIN, onWake, this) == SSH_OK;
  return {};
}

void SSHConnection::Close() {
  if (event_ && eventHasWake_) ssh_event_remove_fd(event_.get(), wakeFd());
  eventHasWake_ = false;
  if (event_ && eventHasSession_) ssh_event_remove_session(event_.get(), session_.get());
  eventHasSession_ = false;
  channel_.reset();
  event_.reset();
  session_.reset();
  // libssh may have closed its descriptor with the session. Ours is still
  // open, so the number cannot have been reused for another socket yet:
  // close it here only while it still names this very socket.
  if (sessionFd_ >= 0) {
    struct stat a {
    }, b{};
    if (::fstat(sessionFd_, &a) == 0 && ::fstat(sock_.get(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      ::close(sessionFd_);
    sessionFd_ = -1;
  }
  waker_.reset();
  sock_.reset();
}

}  // namespace wendrel::ssh
