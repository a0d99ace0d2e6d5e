#include "logexport/kafka.h"

#include <arpa/inet.h>
#include <librdkafka/rdkafka.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "logexport/redact.h"
#include "logexport/tlsclient.h"
#include "logging/log.h"
#include "netguard/netguard.h"

namespace wendrel::logexport {

namespace {

struct rkConfFree {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct rkFree {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, rkConfFree>;
using ProducerPtr = std::unique_ptr<rd_kafka_t, rkFree>;

// The longest message time-out the sink asks for when the job leaves more
// time (librdkafka's own default).
constexpr std::chrono::milliseconds kMaxMessageTimeout{300000};
// How long the wait for outcomes sleeps between checks of the context.
constexpr int kPollMillis = 50;

// What one delivery's callbacks share with Send. Callbacks run on
// librdkafka's threads (connect, log) and on the polling thread (delivery
// reports).
struct delivery {
  explicit delivery(size_t n, const redactor* r) : errs(n, RD_KAFKA_RESP_ERR_NO_ERROR), texts(n), redact(r) {}

  std::mutex mu;
  std::vector<rd_kafka_resp_err_t> errs;  // outcome per record
  std::vector<std::string> texts;         // librdkafka's text per failed record
  size_t pending = 0;
  base::Error refusal;  // the first broker address the egress guard refused
  // Brokers (librdkafka's names for them) with a refused address, and
  // whether any connection was let through.
  std::set<std::string> refusedBrokers;
  bool dialled = false;
  size_t seedBrokers = 0;  // distinct brokers of the setting
  std::atomic<bool> hopeless{false};
  const redactor* redact;

  // Every seed broker was refused and nothing was let through: no broker
  // can take the records. Under `mu`.
  void noteRefusal() {
    if (!dialled && refusedBrokers.size() >= seedBrokers) hopeless = true;
  }
};

std::string sockaddrText(const sockaddr* sa, std::string* network) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    *network = "tcp4";
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
  *network = "tcp6";
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Opens every broker connection: the egress guard judges the literal
// address first; a refusal is kept for Send and nothing is dialled.
int connectCallback(int fd, const sockaddr* addr, int, const char* id, void* opaque) noexcept {
  try {
    auto* d = static_cast<delivery*>(opaque);
    std::string network;
    std::string address = sockaddrText(addr, &network);
    if (base::Error err = netguard::guardControl(network, address)) {
      std::lock_guard lock(d->mu);
      if (!d->refusal) d->refusal = base::Errorf("dial tcp {}: {}", address, err);
      d->refusedBrokers.insert(id ? id : address);
      d->noteRefusal();
      return EACCES;
    }
    {
      std::lock_guard lock(d->mu);
      d->dialled = true;
    }
    socklen_t len = addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // The socket is non-blocking: a connect in progress is success, librdkafka waits for it.
    if (::connect(fd, addr, len) == -1 && errno != EINPROGRESS) return errno;
    return 0;
  } catch (...) {
    return EINVAL;
  }
}

void deliveryCallback(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) noexcept {
  try {
    auto* d = static_cast<delivery*>(opaque);
    auto i = reinterpret_cast<uintptr_t>(m->_private);
    std::lock_guard lock(d->mu);
    if (i < d->errs.size()) {
      d->errs[i] = m->err;
      if (m->err) d->texts[i] = rd_kafka_err2str(m->err);  // never the payload
    }
    if (d->pending > 0) d->pending--;
  } catch (...) {
  }
}

void logCallback(const rd_kafka_t* rk, int level, const char* fac, const char* buf) noexcept {
  try {
    auto* d = static_cast<delivery*>(rd_kafka_opaque(rk));
    std::string text = d && d->redact ? d->redact->redact(buf) : std::string(buf);
    logging::Debug("log export: kafka client", {{"level", level}, {"facility", fac}, {"message", text}});
  } catch (...) {
  }
}

class kafkaSender : public Sender {
 public:
  std::vector<std::string> brokers;
  std::string topic;
  bool tls = true;
  std::string caPEM;  // with TLS: the trusted certificates, "" for the system's
  std::optional<kafkaMechanism> sasl;
  redactor redact;

