/*
 * Checks the parser alone on a local RunnerTimings, then the environment path, which changes the
 * process-wide timings. In both, a returned error tests as true, so ASSERT_FALSE and EXPECT_FALSE
 * mean success.
 */
#include "tests/support/testtimings.h"

#include <stdlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace wendrel::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(TestTimings, AppliesEveryNamedEntry) {
  runner::RunnerTimings t;
  // The doubled comma gives an empty entry, which is skipped, and 1.5s covers a fractional
  // duration.
  ASSERT_FALSE(ParseTestTimings("ack=10ms,poll=20ms,,drain=1s,heartbeat=1.5s", t));
  EXPECT_EQ(t.ackRetryWait, 10ms);
  EXPECT_EQ(*t.pollOverride, 20ms);
  EXPECT_EQ(t.drainWait, 1s);
  EXPECT_EQ(*t.heartbeatOverride, 1500ms);
  EXPECT_EQ(t.statusPoll, runner::RunnerTimings{}.statusPoll);  // untouched
}

TEST(TestTimings, RefusesBadEntriesAndChangesNothing) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"ack=10ms,bogus=1s", "PLV_RUNNER_TEST_TIMINGS: unknown name \"bogus\""},
      {"ack", "PLV_RUNNER_TEST_TIMINGS: entry \"ack\" is not name=duration"},
      // A zero status period made the cancellation watcher divide by zero.
      {"ack=10ms,status=0s", "PLV_RUNNER_TEST_TIMINGS: \"status\": must be a positive duration"},
      {"heartbeat=0", "PLV_RUNNER_TEST_TIMINGS: \"heartbeat\": must be a positive duration"},
      {"drain=-1s", "PLV_RUNNER_TEST_TIMINGS: \"drain\": must be a positive duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    runner::RunnerTimings t;
    auto err = ParseTestTimings(c.text, t);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    // Where a valid ack=10ms comes before the bad entry, this shows that the good part was not
    // written either.
    EXPECT_EQ(t.ackRetryWait, runner::RunnerTimings{}.ackRetryWait);
  }
}

TEST(TestTimings, FromTheEnvironment) {
  const runner::RunnerTimings saved = runner::Timings();
  ::setenv("PLV_RUNNER_TEST_TIMINGS", "status=0s", 1);
  EXPECT_TRUE(ApplyTestTimingsFromEnv());
  EXPECT_EQ(runner::Timings().statusPoll, saved.statusPoll);
  ::setenv("PLV_RUNNER_TEST_TIMINGS", "status=25ms", 1);
  EXPECT_FALSE(ApplyTestTimingsFromEnv());
  EXPECT_EQ(runner::Timings().statusPoll, 25ms);
  ::unsetenv("PLV_RUNNER_TEST_TIMINGS");
  // The timings outlive this test, so they are put back by hand; the checks above are EXPECT,
  // which continue after a failure and so still reach this line.
  runner::SetTimings(saved);
}

}  // namespace
}  // namespace wendrel::testsupport
