/*
 * Carries log records to the tracker as log entries and logged errors as exception events, and
 * makes the one decision that switches both on. BindSentry puts the new client on the process hub
 * before it registers the log handler and captureLogError, since both look for their client
 * through a hub and drop the report when there is none. The handler is never changed by a log
 * call: WithAttrs and WithGroup hand back extended copies.
 */
#include "logging/bind.h"

#include <cmath>
#include <mutex>

#include "base/strings.h"
#include "logging/scrub.h"
#include "version/version.h"

namespace wendrel::logging {

namespace {

constexpr std::string_view kNeverSampled[] = {"GET /api/health",        "HEAD /api/health",
                                              "GET /api/health/detail", "HEAD /api/health/detail",
                                              "POST /api/sentry-tunnel", "POST /sentry-tunnel"};

// Ascending, and so is what forwardedLevels returns. The last entry lies above kError and is the
// one logLevel calls fatal.
constexpr Level kCandidateLevels[] = {kDebug, kInfo, kWarn, kError, 12};

// The protocol's level name and severity number for a process-log level.
std::pair<std::string, int> logLevel(Level l) {
  // Each test is an upper bound, so a level in between takes the name below it: 5 gives warn and
  // 13, 9 gives error and 17.
  if (l < kInfo) return {"debug", 5};
  if (l < kWarn) return {"info", 9};
  if (l < kError) return {"warn", 13};
  if (l < 12) return {"error", 17};
  return {"fatal", 21};
}

class SentryLogHandler : public Handler {
 public:
  explicit SentryLogHandler(std::vector<Level> levels) : levels_(std::move(levels)) {}

  bool Enabled(const base::Context&, Level level) const override {
    for (Level l : levels_)
      if (l == level) return true;
    return false;
  }

  base::Error Handle(const base::Context&, const Record& r) const override {
    // Log entries go through the process-wide hub (the handler's background
    // context), whatever context the record was logged under.
    auto hub = sentry::CurrentHub();
    auto client = hub->client();
    if (!client) return {};
    sentry::LogEntry e;
    // Whole microseconds first, then seconds: 2 s and 1500999 ns become 2001500 and then 2.0015. A
    // record without a time leaves the entry's timestamp untouched.
    if (!r.time.IsZero())
      e.timestamp = static_cast<double>(r.time.unix_seconds * 1000000 + r.time.nanos / 1000) / 1e6;
    auto [name, sev] = logLevel(r.level);
    e.level = name;
    e.severity_number = sev;
    e.body = r.message;
    std::vector<leafAttr> leaves = attrs_;
    for (const auto& a : r.attrs) {
      Attr ra = resolveLogAttr(groupNames_, a);
      leaves = appendLeaves(std::move(leaves), prefix_, ra.key, ra.value);
    }
    // Assigning by key lets a later leaf replace an earlier one of the same name; an empty leaf is
    // skipped and replaces nothing.
    for (const auto& l : leaves)
      if (l.val.kind() != Value::Kind::Empty) e.attributes[l.key] = SentryValue(l.val);
    auto scope = hub->scope();
    client->CaptureLog(std::move(e), scope.get());
    return {};
  }

  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<SentryLogHandler>(*this);
    for (const auto& a : attrs) {
      Attr ra = resolveLogAttr(groupNames_, a);
      // The prefix is applied now, so groups opened later do not rename these attributes.
      h->attrs_ = appendLeaves(std::move(h->attrs_), prefix_, ra.key, ra.value);
    }
    return h;
  }

  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    auto h = std::make_shared<SentryLogHandler>(*this);
    if (name.empty()) return h;
    // The prefix must be extended before the name is moved from. Groups a and then b give "a.b.".
    h->prefix_ += name + ".";
    h->groupNames_.push_back(std::move(name));
    return h;
  }

 private:
  std::vector<Level> levels_;
  std::string prefix_;
  std::vector<std::string> groupNames_;
  std::vector<leafAttr> attrs_;
};

// The outcome of the one binding of the process.
struct BindState {
  // Guards the fields below; flush and err mean something only once decided is true.
  std::mutex mu;
  bool decided = false;
  FlushFunc flush;
  base::Error err;
};

BindState& bindState() {
  static auto* s = new BindState();  // lives until _exit
  return *s;
}

FlushFunc noFlush() {
  return [] {};
}

}  // namespace

