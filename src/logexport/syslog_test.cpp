/*
 * Tests syslog formatting by itself, then the sender against real TLS connections on the loopback
 * interface. The class collector runs a one-connection TLS server on its own thread and keeps the
 * bytes it decrypts, which tests compare with the output of formatSyslog. SyslogLoopback opens the
 * network guard for loopback addresses and sends with a deadline. Failure tests check the
 * tenant-facing sentence, and some of them also how long the sender took to give up.
 */
#include "logexport/syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <tuple>

#include "base/context.h"
#include "logexport/tenantfacing.h"
#include "logexport/tlsclient.h"
#include "netguard/netguard.h"
#include "tests/fakeservice/tlsserver.h"

namespace wendrel::logexport {
namespace {

// The message holds <, > and & so that JSON escaping can be seen. The time carries an offset of
// 7200 seconds, yet the header must show it in UTC, as 12:34:56.
Event ev(std::string id, std::string sev, std::string tenant = "acme", std::string stream = "run") {
  Event e;
  e.ID = std::move(id);
  e.Severity = std::move(sev);
  e.Tenant = std::move(tenant);
  e.Stream = std::move(stream);
  e.Message = "hello <b> & co";
  e.Timestamp = base::Time::FromUnix(1714566896, 789012345, 7200);
  return e;
}

// The expected value is facility * 8 + severity: "user" with "error" is 1 * 8 + 3 = 11, and
// "local7" with "info" is 23 * 8 + 6 = 190. Names that are unknown, in capitals or out of range
// fall back to facility 16, hence the many 134s. "INFO" and "debug" both get severity 5, so local1
// gives 17 * 8 + 5 = 141.
TEST(SyslogFormat, FacilityAndSeverityGivePRI) {
  struct {
    std::string facility, severity;
    int pri;
  } cases[] = {
      {"local7", "info", 190}, {"user", "error", 11}, {"", "warn", 132},   {"local8", "info", 134},
      {"LOCAL3", "info", 134}, {"kern", "info", 134}, {"local07", "info", 190}, {"local+3", "info", 158},
      {"local-1", "info", 134}, {" local2 ", "info", 150}, {"local", "info", 134},
      {"local1", "INFO", 141},  {"local1", "debug", 141},
  };
  for (const auto& c : cases) {
    auto m = syslogMessage("app", syslogFacilityCode(c.facility), ev("id1", c.severity));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->substr(0, m->find('>') + 1), "<" + std::to_string(c.pri) + ">") << c.facility << "/" << c.severity;
  }
}

// One underscore replaces one character, so the two bytes of \xC3\xA9 give a single "_", while
// \xFF and \xFE are invalid bytes and give one each. The literal before "b" is split because the
// hex escape would otherwise take the b as another digit.
TEST(SyslogFormat, HeaderFieldsAreCleanedAndCut) {
  struct {
    std::string in, want;
  } cases[] = {
      {"acme corp", "acme_corp"},
      {"   ", "-"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"\xC3\xA9", "_"},
      {"a\xFF\xFE" "b", "a__b"},
      {"tab\there", "tab_here"},
  };
  for (const auto& c : cases) EXPECT_EQ(syslogField(c.in), c.want) << c.in;
}

TEST(SyslogFormat, MessageLayout) {
  // The ID has 40 characters and must be cut to 32; the spaces in the app name and the tenant
  // become underscores.
  auto m = syslogMessage("my app", 16, ev(std::string(40, 'i'), "info", "acme corp", "stdout"));
  ASSERT_TRUE(m.ok());
  std::string want = "<134>1 2024-05-01T12:34:56.789012Z acme_corp my_app stdout " + std::string(32, 'i') +
                     " - \xEF\xBB\xBF";
  ASSERT_EQ(m->substr(0, want.size()), want);
  std::string json = m->substr(want.size());
  EXPECT_NE(json.find(R"("message":"hello \u003cb\u003e \u0026 co")"), std::string::npos) << json;

  Event zero = ev("z", "info");
  zero.Timestamp = base::Time();  // an event without a timestamp: Go's zero time
  auto z = syslogMessage("a", 16, zero);
  ASSERT_TRUE(z.ok());
  // 7 characters of priority and version, 27 of timestamp, a space and the first two letters of
  // the tenant make 37. The date lies far before 1970, so this also runs the branch for negative
  // seconds.
  EXPECT_EQ(z->substr(0, 37), "<134>1 0001-01-01T00:00:00.000000Z ac");

  // Exactly 32 characters is the longest ID that must survive uncut.
  auto whole = syslogMessage("a", 16, ev(std::string(32, 'k'), "info"));
  ASSERT_TRUE(whole.ok());
  EXPECT_NE(whole->find(" " + std::string(32, 'k') + " - "), std::string::npos);
}

TEST(SyslogFormat, OctetCountingFrames) {
  std::vector<Event> events{ev("a", "info"), ev("b", "warn")};
  auto m1 = syslogMessage("x", 16, events[0]);
  auto m2 = syslogMessage("x", 16, events[1]);
  auto all = formatSyslog(events, "x", 16);
  ASSERT_TRUE(m1.ok() && m2.ok() && all.ok());
  // The second length follows the first message directly, with no newline or other separator
  // between the frames.
  EXPECT_EQ(*all, std::to_string(m1->size()) + " " + *m1 + std::to_string(m2->size()) + " " + *m2);
}

// Every failure here comes from the constructor, so no collector is needed. A PEM file that holds
// only a key is refused as a CA just like plain text, and the client pair is checked for a missing
// key, a key of another certificate and a key that is not PEM.
TEST(SyslogSender, ConstructorErrors) {
  auto pki = fakeservice::MakeTestPKI();
  struct {
    std::string name;
    Settings values, secrets;
    std::string want;
  } cases[] = {
      {"no host", {{"host", "  "}}, {}, "log export: the syslog destination has no host"},
      {"key only in CA", {{"host", "h"}, {"ca_cert", pki.keyPem}}, {}, std::string(kUnreadableCA)},
      {"text as CA", {{"host", "h"}, {"ca_cert", "not a pem"}}, {}, std::string(kUnreadableCA)},
      {"cert without key", {{"host", "h"}, {"client_cert", pki.certPem}}, {},
       "a client certificate was given with no private key; name the secret holding its key"},
      {"mismatched pair", {{"host", "h"}, {"client_cert", pki.caPem}}, {{"client_key", pki.keyPem}},
       "the client certificate and key are not a usable pair; check that the key belongs to the certificate and that "
       "both are PEM"},
      {"key not PEM", {{"host", "h"}, {"client_cert", pki.certPem}}, {{"client_key", "secret-key-text"}},
       "the client certificate and key are not a usable pair; check that the key belongs to the certificate and that "
       "both are PEM"},
  };
  for (const auto& c : cases) {
    auto s = NewSender("syslog_tls", c.values, c.secrets);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    // The bad key's text must not be echoed in the error, since that message is shown to people.
    EXPECT_EQ(s.error().message().find("secret-key-text"), std::string::npos);
  }
  // Text after a valid certificate does not make the CA setting unreadable.
  EXPECT_TRUE(NewSender("syslog_tls", {{"host", "h"}, {"ca_cert", pki.caPem + "\nstray line\n"}}, {}).ok());
  EXPECT_TRUE(NewSender("syslog_tls", {{"host", "h"}, {"client_cert", pki.certPem}}, {{"client_key", pki.keyPem}}).ok());
}

// A TCP listener on `ip` (IPv4 or IPv6) with a kernel-chosen port. Its
// backlog completes connections that nobody accepts: a collector that
// accepts and never answers.
int listenOn(const char* ip, int* port) {
  const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Large enough for both address families. Zeroing it leaves the port at 0, which asks the kernel
  // to choose one; getsockname below reads it back.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof(*a);
  }
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The caller owns the descriptor and has to close it.
  return fd;
}

