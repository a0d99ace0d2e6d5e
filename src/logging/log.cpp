/*
 * Routes log calls through a shared handler and keeps the process-wide default logger. A call on a
 * Logger asks the handler whether the level is enabled, stamps the record and hands it over; the
 * free functions do the same on whichever logger is the default at that moment. Setup replaces
 * that default with a JSON or text handler wrapped in a fan-out that watches the process tracker
 * slot. The default is read and replaced under one mutex.
 */
#include "logging/log.h"

#include <mutex>

#include "logging/handlers.h"

namespace wendrel::logging {

namespace {

// Allocated once and never freed, so it can still be locked while static objects are being
// destroyed.
std::mutex& defaultMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// The process-wide default logger; plain text on stderr until Setup. Never
// destroyed: records may be written until the process calls _exit.
std::shared_ptr<const Handler>& defaultHandler() {
  // The reference leads to shared state, so callers hold defaultMu() while they read or assign it.
  static auto* h = new std::shared_ptr<const Handler>(NewPlainHandler(Sink::FD(2)));
  return *h;
}

}  // namespace

Logger Logger::With(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(h_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(h_->WithGroup(std::move(name)));
}

void Logger::Log(const base::Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // Checked first, so a disabled record costs no clock reading and no message copy. The attributes
  // are already built by then; Value::Deferred puts off costly ones.
  if (!h_->Enabled(ctx, level)) return;
  Record r;
  r.time = base::Time::Now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  // A failed write is dropped: logging never stops the caller.
  (void)h_->Handle(ctx, r);
}

// The level methods carry no context of their own; callers that have one use Log.
void Logger::Debug(std::string_view msg, std::vector<Attr> attrs) const {
  Log(base::Context::Background(), kDebug, msg, std::move(attrs));
}
void Logger::Info(std::string_view msg, std::vector<Attr> attrs) const {
  Log(base::Context::Background(), kInfo, msg, std::move(attrs));
}
void Logger::Warn(std::string_view msg, std::vector<Attr> attrs) const {
  Log(base::Context::Background(), kWarn, msg, std::move(attrs));
}
void Logger::Error(std::string_view msg, std::vector<Attr> attrs) const {
  Log(base::Context::Background(), kError, msg, std::move(attrs));
}

Logger Default() {
  std::lock_guard<std::mutex> lock(defaultMu());
  // Returns a copy that shares the handler, so a caller can go on logging without the lock even
  // after SetDefault swaps it.
  return Logger(defaultHandler());
}

void SetDefault(Logger l) {
  std::lock_guard<std::mutex> lock(defaultMu());
  // Affects later Default() calls only; loggers taken earlier keep their old handler.
  defaultHandler() = l.handler();
}

Logger Setup(std::string_view format, std::string_view level) {
  // An empty or unknown level name leaves info in place; the comparison is case-sensitive.
  Level min = kInfo;
  if (level == "debug")
    min = kDebug;
  else if (level == "warn")
    min = kWarn;
  else if (level == "error")
    min = kError;
  std::shared_ptr<const Handler> base =
      format == "json" ? NewJSONHandler(Sink::FD(1), min) : NewTextHandler(Sink::FD(2), min);
  // The fan-out gets the slot's address rather than its present content, so a tracker may be bound
  // after Setup.
  Logger l(NewFanout(std::move(base), &ProcessTracker()));
  SetDefault(l);
  return l;
}

void Log(const base::Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs) {
  // Looks the default up on each call, so a new default takes effect at once.
  Default().Log(ctx, level, msg, std::move(attrs));
}
void Debug(std::string_view msg, std::vector<Attr> attrs) { Default().Debug(msg, std::move(attrs)); }
void Info(std::string_view msg, std::vector<Attr> attrs) { Default().Info(msg, std::move(attrs)); }
void Warn(std::string_view msg, std::vector<Attr> attrs) { Default().Warn(msg, std::move(attrs)); }
void Error(std::string_view msg, std::vector<Attr> attrs) { Default().Error(msg, std::move(attrs)); }

bool BindTracker(TrackerBinding b) { return ProcessTracker().Bind(std::move(b)); }

bool SentryBound() { return ProcessTracker().Get() != nullptr; }

}  // namespace wendrel::logging