sentry::Value SentryValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Empty: return sentry::Value();
    case Value::Kind::Bool: return sentry::Value(v.AsBool());
    case Value::Kind::Int: return sentry::Value(static_cast<long long>(v.AsInt()));
    case Value::Kind::Uint: return sentry::Value(static_cast<unsigned long long>(v.AsUint()));
    case Value::Kind::Float: return sentry::Value(v.AsFloat());
    case Value::Kind::String: return sentry::Value(v.AsString());
    default: return sentry::Value(v.Text());
  }
}

double tracesSampler(const sentry::SamplingContext& sc, double rate) {
  // Written as a negation so that NaN, for which every comparison is false, also ends here.
  if (!(rate > 0)) return 0;
  for (auto n : kNeverSampled)
    if (sc.name == n) return 0;
  if (sc.name.find("/api/runner/") != std::string::npos) return rate / 20;
  return rate;
}

std::vector<Level> forwardedLevels(Level min) {
  std::vector<Level> out;
  for (Level l : kCandidateLevels)
    if (l >= min) out.push_back(l);
  return out;
}

std::shared_ptr<const Handler> newSentryLogHandler(std::vector<Level> levels) {
  return std::make_shared<SentryLogHandler>(std::move(levels));
}

Attr resolveLogAttr(const std::vector<std::string>&, const Attr& a) { return Attr{a.key, a.value.Resolve()}; }

sentry::ClientOptions sentryClientOptions(const SentryConfig& c) {
  sentry::ClientOptions o;
  o.dsn = c.DSN;
  o.environment = c.Environment;
  o.release = version::Version();
  o.attach_stacktrace = true;
  // NaN becomes 0 before its three uses, so the switch, the rate and the sampler agree.
  double rate = std::isnan(c.TracesSampleRate) ? 0 : c.TracesSampleRate;
  o.enable_tracing = rate > 0;
  o.traces_sample_rate = rate;
  o.traces_sampler = [rate](const sentry::SamplingContext& sc) { return tracesSampler(sc, rate); };
  o.send_default_pii = false;
  o.sensitive_query_names = sensitiveQueryTerms();
  o.before_send = scrubEvent;
  o.before_send_transaction = scrubTransaction;
  o.before_send_log = scrubLog;
  o.tags["component"] = c.Component;
  o.http_transport = c.HTTPTransport;
  o.transport = c.Transport;
  return o;
}

void captureLogError(const base::Context& ctx, const base::Error& err, const std::string& message,
                     const std::map<std::string, std::string>& logContext) {
  std::shared_ptr<sentry::Hub> hub = sentry::GetHubFromContext(ctx);
  if (!hub || !hub->client()) hub = sentry::CurrentHub();
  if (!hub->client()) return;
  // The tag, fingerprint and context go on a clone, or they would stick to later reports from the
  // shared hub.
  auto clone = hub->Clone();
  auto scope = clone->scope();
  scope->SetTag("log.message", message);
  scope->SetFingerprint({message});
  sentry::Value::Map m;
  for (const auto& [k, v] : logContext) m[k] = v;
  scope->SetContext("log", std::move(m));
  clone->CaptureException(err);
}

std::pair<FlushFunc, base::Error> BindSentry(SentryConfig config) {
  // Returns before the state is touched, so a call without a DSN does not use up the one attempt.
  if (config.DSN.empty()) return {noFlush(), {}};
  BindState& st = bindState();
  // Held until the binding is complete, so a concurrent caller waits and gets the finished
  // outcome.
  std::lock_guard<std::mutex> l(st.mu);
  if (st.decided) return {st.flush, st.err};
  st.decided = true;
  auto client = sentry::Client::New(sentryClientOptions(config));
  if (!client.ok()) {
    st.flush = noFlush();
    st.err = base::Errorf("sentry init: {}", client.error());
    return {st.flush, st.err};
  }
  std::shared_ptr<sentry::Client> c = *client;
  sentry::CurrentHub()->BindClient(c);
  TrackerBinding b;
  b.log_handler = newSentryLogHandler(forwardedLevels(config.MinLogLevel));
  b.capture = captureLogError;
  BindTracker(std::move(b));
  // Holds the client itself, so it stays alive as long as any copy of the function. The time-out
  // is read at each call, so a change after binding still counts.
  st.flush = [c] { (void)c->Flush(sentryFlushTimeout.load()); };
  return {st.flush, {}};
}

}  // namespace wendrel::logging
