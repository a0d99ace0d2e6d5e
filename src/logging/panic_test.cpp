/*
 * Follows a thrown value through ReportPanic to the log record and to the tracker event. Log
 * records are caught by a handler installed as the process default behind the real fan-out, and
 * events by a recorder that takes the place of the HTTP transport. The PanicUnbound tests must run
 * before PanicBound, whose suite setup binds the tracker. Helpers throw and catch at once to
 * obtain an exception_ptr of a chosen type, which decides how the panic is named, logged and sent.
 */
#include "logging/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "logging/bind.h"
#include "logging/handlers.h"
#include "logging/scrub.h"
#include "logging/sentry_stack.h"
#include "logging/sentry_testing.h"

namespace wendrel::logging {
namespace {

// Records every record it is given (through the real fan-out).
class RecordingHandler : public Handler {
 public:
  // Accepts each level, so whatever a test finds missing was not filtered here.
  bool Enabled(const base::Context&, Level) const override { return true; }
  base::Error Handle(const base::Context&, const Record& r) const override {
    std::lock_guard<std::mutex> l(mu);
    records.push_back(r);
    return {};
  }
  // Derived loggers share this same handler, so their records land in the same list; the added
  // attributes and group names are ignored. This needs self to be set, otherwise lock gives null.
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr>) const override { return self.lock(); }
  std::shared_ptr<const Handler> WithGroup(std::string) const override { return self.lock(); }
  std::vector<Record> Take() {
    std::lock_guard<std::mutex> l(mu);
    // A moved-from vector is left in an unspecified state, so the clear below makes it surely
    // empty for the next records.
    auto out = std::move(records);
    records.clear();
    return out;
  }
  // Weak, because a shared pointer to itself would keep the handler alive for good.
  std::weak_ptr<const Handler> self;
  // Mutable because Handle is const yet has to store the record.
  mutable std::mutex mu;
  mutable std::vector<Record> records;
};

// Replaces the process-wide default, so a recorder installed by an earlier test no longer receives
// what goes through Default. self is set before the handler is handed to the logger.
std::shared_ptr<RecordingHandler> installRecorder() {
  auto h = std::make_shared<RecordingHandler>();
  h->self = h;
  SetDefault(Logger(NewFanout(h, &ProcessTracker())));
  return h;
}

// Matches none of the typed handlers in inspect, so it takes the path where only the type name is
// known.
struct Opaque {
  int a = 1;
};

// Throws v as exactly T, which selects the handler in inspect: an int is reported as "int" and a
// std::string as "string".
template <class T>
std::exception_ptr thrown(T v) {
  try {
    throw v;
  } catch (...) {
    return std::current_exception();
  }
}

// Keeping this function out of line, with a statement after the call, helps it keep a stack frame
// of its own, whose name the tests look for. For three elements the index is 5, so at throws
// std::out_of_range.
[[gnu::noinline]] int indexPastEnd(const std::vector<int>& v) {
  int x = v.at(v.size() + 2);
  asm volatile("");
  return x;
}

std::exception_ptr outOfRange() {
  try {
    std::vector<int> v{1, 2, 3};
    indexPastEnd(v);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Raises the panic as the program raises its own; StringPanicEvent looks for this function's name
// in the event's stack.
std::exception_ptr stringPanic(const std::string& s) {
  try {
    sentry::Panic(s);
  } catch (...) {
    return std::current_exception();
  }
}

// The first match wins; null when the key is absent.
const Attr* findAttr(const Record& r, const std::string& key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return &a;
  return nullptr;
}

// Runs before the tracker is bound (tests run in the order written).
TEST(PanicUnbound, OneLogLineAndNoID) {
  auto rec = installRecorder();
  std::string id = ReportPanic(base::Context::Background(), "runner: job panicked", outOfRange(), {{"job_id", "j1"}});
  EXPECT_EQ(id, "");
  auto records = rec->Take();
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_EQ(r.level, kError);
  EXPECT_EQ(r.message, "panic recovered");
  // Four fixed attributes (site, panic, stack and the skip mark) plus the caller's job_id.
  ASSERT_EQ(r.attrs.size(), 5u);
  EXPECT_EQ(r.attrs[0].key, "site");
  EXPECT_EQ(r.attrs[0].value.AsString(), "runner: job panicked");
  EXPECT_EQ(r.attrs[1].key, "panic");
  // This text comes from libstdc++'s message for a failed vector::at, so the check is tied to that
  // library.
  EXPECT_NE(r.attrs[1].value.Text().find("_M_range_check"), std::string::npos);
  EXPECT_EQ(r.attrs[2].key, "stack");
  // The stack is the throw's: it holds the function that indexed past the end.
  EXPECT_NE(r.attrs[2].value.AsString().find("indexPastEnd"), std::string::npos) << r.attrs[2].value.AsString();
  EXPECT_EQ(r.attrs[3].key, "sentry.skip");
  EXPECT_TRUE(r.attrs[3].value.AsBool());
  EXPECT_EQ(r.attrs[4].key, "job_id");
}

TEST(PanicUnbound, LineForEachKind) {
  auto rec = installRecorder();
  // One value for each way inspect finds a text: a text panic, a type it cannot look into, and a
  // number.
  struct Case {
    std::exception_ptr v;
    std::string panicText;
  } cases[] = {
      {stringPanic("boom"), "boom"},
      {thrown(Opaque{}), "wendrel::logging::(anonymous namespace)::Opaque{...}"},
      {thrown(42), "42"},
  };
  for (const auto& c : cases) {
    ReportPanic(base::Context::Background(), "runner: claim loop panicked", c.v, {{"lane", "run"}});
    auto records = rec->Take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "panic recovered");
    EXPECT_EQ(findAttr(records[0], "site")->value.AsString(), "runner: claim loop panicked");
    EXPECT_EQ(findAttr(records[0], "panic")->value.Text(), c.panicText);
    EXPECT_FALSE(findAttr(records[0], "stack")->value.AsString().empty());
    EXPECT_EQ(findAttr(records[0], "lane")->value.AsString(), "run");
  }
}

TEST(PanicUnbound, RecoverOnlyInsideACatch) {
  auto rec = installRecorder();
  // No exception is being handled here, so std::current_exception is null and Recover returns
  // before logging.
  Recover(base::Context::Background(), "runner: heartbeat panicked");
  EXPECT_TRUE(rec->Take().empty());
  try {
    throw std::logic_error("bad state 3");
  } catch (...) {
    Recover(base::Context::Background(), "runner: heartbeat panicked");
  }
  auto records = rec->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(findAttr(records[0], "panic")->value.Text(), "bad state 3");
}

TEST(NormalisePanic, Table) {
  EXPECT_EQ(normalisePanic(thrown(std::out_of_range("index out of range [5] with length 3"))),
            "std::out_of_range: index out of range [#] with length #");
  // Different numbers must give the same line, because a pass compares these lines to recognise a
  // repeat.
  EXPECT_EQ(normalisePanic(thrown(std::out_of_range("index out of range [5] with length 3"))),
            normalisePanic(thrown(std::out_of_range("index out of range [17] with length 12"))));
  EXPECT_EQ(normalisePanic(stringPanic("job 8812 on port 443")), "string: job # on port #");
  EXPECT_EQ(normalisePanic(thrown(42)), "int: #");
  EXPECT_EQ(normalisePanic(thrown(std::string("x1y22"))), "string: x#y#");
  // Digits of other scripts are not ASCII digits.
  EXPECT_EQ(normalisePanic(stringPanic("\xd9\xa3 items")), "string: \xd9\xa3 items");
  // "string: " takes 8 bytes, so 112 of the 200 letters fit before the limit of 120 stops the
  // loop. The upper bound of 124 leaves room for a whole multi-byte character: a four-byte one
  // begun at 119 bytes ends at 123.
  std::string longText(200, 'a');
  std::string n = normalisePanic(stringPanic(longText));
  EXPECT_GE(n.size(), 120u);
  EXPECT_LE(n.size(), 124u);
  EXPECT_EQ(n.rfind("string: aaa", 0), 0u);
  // The cut falls after a whole character: "string: " and 111 letters leave
  // 119 bytes, so the two-byte "\xc3\xa9" that follows is kept whole.
  std::string accented = normalisePanic(stringPanic(std::string(111, 'a') + "\xc3\xa9" + "tail"));
  EXPECT_EQ(accented, "string: " + std::string(111, 'a') + "\xc3\xa9");
  // A long digit run counts as one "#", so the cut comes later in the text.
  std::string digits = "v" + std::string(300, '7') + std::string(150, 'b');
  // "string: v#" takes 10 bytes, so 110 of the 150 letters b are copied before the limit is
  // reached.
  std::string nd = normalisePanic(stringPanic(digits));
  EXPECT_EQ(nd.substr(0, 11), "string: v#b");
  EXPECT_GE(nd.size(), 120u);
}

TEST(ReservedEventID, Form) {
  std::string a = reservedEventID(), b = reservedEventID();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// The recorder and the flush function are static: they are made once and shared by the whole
// suite, while each test gets a fresh log recorder. Tests therefore find their own event by its id
// and do not count all events.
class PanicBound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rec = new testing::Recorder();
    SentryConfig c;
    // The host lies under the reserved .invalid name, and the transport set below hands requests
    // to the recorder instead of a network.
    c.DSN = "https://runner@sentry.invalid/1";
    c.Component = "wendrel";
    c.HTTPTransport = rec->RoundTripper();
    auto [f, err] = BindSentry(c);
    ASSERT_FALSE(err);
    flush = new FlushFunc(f);
  }
  void SetUp() override { logs = installRecorder(); }

  // The event sent under `id`.
  static nlohmann::json event(const std::string& id) {
    (*flush)();
    // The flush above comes first so that queued events have a chance to reach the recorder. When
    // no payload has the id, the result is a null JSON value, which callers test for.
    for (const auto& it : rec->Items("event"))
      if (it.payload["event_id"] == id) return it.payload;
    return nullptr;
  }

  std::shared_ptr<RecordingHandler> logs;
  static testing::Recorder* rec;
  static FlushFunc* flush;
};
testing::Recorder* PanicBound::rec = nullptr;
// Initialised before main, so the environment is registered before the tests start; GoogleTest
// takes ownership of it.
[[maybe_unused]] auto* const kCloseAtExit = ::testing::AddGlobalTestEnvironment(new testing::CloseProcessClient());
FlushFunc* PanicBound::flush = nullptr;

// Looks for a substring because symbol names may carry a namespace and parameter list around the
// function's name.
bool framesMention(const nlohmann::json& frames, const std::string& fn) {
  for (const auto& f : frames)
    if (f.value("function", "").find(fn) != std::string::npos) return true;
  return false;
}

TEST_F(PanicBound, StringPanicEvent) {
  std::string id = ReportPanic(base::Context::Background(), "runner: job panicked", stringPanic("boom"));
  ASSERT_EQ(id.size(), 32u);
  auto ev = event(id);
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["message"], "boom");
  EXPECT_EQ(ev["tags"]["panic.site"], "runner: job panicked");
  EXPECT_EQ(ev["tags"]["component"], "wendrel");
  // A text panic is sent as a message, so its stack is under threads and not under an exception.
  EXPECT_TRUE(framesMention(ev["threads"]["values"][0]["stacktrace"]["frames"], "stringPanic"));
  // The log line reaches the tracker only as a log entry, never as an exception.
  for (const auto& it : rec->Items("event"))
    EXPECT_NE(it.payload["tags"].value("log.message", ""), "panic recovered");
}