  base::Error Send(const base::Context& ctx, const std::vector<Event>& events) override;

 private:
  base::Result<ProducerPtr> newProducer(const base::Context& ctx, delivery* d) const;
  base::Error refused(std::string_view prefix, std::string_view text) const {
    return tenantError(std::string(prefix) + base::CollapseSpace(redact.redact(text)));
  }
};

base::Result<ProducerPtr> kafkaSender::newProducer(const base::Context& ctx, delivery* d) const {
  ConfPtr conf(rd_kafka_conf_new());
  char errstr[512] = {0};
  std::string bootstrap;
  for (const auto& b : brokers) bootstrap += (bootstrap.empty() ? "" : ",") + b;
  std::string protocol = sasl ? (tls ? "sasl_ssl" : "sasl_plaintext") : (tls ? "ssl" : "plaintext");
  std::vector<std::pair<std::string, std::string>> settings{{"bootstrap.servers", bootstrap},
                                                            {"security.protocol", protocol}};
  if (tls) {
    settings.emplace_back("ssl.endpoint.identification.algorithm", "https");
    settings.emplace_back("enable.ssl.certificate.verification", "true");
    if (!caPEM.empty()) settings.emplace_back("ssl.ca.pem", caPEM);
  }
  if (sasl) {
    settings.emplace_back("sasl.mechanisms", sasl->name);
    settings.emplace_back("sasl.username", sasl->user);
    settings.emplace_back("sasl.password", sasl->password);
  }
  auto timeout = kMaxMessageTimeout;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Clock::now());
    timeout = std::clamp(left, std::chrono::milliseconds(1), kMaxMessageTimeout);
  }
  settings.emplace_back("message.timeout.ms", std::to_string(timeout.count()));
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf.get(), k.c_str(), v.c_str(), errstr, sizeof(errstr)) != RD_KAFKA_CONF_OK) {
      return refused("the Kafka settings were refused: ", errstr);
    }
  }
  rd_kafka_conf_set_opaque(conf.get(), d);
  rd_kafka_conf_set_connect_cb(conf.get(), connectCallback);
  rd_kafka_conf_set_dr_msg_cb(conf.get(), deliveryCallback);
  rd_kafka_conf_set_log_cb(conf.get(), logCallback);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof(errstr));
  if (!rk) return refused("the Kafka settings were refused: ", errstr);
  conf.release();  // owned by the producer now
  return ProducerPtr(rk);
}

base::Error kafkaSender::Send(const base::Context& ctx, const std::vector<Event>& events) {
  if (events.empty()) return {};
  // The records are ready before the producer starts, so that the topic is
  // known when the first metadata request leaves: a topic first named after
  // the producer connected waits for librdkafka's next metadata refresh.
  auto records = kafkaRecords(events, topic);
  if (!records) return records.error();
  delivery d(events.size(), &redact);
  d.seedBrokers = std::set<std::string>(brokers.begin(), brokers.end()).size();
  auto producer = newProducer(ctx, &d);
  if (!producer) return producer.error();
  rd_kafka_t* rk = producer->get();
  // Whatever happens below, nothing is left queued when the producer is destroyed.
  struct purgeOnExit {
    rd_kafka_t* rk;
    ~purgeOnExit() {
      rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT | RD_KAFKA_PURGE_F_NON_BLOCKING);
      rd_kafka_poll(rk, 0);
    }
  } purge{rk};


  for (size_t i = 0; i < records->size(); i++) {
    const kafkaRecord& r = (*records)[i];
    {
      std::lock_guard lock(d.mu);
      d.pending++;
    }
    for (;;) {
      // A non-null key pointer with length 0 is an empty key, not a null one.
      rd_kafka_resp_err_t err = rd_kafka_producev(
          rk, RD_KAFKA_V_TOPIC(r.topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_KEY(r.key.data(), r.key.size()),
          RD_KAFKA_V_VALUE(const_cast<char*>(r.value.data()), r.value.size()),
          RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<uintptr_t>(i))), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL && !ctx.IsDone() && !d.hopeless) {
        rd_kafka_poll(rk, kPollMillis);
        continue;
      }
      std::lock_guard lock(d.mu);
      d.pending--;
      d.errs[i] = err;
      d.texts[i] = rd_kafka_err2str(err);
      break;
    }
  }

  // Wait for every outcome or the context's end. A refused broker address
  // is one failed connection: librdkafka tries the other brokers. Only when
  // every broker of the setting was refused is there nothing to wait for.
  for (;;) {
    {
      std::lock_guard lock(d.mu);
      if (d.pending == 0) break;
    }
    if (ctx.IsDone() || d.hopeless) break;
    // flush, unlike poll, also has queued records sent without lingering.
    rd_kafka_flush(rk, kPollMillis);
  }

  std::lock_guard lock(d.mu);
  auto failed = std::find_if(d.errs.begin(), d.errs.end(), [](rd_kafka_resp_err_t e) { return e != 0; });
  if (failed == d.errs.end() && d.pending == 0) return {};  // a refused spare broker does not matter then
  if (ctx.IsDone() && base::Is(ctx.Err(), base::Canceled)) return ctx.Err();
  if (d.refusal) return d.refusal;
  if (failed != d.errs.end()) return refused("Kafka refused the batch: ", d.texts[failed - d.errs.begin()]);
  return refused("Kafka refused the batch: ", ctx.Err().message());
}

}  // namespace

