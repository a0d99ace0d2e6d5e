// The syslog sink against Debian's rsyslogd with its OpenSSL driver
// (tests/peers/rsyslog.sh, started by tests/peers/peers.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/random.h"
#include "base/hex.h"
#include "logexport/sender.h"
#include "logexport/tenantfacing.h"
#include "netguard/netguard.h"
#include "tests/support/missingpeer.h"

namespace wendrel::logexport {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, which lets received() poll before the log
// exists.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class RsyslogPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("WENDREL_RSYSLOG_PORT");
    const char* dir = std::getenv("WENDREL_RSYSLOG_DIR");
    if (!port || !dir) WENDREL_PEER_MISSING(kByInstall) << "rsyslogd peer not started (tests/peers/rsyslog.sh)";
    port_ = port;
    certPort_ = std::getenv("WENDREL_RSYSLOG_CERT_PORT");
    dir_ = dir;
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.1/32"}));
  }
  void TearDown() override { (void)netguard::SetAllowedCIDRs({}); }

  // Construction errors and delivery errors come back the same way, so a test can check either
  // with one call.
  base::Error send(Settings values, Settings secrets, const std::vector<Event>& events) {
    auto s = NewSender("syslog_tls", values, secrets);
    if (!s.ok()) return s.error();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    return (*s)->Send(ctx, events);
  }
  // The lines of messages.log that hold `mark`, once there are `n` of them (5 s at most).
  std::vector<std::string> received(const std::string& mark, size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 50; i++) {
      // The whole file is read again each round, so lines from the previous round must go or they
      // would be counted twice.
      lines.clear();
      std::istringstream in(readFile(dir_ + "/messages.log"));
      for (std::string l; std::getline(in, l);) {
        if (l.find(mark) != std::string::npos) lines.push_back(l);
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(100ms);
    }
    // After the time limit this returns what was found, possibly fewer than n lines; the caller
    // has to check the size.
    return lines;
  }
  // Random per call, so lines that other tests or earlier runs left in the log do not match.
  std::string mark() {
    auto b = base::RandomBytes(6);
    return "m" + base::HexEncode(b.ok() ? *b : std::string("fixed"));
  }
  Event ev(const std::string& id, const std::string& sev, const std::string& msg) {
    Event e;
    e.ID = id;
    e.Severity = sev;
    e.Tenant = "acme corp";
    e.Stream = "stdout";
    e.Message = msg;
    // 12:34:56 UTC on 2024-05-01; the last three digits of the nanoseconds are cut, leaving
    // .789012.
    e.Timestamp = base::Time::FromUnix(1714566896, 789012345);
    return e;
  }

  std::string port_, certPort_, dir_;
};

TEST_F(RsyslogPeer, FramesArriveWholeAndInOrder) {
  std::string m = mark();
  std::vector<Event> events{ev(m + "-1", "info", "first \xC3\xBC"), ev(m + "-2", "error", "second"),
                            ev(m + "-3", "warn", std::string(300, 'x'))};
  auto err = send({{"host", "127.0.0.1"}, {"port", port_}, {"ca_cert", readFile(dir_ + "/pki/ca.pem")},
                   {"facility", "local3"}, {"app_name", "wendrel"}},
                  {}, events);
  ASSERT_FALSE(err) << err.message();
  auto lines = received(m, 3);
  ASSERT_EQ(lines.size(), 3u);
  // local3 is facility 19, so the base is 19 * 8 = 152, plus 6 for info, 3 for error and 4 for
  // warn.
  const char* pri[] = {"158", "155", "156"};
  for (size_t i = 0; i < 3; i++) {
    // The space in the tenant "acme corp" arrives as an underscore, while the JSON after the byte
    // order mark must match EventJSON byte for byte, including the two-byte character in the first
    // message.
    std::string want = std::string(pri[i]) + "|2024-05-01T12:34:56.789012Z|acme_corp|wendrel|stdout|" + m + "-" +
                       std::to_string(i + 1) + "|-|\xEF\xBB\xBF" + EventJSON(events[i], true);
    EXPECT_EQ(lines[i], want);
  }
}

TEST_F(RsyslogPeer, UntrustedCertificate) {
  // The client certificate is readable PEM but is not the collector's issuer.
  auto err = send({{"host", "127.0.0.1"}, {"port", port_}, {"ca_cert", readFile(dir_ + "/pki/client.pem")}}, {},
                  {ev(mark(), "info", "x")});
  ASSERT_TRUE(err);
  EXPECT_EQ(TenantFacing(err), kTLSSentence) << err.message();
}

// The same collector port is tried without and then with a client certificate. The first attempt
// must fail with the collector's alert, although the client's side of the handshake can finish
// before the refusal.
TEST_F(RsyslogPeer, ClientCertificateRequired) {
  std::string ca = readFile(dir_ + "/pki/ca.pem");
  std::string m = mark();
  auto err = send({{"host", "127.0.0.1"}, {"port", certPort_}, {"ca_cert", ca}}, {}, {ev(m + "-none", "info", "x")});
  ASSERT_TRUE(err) << "a refused client must not be reported delivered";
  EXPECT_EQ(TenantFacing(err).rfind("the syslog collector ended the TLS session with the alert \"", 0), 0u)
      << TenantFacing(err) << " / " << err.message();

  err = send({{"host", "127.0.0.1"}, {"port", certPort_}, {"ca_cert", ca}, {"client_cert", readFile(dir_ + "/pki/client.pem")}},
             {{"client_key", readFile(dir_ + "/pki/client.key")}}, {ev(m + "-pair", "info", "x")});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(received(m + "-pair", 1).size(), 1u);
  // Expecting nothing uses up the full wait of 5 s, which gives a wrongly accepted message time to
  // appear.
  EXPECT_EQ(received(m + "-none", 1).size(), 0u);
}

}  // namespace
}  // namespace wendrel::logexport
