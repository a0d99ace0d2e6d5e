/*
 * Checks the failure Results together with what they log, the unwrapping of host errors, and the
 * exact JSON of the result body. The failure tests swap the default logger for one that collects
 * records, and put the old one back afterwards. The body tests compare whole strings or fragments,
 * so member order, escaping and the choice between null, zero and a missing key are all fixed
 * here; a change to the encoder has to change them too.
 */
#include "runner/result.h"

#include <gtest/gtest.h>

#include <mutex>

#include "logging/log.h"
#include "netguard/netguard.h"
#include "tests/support/guardstate.h"

namespace wendrel::runner {
namespace {

// Collects the records logged through the default logger.
class CaptureHandler : public logging::Handler {
 public:
  struct Entry {
    logging::Level level;
    std::string message;
    std::string error;
  };
  // Accepts every level, so a record at an unexpected level is captured and fails the level check
  // rather than vanishing.
  bool Enabled(const base::Context&, logging::Level) const override { return true; }
  base::Error Handle(const base::Context&, const logging::Record& r) const override {
    std::lock_guard<std::mutex> l(mu);
    Entry e{r.level, r.message, ""};
    // Only the attribute with the key "error" is kept, as its message text; without one the
    // entry's error stays empty.
    for (const auto& a : r.attrs)
      if (a.key == "error") e.error = a.value.AsError().message();
    entries.push_back(e);
    return {};
  }
  // Derived handlers are not supported: the functions under test pass their attributes with each
  // log call.
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override { return nullptr; }
  std::shared_ptr<const logging::Handler> WithGroup(std::string) const override { return nullptr; }
  // Handle is const, so the lock and the list it fills must be mutable.
  mutable std::mutex mu;
  mutable std::vector<Entry> entries;
};

class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy is taken before SetDefault replaces the logger; TearDown needs it to put the old
    // one back.
    saved_ = std::make_unique<logging::Logger>(logging::Default());
    // Shared between the logger and the fixture, so the tests can read the entries after the
    // calls.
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
  Result expected;
  expected.Status = r.Status;
  expected.Error = r.Error;
  // Comparing whole Results also catches a member set by mistake that the checks above do not
  // name.
  EXPECT_EQ(r, expected);  // every other member zero
  ASSERT_EQ(handler_->entries.size(), 1u);
  EXPECT_EQ(handler_->entries[0].level, logging::kError);
  EXPECT_EQ(handler_->entries[0].message, "runner: failed to decode the job payload");
  EXPECT_EQ(handler_->entries[0].error, "illegal base64 data at input byte 4");
}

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
  // The same cause is now missing from the shown text, though it is still logged.
  EXPECT_EQ(managed.Error,
            "the runner could not write the script file (internal error; the runner's log has the details)");
  // The list is not cleared between the two calls, so the second record is entry 1.
  ASSERT_EQ(handler_->entries.size(), 2u);
  EXPECT_EQ(handler_->entries[1].level, logging::kError);
  EXPECT_EQ(handler_->entries[1].message, "runner: failed to write the script file");
}

TEST(HostErrorTest, TextAndUnwrap) {
  base::Error cause = base::New("permission denied");
  base::Error e = NewHostError("write the script file", cause);
  EXPECT_EQ(e.message(), "could not write the script file: permission denied");
  // The cause must stay in the error chain, not just in the text, for callers that test for it.
  EXPECT_TRUE(base::Is(e, cause));
  EXPECT_EQ(e.Unwrap(), cause);
  // A further layer on top, so that As has to walk down the chain to find the HostError.
  base::Error wrapped = base::Errorf("run: {}", e);
  const HostError* h = base::As<HostError>(wrapped);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->What, "write the script file");
  EXPECT_EQ(h->Unwrap(), cause);
  EXPECT_EQ(h->Error(), "could not write the script file: permission denied");
}

