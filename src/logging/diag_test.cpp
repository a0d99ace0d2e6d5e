/*
 * Checks the request diagnostics on two levels. The first tests call the classification and the
 * Diag directly, with leaves built by the real appendLeaves. The DiagHooks tests then send records
 * through a real logger, fanout and JSON handler with a fake tracker, so that the calls to
 * noteRecord and setError happen in the order the fanout makes them. They compare what was
 * printed, what was reported and what the Diag kept.
 */
#include "logging/diag.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "logging/handlers.h"

namespace wendrel::logging {
namespace {

// The message starts with "pq: ", so a test can tell from the text which database error was kept.
base::Error dbError(const std::string& code) { return base::Typed(SQLStateError{code}, "pq: " + code); }

// Flattens attributes as the fanout does for a logger with no groups, hence the empty prefix.
std::vector<leafAttr> leavesOf(const std::vector<Attr>& attrs) {
  std::vector<leafAttr> out;
  for (const auto& a : attrs) out = appendLeaves(std::move(out), "", a.key, a.value);
  return out;
}

// The wrapped cases show that the chain is searched, not just the outermost error. With 23505
// around 22021 the answer is false, because the search stops at the outer code and that is neither
// one of the two named codes nor in class 22.
TEST(IsUnstorableText, JudgesTheFirstSQLStateOfTheChain) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"22021 alone", dbError("22021"), true},
      {"22P05 alone", base::Errorf("insert: {}", dbError("22P05")), true},
      {"22001 without request text", dbError("22001"), false},
      {"22001 with request text", RequestText(base::Errorf("insert: {}", dbError("22001"))), true},
      {"request text below the db error", base::Errorf("x: {}", dbError("22001")), false},
      {"23505 with request text", RequestText(dbError("23505")), false},
      {"first of two db errors decides",
       base::Typed(SQLStateError{"23505"}, "outer", dbError("22021")), false},
      {"no db error", base::New("boom"), false},
      {"one-character code", RequestText(dbError("2")), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(IsUnstorableText(tc.err), tc.want);
  }
}

TEST(RequestText, KeepsTheTextAndUnwraps) {
  base::Error inner = base::New("bad byte");
  base::Error e = RequestText(inner);
  EXPECT_EQ(e.message(), "bad byte");
  EXPECT_EQ(e.Unwrap(), inner);
}

