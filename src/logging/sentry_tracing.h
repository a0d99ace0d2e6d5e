// Performance tracing: transactions and their child spans.
//
//   auto [ctx2, tx] = sentry::StartTransaction(ctx, "runner job quennet_task",
//       {.op = "runner.job", .source = "task", .sentry_trace = h, .baggage = b});
//   tx->SetTag("job.id", id);
//   ... tx->SetStatus(sentry::SpanStatus::InternalError);
//   tx->Finish();   // sends it when sampled
//
// A transaction continues the trace of the sentry-trace and baggage headers
// it is given (trace id, parent span id, sampling decision, and the frozen
// dynamic sampling context of the baggage's "sentry-" entries); without
// them it starts a new trace and the client's sampler decides. It is put on
// the scope of the context's hub, so errors captured through that hub while
// it runs belong to its trace. Span methods are thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "logging/sentry.h"

namespace wendrel::logging::sentry {

class Hub;

enum class SpanStatus {
  Undefined, Ok, Cancelled, Unknown, InvalidArgument, DeadlineExceeded, NotFound, AlreadyExists,
  PermissionDenied, ResourceExhausted, FailedPrecondition, Aborted, OutOfRange, Unimplemented,
  InternalError, Unavailable, DataLoss, Unauthenticated
};
// "ok", "cancelled", "internal_error", ... ("" for Undefined).
std::string_view SpanStatusName(SpanStatus s);

struct TransactionOptions {
  std::string op;
  std::string source = "custom";  // how the name was chosen: custom, task, url, route, ...
  std::string sentry_trace;       // incoming sentry-trace header, may be empty
  std::string baggage;            // incoming baggage header, may be empty
  std::optional<bool> sampled;    // forces the decision
};

// A parsed sentry-trace header: "TRACEID-SPANID[-SAMPLED]".
struct SentryTraceHeader {
  std::string trace_id;
  std::string parent_span_id;
  std::optional<bool> sampled;
};
std::optional<SentryTraceHeader> ParseSentryTrace(std::string_view header);

class Span : public std::enable_shared_from_this<Span> {
 public:
  const std::string& TraceID() const { return trace_id_; }
  const std::string& SpanID() const { return span_id_; }
  const std::string& ParentSpanID() const { return parent_span_id_; }
  const std::string& Op() const { return op_; }
  bool Sampled() const { return sampled_; }
  bool IsTransaction() const { return is_root_; }
  // The transaction this span belongs to (itself for a transaction).
  std::shared_ptr<Span> Root();

  void SetTag(const std::string& key, const std::string& value);
  void SetData(const std::string& key, Value v);
  void SetStatus(SpanStatus s);
  SpanStatus Status() const;
  void SetName(std::string name);  // transactions
  std::string Name() const;
  void SetDescription(std::string d);

  std::shared_ptr<Span> StartChild(std::string op, std::string description = "");
  // Ends the span (once; later calls do nothing). A sampled transaction is
  // then captured through its hub with its finished children.
  void Finish();

  // Headers for continuing this trace downstream.
  std::string ToSentryTrace() const;
  std::string ToBaggage() const;
  // The dynamic sampling context of the transaction.
  TraceContext DynamicSamplingContext() const;
  // The event's "trace" context for this span.
  Value::Map TraceContextMap() const;

  // Internal: made by StartTransaction / StartChild.
  Span() = default;

 private:
  friend std::pair<base::Context, std::shared_ptr<Span>> StartTransaction(const base::Context&, std::string,
                                                                          TransactionOptions);
  mutable std::mutex mu_;
  std::string trace_id_, span_id_, parent_span_id_;
  std::string op_, description_, name_, source_;
  SpanStatus status_ = SpanStatus::Undefined;
  std::map<std::string, std::string> tags_;
  Value::Map data_;
  bool sampled_ = false;
  bool finished_ = false;
  bool is_root_ = false;
  double start_ = 0, end_ = 0;
  std::weak_ptr<Span> root_;            // children: their transaction
  std::shared_ptr<Hub> hub_;            // transactions: where they are captured
  TraceContext dsc_;                    // transactions: frozen or built at start
  std::vector<std::string> third_party_baggage_;
  double sample_rate_ = 0;
  std::vector<SpanRecord> children_;    // transactions: finished children
};

// Starts a transaction on the context's hub (or the process-wide hub) and
// answers a context that carries it, with the transaction. Without a client
// the transaction is unsampled and sends nothing.
std::pair<base::Context, std::shared_ptr<Span>> StartTransaction(const base::Context& ctx, std::string name,
                                                                 TransactionOptions opts);
// The span a context carries, or nullptr.
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);
// The transaction of the span a context carries, or nullptr.
std::shared_ptr<Span> TransactionFromContext(const base::Context& ctx);
// A child of the context's span, and a context carrying it; without a span
// in the context, nullptr and the context unchanged.
std::pair<base::Context, std::shared_ptr<Span>> StartSpan(const base::Context& ctx, std::string op,
                                                          std::string description = "");

}  // namespace wendrel::logging::sentry
