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
#include <openssl/evp.h>
#include <openssl/hmac.h>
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
#include <optional>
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


std::string b64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}
std::string unb64(const std::string& in) {
  std::string out(3 * in.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(n - pad);
  return out;
}
std::string hmac(const EVP_MD* md, const std::string& key, const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string digest(const EVP_MD* md, const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(msg.data(), msg.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}
// The attribute `k` of a SCRAM message ("k=value,..."), "" when absent.
std::string scramAttr(const std::string& msg, char k) {
  size_t at = 0;
  while (at < msg.size()) {
    size_t end = msg.find(',', at);
    if (end == std::string::npos) end = msg.size();
    if (end - at >= 2 && msg[at] == k && msg[at + 1] == '=') return msg.substr(at + 2, end - at - 2);
    at = end + 1;
  }
  return "";
}

// The broker side of SASL (PLAIN, SCRAM-SHA-256, SCRAM-SHA-512; RFC 4616,
// RFC 5802) for one user, one connection at a time.
struct saslServer {
  std::string user, password;
  std::string mechanism;  // chosen by the handshake
  std::string clientFirstBare, serverFirst;
  bool authenticated = false;
  int failures = 0;

  const EVP_MD* md() const { return mechanism == "SCRAM-SHA-512" ? EVP_sha512() : EVP_sha256(); }

  // One SaslAuthenticate step: the answer's bytes, or nullopt on refusal.
  std::optional<std::string> step(const std::string& in) {
    if (mechanism == "PLAIN") {
      if (in == std::string(1, '\0') + user + std::string(1, '\0') + password) return authenticated = true, "";
      return std::nullopt;
    }
    if (clientFirstBare.empty()) {  // client-first: "n,,n=user,r=nonce"
      if (in.rfind("n,,", 0) != 0) return std::nullopt;
      clientFirstBare = in.substr(3);
      if (scramAttr(clientFirstBare, 'n') != user) return std::nullopt;
      serverFirst = "r=" + scramAttr(clientFirstBare, 'r') + "srvnonce3f9a,s=" + b64("test-salt-1234") + ",i=4096";
      return serverFirst;
    }
    // client-final: "c=biws,r=nonce,p=proof"
    const std::string proof = unb64(scramAttr(in, 'p'));
    const std::string withoutProof = in.substr(0, in.rfind(",p="));
    std::string salted(EVP_MD_get_size(md()), '\0');
    const std::string salt = "test-salt-1234";
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 4096, md(),
                      static_cast<int>(salted.size()), reinterpret_cast<unsigned char*>(salted.data()));
    const std::string clientKey = hmac(md(), salted, "Client Key");
    const std::string authMessage = clientFirstBare + "," + serverFirst + "," + withoutProof;
    std::string want = hmac(md(), digest(md(), clientKey), authMessage);
    for (size_t i = 0; i < want.size(); ++i) want[i] ^= clientKey[i];
    if (proof != want) return std::nullopt;
    authenticated = true;
    return "v=" + b64(hmac(md(), hmac(md(), salted, "Server Key"), authMessage));
  }
};

// A TLS front of one mock broker on `ip`, port chosen by the kernel. With a
// user set, it also plays the broker's part of a SASL login (which the mock
// cannot) before it relays anything.
class TLSFront {
 public:
  TLSFront(const fakeservice::TestPKI& pki, std::string ip, std::string broker,
           std::shared_ptr<std::map<int32_t, Advertised>> names, std::string user = "", std::string password = "")
      : broker_(std::move(broker)), names_(std::move(names)), user_(std::move(user)), password_(std::move(password)) {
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
  // SASL logins accepted and refused.
  int logins() const { return logins_; }
  int refusedLogins() const { return refusedLogins_; }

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

  static bool writeFrame(SSL* ssl, const std::string& frame) {
    std::string out;
    put32(out, static_cast<int32_t>(frame.size()));
    out += frame;
    return SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
  }

  // The answer to a SaslHandshake (v0/v1) or SaslAuthenticate (v0/v1)
  // request `frame`; "" ends the connection.
  std::string saslAnswer(saslServer& sasl, const std::string& frame) {
    const int16_t key = be16(frame, 0), version = be16(frame, 2);
    const int16_t clientIDLen = be16(frame, 8);
    size_t at = 10 + (clientIDLen > 0 ? clientIDLen : 0);
    std::string out = frame.substr(4, 4);  // correlation id
    if (key == 17) {
      const int16_t n = be16(frame, at);
      sasl.mechanism = frame.substr(at + 2, n);
      const bool known = sasl.mechanism == "PLAIN" || sasl.mechanism == "SCRAM-SHA-256" ||
                         sasl.mechanism == "SCRAM-SHA-512";
      put16(out, known ? 0 : 33);  // UNSUPPORTED_SASL_MECHANISM
      put32(out, 3);
      for (std::string m : {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"}) put16(out, int16_t(m.size())), out += m;
      return out;
    }
    if (version > 1) return "";
    const int32_t n = be32(frame, at);
    auto reply = sasl.step(frame.substr(at + 4, n));
    if (!reply) {
      refusedLogins_++;
      const std::string why = "Authentication failed: Invalid username or password";
      put16(out, 58);  // SASL_AUTHENTICATION_FAILED
      put16(out, int16_t(why.size()));
      out += why;
      put32(out, 0);
    } else {
      if (sasl.authenticated) logins_++;
      put16(out, 0);
      put16(out, -1);
      put32(out, int32_t(reply->size()));
      out += *reply;
    }
    if (version >= 1) out += std::string(8, '\0');  // session lifetime: none
    return out;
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
      saslServer sasl{user_, password_};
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
            const std::string frame = fromClient.substr(4, len - 4);
            fromClient.erase(0, len);
            const int16_t key = be16(frame, 0);
            if (!user_.empty() && (key == 17 || key == 36)) {  // SaslHandshake, SaslAuthenticate
              std::string answer = saslAnswer(sasl, frame);
              if (answer.empty() || !writeFrame(ssl, answer)) goto done;
              continue;
            }
            if (!user_.empty() && !sasl.authenticated && key != 18) goto done;  // nothing before the login
            asked[be32(frame, 4)] = {key, be16(frame, 2)};
            std::string out;
            put32(out, static_cast<int32_t>(frame.size()));
            out += frame;
            if (::send(bfd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) goto done;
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
            if (it != asked.end() && it->second.first == 18 && it->second.second == 0 && !user_.empty() &&
                be16(frame, 4) == 0) {
              // ApiVersions v0: the mock's keys, then SaslHandshake and SaslAuthenticate v0 to v1.
              const int32_t n = be32(frame, 6);
              std::string out = frame.substr(0, 6);
              put32(out, n + 2);
              out += frame.substr(10, 6 * n);
              for (int16_t k : {int16_t{17}, int16_t{36}}) put16(out, k), put16(out, 0), put16(out, 1);
              frame = out + frame.substr(10 + 6 * n);
            }
            if (!writeFrame(ssl, frame)) goto done;
          }
        }
      }
    }
  done:
    ERR_clear_error();
    SSL_free(ssl);
    if (bfd >= 0) ::close(bfd);
    ::shutdown(cfd, SHUT_RDWR);
  }

  std::string broker_;
  std::shared_ptr<std::map<int32_t, Advertised>> names_;
  std::string user_, password_;  // a SASL login is required when user_ is set
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, handshakes_{0}, logins_{0}, refusedLogins_{0};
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
  void front(const fakeservice::TestPKI& pki, const std::string& ip2, const std::string& name2,
             const std::string& user = "", const std::string& password = "") {
    f1_.reset();
    f2_.reset();
    names_ = std::make_shared<std::map<int32_t, Advertised>>();
    f1_ = std::make_unique<TLSFront>(pki, "127.0.0.1", brokers_[0], names_, user, password);
    f2_ = std::make_unique<TLSFront>(pki, ip2, brokers_[1], names_, user, password);
    (*names_)[1] = {"localhost", f1_->port()};
    (*names_)[2] = {name2, f2_->port()};
  }

  base::Error send(const Settings& extra, base::Duration timeout = 10s, const Settings& secrets = {}) {
    Settings values{{"brokers", "localhost:" + std::to_string(f1_->port())}, {"topic", "logs"}};
    for (const auto& [k, v] : extra) values[k] = v;
    auto s = NewSender("kafka", values, secrets);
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

// SASL logins over TLS: each mechanism with the right password delivers
// (the password used exactly as given, its trailing blank included); a
// wrong one is refused by the broker and the tenant reads the client's text
// without the password.
TEST_F(KafkaTLS, SASLLogins) {
  const std::string password = "kafka-pw-7c1e ";
  struct {
    std::string mechanism, password;
    bool delivered;
  } cases[] = {
      {"plain", password, true},         {"plain", "kafka-pw-7c1e", false},
      {"scram-sha-256", password, true}, {"scram-sha-256", "wrong-pw-0d2b", false},
      {"scram-sha-512", password, true}, {"scram-sha-512", "wrong-pw-0d2b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism + (c.delivered ? " right" : " wrong"));
    front(pki_, "127.0.0.1", "127.0.0.1", "logger", password);
    base::Error err = send({{"ca_cert", pki_.caPem}, {"sasl", c.mechanism}, {"username", "logger"}},
                           c.delivered ? 10s : 3s, {{"password", c.password}});
    if (c.delivered) {
      EXPECT_FALSE(err) << TenantFacing(err);
      EXPECT_GE(f1_->logins() + f2_->logins(), 1);
      EXPECT_EQ(f1_->refusedLogins() + f2_->refusedLogins(), 0);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(TenantFacing(err).rfind("Kafka refused the batch: ", 0), 0u) << TenantFacing(err);
      EXPECT_EQ(TenantFacing(err).find(c.password), std::string::npos);
      EXPECT_GE(f1_->refusedLogins(), 1);
      EXPECT_EQ(f1_->logins() + f2_->logins(), 0);
    }
  }
}

}  // namespace
}  // namespace wendrel::logexport
