// Job supervision with the error tracker bound (a process-wide, once-only
// binding, hence a test program of its own).
#include <gtest/gtest.h>
#include <sodium.h>

#include <mutex>
#include <stdexcept>

#include "logging/bind.h"
#include "logging/sentry_transport.h"
#include "runner/postresult.h"
#include "runner/runner_testing.h"
#include "runner/supervise.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Route;
using testing::FuncExecutor;
using testing::member;

// Keeps every envelope the tracker client sends.
class Recorder : public logging::sentry::Transport {
 public:
  // The lock lets a test copy the list while another thread delivers an envelope.
  void SendEnvelope(logging::sentry::Envelope env) override {
    std::lock_guard<std::mutex> l(mu_);
    envs_.push_back(std::move(env));
  }
  bool Flush(base::Duration) override { return true; }
  std::vector<logging::sentry::Envelope> envelopes() {
    std::lock_guard<std::mutex> l(mu_);
    return envs_;
  }

 private:
  std::mutex mu_;
  std::vector<logging::sentry::Envelope> envs_;
};

// The static is initialised once, so every test in this program shares one recorder. Nothing
// empties it, so tests must pick out their own envelopes by event id or job id. A bind error is
// reported as a failure of the first test that gets here.
std::shared_ptr<Recorder> bindOnce() {
  static std::shared_ptr<Recorder> rec = [] {
    auto r = std::make_shared<Recorder>();
    logging::SentryConfig cfg;
    cfg.DSN = "https://runner@wendrel-runner.invalid/1";
    cfg.Component = "runner_test";
    // At this rate a job that brings no trace decision of its own is sampled, which the
    // transaction test relies on.
    cfg.TracesSampleRate = 1.0;
    cfg.Transport = r;
    auto [flush, err] = logging::BindSentry(cfg);
    EXPECT_FALSE(err) << err.message();
    return r;
  }();
  return rec;
}

class SentrySuperviseTest : public testing::JobTest {
 protected:
  // The binding comes before the base fixture is set up, and the test stops here if no tracker is
  // in force.
  void SetUp() override {
    rec_ = bindOnce();
    ASSERT_TRUE(logging::SentryBound());
    JobTest::SetUp();
  }
  ClaimedJob job(std::string id) { return JobTest::job(std::move(id), R"({"_type":"quennet_task"})", "run", "tok"); }
  // Every envelope payload that mentions `needle`.
  std::vector<std::string> payloadsWith(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& e : rec_->envelopes())
      for (auto& it : e.items)
        if (it.payload.find(needle) != std::string::npos) out.push_back(it.payload);
    return out;
  }

  std::shared_ptr<Recorder> rec_;
};

// An exception thrown after the deadline must still yield a posted failure, and the id in its text
// must be that of an event really sent.
TEST_F(SentrySuperviseTest, PanicResultCarriesTheEventRef) {
  jr_.jobTimeout = 1s;  // room for the acknowledgement on a slow machine
  exec_->run = [](const base::Context& ctx, std::string_view) -> runnerjob::Result {
    ctx.Wait();  // past the deadline
    throw std::runtime_error("boom in executor");
  };
  runJob(job("j-ref"));
  auto rs = svc_.Requests(Route::Result);
  ASSERT_EQ(rs.size(), 1u);
  std::string err = member(rs[0].body, "error");
  ASSERT_EQ(err.rfind("runner internal error (ref ", 0), 0u) << err;
  // The fixed text is 28 characters, 27 up to the id and the closing bracket, so 60 in all;
  // substr(27, 32) below then cuts out exactly the id.
  ASSERT_EQ(err.size(), std::string("runner internal error (ref )").size() + 32);
  std::string id = err.substr(27, 32);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  bool sent = false;
  for (auto& e : rec_->envelopes())
    if (e.event_id == id) sent = true;
  EXPECT_TRUE(sent) << "no event with id " << id;
}

TEST_F(SentrySuperviseTest, JobTransactionCarriesTagsAndOutcome) {
  exec_->run = [](const base::Context&, std::string_view) {
    return runnerjob::Failed("x");
  };
  runJob(job("j-tx"));
  std::vector<std::string> tx;
  // Jobs of this payload type share the transaction name, so the job id is needed to single out
  // this one.
  for (auto& p : payloadsWith("\"transaction\":\"runner job quennet_task\""))
    if (p.find("j-tx") != std::string::npos) tx.push_back(p);
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_NE(tx[0].find("\"job.id\":\"j-tx\""), std::string::npos) << tx[0];
  EXPECT_NE(tx[0].find("\"job.purpose\":\"run\""), std::string::npos);
  // The executor returned a failed Result without throwing, and that alone must mark the
  // transaction.
  EXPECT_NE(tx[0].find("internal_error"), std::string::npos);
  EXPECT_NE(tx[0].find("runner.job"), std::string::npos);
}

TEST_F(SentrySuperviseTest, UnsampledTraceSendsNoTransaction) {
  ClaimedJob j = job("j-unsampled");
  // The last field of a sentry-trace value is the sampling decision. Its 0 must win over the
  // configured rate of 1.0, while the job itself runs and posts as usual.
  j.SentryTrace = "0123456789abcdef0123456789abcdef-0123456789abcdef-0";
  runJob(j);
  EXPECT_EQ(svc_.Requests(Route::Result).size(), 1u);
  EXPECT_TRUE(payloadsWith("j-unsampled").empty());
}

}  // namespace
}  // namespace wendrel::runner
