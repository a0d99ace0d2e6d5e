/*
 * Exercises the "https" sink end to end against a TLS collector on loopback, then its body
 * encoding, compression and signing on their own. A test builds events, passes them with its
 * settings to a sender made by NewSender, and inspects what the collector recorded. Decompression
 * and HMAC are recomputed with other implementations, so a mistake shared by both sides of one
 * library would still show. The fixture opens the egress guard to loopback before a delivery and
 * resets it afterwards, because that list belongs to the process and not to one test.
 */
#include "logexport/https.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/strings.h"
#include "logexport/gzip.h"
#include "logexport/httpsender.h"
#include "logexport/tenantfacing.h"
#include "netguard/guarded_transport.h"
#include "netguard/netguard.h"
#include "tests/fakeservice/collector.h"
#include "tests/fakeservice/tlsserver.h"
#include "tests/support/testutil.h"

namespace wendrel::logexport {
namespace {

using fakeservice::CollectedRequest;
using fakeservice::Collector;
using fakeservice::CollectorAnswer;

// The timestamp is fixed, with an offset other than UTC and trailing zeros in its fraction:
// "12:00:00.500+02:00" has to come out as "12:00:00.5+02:00", which expectNDJSON checks.
Event event(std::string id, std::string message) {
  Event e;
  e.Schema = "plovara.log/1";
  e.ID = std::move(id);
  e.Timestamp = *base::ParseRFC3339("2024-05-01T12:00:00.500+02:00");
  e.Stream = "audit";
  e.Severity = "info";
  e.Message = std::move(message);
  e.Tenant = "t-1";
  return e;
}

// The size decides which encoding a test sees: batch(50) holds at least 50 * 200 = 10,000 message
// bytes, well over the 1024 from which a body is compressed, while batch(2, 10) stays below that.
std::vector<Event> batch(size_t n, size_t messageBytes = 200) {
  std::vector<Event> out;
  for (size_t i = 0; i < n; ++i) {
    Event e = event("ev-" + std::to_string(i), "user <a&b> did thing " + std::to_string(i) + " " +
                                                   std::string(messageBytes, 'm'));
    // The index stored as a number lets expectNDJSON check the order of the lines as well as their
    // content.
    e.Attributes["n"] = base::json::Any::Number(static_cast<double>(i));
    out.push_back(e);
  }
  return out;
}

// gzip -dc, an implementation independent of the one that compressed.
std::string gunzip(const std::string& data) {
  char path[] = "/tmp/logexport-gz-XXXXXX";
  // mkstemp fills in the X's in place, so the path has to be a writable array and not a pointer to
  // a literal.
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  auto r = testsupport::RunCommand(std::string("gzip -dc < ") + path);
  EXPECT_EQ(r.status, 0);
  unlink(path);
  return r.out;
}

// HMAC-SHA256 by libsodium, independent of the signer's OpenSSL.
std::string hmacHex(const std::string& key, const std::string& msg) {
  crypto_auth_hmacsha256_state st;
  // The streaming calls take the key's length; libsodium's one-shot function expects exactly 32
  // bytes, which a secret such as "whsec-123456" does not have.
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, mac);
  // Two digits per byte and the closing NUL: 2 * 32 + 1 = 65.
  char hex[2 * sizeof mac + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return hex;
}

// Verifies the signature header as a collector does; returns T.
long verify(const CollectedRequest& r, const std::string& secret) {
  // Takes apart "t=1700000000,v1=" and the 64 hex digits after it: the comma is at 12, so T is the
  // 10 characters from 2 and the digest starts at 16. The digest covers T, a dot and the body as
  // received, so a compressed body is verified before it is unpacked.
  std::string sig = r.Header("X-PLV-Signature");
  size_t comma = sig.find(",v1=");
  EXPECT_EQ(sig.rfind("t=", 0), 0u) << sig;
  EXPECT_NE(comma, std::string::npos) << sig;
  // gtest's ASSERT macros need a void function, so the failure is recorded above and the function
  // left by hand; substr(comma + 4) would make no sense without a comma.
  if (comma == std::string::npos) return 0;
  std::string t = sig.substr(2, comma - 2), h = sig.substr(comma + 4);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h, hmacHex(secret, t + "." + r.body));
  return std::stol(t);
}

// Every line parsed by nlohmann and compared with the events.
void expectNDJSON(const std::string& body, const std::vector<Event>& events) {
  // A fatal assertion leaves this helper only; the calling test goes on with its own checks.
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n');
  std::istringstream in(body);
  std::string line;
  size_t i = 0;
  while (std::getline(in, line)) {
    // A surplus line has to stop here, before events[i] reads past the end. Missing lines are
    // caught by the count after the loop.
    ASSERT_LT(i, events.size());
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["id"], events[i].ID);
    EXPECT_EQ(j["message"], events[i].Message);
    EXPECT_EQ(j["timestamp"], "2024-05-01T12:00:00.5+02:00");
    EXPECT_EQ(j["stream"], "audit");
    EXPECT_EQ(j["attributes"]["n"], static_cast<double>(i));
    ++i;
  }
  EXPECT_EQ(i, events.size());
  // <, > and & are written as they are.
  EXPECT_NE(body.find("<a&b>"), std::string::npos);
}

