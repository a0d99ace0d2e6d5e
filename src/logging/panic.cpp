/*
 * Turns a caught exception into one log line and, when a tracker is bound, a fatal event.
 * ReportPanic logs first, marks the monitor scopes, then asks the pass carried by the context
 * whether the line is new, and only then builds and sends the event. Each of these steps learns
 * what the exception is from inspect, which rethrows it and catches it by type. Passes and monitor
 * scopes travel in the context as shared pointers and guard their counters with their own mutexes.
 */
#include "logging/panic.h"

#include <typeinfo>

#include <fmt/format.h>

#include "logging/bind.h"
#include "logging/sentry_stack.h"

namespace wendrel::logging {

namespace {

const base::ContextKey<std::shared_ptr<pass>> kPassKey{"logging.pass"};
const base::ContextKey<std::shared_ptr<monitorScope>> kMonitorKey{"logging.monitor"};

constexpr size_t kMaxPassLines = 200;
constexpr size_t kMaxTenants = 10;
constexpr size_t kNormalisedLimit = 120;

std::string demangle(const std::type_info* t) { return t ? sentry::Demangle(t->name()) : "unknown"; }

enum class PanicKind { Text, Error, Other };

// What a panic value is, its type name and its text, in one rethrow.
struct PanicInfo {
  PanicKind kind = PanicKind::Other;
  std::string type;
  std::string text;
};

// Handlers are tried in order, so the specific types stand before std::exception and the
// catch-all. Arithmetic types match exactly, without promotion, which is why each has its own
// handler; a thrown short ends up in the last one.
PanicInfo inspect(const std::exception_ptr& value) {
  PanicInfo p;
  // Rethrowing a null exception_ptr is undefined, so null is answered here, with type "nil" and
  // empty text.
  if (!value) {
    p.type = "nil";
    return p;
  }
  try {
    std::rethrow_exception(value);
  } catch (const sentry::PanicError& e) {
    p = {PanicKind::Text, "string", e.what()};
  } catch (const std::string& s) {
    p = {PanicKind::Text, "string", s};
  } catch (const char* s) {
    // A null pointer can be thrown as const char*, and building a std::string from it is
    // undefined, hence the empty text.
    p = {PanicKind::Text, "string", s ? s : ""};
  } catch (const base::Error& e) {
    p = {PanicKind::Error, "wendrel::base::Error", e ? e.message() : "<nil>"};
  } catch (const std::exception& e) {
    // typeid on a reference to a polymorphic class gives the dynamic type, so a std::out_of_range
    // is named as such and not as std::exception.
    p = {PanicKind::Error, demangle(&typeid(e)), e.what()};
  } catch (long long v) {
    p = {PanicKind::Other, "long long", std::to_string(v)};
  } catch (long v) {
    p = {PanicKind::Other, "long", std::to_string(v)};
  } catch (int v) {
    p = {PanicKind::Other, "int", std::to_string(v)};
  } catch (unsigned long long v) {
    p = {PanicKind::Other, "unsigned long long", std::to_string(v)};
  } catch (unsigned long v) {
    p = {PanicKind::Other, "unsigned long", std::to_string(v)};
  } catch (unsigned v) {
    p = {PanicKind::Other, "unsigned int", std::to_string(v)};
  } catch (double v) {
    p = {PanicKind::Other, "double", fmt::format("{}", v)};
  } catch (bool v) {
    p = {PanicKind::Other, "bool", v ? "true" : "false"};
  } catch (...) {
    // A value of a type we cannot look into: its type, in source-like form.
    p.type = demangle(value.__cxa_exception_type());
    p.text = p.type + "{...}";
  }
  return p;
}

std::shared_ptr<pass> passOf(const base::Context& ctx) {
  const auto* p = ctx.Value(kPassKey);
  return p ? *p : nullptr;
}

}  // namespace

std::string panicTypeName(const std::exception_ptr& value) { return inspect(value).type; }
std::string panicText(const std::exception_ptr& value) { return inspect(value).text; }

// Folds panics that differ only in their numbers into one line: the text "job 8812 on port 443" of
// a string panic becomes "string: job # on port #". The type prefix counts towards the limit.
std::string normalisePanic(const std::exception_ptr& value) {
  PanicInfo p = inspect(value);
  std::string out = p.type + ": ";
  const std::string& t = p.text;
  for (size_t i = 0; i < t.size();) {
    if (t[i] >= '0' && t[i] <= '9') {
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      out += '#';
    } else {
      // A whole character at a time, so the cut never splits a multi-byte
      // UTF-8 sequence (a stray lead byte would make the line invalid text).
      size_t n = 1;
      // Continuation bytes are taken only behind a lead byte and up to four bytes in all; a stray
      // continuation byte is copied alone.
      while (i + n < t.size() && n < 4 && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80 &&
             (static_cast<unsigned char>(t[i]) & 0xC0) == 0xC0)
        ++n;
      out.append(t, i, n);
      i += n;
    }
    // Tested after the append, so the result can pass the limit by the rest of one character: 119
    // bytes plus a two-byte character give 121.
    if (out.size() >= kNormalisedLimit) break;
  }
  return out;
}

std::string reservedEventID() { return sentry::RandomHex(16); }

std::unique_ptr<sentry::Event> panicEvent(const sentry::Client* client, const std::exception_ptr& value) {
  if (!client) return nullptr;
  PanicInfo p = inspect(value);
  std::unique_ptr<sentry::Event> e;
  if (p.kind == PanicKind::Error) {
    // Errors go out as exceptions; text and other values go out as messages, with the throw's
    // stack attached as a crashed thread.
    e = std::make_unique<sentry::Event>(client->EventFromException(value, sentry::Level::Fatal));
  } else {
    e = std::make_unique<sentry::Event>(client->EventFromMessage(p.text, sentry::Level::Fatal));
    // The stack that matters is the throw's, not the reporter's.
    sentry::RawStack raw = sentry::ThrowStack(value);
    if (!raw.empty()) {
      sentry::Thread t;
      t.crashed = true;
      t.stacktrace = sentry::Symbolize(raw);
      e->threads = {std::move(t)};
    }
  }
  return e;
}

std::string ReportPanic(const base::Context& ctx, std::string_view site, const std::exception_ptr& value,
                        std::vector<Attr> attrs) {
  // The stack of the throw is preferred; the current call's stack stands in when none was
  // recorded.
  sentry::RawStack raw = sentry::ThrowStack(value);
  if (raw.empty()) raw = sentry::CaptureRawStack(1);
  std::string stack = sentry::StackText(raw);

  // SentrySkip keeps this line from being reported as an event of its own, since the event is sent
  // separately below. The caller's attributes follow the four fixed ones, whose positions the
  // tests rely on.
  std::vector<Attr> line = {{"site", std::string(site)}, {"panic", panicText(value)}, {"stack", stack}, SentrySkip()};
  line.insert(line.end(), attrs.begin(), attrs.end());
  Default().Log(ctx, kError, "panic recovered", std::move(line));

  // Marked before the early returns, so panics are counted with no tracker bound and for repeats
  // within a pass too.
  if (const auto* m = ctx.Value(kMonitorKey); m && *m) (*m)->mark();
  if (!SentryBound()) return "";

  std::string panicLine = "panic recovered: " + std::string(site) + ": " + normalisePanic(value);
  // Reserved before counting because count stores it with the line: a repeat on another thread,
  // arriving while the first event is still being sent, can already answer this id.
  std::string id = reservedEventID();
  auto ps = passOf(ctx);
  if (ps) {
    auto a = ps->count(ctx, kError, panicLine, {}, id);
    // A repeat sends nothing and answers the stored id, which is empty if the first event was
    // dropped.
    if (!a.first) return a.ref;
  }

  std::shared_ptr<sentry::Hub> hub = sentry::GetHubFromContext(ctx);
  if (!hub) hub = sentry::CurrentHub();
  // The tags and context below go on the clone's scope, so they describe this panic and not what
  // the original hub reports next.
  auto clone = hub->Clone();
  auto scope = clone->scope();
  scope->SetTag("panic.site", std::string(site));

  std::vector<leafAttr> leaves;
  for (const auto& a : attrs) leaves = appendLeaves(std::move(leaves), "", a.key, a.value);
  if (!leaves.empty()) {
    sentry::Value::Map pc;
    for (const auto& l : leaves) {
      std::string key = l.key;
      // Repeated keys are numbered from 2 so that no value is overwritten: two job_id attributes
      // become "job_id" and "job_id#2".
      for (int n = 2; pc.count(key); ++n) key = l.key + "#" + std::to_string(n);
      pc[key] = SentryValue(l.val);
      // Compares the leaf's own key, not the numbered one, so a repeated tenant_id still sets the
      // tag.
      if (l.key == "tenant_id") scope->SetTag("tenant.id", l.val.Text());
      if (l.key == "tenant_slug") scope->SetTag("tenant.slug", l.val.Text());
    }
    scope->SetContext("panic", std::move(pc));
  }

  auto client = clone->client();
  auto event = panicEvent(client.get(), value);
  if (!event) return "";
  event->event_id = id;
  sentry::Hint hint;
  // scrubEvent rethrows this value to recognise ErrAbortHandler and drop the event.
  hint.recovered = value;
  hint.context = ctx;
  std::string got = clone->CaptureEvent(std::move(*event), hint);
  if (!got.empty()) return got;
  // An empty id means nothing was sent, so the stored id is cleared and repeats do not cite an
  // event that does not exist.
  if (ps) ps->setRef(kError, panicLine, "");
  return "";
}

void Recover(const base::Context& ctx, std::string_view site, std::vector<Attr> attrs) {
  std::exception_ptr e = std::current_exception();
  if (!e) return;
  (void)ReportPanic(ctx, site, e, std::move(attrs));
}

// ---- pass and monitor scope ----

pass::Answer pass::count(const base::Context& ctx, Level level, const std::string& line, std::vector<Attr> attrs,
                         const std::string& reserved) {
  std::lock_guard<std::mutex> l(mu_);
  // After end, each call is answered as a first occurrence without an id, so reports go out
  // without de-duplication.
  if (ended_) return {true, ""};
  auto key = std::make_pair(level, line);
  auto it = seen_.find(key);
  bool fresh = false;
  std::shared_ptr<passCount> c;
  if (it != seen_.end()) {
    c = it->second;
  } else {
    // The lookup comes first, so lines already known keep counting in a full window. A new line is
    // not stored but is still answered as first: overflow costs de-duplication, not reports.
    if (seen_.size() >= kMaxPassLines) {
      uncounted_++;
      return {true, ""};
    }
    c = std::make_shared<passCount>(passCount{ctx, attrs, 0, {}, reserved});
    seen_[key] = c;
    order_.push_back(key);
    fresh = true;
  }
  c->n++;
  c->sampleTenant(attrs);
  return {fresh, c->ref};
}

void pass::setRef(Level level, const std::string& line, const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = seen_.find({level, line}); it != seen_.end()) it->second->ref = id;
}