TEST_F(PanicBound, OutOfRangeIsAnExceptionWithTheThrowStack) {
  std::string id = ReportPanic(base::Context::Background(), "runner: job panicked", outOfRange(), {{"job_id", 1}});
  ASSERT_EQ(id.size(), 32u);
  auto ev = event(id);
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["level"], "fatal");
  const auto& ex = ev["exception"]["values"].back();
  // An error kind is sent as an exception, which carries the stack itself.
  EXPECT_EQ(ex["type"], "std::out_of_range");
  EXPECT_TRUE(framesMention(ex["stacktrace"]["frames"], "indexPastEnd")) << ex["stacktrace"].dump();
  EXPECT_EQ(ev["contexts"]["panic"]["job_id"], 1);
}

TEST_F(PanicBound, UnknownTypeAndNumbers) {
  std::string id = ReportPanic(base::Context::Background(), "site", thrown(Opaque{}));
  auto ev = event(id);
  ASSERT_FALSE(ev.is_null());
  // Both values are of the Other kind, so their text becomes the event's message.
  EXPECT_EQ(ev["message"], "wendrel::logging::(anonymous namespace)::Opaque{...}");
  std::string id42 = ReportPanic(base::Context::Background(), "site", thrown(42));
  auto ev42 = event(id42);
  ASSERT_FALSE(ev42.is_null());
  EXPECT_EQ(ev42["message"], "42");
  EXPECT_EQ(ev42["level"], "fatal");
}