std::vector<std::string> splitKafkaBrokers(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find_first_of(", \t\n\r", i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view piece = base::TrimSpace(s.substr(i, j - i));
    if (!piece.empty()) out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

base::Result<std::optional<kafkaMechanism>> kafkaSASL(std::string_view mechanism, std::string_view user,
                                                      std::string_view password) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"plain", "PLAIN"}, {"scram-sha-256", "SCRAM-SHA-256"}, {"scram-sha-512", "SCRAM-SHA-512"}};
  if (mechanism.empty() || mechanism == "none") return std::optional<kafkaMechanism>();
  for (const auto& [name, rdName] : kNames) {
    if (mechanism == name) {
      return std::optional<kafkaMechanism>(kafkaMechanism{std::string(rdName), std::string(user), std::string(password)});
    }
  }
  return tenantError(base::Quote(mechanism) +
                     " is not a SASL mechanism this build supports; choose one of none, plain, scram-sha-256, "
                     "scram-sha-512");
}

base::Result<std::vector<kafkaRecord>> kafkaRecords(std::span<const Event> events, std::string_view topic) {
  std::vector<kafkaRecord> out;
  out.reserve(events.size());
  for (const Event& e : events) out.push_back({std::string(topic), e.ID, EventJSON(e, true)});
  return out;
}

base::Result<std::unique_ptr<Sender>> newKafkaSender(std::string_view type, const Settings& values,
                                                     const Settings& secrets, const Options&) {
  auto it = values.find("brokers");
  auto brokers = splitKafkaBrokers(it == values.end() ? std::string_view() : std::string_view(it->second));
  if (brokers.empty()) return base::New("log export: the Kafka destination has no brokers");
  std::string topic = setting(values, "topic");
  if (topic.empty()) return base::New("log export: the Kafka destination has no topic");

  auto s = std::make_unique<kafkaSender>();
  s->tls = setting(values, "tls") != "false";
  if (s->tls) {
    std::string ca = setting(values, "ca_cert");
    if (!ca.empty()) {
      auto pem = trustedCertificatesPEM(ca);
      if (!pem) return pem.error();
      s->caPEM = std::move(*pem);
    }
  }
  auto pw = secrets.find("password");
  auto mech = kafkaSASL(setting(values, "sasl"), setting(values, "username"),
                        pw == secrets.end() ? std::string_view() : std::string_view(pw->second));
  if (!mech) return mech.error();
  s->sasl = std::move(*mech);
  s->brokers = std::move(brokers);
  s->topic = std::move(topic);
  s->redact = newRedactor(type, values, secrets);
  return std::unique_ptr<Sender>(std::move(s));
}

}  // namespace wendrel::logexport
