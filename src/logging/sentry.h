// The error tracker's records, as the Sentry protocol defines them, and their
// wire form.
//
// This file holds the data model that the client (sentry_client.h), the
// scrubbing hooks (scrub.h) and the transport (sentry_transport.h) share:
// JSON-like values, events (errors, messages, transactions), log entries,
// the DSN, stack traces and the envelope that carries them over HTTP.
// Everything here is a plain value: copy it freely, share it never.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrel::logging::sentry {

// A JSON-like value: null, bool, integer, float, string, list or map. Used
// for contexts, extra data, breadcrumb data, span data and log attributes.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  enum class Kind { Null, Bool, Int, Float, String, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}                                          // NOLINT
  Value(bool b) : v_(b) {}                                          // NOLINT
  Value(int i) : v_(int64_t{i}) {}                                  // NOLINT
  Value(long i) : v_(int64_t{i}) {}                                 // NOLINT
  Value(long long i) : v_(int64_t{i}) {}                            // NOLINT
  Value(unsigned i) : v_(int64_t{i}) {}                             // NOLINT
  Value(unsigned long i) : v_(static_cast<double>(i)) { fitU(i); }  // NOLINT
  Value(unsigned long long i) : v_(static_cast<double>(i)) { fitU(i); }  // NOLINT
  Value(double d) : v_(d) {}                                        // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                      // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                        // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                 // NOLINT
  Value(List l) : v_(std::move(l)) {}                               // NOLINT
  Value(Map m) : v_(std::move(m)) {}                                // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_list() const { return kind() == Kind::List; }
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }

  // The plain text of a scalar (strings as they are, numbers as JSON writes
  // them); lists and maps as their JSON.
  std::string Text() const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  template <class U>
  void fitU(U u) {
    if (u <= static_cast<U>(INT64_MAX)) v_ = static_cast<int64_t>(u);
  }
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> v_;
};

// Appends `v` as JSON.
void AppendJSON(std::string& out, const Value& v);

// Event levels as the protocol names them.
enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view LevelName(Level l);

// A data source name: https://PUBLIC_KEY[:SECRET]@HOST[:PORT]/[PATH/]PROJECT_ID
struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string secret_key;  // deprecated part; kept when given
  std::string host;
  int port = 0;            // 0: the scheme's default
  std::string path;        // prefix before the project id, without slashes at the ends
  std::string project_id;

  // Errors: "dsn: ..." texts; they never quote the key.
  static base::Result<Dsn> Parse(std::string_view text);
  // The DSN's own text form.
  std::string String() const;
  // Where envelopes go: SCHEME://HOST[:PORT]/[PATH/]api/PROJECT/envelope/
  std::string EnvelopeURL() const;
  // The X-Sentry-Auth header value.
  std::string AuthHeader() const;
};

// One stack frame, innermost last (the protocol's order).
struct Frame {
  std::string function;
  std::string filename;
  std::string abs_path;
  int lineno = 0;
  std::string instruction_addr;  // "0x..."; empty when unknown
  bool in_app = false;
};

struct Stacktrace {
  std::vector<Frame> frames;
  bool empty() const { return frames.empty(); }
};

struct Mechanism {
  std::string type = "generic";
  std::optional<bool> handled;
};

struct Exception {
  std::string type;
  std::string value;
  std::string module;
  std::optional<Mechanism> mechanism;
  Stacktrace stacktrace;
};

// A thread entry: how a message event carries the stack that captured it.
struct Thread {
  std::string id;
  std::string name;
  bool current = true;
  bool crashed = false;
  Stacktrace stacktrace;
};

struct Breadcrumb {
  std::string type;
  std::string category;
  std::string message;
  Value::Map data;
  std::optional<Level> level;
  double timestamp = 0;  // Unix seconds
};

struct Request {
  std::string url;
  std::string method;
  std::string data;  // the body (never collected here)
  std::string query_string;
  std::string cookies;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> env;
  bool empty() const {
    return url.empty() && method.empty() && data.empty() && query_string.empty() && cookies.empty() &&
           headers.empty() && env.empty();
  }
};

struct User {
  std::string id;
  std::string email;
  std::string ip_address;
  std::string username;
  bool empty() const { return id.empty() && email.empty() && ip_address.empty() && username.empty(); }
};

// A finished child span of a transaction.
struct SpanRecord {
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string op;
  std::string description;
  std::string status;
  std::string origin = "manual";
  std::map<std::string, std::string> tags;
  Value::Map data;
  double start_timestamp = 0;
  double timestamp = 0;
};

struct SdkInfo {
  std::string name;
  std::string version;
};

// An event: an error, a message or (type "transaction") a transaction.
struct Event {
  std::string event_id;  // 32 lower-case hex digits
  std::string type;      // empty for errors and messages, "transaction"
  double timestamp = 0;  // Unix seconds
  Level level = Level::Error;
  // "other": frames arrive already symbolised, so the tracker has nothing
  // to look up ("native" would make it look for debug files).
  std::string platform = "other";
  std::string logger;
  std::string release;
  std::string environment;
  std::string server_name;
  std::string message;
  std::string transaction;  // transaction name
  std::map<std::string, std::string> tags;
  Value::Map extra;
  std::map<std::string, Value::Map> contexts;
  std::vector<std::string> fingerprint;
  std::vector<Exception> exceptions;
  std::vector<Thread> threads;
  std::vector<Breadcrumb> breadcrumbs;
  std::optional<Request> request;
  User user;
  SdkInfo sdk;
  // Transactions only.
  double start_timestamp = 0;
  std::vector<SpanRecord> spans;
  std::string transaction_source;  // "custom", "task", "url", "route", ...
};

// What a capture knows beyond the event: the recovered panic (when the event
// reports one) and the context it was captured under.
struct Hint {
  std::exception_ptr recovered;
  std::optional<base::Context> context;
};

// The event's JSON body.
std::string EventJSON(const Event& e);

// One log entry (envelope item type "log").
struct LogEntry {
  double timestamp = 0;  // Unix seconds
  std::string trace_id;
  std::string level;  // "trace", "debug", "info", "warn", "error", "fatal"
  int severity_number = 9;
  std::string body;
  Value::Map attributes;  // values: string, integer, float or bool
};

// The JSON of one log entry, attributes typed as the protocol wants them.
std::string LogEntryJSON(const LogEntry& l);

// The dynamic sampling context that travels in the envelope header ("trace")
// and in baggage ("sentry-" entries).
using TraceContext = std::vector<std::pair<std::string, std::string>>;

// An envelope: one header line, then items (item header line, payload line).
struct EnvelopeItem {
  std::string type;          // "event", "transaction", "log"
  std::string content_type;  // set for "log": application/vnd.sentry.items.log+json
  int item_count = 0;        // set for "log"
  std::string payload;       // JSON
};

struct Envelope {
  std::string event_id;  // empty for log batches
  std::string sent_at;   // RFC 3339
  std::string dsn;
  SdkInfo sdk;
  TraceContext trace;
  std::vector<EnvelopeItem> items;
  // The event id or "logs", for diagnostics.
  std::string Describe() const;
};

// The envelope's wire bytes.
std::string Serialize(const Envelope& env);

// Builds an event's envelope (item type "transaction" for transactions).
Envelope EventEnvelope(const Event& e, const Dsn& dsn, const SdkInfo& sdk, const TraceContext& trace);

// Unix time in seconds, now.
double NowUnix();
// 32 lower-case hex characters from the secure random source ("" on failure).
std::string RandomHex(size_t bytes);

}  // namespace wendrel::logging::sentry
