#include "logging/sentry_client.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <typeinfo>

#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"
#include "logging/sentry_stack.h"
#include "logging/sentry_tracing.h"
#include "version/version.h"

namespace wendrel::logging::sentry {

namespace {

const base::ContextKey<std::shared_ptr<Hub>> kHubKey{"sentry.hub"};

constexpr size_t kMaxErrorDepth = 10;

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Filters the values of sensitive parameters in a query string.
std::string filterQuery(const std::string& q, const std::vector<std::string>& names) {
  std::string out;
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string part = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    if (eq != std::string::npos) {
      std::string key = base::AsciiLower(part.substr(0, eq));
      for (const auto& n : names)
        if (key.find(n) != std::string::npos) {
          part = part.substr(0, eq) + "=[Filtered]";
          break;
        }
    }
    if (start > 0) out += '&';
    out += part;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace

SdkInfo ClientSdk() { return SdkInfo{"wendrel.sentry", version::Version()}; }

const std::vector<std::string>& defaultSensitiveQueryNames() {
  // The names the tracker's SDKs filter by default.
  static const std::vector<std::string> names = {
      "password", "passwd", "secret", "api_key", "apikey", "auth", "credentials", "mysql_pwd", "privatekey",
      "private_key", "token", "session", "csrftoken", "sessionid", "x_csrftoken", "x_forwarded_for",
      "set_cookie", "cookie", "authorization", "x_api_key", "csrf_token", "csrf", "_csrf", "_csrf_token",
      "phpsessid", "_session", "user_session", "_xsrf", "xsrf-token"};
  return names;
}

// ---- log batching ----

struct Client::LogBatch {
  std::mutex mu;
  // Held from taking the entries until their envelopes are queued, so a
  // Flush never finds the batch empty while the batcher still holds it.
  std::mutex sending;
  std::condition_variable cv;
  std::vector<LogEntry> entries;
  bool closed = false;
  base::Task task;
};

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  auto dsn = Dsn::Parse(opts.dsn);
  if (!dsn.ok()) return dsn.error();
  std::shared_ptr<Client> c(new Client());
  c->dsn_ = *dsn;
  c->sdk_ = ClientSdk();
  if (opts.server_name.empty()) opts.server_name = hostName();
  for (const auto& n : defaultSensitiveQueryNames()) c->query_names_.push_back(base::AsciiLower(n));
  for (const auto& n : opts.sensitive_query_names) c->query_names_.push_back(base::AsciiLower(n));
  if (opts.transport) {
    c->transport_ = opts.transport;
  } else {
    if (!opts.http_transport) return base::New("no HTTP transport");
    HTTPTransportOptions t;
    t.round_tripper = opts.http_transport;
    t.dsn = c->dsn_;
    t.sdk = c->sdk_;
    t.queue_size = opts.queue_size;
    t.request_timeout = opts.request_timeout;
    c->transport_ = std::make_shared<HTTPTransport>(std::move(t));
  }
  c->opts_ = std::move(opts);
  c->logs_ = std::make_shared<LogBatch>();
  Client* self = c.get();  // the batcher is joined by Close, which the destructor calls
  c->logs_->task = base::Task("sentry-logs", [self] { self->logLoop(); });
  return c;
}

Client::~Client() { Close(); }

void Client::logLoop() {
  auto& lb = *logs_;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(lb.mu);
      lb.cv.wait(l, [&] { return lb.closed || !lb.entries.empty(); });
      if (lb.closed) return;
      // The first entry of a batch waits at most one interval.
      lb.cv.wait_for(l, opts_.log_flush_interval,
                     [&] { return lb.closed || lb.entries.size() >= opts_.log_batch_size; });
      if (lb.closed) return;
    }
    flushLogs();
  }
}

