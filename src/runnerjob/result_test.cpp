/*
 * Checks the failure results built for a job and the log records that go with them. The fixture
 * swaps the process-wide default logger for one that keeps its records in memory, so a test can
 * compare the text put in the Result with the text logged for the same failure. The previous
 * logger goes back when the test ends. The last test needs no logger: it builds a host error
 * directly and checks its text and its chain of causes.
 */
#include "runnerjob/result.h"

#include <gtest/gtest.h>

#include <mutex>

#include "logging/log.h"
#include "netguard/netguard.h"
#include "tests/support/guardstate.h"

namespace wendrel::runnerjob {
namespace {

// Collects the records logged through the default logger.
class CaptureHandler : public logging::Handler {
 public:
  struct Entry {
    logging::Level level;
    std::string message;
    std::string error;
  };
  bool Enabled(const base::Context&, logging::Level) const override { return true; }
  base::Error Handle(const base::Context&, const logging::Record& r) const override {
    std::lock_guard<std::mutex> l(mu);
    Entry e{r.level, r.message, ""};
    // Attributes with other keys are dropped. A record without an "error" attribute leaves the
    // field empty.
    for (const auto& a : r.attrs)
      if (a.key == "error") e.error = a.value.AsError().message();
    entries.push_back(e);
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override { return nullptr; }
  std::shared_ptr<const logging::Handler> WithGroup(std::string) const override { return nullptr; }
  // Both members are mutable because Handle is const in the base interface but has to append.
  mutable std::mutex mu;
  mutable std::vector<Entry> entries;
};

class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy must be taken before SetDefault below, or TearDown would put the capturing handler
    // back.
    saved_ = std::make_unique<logging::Logger>(logging::Default());
    handler_ = std::make_shared<CaptureHandler>();
    logging::SetDefault(logging::Logger(handler_));
  }
  void TearDown() override { logging::SetDefault(*saved_); }
  std::unique_ptr<logging::Logger> saved_;
  std::shared_ptr<CaptureHandler> handler_;
  testsupport::ScopedGuardState guard_;
};

TEST_F(FailureTest, InternalFailureLogsDetailsAndShowsAFixedSentence) {
  Result r = InternalFailure(base::Context::Background(), "decode the job payload",
                             base::New("illegal base64 data at input byte 4"));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "the runner could not decode the job payload (internal error; the runner's log has the details)");
  // Status and Error are copied from the result, so the comparison can fail only on the other
  // members.
  Result expected;
  expected.Status = r.Status;
  expected.Error = r.Error;
  EXPECT_EQ(r, expected);  // every other member zero
  ASSERT_EQ(handler_->entries.size(), 1u);
  EXPECT_EQ(handler_->entries[0].level, logging::kError);
  EXPECT_EQ(handler_->entries[0].message, "runner: failed to decode the job payload");
  EXPECT_EQ(handler_->entries[0].error, "illegal base64 data at input byte 4");
}

// With the flag on, the cause appears in the Result and the record is a warning. With it off, the
// cause stays out of the Result and the record is an error.
TEST_F(FailureTest, HostFailureDependsOnThePrivateNetworksFlag) {
  base::Error cause = base::New("permission denied");
  guard_.AllowPrivateNetworks(true);
  Result self = HostFailure(base::Context::Background(), "write the script file", cause);
  EXPECT_EQ(self.Status, "failed");
  EXPECT_EQ(self.Error, "the runner's host could not write the script file: permission denied");
  ASSERT_EQ(handler_->entries.size(), 1u);
  EXPECT_EQ(handler_->entries[0].level, logging::kWarn);
  EXPECT_EQ(handler_->entries[0].message, "runner: failed to write the script file on this self-hosted host");
  EXPECT_EQ(handler_->entries[0].error, "permission denied");

  guard_.AllowPrivateNetworks(false);
  Result managed = HostFailure(base::Context::Background(), "write the script file", cause);
  EXPECT_EQ(managed.Error,
            "the runner could not write the script file (internal error; the runner's log has the details)");
  // The handler is not cleared between the two calls, so the second record is at index 1.
  ASSERT_EQ(handler_->entries.size(), 2u);
  EXPECT_EQ(handler_->entries[1].level, logging::kError);
  EXPECT_EQ(handler_->entries[1].message, "runner: failed to write the script file");
}

TEST(HostErrorTest, TextAndUnwrap) {
  base::Error cause = base::New("permission denied");
  base::Error e = NewHostError("write the script file", cause);
  EXPECT_EQ(e.message(), "could not write the script file: permission denied");
  EXPECT_TRUE(base::Is(e, cause));
  EXPECT_EQ(e.Unwrap(), cause);
  // Wrapping adds a layer on top, so the lookup below has to walk the chain to find the HostError.
  base::Error wrapped = base::Errorf("run: {}", e);
  const HostError* h = base::As<HostError>(wrapped);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->What, "write the script file");
  EXPECT_EQ(h->Unwrap(), cause);
  EXPECT_EQ(h->Error(), "could not write the script file: permission denied");
}

}  // namespace
}  // namespace wendrel::runnerjob
