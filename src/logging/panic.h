// Panic reports: what a recovering task does with an exception it caught.
//
// A panic in this program is an exception that escapes an iteration of a
// long-lived task (a programming fault or a library failure). The tasks that
// survive them catch everything and hand the exception to ReportPanic, or
// call Recover from their catch block:
//
//   try {
//     tick(ctx);
//   } catch (...) {
//     logging::Recover(ctx, "runner: heartbeat panicked");
//   }
//
// ReportPanic logs the error-level line "panic recovered" with the site, the
// panic value and the stack of the throw (taken when it was thrown, see
// sentry_stack.h), and, when the error tracker is bound, sends one fatal
// event under an event id reserved in advance and returns that id.
// Own panics are raised with sentry::Panic("text") (a string panic).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "logging/log.h"
#include "logging/sentry_client.h"

namespace wendrel::logging {

// Logs and reports a caught panic; answers the event id, "" when none was sent.
std::string ReportPanic(const base::Context& ctx, std::string_view site, const std::exception_ptr& value,
                        std::vector<Attr> attrs = {});

// Called inside a catch block: reports the exception being handled. Outside
// a catch block it does nothing.
void Recover(const base::Context& ctx, std::string_view site, std::vector<Attr> attrs = {});

// The de-duplication line's value part: the value's type name, ": ", and its
// text with every run of ASCII digits replaced by "#", cut once 120 bytes are
// reached.
std::string normalisePanic(const std::exception_ptr& value);

// The panic value's type name ("string" for text panics).
std::string panicTypeName(const std::exception_ptr& value);
// The panic value's text form (what(), the string, the number...).
std::string panicText(const std::exception_ptr& value);

// The fatal event for a panic value, or nullptr without a client.
std::unique_ptr<sentry::Event> panicEvent(const sentry::Client* client, const std::exception_ptr& value);

// 32 lower-case hex characters from the secure random source ("" when the
// source fails).
std::string reservedEventID();

// A de-duplication window: within one pass, a panic line is reported once and
// later occurrences answer the first report's id. Nothing in the runner opens
// a pass; the type exists for the callers that do.
class pass {
 public:
  explicit pass(base::Context ctx) : ctx_(std::move(ctx)) {}
  struct Answer {
    bool first;
    std::string ref;
  };
  Answer count(const base::Context& ctx, Level level, const std::string& line, std::vector<Attr> attrs,
               const std::string& reserved);
  void setRef(Level level, const std::string& line, const std::string& id);
  // Ends the window: later reports are no longer counted, and the contexts
  // kept for the lines (which may carry this pass) are let go.
  void end();
  int uncounted() const;
  int occurrences(Level level, const std::string& line) const;
  std::vector<std::string> tenants(Level level, const std::string& line) const;

 private:
  struct passCount {
    base::Context ctx;
    std::vector<Attr> args;
    int n = 0;
    std::vector<std::string> tenants;
    std::string ref;
    void sampleTenant(const std::vector<Attr>& attrs);
  };
  base::Context ctx_;
  mutable std::mutex mu_;
  bool ended_ = false;
  std::vector<std::pair<Level, std::string>> order_;
  std::map<std::pair<Level, std::string>, std::shared_ptr<passCount>> seen_;
  int uncounted_ = 0;
};

// A counter of panics under one scope (and its parents).
class monitorScope {
 public:
  explicit monitorScope(std::shared_ptr<monitorScope> parent = nullptr) : parent_(std::move(parent)) {}
  void mark();
  int panics() const;

 private:
  std::shared_ptr<monitorScope> parent_;
  mutable std::mutex mu_;
  int panics_ = 0;
};

// Contexts that carry a pass or a monitor scope.
base::Context withPass(const base::Context& ctx, std::shared_ptr<pass> p);
base::Context withMonitorScope(const base::Context& ctx, std::shared_ptr<monitorScope> m);

}  // namespace wendrel::logging