void Client::flushLogs() {
  std::lock_guard<std::mutex> sending(logs_->sending);
  std::vector<LogEntry> entries;
  {
    std::lock_guard<std::mutex> l(logs_->mu);
    entries.swap(logs_->entries);
  }
  while (!entries.empty()) {
    size_t n = std::min(entries.size(), std::max<size_t>(opts_.log_batch_size, 1));
    Envelope env;
    env.sent_at = base::FormatRFC3339Nano(base::Time::Now());
    env.dsn = dsn_.String();
    env.sdk = sdk_;
    EnvelopeItem item;
    item.type = "log";
    item.content_type = "application/vnd.sentry.items.log+json";
    item.item_count = static_cast<int>(n);
    item.payload = "{\"items\":[";
    for (size_t i = 0; i < n; ++i) {
      if (i) item.payload += ',';
      item.payload += LogEntryJSON(entries[i]);
    }
    item.payload += "]}";
    env.items.push_back(std::move(item));
    transport_->SendEnvelope(std::move(env));
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

bool Client::Flush(base::Duration timeout) {
  flushLogs();
  return transport_->Flush(timeout);
}

void Client::Close() {
  if (logs_) {
    {
      std::lock_guard<std::mutex> l(logs_->mu);
      logs_->closed = true;
    }
    logs_->cv.notify_all();
    if (logs_->task.joinable()) logs_->task.Join();
  }
  if (transport_) transport_->Close();
}

Event Client::EventFromMessage(std::string message, Level level) const {
  Event e;
  e.level = level;
  e.message = std::move(message);
  if (opts_.attach_stacktrace) {
    Thread t;
    t.current = true;
    t.stacktrace = Symbolize(CaptureRawStack(1));
    e.threads.push_back(std::move(t));
  }
  return e;
}

Event Client::EventFromError(const base::Error& err, Level level) const {
  Event e;
  e.level = level;
  std::vector<Exception> chain;
  for (base::Error x = err; x && chain.size() < kMaxErrorDepth; x = x.Unwrap()) {
    Exception ex;
    ex.type = "error";
    ex.value = x.message();
    chain.push_back(std::move(ex));
  }
  if (chain.empty()) {
    Exception ex;
    ex.type = "error";
    ex.value = "<nil>";
    chain.push_back(std::move(ex));
  }
  // Innermost cause first; the reported error itself last, with the stack.
  std::reverse(chain.begin(), chain.end());
  chain.back().stacktrace = Symbolize(CaptureRawStack(1));
  e.exceptions = std::move(chain);
  return e;
}

Event Client::EventFromException(const std::exception_ptr& ep, Level level) const {
  Event e;
  e.level = level;
  Exception ex;
  try {
    std::rethrow_exception(ep);
  } catch (const base::Error& err) {
    ex.type = "error";
    ex.value = err.message();
  } catch (const std::exception& x) {
    ex.type = Demangle(typeid(x).name());
    ex.value = x.what();
  } catch (...) {
    const std::type_info* t = ep.__cxa_exception_type();
    ex.type = t ? Demangle(t->name()) : "unknown";
  }
  RawStack raw = ThrowStack(ep);
  if (raw.empty()) raw = CaptureRawStack(1);
  ex.stacktrace = Symbolize(raw);
  e.exceptions.push_back(std::move(ex));
  return e;
}

TraceContext Client::traceContextFor(const Scope* scope) const {
  if (scope) {
    if (auto span = scope->GetSpan()) {
      if (auto root = span->Root()) return root->DynamicSamplingContext();
    }
  }
  TraceContext dsc;
  if (scope) dsc.emplace_back("trace_id", scope->PropagationIDs().first);
  dsc.emplace_back("public_key", dsn_.public_key);
  if (!opts_.release.empty()) dsc.emplace_back("release", opts_.release);
  if (!opts_.environment.empty()) dsc.emplace_back("environment", opts_.environment);
  return dsc;
}

std::string Client::CaptureEvent(Event event, const Hint& hint, const Scope* scope) {
  return captureEvent(std::move(event), hint, scope, nullptr);
}

std::string Client::captureEvent(Event event, const Hint& hint, const Scope* scope, const TraceContext* dsc) {
  const bool isTransaction = event.type == "transaction";
  if (event.event_id.empty()) event.event_id = RandomHex(16);
  if (event.timestamp == 0) event.timestamp = NowUnix();
  if (event.release.empty()) event.release = opts_.release;
  if (event.environment.empty()) event.environment = opts_.environment;
  if (event.server_name.empty()) event.server_name = opts_.server_name;
  if (event.sdk.name.empty()) event.sdk = sdk_;
  for (const auto& [k, v] : opts_.tags) event.tags.emplace(k, v);
  if (scope) scope->ApplyToEvent(event, opts_.max_breadcrumbs);
  if (!isTransaction && opts_.attach_stacktrace && event.exceptions.empty() && event.threads.empty()) {
    Thread t;
    t.stacktrace = Symbolize(CaptureRawStack(2));
    event.threads.push_back(std::move(t));
  }
  if (event.request) {
    auto& r = *event.request;
    if (!r.query_string.empty()) r.query_string = filterQuery(r.query_string, query_names_);
    if (!opts_.send_default_pii) r.cookies.clear();
  }
  const BeforeSend& hook = isTransaction ? opts_.before_send_transaction : opts_.before_send;
  Event* out = &event;
  if (hook) {
    try {
      out = hook(&event, hint);
    } catch (...) {
      out = nullptr;  // a failing hook drops the event rather than leak it unscrubbed
    }
    if (!out) return "";
  }
  TraceContext trace = dsc ? *dsc : traceContextFor(scope);
  transport_->SendEnvelope(EventEnvelope(*out, dsn_, sdk_, trace));
  return out->event_id;
}

void Client::CaptureLog(LogEntry entry, const Scope* scope) {
  if (entry.timestamp == 0) entry.timestamp = NowUnix();
  if (entry.trace_id.empty() && scope) {
    if (auto span = scope->GetSpan())
      entry.trace_id = span->TraceID();
    else
      entry.trace_id = scope->PropagationIDs().first;
  }
  auto& a = entry.attributes;
  if (!opts_.environment.empty()) a.emplace("sentry.environment", opts_.environment);
  if (!opts_.release.empty()) a.emplace("sentry.release", opts_.release);
  a.emplace("sentry.sdk.name", sdk_.name);
  a.emplace("sentry.sdk.version", sdk_.version);
  if (!opts_.server_name.empty()) a.emplace("server.address", opts_.server_name);
  LogEntry* out = &entry;
  if (opts_.before_send_log) {
    try {
      out = opts_.before_send_log(&entry);
    } catch (...) {
      out = nullptr;
    }
    if (!out) return;
  }
  {
    std::lock_guard<std::mutex> l(logs_->mu);
    if (logs_->closed) return;
    logs_->entries.push_back(*out);
  }
  // The batcher wakes and sends a full batch at once, else after the interval.
  logs_->cv.notify_all();
}

// ---- scope ----

Scope::Scope() {
  trace_id_ = RandomHex(16);
  span_id_ = RandomHex(8);
}

void Scope::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  tags_[key] = value;
}
void Scope::RemoveTag(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  tags_.erase(key);
}
void Scope::SetContext(const std::string& name, Value::Map ctx) {
  std::lock_guard<std::mutex> l(mu_);
  contexts_[name] = std::move(ctx);
}
void Scope::SetExtra(const std::string& key, Value v) {
  std::lock_guard<std::mutex> l(mu_);
  extra_[key] = std::move(v);
}
void Scope::SetFingerprint(std::vector<std::string> fp) {
  std::lock_guard<std::mutex> l(mu_);
  fingerprint_ = std::move(fp);
}
void Scope::SetLevel(Level lv) {
  std::lock_guard<std::mutex> l(mu_);
  level_ = lv;
}
void Scope::SetUser(User u) {
  std::lock_guard<std::mutex> l(mu_);
  user_ = std::move(u);
}
void Scope::SetRequest(Request r) {
  std::lock_guard<std::mutex> l(mu_);
  request_ = std::move(r);
}
void Scope::AddBreadcrumb(Breadcrumb b, size_t max) {
  if (max == 0) return;
  if (b.timestamp == 0) b.timestamp = NowUnix();
  std::lock_guard<std::mutex> l(mu_);
  breadcrumbs_.push_back(std::move(b));
  if (breadcrumbs_.size() > max) breadcrumbs_.erase(breadcrumbs_.begin(), breadcrumbs_.end() - static_cast<std::ptrdiff_t>(max));
}
void Scope::SetSpan(std::shared_ptr<Span> span) {
  std::lock_guard<std::mutex> l(mu_);
  span_ = std::move(span);
}
std::shared_ptr<Span> Scope::GetSpan() const {
  std::lock_guard<std::mutex> l(mu_);
  return span_;
}
std::map<std::string, std::string> Scope::Tags() const {
  std::lock_guard<std::mutex> l(mu_);
  return tags_;
}
std::pair<std::string, std::string> Scope::PropagationIDs() const {
  std::lock_guard<std::mutex> l(mu_);
  return {trace_id_, span_id_};
}

std::shared_ptr<Scope> Scope::Clone() const {
  auto c = std::make_shared<Scope>();
  std::lock_guard<std::mutex> l(mu_);
  c->tags_ = tags_;
  c->contexts_ = contexts_;
  c->extra_ = extra_;
  c->fingerprint_ = fingerprint_;
  c->level_ = level_;
  c->user_ = user_;
  c->request_ = request_;
  c->breadcrumbs_ = breadcrumbs_;
  c->span_ = span_;
  c->trace_id_ = trace_id_;
  c->span_id_ = span_id_;
  return c;
}

void Scope::ApplyToEvent(Event& e, size_t max_breadcrumbs) const {
  std::shared_ptr<Span> span;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [k, v] : tags_) e.tags.emplace(k, v);
    for (const auto& [k, v] : contexts_) e.contexts.emplace(k, v);
    for (const auto& [k, v] : extra_) e.extra.emplace(k, v);
    if (e.fingerprint.empty()) e.fingerprint = fingerprint_;
    if (level_) e.level = *level_;
    if (e.user.empty()) e.user = user_;
    if (!e.request && request_) e.request = request_;
    if (!breadcrumbs_.empty() && e.type != "transaction") {
      std::vector<Breadcrumb> all = breadcrumbs_;
      all.insert(all.end(), e.breadcrumbs.begin(), e.breadcrumbs.end());
      if (all.size() > max_breadcrumbs)
        all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(max_breadcrumbs));
      e.breadcrumbs = std::move(all);
    }
    span = span_;
    if (!span && !e.contexts.count("trace"))
      e.contexts["trace"] = Value::Map{{"trace_id", trace_id_}, {"span_id", span_id_}};
  }
  if (span && e.type != "transaction") {
    if (!e.contexts.count("trace")) e.contexts["trace"] = span->TraceContextMap();
    if (e.transaction.empty())
      if (auto root = span->Root()) e.transaction = root->Name();
  }
}