// The stored contexts may hold a shared pointer to this very pass, a cycle that would keep it
// alive; clearing seen_ breaks it. uncounted_ keeps its value.
void pass::end() {
  std::lock_guard<std::mutex> l(mu_);
  ended_ = true;
  seen_.clear();
  order_.clear();
}

int pass::uncounted() const {
  std::lock_guard<std::mutex> l(mu_);
  return uncounted_;
}

int pass::occurrences(Level level, const std::string& line) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = seen_.find({level, line});
  return it == seen_.end() ? 0 : it->second->n;
}

std::vector<std::string> pass::tenants(Level level, const std::string& line) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = seen_.find({level, line});
  return it == seen_.end() ? std::vector<std::string>{} : it->second->tenants;
}

// Only the first tenant_slug of a call is looked at, because the loop returns whether the slug is
// new or already known. At most ten distinct slugs are kept, in order of arrival.
void pass::passCount::sampleTenant(const std::vector<Attr>& attrs) {
  if (tenants.size() >= kMaxTenants) return;
  for (const auto& a : attrs) {
    if (a.key != "tenant_slug") continue;
    std::string slug = a.value.Text();
    for (const auto& t : tenants)
      if (t == slug) return;
    tenants.push_back(slug);
    return;
  }
}

void monitorScope::mark() {
  // Each lock is released before the parent's is taken, so the walk holds one lock at a time. Raw
  // pointers suffice because each scope shares ownership of its parent.
  for (monitorScope* s = this; s; s = s->parent_.get()) {
    std::lock_guard<std::mutex> l(s->mu_);
    s->panics_++;
  }
}

int monitorScope::panics() const {
  std::lock_guard<std::mutex> l(mu_);
  return panics_;
}

base::Context withPass(const base::Context& ctx, std::shared_ptr<pass> p) {
  return base::WithValue(ctx, kPassKey, std::move(p));
}

base::Context withMonitorScope(const base::Context& ctx, std::shared_ptr<monitorScope> m) {
  return base::WithValue(ctx, kMonitorKey, std::move(m));
}

}  // namespace wendrel::logging
