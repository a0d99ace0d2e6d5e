// The Kafka sink over TLS against librdkafka's mock cluster, which speaks
// only plaintext: each mock broker gets a TLS front of the test's own (a
// server certificate of a throw-away CA) that relays to it and rewrites the
// broker list of every metadata answer to the fronts' names and ports, so
// that librdkafka connects to every broker, bootstrap and leader alike,
// over TLS under the name it was given for that broker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logexport/kafka.h"
#include "logexport/tenantfacing.h"
#include "netguard/netguard.h"
#include "tests/fakeservice/tlsserver.h"
#include "tests/support/guardstate.h"

namespace wendrel::logexport {
namespace {

using namespace std::chrono_literals;

int32_t be32(const std::string& b, size_t at) {
  return static_cast<int32_t>((uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
                              (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3])));
}
int16_t be16(const std::string& b, size_t at) {
  return static_cast<int16_t>((uint16_t(uint8_t(b[at])) << 8) | uint16_t(uint8_t(b[at + 1])));
}
void put32(std::string& b, int32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((uint32_t(v) >> s) & 0xff));
}
void put16(std::string& b, int16_t v) {
  b.push_back(static_cast<char>((uint16_t(v) >> 8) & 0xff));
  b.push_back(static_cast<char>(uint16_t(v) & 0xff));
}

struct Advertised {
  std::string host;
  int port = 0;
};

// A Metadata answer (versions 0 to 8, the non-flexible ones; `frame` without
// its size) with every listed broker's host and port replaced as `names`
// says.
std::string rewriteMetadata(const std::string& frame, int version, const std::map<int32_t, Advertised>& names) {
  size_t at = 4;  // correlation id
  if (version >= 3) at += 4;  // throttle time
  std::string out = frame.substr(0, at);
  const int32_t n = be32(frame, at);
  at += 4;
  put32(out, n);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t node = be32(frame, at);
    at += 4;
    const int16_t hostLen = be16(frame, at);
    std::string host = frame.substr(at + 2, hostLen);
    at += 2 + hostLen;
    int32_t port = be32(frame, at);
    at += 4;
    if (auto it = names.find(node); it != names.end()) host = it->second.host, port = it->second.port;
    put32(out, node);
    put16(out, static_cast<int16_t>(host.size()));
    out += host;
    put32(out, port);
    if (version >= 1) {  // rack, a nullable string
      const int16_t rackLen = be16(frame, at);
      out += frame.substr(at, 2 + (rackLen > 0 ? rackLen : 0));
      at += 2 + (rackLen > 0 ? rackLen : 0);
    }
  }
  return out + frame.substr(at);
}

