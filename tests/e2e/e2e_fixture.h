// The fixture of the test programs that run the test build of the `wendrel`
// binary whole: one runner process per suite against the stand-in service,
// which trusts a test CA for log-export deliveries, and readers of what the
// runner posted to the service (results, run logs).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/fakeservice/tlsserver.h"
#include "tests/support/runnerproc.h"
#include "tests/support/tempdir.h"
#include "tests/support/testutil.h"

namespace wendrel::e2e {

using namespace std::chrono_literals;

// `s` as a JSON string literal.
inline std::string jsonString(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

// The result `svc` holds for `jobID`, waiting up to `wait` for it; nullopt
// when none came.
inline std::optional<fakeservice::RecordedRequest> resultOf(fakeservice::FakeService& svc, const std::string& jobID,
                                                            std::chrono::milliseconds wait) {
  std::optional<fakeservice::RecordedRequest> found;
  testsupport::WaitUntil(
      [&] {
        for (auto& r : svc.Requests(fakeservice::Route::Result))
          if (r.jobID == jobID) {
            found = r;
            return true;
          }
        return false;
      },
      wait);
  return found;
}

// One runner process shared by every test of a suite, against its own
// stand-in service; the runner is stopped with SIGTERM when the suite ends.
// A suite calls startService, then startRunner, from its SetUpTestSuite, and
// stopRunner then freeSuite from its TearDownTestSuite.
class RunnerSuite : public ::testing::Test {
 protected:
  // The service answering heartbeats with `heartbeat`, and the test CA of
  // `pki` written to a temporary directory named after `caDirName`.
  static void startService(const std::string& heartbeat, fakeservice::TestPKI pki, const std::string& caDirName) {
    svc_ = new fakeservice::FakeService;
    svc_->SetHeartbeatAnswer(heartbeat);
    pki_ = new fakeservice::TestPKI(std::move(pki));
    caDir_ = new testsupport::TempDir(caDirName);
    { std::ofstream(caDir_->file("ca.pem")) << pki_->caPem; }
  }

  // The runner, with `env` and the test CA file; waits for its first
  // heartbeat.
  static void startRunner(std::map<std::string, std::string> env) {
    env["PLV_LOGEXPORT_TEST_CA_FILE"] = caDir_->file("ca.pem");
    runner_ = new testsupport::RunnerProcess(svc_->URL(), std::move(env));
    ASSERT_TRUE(runner_->started());
    ASSERT_TRUE(svc_->WaitFor(fakeservice::Route::Heartbeat, 1, 10s)) << runner_->output();
  }

  // SIGTERM; the runner exits with 0.
  static void stopRunner() {
    runner_->signal(SIGTERM);
    auto st = runner_->wait(10s);
    EXPECT_EQ(st.value_or(-1), 0) << runner_->output();
  }

  static void freeSuite() {
    delete runner_;
    runner_ = nullptr;
    delete svc_;
    svc_ = nullptr;
    delete caDir_;
    caDir_ = nullptr;
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(runner_ && runner_->started()); }

  // The result posted for `jobID` (waits for it); nullopt after `wait`.
  static std::optional<fakeservice::RecordedRequest> resultOf(const std::string& jobID,
                                                              std::chrono::milliseconds wait = 15000ms) {
    return e2e::resultOf(*svc_, jobID, wait);
  }

  // The job's log posts in the order of their numbers.
  static std::vector<fakeservice::RecordedRequest> logPosts(const std::string& jobID) {
    std::vector<fakeservice::RecordedRequest> out;
    for (auto& r : svc_->Requests(fakeservice::Route::Log))
      if (r.jobID == jobID) out.push_back(r);
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) {
      return std::stoll(testsupport::Member(a.body, "seq")) < std::stoll(testsupport::Member(b.body, "seq"));
    });
    return out;
  }

  // The job's run log as the service holds it: its log posts applied in
  // the order of their numbers, appending or (replace) replacing.
  static std::string pushedLog(const std::string& jobID) {
    std::string log;
    for (auto& r : logPosts(jobID)) {
      if (testsupport::Member(r.body, "replace") == "true") log.clear();
      log += testsupport::Member(r.body, "chunk");
    }
    return log;
  }

  // A job for the runner to claim, on the test lane when its purpose is a
  // test.
  static void addJob(const std::string& id, const std::string& type, const std::string& purpose,
                     const std::string& plaintext) {
    fakeservice::FakeJob j;
    j.JobID = id;
    j.Type = type;
    j.Purpose = purpose;
    j.Plaintext = plaintext;
    j.Lane = purpose == "test" ? "test" : "run";
    svc_->AddJob(std::move(j));
  }

  static inline fakeservice::FakeService* svc_ = nullptr;
  static inline testsupport::RunnerProcess* runner_ = nullptr;
  static inline fakeservice::TestPKI* pki_ = nullptr;
  static inline testsupport::TempDir* caDir_ = nullptr;
};

}  // namespace wendrel::e2e