// A one-connection TLS collector on 127.0.0.1: reads until the client's close
// notification (or end of stream), then closes its side.
class collector {
 public:
  collector(const fakeservice::TestPKI& pki, bool requireClientCert, int maxVersion = 0,
            const char* ip = "127.0.0.1") {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    // The BIO reads straight from the string in pki without copying it, so that string must stay
    // alive until the BIO is freed.
    BIO* cb = BIO_new_mem_buf(pki.certPem.data(), static_cast<int>(pki.certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(pki.keyPem.data(), static_cast<int>(pki.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The context takes its own references to the certificate and the key, which is why both are
    // freed right after.
    SSL_CTX_use_certificate(ctx_.get(), cert);
    SSL_CTX_use_PrivateKey(ctx_.get(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    // 0 leaves the library's default. TLS1_2_VERSION forces a missing client certificate to fail
    // inside the handshake.
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx_.get(), maxVersion);
    if (requireClientCert) {
      // Any presented certificate will do; only its absence is refused.
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         [](int, X509_STORE_CTX*) { return 1; });
    }
    // Listening starts before the thread does, so port() is valid and a client can connect as soon
    // as the constructor returns.
    lfd_ = listenOn(ip, &port_);
    th_ = std::thread([this] { serve(); });
  }
  ~collector() {
    // Must be set before the join, or a thread in the readNothing loop would never end. The
    // shutdown that follows wakes a thread still blocked in accept, and the descriptor is closed
    // only once the thread is done with it.
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    if (th_.joinable()) th_.join();
    ::close(lfd_);
  }
  int port() const { return port_; }
  // Joining makes the read of got_ come after the thread's last append. It blocks until a client
  // has connected and finished, so call it only after a send. A second call returns the same
  // bytes.
  std::string received() {
    if (th_.joinable()) th_.join();
    return got_;
  }
  // Needs no join because the counter is atomic, so it also works in tests where no client ever
  // connects.
  int connections() const { return conns_; }
  // After the handshake, read nothing until the collector is destroyed.
  void readNothing() { readNothing_ = true; }

 private:
  // Serves one connection and returns. A failed handshake still counts as a connection but leaves
  // got_ empty.
  void serve() {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conns_++;
    SSL* s = SSL_new(ctx_.get());
    SSL_set_fd(s, fd);
    if (SSL_accept(s) == 1) {
      // Looked at once, right after the handshake, so readNothing() has to be called before the
      // client connects.
      if (readNothing_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        char buf[16384];
        int n;
        while ((n = SSL_read(s, buf, sizeof(buf))) > 0) got_.append(buf, n);
        // Sends the close notification that the sender waits for after its own; without it a good
        // delivery would not end cleanly.
        SSL_shutdown(s);
      }
    }
    SSL_free(s);
    ::close(fd);
  }
  struct ctxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<SSL_CTX, ctxFree> ctx_;
  int lfd_ = -1, port_ = 0;
  std::atomic<int> conns_{0};
  std::atomic<bool> stop_{false}, readNothing_{false};
  std::string got_;
  // Started at the end of the constructor, since serve() uses the context, the listener and the
  // flags above.
  std::thread th_;
};

// Gives each test its own certificates and an open network guard for loopback. The guard's allow
// list is global to the process, so TearDown empties it for the tests that follow.
class SyslogLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the runner's main does: a write to a socket the peer closed is an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.0/8"}));
  }
  void TearDown() override { (void)netguard::SetAllowedCIDRs({}); }
  // The sender's failure for a job whose deadline is `left` away, and how long it took.
  std::pair<base::Error, base::Duration> sendWithDeadline(const Settings& values, const std::vector<Event>& events,
                                                          base::Duration left) {
    auto s = NewSender("syslog_tls", values, {});
    if (!s.ok()) return {s.error(), {}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), left);
    // Taken after the sender is built, so the measured time covers Send alone.
    const auto start = base::Clock::now();
    base::Error err = (*s)->Send(ctx, events);
    return {err, base::Clock::now() - start};
  }
  fakeservice::TestPKI pki = fakeservice::MakeTestPKI();

  base::Error send(Settings values, Settings secrets, const std::vector<Event>& events) {
    auto s = NewSender("syslog_tls", values, secrets);
    if (!s.ok()) return s.error();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    return (*s)->Send(ctx, events);
  }
};

TEST_F(SyslogLoopback, DeliversFramesInOrder) {
  collector c(pki, false);
  std::vector<Event> events{ev("1", "info"), ev("2", "error"), ev("3", "warn")};
  auto err = send({{"host", "127.0.0.1"}, {"port", std::to_string(c.port())}, {"ca_cert", pki.caPem}}, {}, events);
  ASSERT_FALSE(err) << err.message();
  // No app name or facility was configured, so the defaults "plovara" and 16 must be in the
  // frames.
  EXPECT_EQ(c.received(), *formatSyslog(events, "plovara", 16));
}

// In the first case the sender trusts a different CA; in the second the CA is right but the
// address is not one the certificate names. Both must lead to the same sentence.
TEST_F(SyslogLoopback, HandshakeFailuresGetTheirSentence) {
  auto other = fakeservice::MakeTestPKI();
  struct {
    std::string name, host, ca;
  } cases[] = {
      {"untrusted", "127.0.0.1", other.caPem},
      {"wrong address", "127.0.0.2", pki.caPem},  // the certificate names 127.0.0.1
  };
  for (const auto& c : cases) {
    collector col(pki, false, 0, c.host.c_str());
    auto err = send({{"host", c.host}, {"port", std::to_string(col.port())}, {"ca_cert", c.ca}}, {}, {ev("1", "info")});
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(TenantFacing(err), kTLSSentence) << c.name << ": " << err.message();
  }
}

// A connection that cannot be opened is worded by what the dial ran into.
TEST_F(SyslogLoopback, DialFailuresGetTheirSentence) {
  // The socket stays bound until the loop is over, so no other process can take the port and start
  // listening on it.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string closedPort = std::to_string(ntohs(a.sin_port));  // bound, never listening
  // A DNS label may have at most 63 characters, so the name with 64 fails to resolve whatever
  // network the test runs in.
  struct {
    std::string name, host, port, sentence;
  } cases[] = {
      {"unresolvable name", std::string(64, 'a') + ".example", "6514", std::string(kDNSSentence)},
      {"closed port", "127.0.0.1", closedPort, std::string(kConnRefusedSentence)},
  };
  for (const auto& c : cases) {
    auto err = send({{"host", c.host}, {"port", c.port}}, {}, {ev("1", "info")});
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(TenantFacing(err), c.sentence) << c.name << ": " << err.message();
  }
  ::close(lfd);
}

TEST_F(SyslogLoopback, ClientCertificate) {
  Settings base{{"host", "127.0.0.1"}, {"ca_cert", pki.caPem}};
  {  // TLS 1.3: the refusal comes after the client's handshake, as an alert.
    collector c(pki, true);
    Settings v = base;
    v["port"] = std::to_string(c.port());
    // Only the key is given. Without client_cert the constructor never reads it, so the client
    // presents no certificate and the collector refuses.
    auto err = send(v, {{"client_key", pki.keyPem}}, {ev("1", "info")});
    ASSERT_TRUE(err);
    EXPECT_EQ(TenantFacing(err),
              "the syslog collector ended the TLS session with the alert \"certificate required\"; check the client "
              "certificate and key");
    // The configured key must not leak into the error text.
    EXPECT_EQ(err.message().find("PRIVATE KEY"), std::string::npos);
  }
  {  // TLS 1.2: the handshake itself fails.
    // Only a failure is expected here, with no particular wording, because the refusal no longer
    // arrives as a late alert.
    collector c(pki, true, TLS1_2_VERSION);
    Settings v = base;
    v["port"] = std::to_string(c.port());
    EXPECT_TRUE(send(v, {}, {ev("1", "info")}));
  }
  {  // With the pair presented, the batch arrives.
    collector c(pki, true);
    Settings v = base;
    v["port"] = std::to_string(c.port());
    v["client_cert"] = pki.certPem;
    auto err = send(v, {{"client_key", pki.keyPem}}, {ev("1", "info")});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(c.received(), *formatSyslog(std::vector<Event>{ev("1", "info")}, "plovara", 16));
  }
}

// The thread of the collector is still waiting in accept when the test ends; its destructor wakes
// it. received() would block here, so the connection count is checked instead.
TEST_F(SyslogLoopback, EmptyBatchOpensNoConnection) {
  collector c(pki, false);
  EXPECT_FALSE(send({{"host", "127.0.0.1"}, {"port", std::to_string(c.port())}}, {}, {}));
  EXPECT_EQ(c.connections(), 0);
}

// Covers two ways to stop before any message is written. With an empty allow list the guard
// refuses the loopback address, and the collector must not see a connection. After that a
// cancelled context has to interrupt a handshake that would otherwise hang.
TEST_F(SyslogLoopback, GuardRefusalAndCancelledHandshake) {
  (void)netguard::SetAllowedCIDRs({});
  collector c(pki, false);
  auto err = send({{"host", "127.0.0.1"}, {"port", std::to_string(c.port())}}, {}, {ev("1", "info")});
  ASSERT_TRUE(err);
  EXPECT_EQ(TenantFacing(err), kRefusedSentence);
  EXPECT_EQ(c.connections(), 0);
  // Loopback is allowed again, so that the second half reaches the handshake.
  ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.0/8"}));

  // A listener that never answers the handshake: cancelling ends it at once.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(lfd, 4);
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  auto s = NewSender("syslog_tls", {{"host", "127.0.0.1"}, {"port", std::to_string(ntohs(a.sin_port))}}, {});
  ASSERT_TRUE(s.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels from another thread after 200 ms, by which time Send should be waiting for the
  // handshake answer.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  err = (*s)->Send(ctx, {ev("1", "info")});
  // Joined before the assertions: ASSERT_TRUE returns from the test on failure, and destroying a
  // thread that is still joinable ends the process.
  t.join();
  ::close(lfd);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
  // The context has no deadline, so only the cancellation can end the wait this early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The runner's own alerts are not the collector's: a certificate the runner
// rejects makes it write the fatal alert, which must not read as one the
// collector sent.
TEST_F(SyslogLoopback, AlertTheRunnerWritesIsNotTheCollectors) {
  // A second PKI, so the collector's certificate does not chain to the CA the client is told to
  // trust.
  auto other = fakeservice::MakeTestPKI();
  collector col(pki, false);
  const std::string addr = "127.0.0.1:" + std::to_string(col.port());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto fd = netguard::GuardedDialer().Dial(ctx, "tcp", addr);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  auto conf = newTLSClientConfig(other.caPem);
  ASSERT_TRUE(conf.ok());
  // Uses tlsConn directly, since peerAlert() cannot be seen through Send. The connection takes
  // over the descriptor from the dial.
  tlsConn conn(ctx, base::UniqueFd(*fd), addr);
  base::Error err = conn.handshake(conf->get(), "127.0.0.1");
  ASSERT_TRUE(err);
  EXPECT_EQ(conn.peerAlert(), "") << err.message();
  EXPECT_EQ(err.message().find("remote error"), std::string::npos) << err.message();
  EXPECT_EQ(TenantFacing(err), kTLSSentence);
}

// A collector that accepts and never answers the handshake, and one that
// completes it but never reads: the job's deadline ends either with the
// time-out sentence, close to the deadline.
TEST_F(SyslogLoopback, JobDeadlineDuringHandshakeAndWrite) {
  int port = 0;
  int lfd = listenOn("127.0.0.1", &port);
  // Nobody accepts on this listener, but the kernel completes the TCP connection from the backlog,
  // so the dial succeeds and the handshake gets no answer.
  auto [err, took] = sendWithDeadline({{"host", "127.0.0.1"}, {"port", std::to_string(port)}}, {ev("1", "info")},
                                      std::chrono::milliseconds(400));
  ::close(lfd);
  ASSERT_TRUE(err);
  // The sentence says 30s whatever the deadline was; here it is 400 ms, and 1500 ms further down.
  EXPECT_EQ(TenantFacing(err), "the endpoint did not answer within 30s") << err.message();
  // 50 ms below the deadline as tolerance. An earlier return would mean that something other than
  // the deadline ended the call.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(2));

  collector c(pki, false);
  // Has to come before the send, because the collector checks the flag as soon as the handshake is
  // done.
  c.readNothing();
  // Far more than the socket buffers hold: the write blocks until the deadline.
  std::vector<Event> big(2000, ev("1", "info"));
  // 2000 messages of 8000 bytes come to about 16 MB.
  for (auto& e : big) e.Message = std::string(8000, 'x');
  std::tie(err, took) = sendWithDeadline(
      {{"host", "127.0.0.1"}, {"port", std::to_string(c.port())}, {"ca_cert", pki.caPem}}, big,
      std::chrono::milliseconds(1500));
  ASSERT_TRUE(err);
  EXPECT_EQ(TenantFacing(err), "the endpoint did not answer within 30s") << err.message();
  // The connection was made, so the deadline did not expire while dialling.
  EXPECT_EQ(c.connections(), 1);
  EXPECT_LT(took, std::chrono::milliseconds(3500));
}

// A collector at an IPv6 literal: dialled in brackets, its certificate
// checked against the address.
TEST_F(SyslogLoopback, IPv6Host) {
  // Replaces the list from SetUp, so only the IPv6 loopback address can be dialled in this test.
  ASSERT_FALSE(netguard::SetAllowedCIDRs({"::1/128"}));
  collector c(pki, false, 0, "::1");
  std::vector<Event> events{ev("1", "info"), ev("2", "warn")};
  // The host is given without brackets, as a user would enter it; the sender adds them for
  // dialling and checks the certificate against the bare address.
  auto err = send({{"host", "::1"}, {"port", std::to_string(c.port())}, {"ca_cert", pki.caPem}}, {}, events);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.received(), *formatSyslog(events, "plovara", 16));

}

}  // namespace
}  // namespace wendrel::logexport