// Built on first use and then kept, so the collector's certificate and the CA given to the client
// come from the same PKI.
const fakeservice::TestPKI& pki() {
  static const fakeservice::TestPKI p = fakeservice::MakeTestPKI();
  return p;
}

class HTTPSSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.1/32"}));
    // Starts from the guarded options and adds the test CA, so a delivery passes the egress guard
    // and a real certificate check.
    auto o = netguard::GuardedTransportOptions();
    o.extra_ca_pem = pki().caPem;
    opts_.transport = std::make_shared<httpclient::Transport>(o);
  }
  void TearDown() override {
    (void)netguard::SetAllowedCIDRs({});
  }

  // Makes a new sender for each call and returns the first error, whether from the settings or
  // from the delivery; an empty error, which tests as false, means success.
  base::Error deliver(const Settings& values, const Settings& secrets, const std::vector<Event>& events) {
    auto s = NewSender("https", values, secrets, opts_);
    if (!s.ok()) return s.error();
    return (*s)->Send(base::Context::Background(), events);
  }

  Options opts_;
  // gtest constructs a new fixture for each test, so the collector is listening before SetUp runs
  // and starts with no recorded requests.
  Collector c_{pki().certPem, pki().keyPem};
};

TEST_F(HTTPSSinkTest, SmallBatchIsPlainNDJSONSigned) {
  auto events = batch(2, 10);
  // Taken before the delivery and in whole seconds like T, so it is a lower bound for T; the upper
  // one leaves 5 s for a slow machine.
  const long before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_FALSE(deliver({{"endpoint", c_.Origin() + "/hook?x=1"}}, {{"signing_secret", "  whsec-123456 \n"}}, events));
  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "/hook?x=1");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-ndjson");
  EXPECT_FALSE(r.HasHeader("Content-Encoding"));
  expectNDJSON(r.body, events);
  // Signed with the trimmed secret, at the current time.
  long t = verify(r, "whsec-123456");
  EXPECT_GE(t, before);
  EXPECT_LE(t, before + 5);
}

TEST_F(HTTPSSinkTest, LargeBatchIsGzipSignedOverTheCompressedBytes) {
  auto events = batch(50);
  ASSERT_FALSE(deliver({{"endpoint", c_.Origin() + "/"}}, {{"signing_secret", "whsec-123456"}}, events));
  const auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-ndjson");
  std::string ndjson = gunzip(r.body);
  expectNDJSON(ndjson, events);
  EXPECT_LT(r.body.size(), ndjson.size());
  verify(r, "whsec-123456");
  // Not a signature of the uncompressed text.
  std::string t = r.Header("X-PLV-Signature").substr(2, 10);
  EXPECT_NE(r.Header("X-PLV-Signature").substr(15), hmacHex("whsec-123456", t + "." + ndjson));
}

TEST_F(HTTPSSinkTest, WithoutSecretNoSignatureButStillCompressed) {
  ASSERT_FALSE(deliver({{"endpoint", c_.Origin() + "/"}}, {}, batch(50)));
  const auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_FALSE(r.HasHeader("X-PLV-Signature"));
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
}

// Sends the same settings twice: 50 events are compressed and "gzip" must replace the configured
// encoding, while one short event goes out plain and keeps "identity". The other configured
// headers stay, Content-Type even in place of the sink's own.
TEST_F(HTTPSSinkTest, ConfiguredContentEncodingYieldsToGzipOnly) {
  const Settings values = {{"endpoint", c_.Origin() + "/"},
                           {"headers", "Content-Encoding: identity\nX-Tenant: acme\nContent-Type: application/json"}};
  ASSERT_FALSE(deliver(values, {}, batch(50)));
  ASSERT_FALSE(deliver(values, {}, batch(1, 5)));
  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[1].Header("Content-Encoding"), "identity");
  EXPECT_EQ(reqs[0].Header("X-Tenant"), "acme");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

