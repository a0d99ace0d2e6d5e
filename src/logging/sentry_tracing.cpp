/*
 * Creates spans, decides whether a trace is sampled and turns a finished transaction into an
 * event. StartTransaction reads the incoming headers, fixes the ids and the sampling decision and
 * stores the span in the returned context; StartSpan hangs children under the span a context
 * holds. A finishing child copies a record of itself into its transaction, whose own Finish sends
 * those records along, so children must finish first to be included. Ids, op and the sampling
 * decision are set before a span is handed out and are read without the lock; fields that change
 * later are guarded by the span's own mu_.
 */
#include "logging/sentry_tracing.h"

#include <cmath>
#include <random>

#include "base/json.h"
#include "base/hex.h"
#include "base/strings.h"
#include "logging/sentry_client.h"

namespace wendrel::logging::sentry {

namespace {

// StartTransaction and StartSpan both store under this key, so in a derived context the innermost
// span hides its parent. The stored shared_ptr keeps that span alive.
const base::ContextKey<std::shared_ptr<Span>> kSpanKey{"sentry.span"};

// The exact length is part of the test, and upper-case digits are refused.
bool isLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Turns "a%20b" into "a b". A "%" without two hex digits after it is copied as it stands, and "+"
// is not treated as a blank.
std::string percentDecode(std::string_view s) {
  auto hex = base::HexDigit;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 2 must still be an index into s, so a final "%4" is copied literally. For "%41" the
    // digits give 4 * 16 + 1 = 65, the letter A.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string formatRate(double r) {
  std::string out;
  base::json::AppendFloat64(out, r);
  return out;
}

// Each thread seeds its own generator once, so draws need no lock. The range is half-open and
// excludes 1.0.
double uniform01() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator without a name; the last
// return covers values outside the enum.
std::string_view SpanStatusName(SpanStatus s) {
  switch (s) {
    case SpanStatus::Undefined: return "";
    case SpanStatus::Ok: return "ok";
    case SpanStatus::Cancelled: return "cancelled";
    case SpanStatus::Unknown: return "unknown";
    case SpanStatus::InvalidArgument: return "invalid_argument";
    case SpanStatus::DeadlineExceeded: return "deadline_exceeded";
    case SpanStatus::NotFound: return "not_found";
    case SpanStatus::AlreadyExists: return "already_exists";
    case SpanStatus::PermissionDenied: return "permission_denied";
    case SpanStatus::ResourceExhausted: return "resource_exhausted";
    case SpanStatus::FailedPrecondition: return "failed_precondition";
    case SpanStatus::Aborted: return "aborted";
    case SpanStatus::OutOfRange: return "out_of_range";
    case SpanStatus::Unimplemented: return "unimplemented";
    case SpanStatus::InternalError: return "internal_error";
    case SpanStatus::Unavailable: return "unavailable";
    case SpanStatus::DataLoss: return "data_loss";
    case SpanStatus::Unauthenticated: return "unauthenticated";
  }
  return "";
}

// Works on fixed offsets: trace id at 0 to 31, a dash at 32, span id at 33 to 48 and an optional
// flag from 49. Other shapes give nullopt, and StartTransaction then begins a new trace.
std::optional<SentryTraceHeader> ParseSentryTrace(std::string_view header) {
  std::string h = trim(header);
  std::string_view v(h);
  SentryTraceHeader out;
  // Checking the minimum of 49 characters first keeps v[32] and the substr calls in range.
  if (v.size() < 32 + 1 + 16) return std::nullopt;
  if (!isLowerHex(v.substr(0, 32), 32) || v[32] != '-' || !isLowerHex(v.substr(33, 16), 16)) return std::nullopt;
  out.trace_id = std::string(v.substr(0, 32));
  out.parent_span_id = std::string(v.substr(33, 16));
  std::string_view rest = v.substr(49);
  // Without a flag, sampled stays unset, which differs from "-0": the decision is then left to
  // this process.
  if (rest.empty()) return out;
  if (rest == "-1") {
    out.sampled = true;
  } else if (rest == "-0") {
    out.sampled = false;
  } else {
    return std::nullopt;
  }
  return out;
}

// A child refers to its transaction weakly, so this gives nullptr once the transaction has been
// destroyed. shared_from_this needs a span owned by a shared_ptr, as the make_shared in
// StartTransaction ensures.
std::shared_ptr<Span> Span::Root() {
  if (is_root_) return shared_from_this();
  return root_.lock();
}

// Finish copies the tags under the same lock; a tag set after that copy is not sent.
void Span::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  tags_[key] = value;
}
void Span::SetData(const std::string& key, Value v) {
  std::lock_guard<std::mutex> l(mu_);
  data_[key] = std::move(v);
}
void Span::SetStatus(SpanStatus s) {
  std::lock_guard<std::mutex> l(mu_);
  status_ = s;
}
SpanStatus Span::Status() const {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}
void Span::SetName(std::string name) {
  std::lock_guard<std::mutex> l(mu_);
  name_ = std::move(name);
}
std::string Span::Name() const {
  std::lock_guard<std::mutex> l(mu_);
  return name_;
}
void Span::SetDescription(std::string d) {
  std::lock_guard<std::mutex> l(mu_);
  description_ = std::move(d);
}

// The transaction learns of a child only when the child finishes, so an unfinished one is not
// reported.
std::shared_ptr<Span> Span::StartChild(std::string op, std::string description) {
  auto c = std::make_shared<Span>();
  c->trace_id_ = trace_id_;
  c->span_id_ = RandomHex(8);
  c->parent_span_id_ = span_id_;
  c->op_ = std::move(op);
  c->description_ = std::move(description);
  c->sampled_ = sampled_;
  c->start_ = NowUnix();
  // Root() is the transaction at any depth, so a grandchild reports straight to it and not to its
  // parent span.
  c->root_ = Root();
  return c;
}

Value::Map Span::TraceContextMap() const {
  std::lock_guard<std::mutex> l(mu_);
  Value::Map m{{"trace_id", trace_id_}, {"span_id", span_id_}, {"origin", "manual"}};
  if (!parent_span_id_.empty()) m["parent_span_id"] = parent_span_id_;
  if (!op_.empty()) m["op"] = op_;
  if (status_ != SpanStatus::Undefined) m["status"] = std::string(SpanStatusName(status_));
  if (!data_.empty()) m["data"] = data_;
  return m;
}

TraceContext Span::DynamicSamplingContext() const {
  std::lock_guard<std::mutex> l(mu_);
  return dsc_;
}

// Writes the form ParseSentryTrace reads. The flag is present in both cases, so the receiver gets
// a decision to inherit.
std::string Span::ToSentryTrace() const {
  return trace_id_ + "-" + span_id_ + (sampled_ ? "-1" : "-0");
}

// The entries belong to the transaction, so its lock is the one taken. If it is gone, the span's
// own fields serve, which for a child are empty and give an empty string. A context of
// sampled=true and a foreign entry a=1 give "sentry-sampled=true,a=1".
std::string Span::ToBaggage() const {
  std::string out;
  auto root = const_cast<Span*>(this)->Root();
  const Span* tx = root ? root.get() : this;
  std::lock_guard<std::mutex> l(tx->mu_);
  for (const auto& [k, v] : tx->dsc_) {
    if (!out.empty()) out += ',';
    out += "sentry-" + k + "=" + base::PercentEncode(v, base::IsURLUnreserved);
  }
  for (const auto& e : tx->third_party_baggage_) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

void Span::Finish() {
  SpanRecord rec;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The flag is tested and set under the lock, so of several concurrent calls just one goes on
    // to report the span.
    if (finished_) return;
    finished_ = true;
    end_ = NowUnix();
    rec.trace_id = trace_id_;
    rec.span_id = span_id_;
    rec.parent_span_id = parent_span_id_;
    rec.op = op_;
    rec.description = description_;
    rec.status = std::string(SpanStatusName(status_));
    rec.tags = tags_;
    rec.data = data_;
    rec.start_timestamp = start_;
    rec.timestamp = end_;
  }
  if (!is_root_) {
    // This span's lock was released above, so the two span locks are not held together. If the
    // transaction is already destroyed, the record is discarded.
    if (auto root = root_.lock()) {
      std::lock_guard<std::mutex> l(root->mu_);
      size_t max = 1000;
      if (root->hub_)
        if (auto c = root->hub_->client()) max = c->options().max_spans;
      // Children that end after the transaction, or beyond the cap, are dropped here.
      if (!root->finished_ && root->children_.size() < max) root->children_.push_back(std::move(rec));
    }
    return;
  }
  // The hub's scope holds this transaction and the transaction its hub:
  // the pair is let go here.
  std::shared_ptr<Hub> hub;
  {
    std::lock_guard<std::mutex> l(mu_);
    hub = std::move(hub_);
  }
  if (!hub) return;
  // Clears the scope only if it still points here, since a newer transaction on the same hub may
  // have taken the place. Coming before the sampling check, it also frees the scope of unsampled
  // transactions.
  if (auto sc = hub->scope(); sc->GetSpan().get() == this) sc->SetSpan(nullptr);
  if (!sampled_) return;
  auto client = hub->client();
  if (!client) return;
  Event e;
  e.type = "transaction";
  e.level = Level::Info;
  e.transaction = Name();
  e.start_timestamp = rec.start_timestamp;
  e.timestamp = rec.timestamp;
  e.tags = rec.tags;
  e.contexts["trace"] = TraceContextMap();
  TraceContext dsc;
  {
    std::lock_guard<std::mutex> l(mu_);
    // finished_ is already set, so no child can add to children_ any more.
    e.spans = children_;
    e.transaction_source = source_;
    dsc = dsc_;
  }
  auto scope = hub->scope();
  client->captureEvent(std::move(e), Hint{}, scope.get(), &dsc);
}

std::pair<base::Context, std::shared_ptr<Span>> StartTransaction(const base::Context& ctx, std::string name,
                                                                 TransactionOptions opts) {
  auto ctxHub = GetHubFromContext(ctx);
  auto hub = ctxHub ? ctxHub : CurrentHub();
  auto client = hub->client();

  auto tx = std::make_shared<Span>();
  tx->is_root_ = true;
  tx->hub_ = hub;
  tx->name_ = std::move(name);
  tx->op_ = std::move(opts.op);
  tx->source_ = opts.source;
  tx->span_id_ = RandomHex(8);
  tx->start_ = NowUnix();

  std::optional<bool> parentSampled;
  if (auto h = ParseSentryTrace(opts.sentry_trace)) {
    tx->trace_id_ = h->trace_id;
    tx->parent_span_id_ = h->parent_span_id;
    parentSampled = h->sampled;
  } else {
    tx->trace_id_ = RandomHex(16);
  }

  // Baggage: "sentry-" entries are the upstream sampling context, kept as
  // they are (frozen) when this continues a trace; others pass through.
  TraceContext incoming;
  std::string_view bag(opts.baggage);
  size_t start = 0;
  // For "sentry-release=a%201;p=1, x=2" this puts release = "a 1" into incoming and keeps "x=2" as
  // a foreign entry.
  while (!bag.empty() && start <= bag.size()) {
    size_t comma = bag.find(',', start);
    std::string entry = trim(bag.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!entry.empty()) {
      std::string_view kv(entry);
      kv = kv.substr(0, kv.find(';'));  // properties are not used
      size_t eq = kv.find('=');
      // The prefix contains no "=", so once it matches, eq is at least 7 and eq - 7 cannot wrap
      // around.
      if (eq != std::string_view::npos && kv.substr(0, 7) == "sentry-")
        incoming.emplace_back(trim(kv.substr(7, eq - 7)), percentDecode(trim(kv.substr(eq + 1))));
      else if (tx->third_party_baggage_.size() < 64)
        tx->third_party_baggage_.push_back(entry);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The parent id comes only from a valid sentry-trace header, so baggage arriving without one
  // does not supply the sampling context.
  bool continued = !tx->parent_span_id_.empty();
  double sampleRate = 0;
  bool sampled = false;
  if (client && client->options().enable_tracing) {
    const auto& o = client->options();
    // An explicit choice outranks the parent's, which outranks the local sampler or fixed rate.
    if (opts.sampled) {
      sampled = *opts.sampled;
      sampleRate = sampled ? 1.0 : 0.0;
    } else if (parentSampled) {
      sampled = *parentSampled;
      sampleRate = sampled ? 1.0 : 0.0;
      for (const auto& [k, v] : incoming)
        if (k == "sample_rate") sampleRate = std::strtod(v.c_str(), nullptr);
    } else {
      double rate = o.traces_sampler ? o.traces_sampler(SamplingContext{tx->name_, tx->op_, parentSampled})
                                     : o.traces_sample_rate;
      if (!(rate > 0)) rate = 0;  // NaN and negatives: never
      if (rate > 1) rate = 1;
      sampleRate = rate;
      // At rate 0.25 a draw of 0.1 samples and a draw of 0.25 does not.
      sampled = rate > 0 && uniform01() < rate;
    }
  }
  tx->sampled_ = sampled;
  if (continued && !incoming.empty()) {
    tx->dsc_ = std::move(incoming);
  } else {
    // Also reached by a continued trace whose baggage has no "sentry-" entries; the trace id is
    // then still the upstream one.
    TraceContext& d = tx->dsc_;
    d.emplace_back("trace_id", tx->trace_id_);
    if (client) {
      d.emplace_back("public_key", client->dsn().public_key);
      if (!client->options().release.empty()) d.emplace_back("release", client->options().release);
      if (!client->options().environment.empty()) d.emplace_back("environment", client->options().environment);
    }
    if (tx->source_ != "url") d.emplace_back("transaction", tx->name_);
    d.emplace_back("sample_rate", formatRate(sampleRate));
    d.emplace_back("sampled", sampled ? "true" : "false");
  }
  // Errors captured through the context's own hub belong to this trace; the
  // process-wide hub is shared by everyone and is left alone.
  if (ctxHub) ctxHub->scope()->SetSpan(tx);
  return {base::WithValue(ctx, kSpanKey, tx), tx};
}

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  const auto* s = ctx.Value(kSpanKey);
  return s ? *s : nullptr;
}

// Also nullptr when the context holds a child whose transaction has been destroyed.
std::shared_ptr<Span> TransactionFromContext(const base::Context& ctx) {
  auto s = SpanFromContext(ctx);
  return s ? s->Root() : nullptr;
}

std::pair<base::Context, std::shared_ptr<Span>> StartSpan(const base::Context& ctx, std::string op,
                                                          std::string description) {
  auto parent = SpanFromContext(ctx);
  if (!parent) return {ctx, nullptr};
  // Passing the returned context on nests further spans under this child; reusing the old context
  // makes them siblings.
  auto child = parent->StartChild(std::move(op), std::move(description));
  return {base::WithValue(ctx, kSpanKey, child), child};
}

}  // namespace wendrel::logging::sentry
