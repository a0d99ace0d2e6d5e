// The Kafka sink delivering 10,000 events of about 250 bytes to librdkafka's
// in-process mock cluster through Send, against librdkafka producing the
// same prepared records directly (a fresh producer, produce, flush,
// destroy). Prints the speed ratio (goal: at least 0.5).
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "logexport/kafka.h"
#include "logexport/sender.h"
#include "netguard/netguard.h"

namespace {

using namespace wendrel;

// Nothing here is random, so each run builds the same batch. The ids are unique and of equal
// length: i = 0 ends in 1000000, i = 9999 in 1009999.
std::vector<logexport::Event> makeEvents(size_t n) {
  std::vector<logexport::Event> out(n);
  const auto ts = *base::ParseRFC3339("2024-05-01T12:00:00.123456Z");
  for (size_t i = 0; i < n; ++i) {
    auto& e = out[i];
    e.Schema = "plovara.log/1";
    e.ID = "01HX" + std::to_string(1000000 + i);
    e.Timestamp = ts;
    e.Stream = i % 3 ? "audit" : "jobs";
    e.Severity = i % 7 ? "info" : "warn";
    e.Tenant = "tenant-" + std::to_string(i % 50);
    // The factor spreads the session numbers instead of counting up: i = 13 gives 102947 % 100000
    // = 2947.
    e.Message = "user login from address 10.0.0." + std::to_string(i % 250) + " took " + std::to_string(i % 977) +
                " ms for session " + std::to_string(i * 7919 % 100000);
  }
  return out;
}

double secondsOf(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// librdkafka alone: the prepared records, produced and flushed.
bool produceDirect(const std::string& bootstrap, const std::vector<logexport::kafkaRecord>& records) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof(err));
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (!rk) return false;
  for (const auto& r : records) {
    // A full local queue is the one result that is retried; the poll waits up to 10 ms while
    // librdkafka's own threads drain it.
    while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(r.topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_KEY(r.key.data(), r.key.size()),
                             RD_KAFKA_V_VALUE(const_cast<char*>(r.value.data()), r.value.size()),
                             RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      rd_kafka_poll(rk, 10);
    }
  }
  // Destroying a producer drops what is still queued, so the flush must come first. It reports a
  // time-out if messages remain after 30 s.
  bool ok = rd_kafka_flush(rk, 30000) == RD_KAFKA_RESP_ERR_NO_ERROR;
  rd_kafka_destroy(rk);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Send's connect callback asks the egress guard about every address, so without this entry the
  // mock broker on loopback would be refused.
  if (netguard::SetAllowedCIDRs({"127.0.0.1/32"})) return 1;
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
  // This client only hosts the mock cluster and produces nothing itself.
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  rd_kafka_mock_cluster_t* mock = rd_kafka_mock_cluster_new(owner, 1);
  rd_kafka_mock_topic_create(mock, "logs", 1, 1);
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(mock);

  const auto events = makeEvents(10000);
  // Rendered once, outside the timing: the direct run is spared the JSON work, while Send repeats
  // it in every round and is charged for it.
  const auto records = *logexport::kafkaRecords(events, "logs");
  auto sender = logexport::NewSender("kafka", {{"brokers", bootstrap}, {"topic", "logs"}, {"tls", "false"}}, {});
  if (!sender.ok()) return 1;

  double ours = 1e18, direct = 1e18;
  bool ok = true;
  for (int round = 0; round < 5; ++round) {  // interleaved, best of each
    // The call stands before "&& ok" so that an earlier failure cannot short-circuit it and leave
    // an empty round to be timed.
    direct = std::min(direct, secondsOf([&] { ok = produceDirect(bootstrap, records) && ok; }));
    // The deadline also becomes the producer's message time-out, about 60000 ms here instead of
    // the 300000 ms cap.
    ours = std::min(ours, secondsOf([&] {
                      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
                      ok = !(*sender)->Send(ctx, events) && ok;
                    }));
  }
  size_t bytes = 0;
  for (const auto& r : records) bytes += r.value.size();
  std::printf("events: %zu, values %zu bytes (%.0f per event), all delivered: %s\n", events.size(), bytes,
              static_cast<double>(bytes) / events.size(), ok ? "yes" : "NO");
  // Above 1 means Send was faster: 20 ms directly against 40 ms through Send gives 0.50.
  std::printf("Send: %.2f ms\nlibrdkafka directly: %.2f ms\nspeed ratio (direct time / ours): %.2f (goal >= 0.50)\n",
              ours * 1e3, direct * 1e3, direct / ours);
  // The cluster lives inside its owner client, so it has to go first.
  rd_kafka_mock_cluster_destroy(mock);
  rd_kafka_destroy(owner);
  benchmark::Shutdown();
  // The exit status depends on delivery alone; a ratio below the goal is printed but does not fail
  // the run.
  return ok ? 0 : 1;
}
