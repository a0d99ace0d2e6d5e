// A minimal SSH server for the tests, built on libssh's server side, for the
// behaviours a real sshd cannot be made to show: it serves one connection
// on a loopback port, accepts any password and answers the opening of a
// session channel only after a set delay. An exec request is answered at
// once with exit status 0; environment requests are accepted.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace wendrel::wendrel {

class FakeSSHServer {
 public:
  explicit FakeSSHServer(std::chrono::milliseconds openDelay) : openDelay_(openDelay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t l = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSSHServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  FakeSSHServer(const FakeSSHServer&) = delete;
  FakeSSHServer& operator=(const FakeSSHServer&) = delete;

  int port() const { return port_; }
  // Whether a command was started on the server.
  bool execed() const { return execed_; }

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ssh_key hostKey = nullptr;
    ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &hostKey);
    ssh_bind bind = ssh_bind_new();
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, hostKey);
    ssh_session s = ssh_new();
    if (ssh_bind_accept_fd(bind, s, fd) == SSH_OK && ssh_handle_key_exchange(s) == SSH_OK) converse(s);
    ssh_disconnect(s);
    ssh_free(s);
    ssh_bind_free(bind);
  }

  void converse(ssh_session s) {
    ssh_channel ch = nullptr;
    while (ssh_message m = ssh_message_get(s)) {
      const int type = ssh_message_type(m), sub = ssh_message_subtype(m);
      if (type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD) {
        ssh_message_auth_reply_success(m, 0);
      } else if (type == SSH_REQUEST_AUTH) {
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
        ssh_message_reply_default(m);
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION && ch == nullptr) {
        std::this_thread::sleep_for(openDelay_);
        ch = ssh_message_channel_request_open_reply_accept(m);
      } else if (type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_ENV) {
        ssh_message_channel_request_reply_success(m);
      } else if (type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_EXEC && ch != nullptr) {
        ssh_message_channel_request_reply_success(m);
        execed_ = true;
        ssh_channel_request_send_exit_status(ch, 0);
        ssh_channel_send_eof(ch);
        ssh_channel_close(ch);
      } else {
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
    if (ch) ssh_channel_free(ch);
  }

  const std::chrono::milliseconds openDelay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> execed_{false};
  std::thread thread_;
};

}  // namespace wendrel::wendrel
