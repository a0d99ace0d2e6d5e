// The process logger: structured records (time, integer level, message,
// ordered key/value attributes) written through one process-wide logger.
//
//   logging::Info("runner: job started", {{"jobID", id}, {"attempt", 1}});
//   logging::Error("runner: post result failed", {{"jobID", id}, {"error", err}});
//   auto l = logging::Default().WithGroup("job").With({{"id", 7}});
//
// Setup() installs the handler that prints JSON lines on stdout (format
// "json") or coloured text on stderr, and fans records out to the error
// tracker once one is bound (BindTracker). Before Setup, the default logger
// prints plain text lines on stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace wendrel::logging {

using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

struct Attr;

// An attribute value.
class Value {
 public:
  enum class Kind { Empty, Bool, Int, Uint, Float, String, Duration, Time, Error, Group, Deferred, Object };

  Value() = default;
  Value(bool b) : kind_(Kind::Bool), i_(b) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  Value(I i) : kind_(Kind::Int), i_(i) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  Value(I u) : kind_(Kind::Uint), u_(u) {}  // NOLINT
  Value(double d) : kind_(Kind::Float), d_(d) {}  // NOLINT
  Value(const char* s) : kind_(Kind::String), s_(s) {}  // NOLINT
  Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : kind_(Kind::String), s_(s) {}  // NOLINT
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)  // NOLINT
      : kind_(Kind::Duration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(const base::Time& t) : kind_(Kind::Time), t_(t) {}  // NOLINT
  Value(base::Error e) : kind_(Kind::Error), e_(std::move(e)) {}  // NOLINT
  // A group of attributes (nested object in JSON, dotted keys in text).
  static Value Group(std::vector<Attr> attrs);
  // A value computed when the record is handled.
  static Value Deferred(std::function<Value()> fn);
  // Any other object: its text form and its JSON encoding (written as is).
  static Value Object(std::string text, std::string json);
  // A list of strings: a JSON array of strings, "[a b]" as text.
  static Value Strings(const std::vector<std::string>& items);

  Kind kind() const { return kind_; }
  bool AsBool() const { return i_ != 0; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return d_; }
  const std::string& AsString() const { return s_; }
  std::chrono::nanoseconds AsDuration() const { return std::chrono::nanoseconds(i_); }
  const base::Time& AsTime() const { return t_; }
  const base::Error& AsError() const { return e_; }
  const std::vector<Attr>& AsGroup() const { return *g_; }
  // The JSON encoding of an Object value.
  const std::string& AsJSON() const { return *raw_; }
  // Resolves a deferred value (other kinds are returned as they are).
  Value Resolve() const;
  // The text form: strings as they are, errors by their text, durations as
  // Go prints them, times in RFC 3339, groups as "[k=v k=v]".
  std::string Text() const;

 private:
  Kind kind_ = Kind::Empty;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  base::Time t_;
  base::Error e_;
  std::shared_ptr<const std::vector<Attr>> g_;
  std::shared_ptr<const std::function<Value()>> f_;
  std::shared_ptr<const std::string> raw_;
};

struct Attr {
  std::string key;
  Value value;
};

// The attribute "sentry.skip" = true: keeps a record out of the error
// tracker's exception reports.
Attr SentrySkip();

struct Record {
  base::Time time;
  Level level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// A record handler (slog's Handler). Implementations are immutable after
// construction and safe for concurrent use.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const base::Context& ctx, Level level) const = 0;
  virtual base::Error Handle(const base::Context& ctx, const Record& r) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};

// A logger: a handler plus convenience methods. Cheap to copy.
class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> h) : h_(std::move(h)) {}
  const std::shared_ptr<const Handler>& handler() const { return h_; }

  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;

  void Log(const base::Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const;

 private:
  std::shared_ptr<const Handler> h_;
};

// The process-wide default logger (plain text on stderr until Setup).
Logger Default();
void SetDefault(Logger l);

// Builds the process logger from PLV_LOG_FORMAT and PLV_LOG_LEVEL values and
// makes it the default.
Logger Setup(std::string_view format, std::string_view level);

// Shorthands on the default logger.
void Log(const base::Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs = {});
void Debug(std::string_view msg, std::vector<Attr> attrs = {});
void Info(std::string_view msg, std::vector<Attr> attrs = {});
void Warn(std::string_view msg, std::vector<Attr> attrs = {});
void Error(std::string_view msg, std::vector<Attr> attrs = {});

// ---- the error-tracker binding point ----

// One attribute flattened out of its groups.
struct leafAttr {
  std::string key;   // dotted key with group prefix
  std::string name;  // the attribute's own key
  Value val;         // resolved
};

// What the error tracker gives the process logger when it is bound.
struct TrackerBinding {
  // The tracker's log handler (forwards records of its levels as log entries).
  std::shared_ptr<const Handler> log_handler;
  // Reports `err` as an exception with the record's message as fingerprint,
  // the tag "log.message" and the context "log" (dotted key -> text).
  std::function<void(const base::Context& ctx, const base::Error& err, const std::string& message,
                     const std::map<std::string, std::string>& log_context)>
      capture;
};

// Binds the tracker into every logger's fan-out (once; later calls are ignored
// and return false).
bool BindTracker(TrackerBinding b);
// True once a tracker is bound.
bool SentryBound();

std::vector<leafAttr> appendLeaves(std::vector<leafAttr> list, const std::string& prefix,
                                   const std::string& key, const Value& value);
// The error that a record with these leaves reports, or the nil error.
base::Error recordError(const std::vector<leafAttr>& leaves);

}  // namespace wendrel::logging
