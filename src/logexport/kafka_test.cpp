/*
 * Checks the Kafka sink in two layers: the parsing of its settings, which needs no network, and
 * whole deliveries through NewSender and Send against librdkafka's in-process mock cluster. The
 * fixture starts the cluster, sends with TLS off and reads the topic back with a separate
 * consumer, so that what arrived is judged independently of what Send reported. The egress guard's
 * allowed ranges are set by a global call, so the fixture opens loopback before each of its tests
 * and clears the list afterwards. The failure cases check both the kind of error and that Send
 * ends well before a hang would.
 */
#include "logexport/kafka.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "logexport/tenantfacing.h"
#include "logexport/tlsclient.h"
#include "netguard/netguard.h"
#include "tests/support/testutil.h"

namespace wendrel::logexport {
namespace {

using namespace std::chrono_literals;

// The "\r\n" case leaves an empty piece between the two characters, which must vanish. The last
// input is five separators, hence six empty pieces and an empty list.
TEST(KafkaConfig, SplitBrokers) {
  struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"b1:9092\nb2:9092\r\nb3:9092", {"b1:9092", "b2:9092", "b3:9092"}},
      {" b1:9092, b2:9092 ,\tb3:9092,,", {"b1:9092", "b2:9092", "b3:9092"}},
      {" , ,\t", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitKafkaBrokers(c.in), c.want) << c.in;
}

// No connection is opened during construction, so the broker "b:1" need not exist. Only the exact
// value "false" turns TLS off: "False" keeps it on, and the junk CA is then read and refused,
// while with "false" the CA is not looked at. The padded topic and mechanism show that settings
// are trimmed before use, but case is not folded.
TEST(KafkaConfig, ConstructorErrors) {
  const std::string unknownTail = " is not a SASL mechanism this build supports; choose one of none, plain, "
                                  "scram-sha-256, scram-sha-512";
  struct {
    std::string name;
    Settings values;
    std::string want;  // "" when construction succeeds
  } cases[] = {
      {"no brokers", {{"brokers", " , "}, {"topic", "t"}}, "log export: the Kafka destination has no brokers"},
      {"no topic", {{"brokers", "b:1"}, {"topic", " "}}, "log export: the Kafka destination has no topic"},
      {"bad CA with TLS", {{"brokers", "b:1"}, {"topic", "t"}, {"tls", "False"}, {"ca_cert", "junk"}},
       std::string(kUnreadableCA)},
      {"bad CA without TLS", {{"brokers", "b:1"}, {"topic", "t"}, {"tls", "false"}, {"ca_cert", "junk"}}, ""},
      {"upper-case mechanism", {{"brokers", "b:1"}, {"topic", "t"}, {"sasl", "PLAIN"}}, "\"PLAIN\"" + unknownTail},
      {"unknown mechanism", {{"brokers", "b:1"}, {"topic", "t"}, {"sasl", "scram-sha-1"}},
       "\"scram-sha-1\"" + unknownTail},
      {"none with credentials", {{"brokers", "b:1"}, {"topic", "t"}, {"sasl", "none"}, {"username", "u"}}, ""},
      {"scram", {{"brokers", "b:1"}, {"topic", "t"}, {"sasl", " scram-sha-512 "}, {"username", "u"}}, ""},
  };
  for (const auto& c : cases) {
    // The password is passed in each row, also where no SASL is chosen, and must not cause an
    // error there.
    auto s = NewSender("kafka", c.values, {{"password", "pw"}});
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << (s.ok() ? "" : s.error().message());
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
}

TEST(KafkaConfig, SASLChoice) {
  // "No SASL" is a successful result holding an empty optional, distinct from the error for an
  // unknown name; credentials given with it are dropped.
  auto none = kafkaSASL("none", "user", "pw");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto plain = kafkaSASL("plain", "user", " pw ");
  ASSERT_TRUE(plain.ok() && plain->has_value());
  EXPECT_EQ((*plain)->name, "PLAIN");
  EXPECT_EQ((*plain)->password, " pw ");  // used exactly as given
  auto bad = kafkaSASL("a\"b", "", "");
  ASSERT_FALSE(bad.ok());
  // Seven characters cover the quoted name and the blank after it: the quote inside is escaped, so
  // a"b becomes six characters.
  EXPECT_EQ(bad.error().message().substr(0, 7), R"("a\"b" )");
}

struct rkFree {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};

// librdkafka's in-process mock cluster (one broker, plaintext) with a
// one-partition topic, and a consumer that reads it back.
class KafkaMock : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but TearDown still runs, which is why it checks mock_
  // first.
  void SetUp() override {
    ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.0/8"}));
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
    owner_.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err)));
    ASSERT_TRUE(owner_) << err;
    mock_ = rd_kafka_mock_cluster_new(owner_.get(), 1);
    ASSERT_TRUE(mock_);
    ASSERT_EQ(rd_kafka_mock_topic_create(mock_, "logs", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    bootstrap_ = rd_kafka_mock_cluster_bootstraps(mock_);
  }
  // The cluster depends on its owner client and is destroyed before it. Clearing the guard's list
  // keeps the loopback permission from reaching later tests.
  void TearDown() override {
    if (mock_) rd_kafka_mock_cluster_destroy(mock_);
    owner_.reset();
    (void)netguard::SetAllowedCIDRs({});
  }

  // keyNull is kept apart because a std::string cannot tell a null key from an empty one.
  struct record {
    bool keyNull;
    std::string key, value;
  };
  // Returns as soon as n records are in, or with fewer after 10 s, so callers must compare the
  // size. Records beyond n go unnoticed.
  std::vector<record> readBack(size_t n) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap_.c_str(), err, sizeof(err));
    rd_kafka_conf_set(conf, "group.id", "reader", err, sizeof(err));
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
    std::unique_ptr<rd_kafka_t, rkFree> c(rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err)));
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
    // The partition is assigned by hand from its first offset, so records produced before this
    // consumer existed are read too.
    rd_kafka_topic_partition_list_add(parts, "logs", 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(c.get(), parts);
    rd_kafka_topic_partition_list_destroy(parts);
    std::vector<record> out;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(c.get(), 100);
      if (!m) continue;
      // A message with err set is an event or error of the consumer, not a record, but it needs
      // destroying all the same.
      if (!m->err) {
        out.push_back({m->key == nullptr, std::string(static_cast<const char*>(m->key), m->key ? m->key_len : 0),
                       std::string(static_cast<const char*>(m->payload), m->len)});
      }
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(c.get());
    return out;
  }

  // A construction error comes back the same way as a delivery error. The context outlives the
  // Send call, which checks it while waiting.
  base::Error send(const std::string& brokers, const std::vector<Event>& events, base::Duration timeout = 10s) {
    auto s = NewSender("kafka", {{"brokers", brokers}, {"topic", "logs"}, {"tls", "false"}}, {});
    if (!s.ok()) return s.error();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    return (*s)->Send(ctx, events);
  }

  std::unique_ptr<rd_kafka_t, rkFree> owner_;
  rd_kafka_mock_cluster_t* mock_ = nullptr;
  std::string bootstrap_;
};

