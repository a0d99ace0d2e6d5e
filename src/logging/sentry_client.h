// The error-tracker client: options, client, scope and hub.
//
// A Client holds the options and the sending layer; it turns events and log
// entries into envelopes after the before-send hooks have seen them. A Scope
// holds what is added to every event captured through it (tags, contexts,
// fingerprint, breadcrumbs, user, the current span). A Hub pairs a client
// with a scope; Clone gives a hub with the same client and a copy of the
// scope, so one report (or one job) can change its scope without touching
// anyone else's. The process-wide hub is CurrentHub(); a context can carry a
// hub of its own (SetHubOnContext / GetHubFromContext).
//
// Thread-safety: Client and Hub are safe for concurrent use; a Scope guards
// itself with a mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/sentry.h"
#include "logging/sentry_transport.h"

namespace wendrel::logging::sentry {

class Span;
class Scope;

// Before-send hooks: change the record and hand it back, or nullptr to drop it.
using BeforeSend = std::function<Event*(Event*, const Hint&)>;
using BeforeSendLog = std::function<LogEntry*(LogEntry*)>;

// What the traces sampler knows about a new transaction.
struct SamplingContext {
  std::string name;
  std::string op;
  std::optional<bool> parent_sampled;
};
// Answers the sample rate (0 to 1) for a new transaction.
using TracesSampler = std::function<double(const SamplingContext&)>;

struct ClientOptions {
  std::string dsn;
  std::string environment;
  std::string release;
  std::string server_name;  // the host name when empty
  bool attach_stacktrace = false;
  bool enable_tracing = false;
  double traces_sample_rate = 0;
  TracesSampler traces_sampler;
  bool send_default_pii = false;
  size_t max_breadcrumbs = 100;
  size_t max_spans = 1000;
  BeforeSend before_send;
  BeforeSend before_send_transaction;
  BeforeSendLog before_send_log;
  std::map<std::string, std::string> tags;
  // Query parameter names filtered from collected requests, beside the
  // client's own list; a name containing one (any case) is filtered.
  std::vector<std::string> sensitive_query_names;
  RoundTripper http_transport;
  std::shared_ptr<Transport> transport;  // replaces the HTTP sending layer
  size_t queue_size = 30;
  base::Duration request_timeout = std::chrono::seconds(30);
  size_t log_batch_size = 100;                                   // entries per envelope
  base::Duration log_flush_interval = std::chrono::seconds(5);   // oldest entry waits at most this
};

// The name and version this client reports itself with.
SdkInfo ClientSdk();

// The client's own list of sensitive query parameter names.
const std::vector<std::string>& defaultSensitiveQueryNames();

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Errors: "dsn: ..." when the DSN does not parse, "no transport" when
  // neither a transport nor a round-tripper is given.
  static base::Result<std::shared_ptr<Client>> New(ClientOptions opts);
  ~Client();

  const ClientOptions& options() const { return opts_; }
  const Dsn& dsn() const { return dsn_; }

  // Event builders. Messages carry the capturing stack when attach_stacktrace
  // is on; errors carry their chain (outermost last) and the capturing stack.
  Event EventFromMessage(std::string message, Level level) const;
  Event EventFromError(const base::Error& err, Level level) const;
  // An exception event for a caught C++ exception, with its throw stack.
  Event EventFromException(const std::exception_ptr& e, Level level) const;

  // Prepares the event (ids, defaults, scope, stack), runs the before-send
  // hook and queues it. Answers the event id, or "" when it was dropped.
  std::string CaptureEvent(Event event, const Hint& hint, const Scope* scope);
  // Queues a log entry (batched) after the log hook.
  void CaptureLog(LogEntry entry, const Scope* scope);
  // Sends the pending log batch and waits for the transport, at most `timeout`.
  bool Flush(base::Duration timeout);
  // Stops the log batcher and the transport.
  void Close();

  // The dynamic sampling context of events captured under `scope`.
  TraceContext traceContextFor(const Scope* scope) const;
  // CaptureEvent with a given sampling context for the envelope header
  // (transactions send their own); nullptr takes the scope's.
  std::string captureEvent(Event event, const Hint& hint, const Scope* scope, const TraceContext* dsc);

 private:
  Client() = default;
  void flushLogs();
  void logLoop();

  ClientOptions opts_;
  Dsn dsn_;
  SdkInfo sdk_;
  std::shared_ptr<Transport> transport_;
  std::vector<std::string> query_names_;

  struct LogBatch;
  std::shared_ptr<LogBatch> logs_;
};

class Scope {
 public:
  Scope();
  void SetTag(const std::string& key, const std::string& value);
  void RemoveTag(const std::string& key);
  void SetContext(const std::string& name, Value::Map ctx);
  void SetExtra(const std::string& key, Value v);
  void SetFingerprint(std::vector<std::string> fp);
  void SetLevel(Level l);
  void SetUser(User u);
  void SetRequest(Request r);
  void AddBreadcrumb(Breadcrumb b, size_t max);
  void SetSpan(std::shared_ptr<Span> span);
  std::shared_ptr<Span> GetSpan() const;
  std::map<std::string, std::string> Tags() const;
  // The trace of events captured without a span: one random trace per scope
  // (kept by clones).
  std::pair<std::string, std::string> PropagationIDs() const;

  std::shared_ptr<Scope> Clone() const;
  // Adds the scope's data to the event (the event's own values win).
  void ApplyToEvent(Event& e, size_t max_breadcrumbs) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> tags_;
  std::map<std::string, Value::Map> contexts_;
  Value::Map extra_;
  std::vector<std::string> fingerprint_;
  std::optional<Level> level_;
  User user_;
  std::optional<Request> request_;
  std::vector<Breadcrumb> breadcrumbs_;
  std::shared_ptr<Span> span_;
  std::string trace_id_, span_id_;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(std::shared_ptr<Client> client, std::shared_ptr<Scope> scope);
  std::shared_ptr<Client> client() const;
  std::shared_ptr<Scope> scope() const;
  void BindClient(std::shared_ptr<Client> c);
  // A hub with the same client and a copy of the scope.
  std::shared_ptr<Hub> Clone() const;

  // Each answers the event id, or "" when nothing was sent.
  std::string CaptureEvent(Event e, const Hint& hint = {});
  std::string CaptureException(const base::Error& err);
  std::string CaptureMessage(std::string message);
  void AddBreadcrumb(Breadcrumb b);
  bool Flush(base::Duration timeout);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Scope> scope_;
};

// The process-wide hub (no client until one is bound).
std::shared_ptr<Hub> CurrentHub();

// The hub a context carries, or nullptr.
std::shared_ptr<Hub> GetHubFromContext(const base::Context& ctx);
base::Context SetHubOnContext(const base::Context& ctx, std::shared_ptr<Hub> hub);
// The context's hub when it has a client, else the process-wide hub.
std::shared_ptr<Hub> HubFor(const base::Context& ctx);

}  // namespace wendrel::logging::sentry