TEST_F(PanicBound, PanicContextAndTenantTags) {
  // Covers three rules at once: the repeated job_id is numbered, the group is flattened to "g.k",
  // and the tenant attributes become tags as well as context entries.
  std::string id = ReportPanic(base::Context::Background(), "site", stringPanic("x"),
                               {{"job_id", 1}, {"job_id", 2}, {"tenant_slug", "acme"}, {"tenant_id", 9},
                                {"g", Value::Group({{"k", "v"}})}});
  auto ev = event(id);
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["contexts"]["panic"]["job_id"], 1);
  EXPECT_EQ(ev["contexts"]["panic"]["job_id#2"], 2);
  EXPECT_EQ(ev["contexts"]["panic"]["g.k"], "v");
  EXPECT_EQ(ev["tags"]["tenant.slug"], "acme");
  // Tags hold text, so the number 9 arrives as "9", while job_id stays a number in the context.
  EXPECT_EQ(ev["tags"]["tenant.id"], "9");
}

TEST_F(PanicBound, DroppedByScrubbingGivesNoID) {
  // scrubEvent answers null for this error, the capture gives no id, and ReportPanic passes the
  // empty string on.
  std::string id = ReportPanic(base::Context::Background(), "site", thrown(ErrAbortHandler));
  EXPECT_EQ(id, "");
}