// In this table a record is kept as a refusal, counted as another failure, or ignored; no case
// does two of these. The return value is true just for the kept refusal, as it is what lowers the
// record to debug.
TEST(Diag, NoteRecordClassifies) {
  const base::Error refused = dbError("22021");
  struct Case {
    const char* name;
    Level level;
    std::vector<Attr> attrs;
    std::string runner;
    bool want;
    bool refusedKept;
    bool other;
  } cases[] = {
      {"refused text at error", kError, {{"error", refused}}, "", true, true, false},
      {"refused text at warn is another failure", kWarn, {{"error", refused}}, "", false, false, true},
      {"error without an error attribute", kError, {{"msg", "x"}}, "", false, false, true},
      {"error with sentry.skip", kError, {{"error", refused}, SentrySkip()}, "", false, false, true},
      {"warn without errors changes nothing", kWarn, {{"n", 1}}, "", false, false, false},
      {"warn with an error under another key", kWarn, {{"cause", base::New("x")}}, "", false, false, true},
      {"runner request", kError, {{"error", refused}}, "r-1", false, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Diag d;
    // An empty runner is the same as none, since noteRecord tests for emptiness, so the call needs
    // no condition.
    d.SetRunner(tc.runner);
    EXPECT_EQ(d.noteRecord(tc.level, "m", leavesOf(tc.attrs)), tc.want);
    EXPECT_EQ(static_cast<bool>(d.RefusedErr()), tc.refusedKept);
    EXPECT_EQ(d.OtherFailure(), tc.other);
  }
}

TEST(Diag, KeepsFirstsAndStopsWhenFinished) {
  Diag d;
  base::Error e1 = base::New("one"), e2 = base::New("two");
  EXPECT_TRUE(d.setError(e1, "first"));
  // The second error is not stored but still absorbed: true means the caller must not report it.
  EXPECT_TRUE(d.setError(e2, "second"));
  EXPECT_EQ(d.Err(), e1);
  EXPECT_EQ(d.LogMessage(), "first");

  // An empty message leaves the slot free, so "internal a" can still take it.
  d.SetInternalMessage("");
  d.SetInternalMessage("internal a");
  d.SetInternalMessage("internal b");
  EXPECT_EQ(d.InternalMessage(), "internal a");

  base::Error r1 = dbError("22021"), r2 = dbError("22P05");
  EXPECT_TRUE(d.noteRecord(kError, "r1", leavesOf({{"error", r1}})));
  // A later refusal is also lowered to debug, although r1 stays the one kept.
  EXPECT_TRUE(d.noteRecord(kError, "r2", leavesOf({{"error", r2}})));
  EXPECT_EQ(d.RefusedErr(), r1);
  EXPECT_EQ(d.RefusedMessage(), "r1");
  EXPECT_TRUE(d.AnswerTextRefused());
  EXPECT_TRUE(d.Converted());

  d.Finish();
  EXPECT_FALSE(d.setError(e2, "late"));
  // e2 is a plain error and would set otherFailure_ on an open Diag; the finished check returns
  // before that.
  EXPECT_FALSE(d.noteRecord(kError, "late", leavesOf({{"error", e2}})));
  EXPECT_FALSE(d.OtherFailure());
  EXPECT_EQ(d.Err(), e1);
  d.SetInternalMessage("after");  // still acts, but the first stays
  // Finish does not block this question, and the refusal noted earlier still stands.
  EXPECT_TRUE(d.AnswerTextRefused());
}

TEST(Diag, AnotherFailureKeepsTheAnswerMasked) {
  Diag d;
  EXPECT_TRUE(d.noteRecord(kError, "r", leavesOf({{"error", dbError("22021")}})));
  // One plain failure after the refusal is enough to turn the answer back to false.
  EXPECT_FALSE(d.noteRecord(kError, "other", leavesOf({{"error", base::New("x")}})));
  EXPECT_FALSE(d.AnswerTextRefused());
  EXPECT_FALSE(d.Converted());
}

TEST(DiagFrom, OnlyANonNullRecordCounts) {
  base::Context bg = base::Context::Background();
  EXPECT_EQ(DiagFrom(bg), nullptr);
  // Here the key is present but holds a null pointer, which must look the same to callers as no
  // Diag at all.
  EXPECT_EQ(DiagFrom(WithDiag(bg, nullptr)), nullptr);
  auto d = std::make_shared<Diag>();
  EXPECT_EQ(DiagFrom(WithDiag(bg, d)), d);
}

// The process logger with a fake tracker, to show the hooks.
struct LoggerFixture {
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>([o = out](std::string_view s) {
    o->append(s);
    return base::Error();
  });
  // Declared before log, because the fanout inside log keeps a pointer to this slot and must be
  // destroyed first.
  TrackerSlot slot;
  std::mutex mu;
  std::vector<std::string> reports;
  Logger log;
  explicit LoggerFixture(Level min) : log(NewFanout(NewJSONHandler(sink, min), &slot)) {
    // No log_handler is set, so the fanout forwards no records and reports is filled by capture
    // alone. The callback holds this, so the fixture must stay where it was built.
    TrackerBinding b;
    b.capture = [this](const base::Context&, const base::Error& err, const std::string&,
                       const std::map<std::string, std::string>&) {
      std::lock_guard<std::mutex> l(mu);
      reports.push_back(err.message());
    };
    EXPECT_TRUE(slot.Bind(std::move(b)));
  }
};

// The minimum is debug so that the lowered records still print. Once lowered they are under error
// level, so the fanout never reaches its capture step and the tracker sees nothing.
TEST(DiagHooks, RefusedTextIsWrittenAtDebugAndNotReported) {
  LoggerFixture f(kDebug);
  auto d = std::make_shared<Diag>();
  base::Context ctx = WithDiag(base::Context::Background(), d);
  f.log.Log(ctx, kError, "store failed", {{"error", dbError("22021")}});
  f.log.Log(ctx, kError, "store failed again", {{"error", dbError("22P05")}});
  EXPECT_NE(f.out->find(R"("level":"DEBUG","msg":"store failed")"), std::string::npos) << *f.out;
  EXPECT_NE(f.out->find(R"("level":"DEBUG","msg":"store failed again")"), std::string::npos) << *f.out;
  EXPECT_EQ(f.out->find("ERROR"), std::string::npos);
  EXPECT_TRUE(f.reports.empty());
  EXPECT_EQ(d->RefusedMessage(), "store failed");
  EXPECT_TRUE(d->AnswerTextRefused());
}

// Plain errors stay at error level and are handed to setError, which absorbs all three and keeps
// "a". After Finish it returns false, and "d" goes to the tracker.
TEST(DiagHooks, ErrorsAreKeptUntilFinished) {
  LoggerFixture f(kInfo);
  auto d = std::make_shared<Diag>();
  base::Context ctx = WithDiag(base::Context::Background(), d);
  for (const char* e : {"a", "b", "c"}) f.log.Log(ctx, kError, std::string("failed ") + e, {{"error", base::New(e)}});
  EXPECT_TRUE(f.reports.empty());
  EXPECT_EQ(d->Err().message(), "a");
  EXPECT_EQ(d->LogMessage(), "failed a");
  d->Finish();
  f.log.Log(ctx, kError, "after", {{"error", base::New("d")}});
  EXPECT_EQ(f.reports, std::vector<std::string>{"d"});
}

// The fanout reports warn as enabled because the context carries a Diag, even though the base
// handler starts at error. Handle asks the base handler again before printing, so the output stays
// empty.
TEST(DiagHooks, WarnWithAnErrorIsSeenEvenWhenTheLoggerIsAboveWarn) {
  LoggerFixture f(kError);
  auto d = std::make_shared<Diag>();
  base::Context ctx = WithDiag(base::Context::Background(), d);
  f.log.Log(ctx, kWarn, "db warn", {{"error", dbError("22021")}});
  EXPECT_TRUE(d->OtherFailure());
  EXPECT_FALSE(d->AnswerTextRefused());
  EXPECT_TRUE(f.out->empty());
}

// With a runner set, noteRecord returns false and the record keeps its error level. The Diag is
// still open and absorbs the error, so the tracker gets no report yet.
TEST(DiagHooks, RunnerRequestsReportRefusedTextAsErrors) {
  LoggerFixture f(kDebug);
  auto d = std::make_shared<Diag>();
  d->SetRunner("r-1");
  base::Context ctx = WithDiag(base::Context::Background(), d);
  f.log.Log(ctx, kError, "store failed", {{"error", dbError("22021")}});
  EXPECT_NE(f.out->find(R"("level":"ERROR")"), std::string::npos);
  EXPECT_EQ(d->Err().message(), "pq: 22021");  // handed to setError, kept
  EXPECT_TRUE(f.reports.empty());
}

}  // namespace
}  // namespace wendrel::logging