// Shows which keys a bare Result still carries: counts as 0, texts as "" and savedVars as null,
// while exitCode, steps, commands, artifacts, failingRows, uncompressedBytes and fileCount are
// missing.
TEST(ResultBody, ZeroResultGolden) {
  Result r;
  r.Status = "success";
  EXPECT_EQ(encodeResultBody("tok-1", r),
            R"({"claimToken":"tok-1","status":"success","rowsWritten":0,"bytesWritten":0,"outputPath":"","savedVars":null,)"
            R"("modelsPassed":0,"modelsFailed":0,"modelsSkipped":0,"testsPassed":0,"testsFailed":0,"headCommit":"",)"
            R"("data":"","error":"","serviceLog":""})");
}

TEST(ResultBody, ExitCodeDataAndEveryMemberGolden) {
  Result r;
  r.Status = "success";
  // Zero but set, so the key must appear.
  r.ExitCode = 0;
  r.Data = R"({"delivered":3,"rejected":0})";
  r.OutputPath = "webhook 200";
  r.ServiceLog = "14:03:07.042  <start> & done\n";
  std::string body = encodeResultBody("c", r);
  // data follows exitCode directly because commands, artifacts and failingRows are unset. The
  // payload is JSON itself but travels as a string, so its quotes are escaped.
  EXPECT_NE(body.find(R"("headCommit":"","exitCode":0,"data":"{\"delivered\":3,\"rejected\":0}")"), std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("serviceLog":"14:03:07.042  \u003cstart\u003e \u0026 done\n"})"), std::string::npos) << body;

  Result full;
  full.Status = "failed";
  full.RowsWritten = 1;
  full.BytesWritten = 2;
  full.OutputPath = "o";
  // Given as z then a, but std::map keeps its keys sorted, so the body has a first.
  full.SavedVars = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  full.UncompressedBytes = 3;
  full.FileCount = 4;
  fetch::StepStat st;
  st.Ordinal = 1;
  st.Name = "s";
  full.Steps = {st};
  full.ModelsPassed = 5;
  full.ExitCode = 7;
  full.Commands = {{1, "run", "dbt run", 12, true}};
  full.Artifacts = std::map<std::string, std::string>{{"log", "x"}};
  // The empty row list is written as null, and the total of 9 is passed through without regard to
  // the number of rows.
  full.FailingRows = FailingRows{"t", {"a"}, {}, 9};
  full.Data = "";
  full.Error = "bad \xff";
  EXPECT_EQ(encodeResultBody("tok", full),
            R"({"claimToken":"tok","status":"failed","rowsWritten":1,"bytesWritten":2,"outputPath":"o",)"
            R"("savedVars":{"a":"2","z":"1"},"uncompressedBytes":3,"fileCount":4,)"
            R"("steps":[{"ordinal":1,"name":"s","kind":"","executions":0,"rows":0,"bytes":0,"durationMs":0,"status":"","error":""}],)"
            R"("modelsPassed":5,"modelsFailed":0,"modelsSkipped":0,"testsPassed":0,"testsFailed":0,"headCommit":"",)"
            R"("exitCode":7,"commands":[{"ordinal":1,"phase":"run","command":"dbt run","durationMs":12,"ok":true}],)"
            R"("artifacts":{"log":"x"},"failingRows":{"testUniqueId":"t","columns":["a"],"rows":null,"total":9},)"
            R"("data":"","error":"bad \ufffd","serviceLog":""})");

  // Present but empty maps are treated differently: savedVars keeps its key with {}, while
  // artifacts disappears.
  Result emptyMaps;
  emptyMaps.SavedVars = std::map<std::string, std::string>{};
  emptyMaps.Artifacts = std::map<std::string, std::string>{};
  std::string b = encodeResultBody("t", emptyMaps);
  EXPECT_NE(b.find(R"("savedVars":{})"), std::string::npos);
  EXPECT_EQ(b.find("artifacts"), std::string::npos);
}

}  // namespace
}  // namespace wendrel::runner
