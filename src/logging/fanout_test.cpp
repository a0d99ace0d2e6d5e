/*
 * Drives the fanout handler through a real logger, with JSON output collected in a string and a
 * fake tracker that writes down what it receives. A record can reach three places, the printed
 * output, the tracker's log handler and its capture callback, and the tests check which of them it
 * reaches and with which keys. The contexts carry no request Diag, so errors go straight to
 * capture. The slot starts unbound, and a test calls bind when it wants the tracker to take part.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"
#include "logging/handlers.h"

namespace wendrel::logging {
namespace {

// One shared background context, returned by reference.
const base::Context& bg() {
  static base::Context c = base::Context::Background();
  return c;
}

// What the fake tracker saw.
struct Seen {
  // Guards logs and reports, which handlers and the capture callback may append to from several
  // threads. The tests read them without the lock, after the logging is done.
  std::mutex mu;
  struct Entry {
    Level level;
    std::string msg;
    std::string prefix;  // groups replayed on the tracker handler
    std::vector<std::string> attrs;
  };
  std::vector<Entry> logs;
  struct Report {
    std::string err;
    std::string msg;
    std::map<std::string, std::string> ctx;
  };
  std::vector<Report> reports;
  // Atomic because handlers are derived without holding mu.
  std::atomic<int> derivations{0};
};

// The tracker's log handler: forwards records at its levels into Seen.
class FakeLogs : public Handler, public std::enable_shared_from_this<FakeLogs> {
 public:
  FakeLogs(std::shared_ptr<Seen> seen, Level min) : seen_(std::move(seen)), min_(min) {}
  bool Enabled(const base::Context&, Level l) const override { return l >= min_; }
  base::Error Handle(const base::Context&, const Record& r) const override {
    std::lock_guard<std::mutex> lock(seen_->mu);
    std::vector<std::string> attrs = attrs_;
    for (const auto& a : r.attrs) attrs.push_back(prefix_ + a.key + "=" + a.value.Text());
    seen_->logs.push_back({r.level, r.message, prefix_, attrs});
    // An error on purpose: the fanout drops the tracker handler's result, so a failing tracker
    // does not become the logger's failure.
    return base::New("ignored");
  }
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> as) const override {
    // Counts the replayed calls, which lets a test see whether the fanout reuses its derived
    // handler.
    ++seen_->derivations;
    auto h = std::make_shared<FakeLogs>(*this);
    // The prefix is applied when the attribute is added, so a group opened later does not change
    // it: id added inside group job stays "job.id=7" after WithGroup("step").
    for (const auto& a : as) h->attrs_.push_back(prefix_ + a.key + "=" + a.value.Text());
    return h;
  }
  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    ++seen_->derivations;
    auto h = std::make_shared<FakeLogs>(*this);
    h->prefix_ += name + ".";
    return h;
  }

 private:
  std::shared_ptr<Seen> seen_;
  Level min_;
  std::string prefix_;
  std::vector<std::string> attrs_;
};

TrackerBinding fakeBinding(const std::shared_ptr<Seen>& seen, Level min = kWarn) {
  TrackerBinding b;
  b.log_handler = std::make_shared<FakeLogs>(seen, min);
  // Holds seen by shared pointer, so the record outlives any binding that still refers to it.
  b.capture = [seen](const base::Context&, const base::Error& err, const std::string& msg,
                     const std::map<std::string, std::string>& ctx) {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->reports.push_back({err.message(), msg, ctx});
  };
  return b;
}

struct Fixture {
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>([o = out](std::string_view s) {
    o->append(s);
    return base::Error();
  });
  // Must come before log, whose handler keeps a pointer to it.
  TrackerSlot slot;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  Logger log;
  explicit Fixture(Level baseMin = kDebug) : log(NewFanout(NewJSONHandler(sink, baseMin), &slot)) {}
  // A failed ASSERT here leaves bind alone, not the test that called it.
  void bind(Level min = kWarn) { ASSERT_TRUE(slot.Bind(fakeBinding(seen, min))); }
  // Counts newlines, which works because a record is written as one line and newlines inside
  // strings are escaped.
  size_t lines() const { return static_cast<size_t>(std::count(out->begin(), out->end(), '\n')); }
};

// The error is chosen by the bare name of a leaf, so a group around it makes no difference. A true
// sentry.skip cancels the report wherever it stands, even after the error or inside a group. The
// key must be exactly "error" or "err", and the value a non-null error once deferred values are
// resolved; a string under "error" does not count.
TEST(Fanout, ReportsTheFirstErrorUnlessSkipped) {
  const base::Error e1 = base::New("first"), e2 = base::New("second");
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
    const char* reported;  // nullptr: no report
  } cases[] = {
      {"err before error", {{"err", e1}, {"error", e2}}, "first"},
      {"err inside a group", {{"g", Value::Group({{"err", e1}})}}, "first"},
      {"skip after", {{"error", e1}, SentrySkip()}, nullptr},
      {"skip before", {SentrySkip(), {"error", e1}}, nullptr},
      {"skip in a group", {{"error", e1}, {"g", Value::Group({SentrySkip()})}}, nullptr},
      {"skip false", {{"error", e1}, {"sentry.skip", false}}, "first"},
      {"error as a string", {{"error", "first"}}, nullptr},
      {"nil error", {{"error", base::Error()}}, nullptr},
      {"other keys", {{"Error", e1}, {"error_message", e1}, {"cause", e1}}, nullptr},
      {"deferred error", {{"error", Value::Deferred([e1] { return Value(e1); })}}, "first"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh fixture for each case, since a slot can be bound once and the reports must start
    // empty.
    Fixture f;
    f.bind();
    f.log.Error("job failed", tc.attrs);
    EXPECT_EQ(f.lines(), 1u);  // always printed
    if (tc.reported) {
      ASSERT_EQ(f.seen->reports.size(), 1u);
      EXPECT_EQ(f.seen->reports[0].err, tc.reported);
      EXPECT_EQ(f.seen->reports[0].msg, "job failed");
    } else {
      EXPECT_TRUE(f.seen->reports.empty());
    }
  }
}

// The fake handler accepts warn and above, so the warning is forwarded and the info record is just
// printed. Capture starts at error level, whatever the record carries.
TEST(Fanout, WarnWithErrorReachesLogsButIsNotCaptured) {
  Fixture f;
  f.bind();
  f.log.Warn("retrying", {{"error", base::New("x")}});
  f.log.Info("fine");
  EXPECT_EQ(f.lines(), 2u);
  EXPECT_TRUE(f.seen->reports.empty());
  ASSERT_EQ(f.seen->logs.size(), 1u);
  EXPECT_EQ(f.seen->logs[0].msg, "retrying");
}

TEST(Fanout, NothingReachesTheTrackerBeforeItIsBound) {
  Fixture f;
  // Derived while the slot is empty. The fanout notes the group and the attribute so that it can
  // replay them once there is a binding.
  Logger l = f.log.WithGroup("job").With({{"id", 7}});
  l.Error("job failed", {{"error", base::New("x")}});
  EXPECT_EQ(f.lines(), 1u);
  EXPECT_TRUE(f.seen->reports.empty());
  EXPECT_TRUE(f.seen->logs.empty());
  EXPECT_NE(f.out->find("\"job\":{\"id\":7,\"error\":\"x\"}"), std::string::npos) << *f.out;

  // A logger made before the binding reports with its groups and attributes.
  f.bind();
  l.Error("job failed", {{"error", base::New("y")}, {"n", 2}});
  ASSERT_EQ(f.seen->reports.size(), 1u);
  // The report context joins the logger's own attributes with those of the record, under dotted
  // keys. The first record was logged before the binding and is not sent later.
  EXPECT_EQ(f.seen->reports[0].ctx, (std::map<std::string, std::string>{
                                        {"job.id", "7"}, {"job.error", "y"}, {"job.n", "2"}}));
  ASSERT_EQ(f.seen->logs.size(), 1u);
  EXPECT_EQ(f.seen->logs[0].prefix, "job.");
  EXPECT_EQ(f.seen->logs[0].attrs, (std::vector<std::string>{"job.id=7", "job.error=y", "job.n=2"}));
}

TEST(Fanout, TrackerHandlerIsDerivedOncePerLogger) {
  Fixture f;
  f.bind();
  Logger l = f.log.WithGroup("job").With({{"id", 7}}).WithGroup("step");
  for (int i = 0; i < 3; ++i) l.Warn("w");
  // One for each of the two groups and the With call, all replayed at the first warning. The other
  // two warnings reuse the stored handler, and the loggers made along the way never log, so they
  // derive nothing.
  EXPECT_EQ(f.seen->derivations.load(), 3);
  EXPECT_EQ(f.seen->logs.size(), 3u);
}

TEST(Fanout, ClientAddressesStayOutOfTheReportContext) {
  Fixture f;
  f.bind();
  f.log.Error("request failed", {{"error", base::New("x")},
                                 {"client_ip", "203.0.113.9"},
                                 {"req", Value::Group({{"remote_addr", "203.0.113.9:5000"}})},
                                 {"listen_addr", ":8090"},
                                 {"status", 502},
                                 {"status", 503}});
  // The printed line keeps the addresses; they are left out of the report context alone.
  EXPECT_NE(f.out->find("\"client_ip\":\"203.0.113.9\""), std::string::npos);
  EXPECT_NE(f.out->find("\"remote_addr\":\"203.0.113.9:5000\""), std::string::npos);
  ASSERT_EQ(f.seen->reports.size(), 1u);
  // The filter looks at the leaf name, so remote_addr is dropped even inside req, while
  // listen_addr passes. The context is a map, so the second status replaces the first and 503
  // remains.
  EXPECT_EQ(f.seen->reports[0].ctx, (std::map<std::string, std::string>{
                                        {"error", "x"}, {"listen_addr", ":8090"}, {"status", "503"}}));
}

// The two reports share their message and differ in their error text, so a grouping by message
// puts them together.
TEST(Fanout, SameMessageSameFingerprint) {
  Fixture f;
  f.bind();
  f.log.Error("post result failed", {{"error", base::New("timeout")}});
  f.log.Error("post result failed", {{"error", base::New("refused")}});
  ASSERT_EQ(f.seen->reports.size(), 2u);
  EXPECT_EQ(f.seen->reports[0].msg, f.seen->reports[1].msg);
  EXPECT_NE(f.seen->reports[0].err, f.seen->reports[1].err);
}

// Before the binding the base handler alone decides, and it refuses warnings. Afterwards the
// tracker's own minimum opens warn but not info.
TEST(Fanout, EnabledWhenEitherSideIs) {
  Fixture f(kError);
  EXPECT_FALSE(f.log.handler()->Enabled(bg(), kWarn));
  EXPECT_TRUE(f.log.handler()->Enabled(bg(), kError));
  f.bind(kWarn);
  EXPECT_TRUE(f.log.handler()->Enabled(bg(), kWarn));
  EXPECT_FALSE(f.log.handler()->Enabled(bg(), kInfo));
  f.log.Warn("w");
  EXPECT_EQ(f.lines(), 0u);  // not printed...
  ASSERT_EQ(f.seen->logs.size(), 1u);  // ...but forwarded
}

TEST(Fanout, ErrorRecordsAreCapturedEvenBelowTheBaseMinimum) {
  // A base handler that prints nothing still lets errors be reported.
  Fixture f(100);
  // The minimum of 100 lies above error level. The fanout still calls error records enabled, so
  // they reach Handle and are captured though nothing is printed.
  f.bind();
  f.log.Error("m", {{"error", base::New("x")}});
  EXPECT_EQ(f.lines(), 0u);
  EXPECT_EQ(f.seen->reports.size(), 1u);
}

TEST(Fanout, SecondBindingIsIgnored) {
  Fixture f;
  f.bind();
  auto other = std::make_shared<Seen>();
  // Bind swaps in a binding only while the slot is empty, so a second one is discarded and the
  // first keeps receiving records.
  EXPECT_FALSE(f.slot.Bind(fakeBinding(other)));
  f.log.Warn("w");
  EXPECT_EQ(f.seen->logs.size(), 1u);
  EXPECT_TRUE(other->logs.empty());
}

TEST(Fanout, ConcurrentRecordsAndBinding) {
  Fixture f;
  Logger l = f.log.WithGroup("job").With({{"id", 1}});
  std::vector<base::Task> tasks;
  // Four tasks of 200 records give the 800 lines expected below.
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back("logger", [&l] {
      for (int i = 0; i < 200; ++i) l.Error("failed", {{"error", base::New("x")}, {"i", i}});
    });
  // Runs while the tasks may already be logging. Records handled before it are printed and not
  // reported, so the number of reports is not fixed.
  f.bind();
  // The output and the lists are read without a lock from here on, which needs the tasks to have
  // ended.
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(f.lines(), 800u);
  // Lines never interleave: each one is a whole object.
  size_t pos = 0, n = 0;
  while (pos < f.out->size()) {
    size_t end = f.out->find('\n', pos);
    std::string line = f.out->substr(pos, end - pos);
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
    pos = end + 1;
    ++n;
  }
  EXPECT_EQ(n, 800u);
  EXPECT_EQ(f.seen->reports.size(), f.seen->logs.size());
}

TEST(Leaves, AppendLeaves) {
  std::vector<leafAttr> l;
  // A group with an empty key adds no segment, so its members stay directly under "job.". The
  // member without key or value is dropped, and g adds its own segment, giving "job.g.b".
  l = appendLeaves(std::move(l), "job.", "", Value::Group({{"a", 1}, {"", Value()}, {"g", Value::Group({{"b", 2}})}}));
  l = appendLeaves(std::move(l), "", "", Value());
  // An empty value under a real key is kept, unlike the keyless one above.
  l = appendLeaves(std::move(l), "", "c", Value());
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].key, "job.a");
  EXPECT_EQ(l[0].name, "a");
  EXPECT_EQ(l[1].key, "job.g.b");
  EXPECT_EQ(l[1].name, "b");
  EXPECT_EQ(l[2].key, "c");
  EXPECT_EQ(l[2].val.kind(), Value::Kind::Empty);
}

}  // namespace
}  // namespace wendrel::logging