Event ev(std::string id, std::string msg) {
  Event e;
  e.ID = std::move(id);
  e.Message = std::move(msg);
  e.Severity = "info";
  return e;
}

TEST_F(KafkaMock, RecordsArriveInOrderWithKeys) {
  std::vector<Event> events{ev("id-1", "a <b> & c"), ev("", "no id"), ev("id-3", "third")};
  auto err = send(bootstrap_, events);
  ASSERT_FALSE(err) << err.message();
  // The topic has one partition, so the order read back is the order produced.
  auto got = readBack(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "id-1");
  EXPECT_FALSE(got[1].keyNull) << "an event without id has an empty key, not a null one";
  EXPECT_EQ(got[1].key, "");
  EXPECT_EQ(got[2].key, "id-3");
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(got[i].value, EventJSON(events[i], true));
  // The comparison above uses the same EventJSON that built the value, so the escaping is pinned
  // here against literal text.
  EXPECT_NE(got[0].value.find(R"(a \u003cb\u003e \u0026 c)"), std::string::npos);
}

// Loopback is allowed, so this is a plain connection failure and not a guard refusal. Either the
// message time-out or the context's deadline may end the wait first; both errors share the prefix,
// so only that is compared.
TEST_F(KafkaMock, BrokerDownFailsWithinTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto err = send("127.0.0.1:" + std::to_string(testsupport::FreePort()), {ev("1", "x")}, 2s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(TenantFacing(err).rfind("Kafka refused the batch: ", 0), 0u) << TenantFacing(err);
  EXPECT_LT(took, 3s);
}

TEST_F(KafkaMock, GuardRefusalDialsNothing) {
  // Non-blocking, so that the accept at the end fails at once when nobody connected instead of
  // hanging the test.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(lfd, 4);
  // The port was left 0 for the kernel to choose, and is read back here.
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  (void)netguard::SetAllowedCIDRs({});
  auto start = std::chrono::steady_clock::now();
  // The listener would accept, so only the guard can stop this. One refused broker out of one
  // makes the delivery hopeless, and Send returns long before its 10 s are up.
  auto err = send("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), {ev("1", "x")}, 10s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, netguard::ErrAddressRefused)) << err.message();
  EXPECT_EQ(TenantFacing(err), kRefusedSentence);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LT(::accept(lfd, nullptr, nullptr), 0) << "a connection reached the listener";
  ::close(lfd);
}

// The context has no deadline, so the message time-out is the full 300000 ms and only the
// cancellation can end the wait this early. Send notices it between flushes of at most 50 ms.
TEST_F(KafkaMock, CancellationIsReturnedAsIs) {
  auto s = NewSender("kafka", {{"brokers", "127.0.0.1:" + std::to_string(testsupport::FreePort())}, {"topic", "logs"}, {"tls", "false"}}, {});
  ASSERT_TRUE(s.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = (*s)->Send(ctx, {ev("1", "x")});
  // Joined before any check: destroying a joinable thread would terminate the process.
  t.join();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(KafkaMock, TLSAgainstAPlaintextBrokerFails) {
  // No "tls" setting is given, which means TLS is on, so the handshake with the plaintext mock
  // cannot succeed.
  auto s = NewSender("kafka", {{"brokers", bootstrap_}, {"topic", "logs"}}, {});
  ASSERT_TRUE(s.ok());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  auto err = (*s)->Send(ctx, {ev("1", "x")});
  ASSERT_TRUE(err);
  EXPECT_EQ(TenantFacing(err).rfind("Kafka refused the batch: ", 0), 0u) << TenantFacing(err);
}

// A refused broker address is one failed connection: another broker of the
// list takes the batch, whichever one librdkafka tries first. With every
// broker refused, the delivery still ends early with the guard's sentence.
TEST_F(KafkaMock, RefusedBrokerAddressLeavesTheOthers) {
  // 127.0.0.2 lies outside the loopback address the guard allows here.
  const std::string refusedLoopback = "127.0.0.2:" + std::to_string(testsupport::FreePort());
  // Narrower than the fixture's range, so that a second loopback address is refused while the mock
  // broker stays reachable.
  ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.1/32"}));
  const std::string lists[] = {"169.254.169.254:9092," + bootstrap_, bootstrap_ + ",169.254.169.254:9092",
                               refusedLoopback + "," + bootstrap_, bootstrap_ + "," + refusedLoopback};
  size_t sent = 0;
  for (const std::string& brokers : lists) {
    // Repeated because librdkafka's choice of the first broker varies. One refusal against two
    // seed brokers must not make the delivery hopeless.
    for (int i = 0; i < 10; ++i) {
      auto err = send(brokers, {ev("k" + std::to_string(i), brokers)});
      EXPECT_FALSE(err) << brokers << " #" << i << ": " << err.message();
      ++sent;
    }
  }
  // Four lists of ten sends make 40 records; a delivery reported as good but lost would leave the
  // count short.
  EXPECT_EQ(readBack(sent).size(), sent);

  auto start = std::chrono::steady_clock::now();
  // Now both seed brokers are refused, 2 of 2, so Send gives up early and returns the first
  // refusal.
  auto err = send("169.254.169.254:9092," + refusedLoopback, {ev("1", "x")}, 10s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, netguard::ErrAddressRefused)) << err.message();
  EXPECT_EQ(TenantFacing(err), kRefusedSentence);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(KafkaSend, EmptyBatchMakesNoClient) {
  // An unresolvable broker would fail any client; an empty batch never makes one.
  auto s = NewSender("kafka", {{"brokers", "no-such-host.invalid:9092"}, {"topic", "t"}, {"tls", "false"}}, {});
  ASSERT_TRUE(s.ok());
  // Without a deadline, a client made here could keep Send waiting up to the 300000 ms message
  // time-out.
  EXPECT_FALSE((*s)->Send(base::Context::Background(), {}));
}

}  // namespace
}  // namespace wendrel::logexport