// ---- hub ----

Hub::Hub(std::shared_ptr<Client> client, std::shared_ptr<Scope> scope)
    : client_(std::move(client)), scope_(scope ? std::move(scope) : std::make_shared<Scope>()) {}

std::shared_ptr<Client> Hub::client() const {
  std::lock_guard<std::mutex> l(mu_);
  return client_;
}
std::shared_ptr<Scope> Hub::scope() const {
  std::lock_guard<std::mutex> l(mu_);
  return scope_;
}
void Hub::BindClient(std::shared_ptr<Client> c) {
  std::lock_guard<std::mutex> l(mu_);
  client_ = std::move(c);
}
std::shared_ptr<Hub> Hub::Clone() const {
  std::lock_guard<std::mutex> l(mu_);
  return std::make_shared<Hub>(client_, scope_->Clone());
}

std::string Hub::CaptureEvent(Event e, const Hint& hint) {
  auto c = client();
  if (!c) return "";
  auto s = scope();
  return c->CaptureEvent(std::move(e), hint, s.get());
}

std::string Hub::CaptureException(const base::Error& err) {
  auto c = client();
  if (!c) return "";
  return CaptureEvent(c->EventFromError(err, Level::Error));
}

std::string Hub::CaptureMessage(std::string message) {
  auto c = client();
  if (!c) return "";
  return CaptureEvent(c->EventFromMessage(std::move(message), Level::Info));
}

void Hub::AddBreadcrumb(Breadcrumb b) {
  auto c = client();
  size_t max = c ? c->options().max_breadcrumbs : 100;
  scope()->AddBreadcrumb(std::move(b), max);
}

bool Hub::Flush(base::Duration timeout) {
  auto c = client();
  return c ? c->Flush(timeout) : true;
}

std::shared_ptr<Hub> CurrentHub() {
  // Never destroyed: the process ends with _exit while tasks may still log.
  static auto* hub = new std::shared_ptr<Hub>(std::make_shared<Hub>(nullptr, nullptr));
  return *hub;
}

std::shared_ptr<Hub> GetHubFromContext(const base::Context& ctx) {
  const auto* h = ctx.Value(kHubKey);
  return h ? *h : nullptr;
}

base::Context SetHubOnContext(const base::Context& ctx, std::shared_ptr<Hub> hub) {
  return base::WithValue(ctx, kHubKey, std::move(hub));
}

std::shared_ptr<Hub> HubFor(const base::Context& ctx) {
  if (auto h = GetHubFromContext(ctx); h && h->client()) return h;
  return CurrentHub();
}

}  // namespace wendrel::logging::sentry