// A "headers" setting of 100,000 lines is read and turned into the
// request's headers in time that grows with its length, not its square.
TEST_F(HTTPSSinkTest, ManyHeaderLinesTakeLinearTime) {
  std::string lines;
  for (int i = 0; i < 100000; ++i) lines += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
  lines += "X-Tenant: acme\n";
  const auto start = std::chrono::steady_clock::now();
  auto s = NewSender("https", {{"endpoint", c_.Origin() + "/"}, {"headers", lines}}, {}, opts_);
  ASSERT_TRUE(s.ok());
  // Reaches the concrete sender to time parsing and header building alone; no request is sent.
  auto* h = dynamic_cast<httpSender*>(s->get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->headers.size(), 100001u);
  auto req = h->buildRequest("{}\n");
  ASSERT_TRUE(req.ok()) << req.error().message();
  // The clock is read before the lookups below, so their cost is not counted.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(httpclient::GetHeader(req->headers, "X-Tenant"), "acme");
  EXPECT_EQ(httpclient::GetHeader(req->headers, "X-H99999"), "v99999");
  EXPECT_EQ(req->headers.size(), 100003u);  // with Content-Type and User-Agent
  // About 0.3 s here (1.7 s under ASan); the quadratic version took 76 s.
  EXPECT_LT(took, std::chrono::seconds(5)) << std::chrono::duration<double>(took).count() << " s";
}

// The collector echoes the signing secret in its answer, and the text shown to the tenant must
// have it replaced.
TEST_F(HTTPSSinkTest, StatusFailureNamesTheEndpoint) {
  c_.SetHandler([](const CollectedRequest&) {
    CollectorAnswer a;
    a.status = 500;
    a.body = "invalid signature for whsec-123456\n";
    return a;
  });
  base::Error err = deliver({{"endpoint", c_.Origin() + "/"}}, {{"signing_secret", "whsec-123456"}}, batch(1));
  EXPECT_EQ(TenantFacing(err), "the endpoint returned 500: invalid signature for [redacted]");
}

TEST(EncodeNDJSONBody, CompressesFrom1024BytesOnlyWhenShorter) {
  // One event whose line is exactly `n` bytes.
  auto lineOf = [](size_t n) {
    Event e = event("id", "");
    // The length with an empty message, newline included. Each 'a' adds one byte to the JSON, so n
    // - base of them give exactly n.
    const size_t base = formatNDJSON(std::vector<Event>{e})->size();
    e.Message = std::string(n - base, 'a');
    return std::vector<Event>{e};
  };
  auto body1023 = encodeNDJSONBody(lineOf(1023));
  ASSERT_TRUE(body1023.ok());
  EXPECT_EQ(body1023->size(), 1023u);
  // One byte below the threshold the body is still the JSON text itself.
  EXPECT_EQ(body1023->front(), '{');

  auto body1024 = encodeNDJSONBody(lineOf(1024));
  ASSERT_TRUE(body1024.ok());
  EXPECT_LT(body1024->size(), 1024u);
  // A gzip stream opens with the bytes 0x1f 0x8b.
  EXPECT_EQ(static_cast<unsigned char>((*body1024)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*body1024)[1]), 0x8b);

}

TEST(GzipIfShorter, GivesUpWhenNotShorter) {
  std::string random(4096, '\0');
  // Random bytes do not deflate, and the gzip header and trailer add to them, so the result would
  // be longer than the input. That is an empty optional and not an error.
  randombytes_buf(random.data(), random.size());
  auto gz = gzipIfShorter(random);
  ASSERT_TRUE(gz.ok());
  EXPECT_FALSE(gz->has_value());

  std::string text(4096, 'a');
  gz = gzipIfShorter(text);
  ASSERT_TRUE(gz.ok() && gz->has_value());
  EXPECT_EQ(gunzip(**gz), text);
}

// The digest is taken over "1700000000.body", so changing the time by one second or the body by
// one letter must change the result.
TEST(SignBody, DependsOnTimeAndBody) {
  std::string a = signBody("key-123456", 1700000000, "body");
  EXPECT_EQ(a, "t=1700000000,v1=" + hmacHex("key-123456", "1700000000.body"));
  EXPECT_NE(signBody("key-123456", 1700000001, "body"), a);
  EXPECT_NE(signBody("key-123456", 1700000000, "bodz"), a);
}

}  // namespace
}  // namespace wendrel::logexport