TEST_F(PanicBound, PassSendsEachLineOnce) {
  auto p = std::make_shared<pass>(base::Context::Background());
  auto ctx = withPass(base::Context::Background(), p);
  // Both texts normalise to "index # of #", so the second call is a repeat and gets the first
  // call's id.
  std::string a = ReportPanic(ctx, "site", thrown(std::out_of_range("index 5 of 3")));
  std::string b = ReportPanic(ctx, "site", thrown(std::out_of_range("index 17 of 12")));
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(b, a);
  (*flush)();
  int withID = 0;
  // The comparison adds 1 for each event with this id, so a second send would show up as 2.
  for (const auto& it : rec->Items("event")) withID += it.payload["event_id"] == a;
  EXPECT_EQ(withID, 1);
  EXPECT_EQ(p->occurrences(kError, "panic recovered: site: std::out_of_range: index # of #"), 2);
  // A dropped event clears the line's id, so its repeats cite none.
  std::string c = ReportPanic(ctx, "site", thrown(ErrAbortHandler));
  std::string d = ReportPanic(ctx, "site", thrown(ErrAbortHandler));
  EXPECT_EQ(c, "");
  EXPECT_EQ(d, "");
  // Every report is still logged.
  EXPECT_EQ(logs->Take().size(), 4u);
  p->end();
  // Ending the pass forgets its lines, so a line counted twice before now answers 0.
  EXPECT_EQ(p->occurrences(kError, "panic recovered: site: std::out_of_range: index # of #"), 0);
}

TEST(Pass, FullWindowAndTenants) {
  pass p(base::Context::Background());
  // Fills the window with exactly 200 distinct lines, the most a pass keeps.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(p.count(base::Context::Background(), kError, "l" + std::to_string(i), {}, "r").first);
  // The 201st line is not stored: it is answered as first, and the offered "r2" is not returned.
  auto extra = p.count(base::Context::Background(), kError, "new line", {}, "r2");
  EXPECT_TRUE(extra.first);
  EXPECT_EQ(extra.ref, "");
  EXPECT_EQ(p.uncounted(), 1);
  // "l0" is already known, so it still counts in the full window. i % 12 offers the twelve slugs
  // t0 to t11, of which the first ten are kept; "zz" is ignored because only the first tenant_slug
  // of a call is read.
  for (int i = 0; i < 15; ++i)
    p.count(base::Context::Background(), kError, "l0", {{"tenant_slug", "t" + std::to_string(i % 12)}, {"tenant_slug", "zz"}}, "");
  auto t = p.tenants(kError, "l0");
  EXPECT_EQ(t.size(), 10u);
  EXPECT_EQ(t[0], "t0");
}

TEST(MonitorScope, MarksUpTheChain) {
  auto outer = std::make_shared<monitorScope>();
  auto inner = std::make_shared<monitorScope>(outer);
  auto rec = installRecorder();
  // Only the inner scope is in the context; the outer one is reached through its parent pointer.
  ReportPanic(withMonitorScope(base::Context::Background(), inner), "site", thrown(1));
  EXPECT_EQ(inner->panics(), 1);
  EXPECT_EQ(outer->panics(), 1);
}

}  // namespace
}  // namespace wendrel::logging