// A TLS front of one mock broker on `ip`, port chosen by the kernel.
class TLSFront {
 public:
  TLSFront(const fakeservice::TestPKI& pki, std::string ip, std::string broker,
           std::shared_ptr<std::map<int32_t, Advertised>> names)
      : broker_(std::move(broker)), names_(std::move(names)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pki.certPem.data(), static_cast<int>(pki.certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(pki.keyPem.data(), static_cast<int>(pki.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(lfd_, 16);
    socklen_t len = sizeof(a);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~TLSFront() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    accepter_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard l(mu_);
      conns.swap(conns_);
      // Wakes a relay still blocked in its handshake or a read.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // Connections accepted, and those whose TLS handshake completed.
  int accepted() const { return accepted_; }
  int handshakes() const { return handshakes_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted_++;
      std::lock_guard l(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { relay(fd); });
    }
  }

  int dialBroker() const {
    const size_t colon = broker_.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, broker_.substr(0, colon).c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(broker_.substr(colon + 1))));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Client (TLS) to broker (plain) and back, whole frames at a time, until
  // either side closes or the front is stopped.
  void relay(int cfd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, cfd);
    int bfd = -1;
    if (SSL_accept(ssl) == 1 && (bfd = dialBroker()) >= 0) {
      handshakes_++;
      std::map<int32_t, std::pair<int16_t, int16_t>> asked;  // correlation id -> api key, version
      std::string fromClient, fromBroker;
      char buf[16384];
      while (!stop_) {
        pollfd p[2] = {{cfd, POLLIN, 0}, {bfd, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && ::poll(p, 2, 100) <= 0) continue;
        if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          fromClient.append(buf, n);
          while (fromClient.size() >= 4 && fromClient.size() >= 4 + size_t(be32(fromClient, 0))) {
            const size_t len = 4 + be32(fromClient, 0);
            asked[be32(fromClient, 8)] = {be16(fromClient, 4), be16(fromClient, 6)};
            if (::send(bfd, fromClient.data(), len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) break;
            fromClient.erase(0, len);
          }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(bfd, buf, sizeof buf, 0);
          if (n <= 0) break;
          fromBroker.append(buf, n);
          while (fromBroker.size() >= 4 && fromBroker.size() >= 4 + size_t(be32(fromBroker, 0))) {
            const size_t len = 4 + be32(fromBroker, 0);
            std::string frame = fromBroker.substr(4, len - 4);
            fromBroker.erase(0, len);
            auto it = asked.find(be32(frame, 0));
            if (it != asked.end() && it->second.first == 3 && it->second.second <= 8) {
              std::lock_guard l(mu_);
              frame = rewriteMetadata(frame, it->second.second, *names_);
            }
            std::string out;
            put32(out, static_cast<int32_t>(frame.size()));
            out += frame;
            if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
          }
        }
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
    if (bfd >= 0) ::close(bfd);
    ::shutdown(cfd, SHUT_RDWR);
  }

  std::string broker_;
  std::shared_ptr<std::map<int32_t, Advertised>> names_;
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, handshakes_{0};
  std::mutex mu_;
  std::thread accepter_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;  // the accepted client sockets, closed only after their relay ended
};

struct rkFree {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};

// Two mock brokers; the topic's one partition is led by broker 2, so a
// record travels through the bootstrap broker's front for metadata and
// through broker 2's front, under broker 2's own name, for the produce.
class KafkaTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the runner's main does: a write to a socket the peer closed (a
    // front's alert to a client that gave up) is an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(guard_.AllowCIDRs({"127.0.0.0/8"}));
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
    owner_.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err)));
    ASSERT_TRUE(owner_) << err;
    mock_ = rd_kafka_mock_cluster_new(owner_.get(), 2);
    ASSERT_TRUE(mock_);
    ASSERT_EQ(rd_kafka_mock_topic_create(mock_, "logs", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    ASSERT_EQ(rd_kafka_mock_partition_set_leader(mock_, "logs", 0, 2), RD_KAFKA_RESP_ERR_NO_ERROR);
    std::string bs = rd_kafka_mock_cluster_bootstraps(mock_);
    brokers_[0] = bs.substr(0, bs.find(','));
    brokers_[1] = bs.substr(bs.find(',') + 1);
  }
  void TearDown() override {
    if (mock_) rd_kafka_mock_cluster_destroy(mock_);
  }

  // Fronts for broker 1 on 127.0.0.1 (advertised as localhost) and broker 2
  // on `ip2` (advertised as `name2`), with the certificate of `pki` (which
  // names localhost, 127.0.0.1 and ::1).
  void front(const fakeservice::TestPKI& pki, const std::string& ip2, const std::string& name2) {
    names_ = std::make_shared<std::map<int32_t, Advertised>>();
    f1_ = std::make_unique<TLSFront>(pki, "127.0.0.1", brokers_[0], names_);
    f2_ = std::make_unique<TLSFront>(pki, ip2, brokers_[1], names_);
    (*names_)[1] = {"localhost", f1_->port()};
    (*names_)[2] = {name2, f2_->port()};
  }

  base::Error send(const Settings& extra, base::Duration timeout = 10s) {
    Settings values{{"brokers", "localhost:" + std::to_string(f1_->port())}, {"topic", "logs"}};
    for (const auto& [k, v] : extra) values[k] = v;
    auto s = NewSender("kafka", values, {});
    if (!s.ok()) return s.error();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    base::Error err = (*s)->Send(ctx, {ev("1"), ev("2")});
    cancel();
    return err;
  }

  static Event ev(std::string id) {
    Event e;
    e.ID = std::move(id);
    e.Message = "over tls";
    e.Severity = "info";
    return e;
  }

  testsupport::ScopedGuardState guard_;
  std::unique_ptr<rd_kafka_t, rkFree> owner_;
  rd_kafka_mock_cluster_t* mock_ = nullptr;
  std::string brokers_[2];
  std::shared_ptr<std::map<int32_t, Advertised>> names_;
  std::unique_ptr<TLSFront> f1_, f2_;
  fakeservice::TestPKI pki_ = fakeservice::MakeTestPKI();
};

TEST_F(KafkaTLS, DeliversWithTheGivenCAToEveryBroker) {
  front(pki_, "127.0.0.1", "127.0.0.1");
  base::Error err = send({{"ca_cert", pki_.caPem}});
  EXPECT_FALSE(err) << TenantFacing(err);
  EXPECT_GE(f1_->handshakes(), 1);
  EXPECT_GE(f2_->handshakes(), 1);  // the leader, reached under its own name
}

TEST_F(KafkaTLS, AnotherCAIsNotTrusted) {
  front(pki_, "127.0.0.1", "127.0.0.1");
  auto other = fakeservice::MakeTestPKI();
  base::Error err = send({{"ca_cert", other.caPem}}, 3s);
  ASSERT_TRUE(err);
  EXPECT_EQ(TenantFacing(err).rfind("Kafka refused the batch: ", 0), 0u) << TenantFacing(err);
  EXPECT_EQ(f1_->handshakes(), 0);
  EXPECT_EQ(f2_->handshakes(), 0);
}

// Broker 2 is advertised as 127.0.0.2, which its certificate does not name:
// the bootstrap broker verifies, the leader does not, and nothing is
// delivered.
TEST_F(KafkaTLS, EachBrokerIsCheckedAgainstItsOwnName) {
  front(pki_, "127.0.0.2", "127.0.0.2");
  base::Error err = send({{"ca_cert", pki_.caPem}}, 3s);
  ASSERT_TRUE(err);
  EXPECT_EQ(TenantFacing(err).rfind("Kafka refused the batch: ", 0), 0u) << TenantFacing(err);
  EXPECT_GE(f1_->handshakes(), 1);
  EXPECT_GE(f2_->accepted(), 1);  // reached, and refused by the runner's check of the name
  EXPECT_EQ(f2_->handshakes(), 0);
}

}  // namespace
}  // namespace wendrel::logexport
