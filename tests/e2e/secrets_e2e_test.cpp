// Secrets and the egress guard through the real `wendrel` binary on a
// managed runner (the stand-in service reports no self-hosted origin; only
// 127.0.0.1 is allow-listed): a collector that echoes a delivery's
// credentials back in other encodings, a job with ten thousand secrets, and
// NAT64 and zoned forms of refused addresses. Each is judged by the result
// posted to the service, the run log pushed to it and the process log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakeservice/collector.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/fakeservice/tlsserver.h"
#include "tests/support/runnerproc.h"
#include "tests/support/tempdir.h"
#include "tests/support/testutil.h"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using fakeservice::CollectedRequest;
using fakeservice::CollectorAnswer;
using fakeservice::FakeJob;
using fakeservice::FakeService;
using fakeservice::RecordedRequest;
using fakeservice::Route;
using testsupport::Member;
using testsupport::WaitUntil;
using Runner = testsupport::RunnerProcess;
using e2e::jsonString;

const std::string kRefusedSentence = "that address is private — deliver through a wendrel, or use a public endpoint";

// The encodings a collector may echo a request in, written here on their
// own (not with the runner's code) so that the two cannot be wrong together.
std::string hexByte(unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  return std::string{'%', kHex[c >> 4], kHex[c & 15]};
}
bool unreserved(unsigned char c) { return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
std::string queryEscape(std::string_view s) {
  std::string o;
  for (unsigned char c : s) o += c == ' ' ? std::string("+") : unreserved(c) ? std::string(1, c) : hexByte(c);
  return o;
}
std::string pathEscape(std::string_view s) {
  std::string o;
  for (unsigned char c : s) {
    bool keep = unreserved(c) || std::string_view("$&+=:@!'()*,").find(c) != std::string_view::npos;
    o += keep ? std::string(1, c) : hexByte(c);
  }
  return o;
}
std::string jsonEscape(std::string_view s, bool slash) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "\\u003c"; break;
      case '>': o += "\\u003e"; break;
      case '&': o += "\\u0026"; break;
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '/': o += slash ? "\\/" : "/"; break;
      default: o += c;
    }
  }
  return o;
}
std::string htmlEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#x27;"; break;
      default: o += c;
    }
  }
  return o;
}

struct Encoding {
  const char* name;
  std::string (*apply)(std::string_view);
};
const Encoding kEncodings[] = {
    {"json", [](std::string_view s) { return jsonEscape(s, false); }},
    {"json-slash", [](std::string_view s) { return jsonEscape(s, true); }},
    {"html", [](std::string_view s) { return htmlEscape(s); }},
    {"query", [](std::string_view s) { return queryEscape(s); }},
    {"path", [](std::string_view s) { return pathEscape(s); }},
    {"path-then-json", [](std::string_view s) { return jsonEscape(pathEscape(s), true); }},
};

// The vendor intake hosts, sent to the loopback collector.
const char* kVendorHosts[] = {"http-intake.logs.datadoghq.com", "us.webhook.logs.insight.rapid7.com"};

class SecretsEndToEnd : public e2e::RunnerSuite {
 protected:
  static void SetUpTestSuite() {
    startService(R"({"maxConcurrent":4,"origin":"managed"})",
                 fakeservice::MakeTestPKI(std::vector<std::string>(std::begin(kVendorHosts), std::end(kVendorHosts))),
                 "e2e-secrets-ca");
    collector_ = new fakeservice::Collector(pki_->certPem, pki_->keyPem);
    std::string connectTo;
    for (const char* h : kVendorHosts)
      connectTo += std::string(connectTo.empty() ? "" : ",") + h + ":443:127.0.0.1:" + std::to_string(collector_->Port());
    startRunner({{"PLV_RUNNER_KEY", "plvr_e2e_secrets_key"},
                 {"PLV_NETGUARD_ALLOW_CIDRS", "127.0.0.1/32"},
                 {"PLV_LOGEXPORT_TEST_CONNECT_TO", connectTo}});
  }

  static void TearDownTestSuite() {
    stopRunner();
    delete collector_;
    collector_ = nullptr;
    freeSuite();
  }

  static std::optional<RecordedRequest> resultOf(const std::string& jobID, std::chrono::milliseconds wait = 30000ms) {
    return RunnerSuite::resultOf(jobID, wait);
  }

  static void addJob(const std::string& id, const std::string& plaintext) {
    RunnerSuite::addJob(id, "test", "test", plaintext);
  }

  static std::string logExportJob(const std::string& type, const std::string& values, const std::string& secrets) {
    return R"({"_type":"test","mode":"test_log_export","logExport":{"type":)" + jsonString(type) +
           R"(,"values":)" + values + R"(,"secrets":)" + secrets +
           R"(,"events":[{"schema":"plovara.log/1","id":"ev-1","timestamp":"2024-05-01T12:00:00Z","stream":"audit","severity":"info","message":"m","tenant":"t1"}]}})";
  }

  static inline fakeservice::Collector* collector_ = nullptr;
};

// Every HTTP sink × every encoding: the collector answers 500 with the
// request's credential headers and target, in one encoding, in its body.
// Neither the result, nor the pushed run log, nor the process log holds any
// secret in any of the forms the test writes itself.
TEST_F(SecretsEndToEnd, EchoedCredentialsNeverShowInAnyEncoding) {
  // Secrets with characters that every encoding writes differently.
  const std::string apiKey = "VnVhQ2ZH/Y0JD+ZGJr<UT>&h4Xk7=";
  const std::string user = "ops/user";
  const std::string password = "pa/ss+w<0>&rd";
  const std::string token = "tok/en+Spl<k>&9";
  struct Sink {
    const char* name;
    std::string type, values, secrets;
    std::vector<std::string> secretTexts;  // as they travel (raw, base64, Basic)
  };
  const std::string origin = collector_->Origin();
  const std::vector<Sink> sinks = {
      {"https", "https", R"({"endpoint":)" + jsonString(origin + "/in") + "}",
       R"({"signing_secret":)" + jsonString(token) + "}", {token}},
      {"elasticsearch-apikey", "elasticsearch", R"({"endpoint":)" + jsonString(origin) + "}",
       R"({"api_key":)" + jsonString(apiKey) + "}", {apiKey, base::Base64Encode(apiKey)}},
      {"elasticsearch-basic", "elasticsearch",
       R"({"endpoint":)" + jsonString(origin) + R"(,"username":)" + jsonString(user) + "}",
       R"({"password":)" + jsonString(password) + "}",
       {password, base::Base64Encode(user + ":" + password)}},
      {"loki-bearer", "loki", R"({"endpoint":)" + jsonString(origin) + "}",
       R"({"password":)" + jsonString(token) + "}", {token}},
      {"otlp", "otlp_http", R"({"endpoint":)" + jsonString(origin + "/v1/logs") + "}",
       R"({"auth_header":)" + jsonString("Bearer " + token) + "}", {token}},
      {"splunk", "splunk_hec", R"({"endpoint":)" + jsonString(origin) + "}",
       R"({"token":)" + jsonString(token) + "}", {token}},
      {"datadog", "datadog", R"({"site":"datadoghq.com"})", R"({"api_key":)" + jsonString(apiKey) + "}", {apiKey}},
      {"rapid7", "rapid7", R"({"region":"us"})", R"({"log_token":)" + jsonString(token) + "}", {token}},
  };

  // Jobs run one at a time, each sending one request: the n-th request is
  // the n-th job's, and its encoding is the n-th in the jobs' order. The
  // https sink's signing secret never travels (it signs); that collector
  // also echoes the secret it was configured with.
  std::mutex mu;
  size_t n = 0;
  collector_->SetHandler([&](const CollectedRequest& req) {
    std::lock_guard<std::mutex> g(mu);
    const Encoding& enc = kEncodings[n++ % std::size(kEncodings)];
    std::string echo;
    for (const char* h : {"Authorization", "DD-API-KEY"})
      if (req.HasHeader(h)) echo += std::string(h) + "=" + enc.apply(req.Header(h)) + " ";
    if (req.HasHeader("X-PLV-Signature")) echo += "key=" + enc.apply(token) + " ";
    echo += "target=" + enc.apply(req.target);
    CollectorAnswer a;
    a.status = 500;
    a.body = "{\"error\":\"bad credentials\",\"echo\":\"" + echo + "\"}";
    return a;
  });

  for (const Sink& sink : sinks) {
    for (const Encoding& enc : kEncodings) {
      const std::string id = std::string("echo-") + sink.name + "-" + enc.name;
      addJob(id, logExportJob(sink.type, sink.values, sink.secrets));
      auto res = resultOf(id);
      ASSERT_TRUE(res) << id << "\n" << runner_->output();
      const std::string error = Member(res->body, "error");
      EXPECT_EQ(Member(res->body, "status"), "failed") << id << ": " << res->body;
      EXPECT_NE(error.find("[redacted]"), std::string::npos) << id << ": " << error;
      std::string log;
      WaitUntil([&] {
        log = pushedLog(id);
        return log.find("log export: delivery failed: ") != std::string::npos;
      });
      EXPECT_NE(log.find("log export: delivery failed: "), std::string::npos) << id << ": " << log;
      const std::string processLog = runner_->output();
      for (const std::string& secret : sink.secretTexts) {
        for (const Encoding& form : kEncodings) {
          for (const std::string& f : {secret, form.apply(secret)}) {
            EXPECT_EQ(res->body.find(f), std::string::npos) << id << ": result holds " << f << "\n" << res->body;
            EXPECT_EQ(error.find(f), std::string::npos) << id << ": error holds " << f;
            EXPECT_EQ(log.find(f), std::string::npos) << id << ": run log holds " << f << "\n" << log;
            EXPECT_EQ(processLog.find(f), std::string::npos) << id << ": process log holds " << f;
          }
        }
      }
    }
  }
  collector_->SetHandler([](const CollectedRequest&) { return CollectorAnswer{}; });
}

// A destination with ten thousand secrets of 100 bytes: the job's first
// run-log line arrives within a second of the claim, and the job ends well
// within its deadline with its batch delivered.
TEST_F(SecretsEndToEnd, TenThousandSecretsReachTheFirstLineQuickly) {
  std::mt19937 rng(10000);
  std::string secrets = "{";
  for (int i = 0; i < 10000; ++i) {
    std::string v = testsupport::RandomSecretText(rng, 100);
    secrets += (i ? "," : "") + jsonString("s" + std::to_string(i)) + ":" + jsonString(v);
  }
  secrets += "}";
  const std::string id = "many-secrets";
  addJob(id, logExportJob("https", R"({"endpoint":)" + jsonString(collector_->Origin() + "/in") + "}", secrets));
  auto res = resultOf(id, 60000ms);
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "success") << res->body;
  // The acknowledgement is posted right after the claim; the first log post
  // carries the first line.
  std::optional<std::chrono::steady_clock::time_point> acked;
  for (auto& r : svc_->Requests(Route::Ack))
    if (r.jobID == id) acked = r.at;
  ASSERT_TRUE(acked);
  ASSERT_TRUE(WaitUntil([&] { return !logPosts(id).empty(); }));
  const auto first = logPosts(id).front().at;
  const auto toFirst = std::chrono::duration_cast<std::chrono::milliseconds>(first - *acked);
  std::printf("first run-log line %lld ms after the acknowledgement; result %lld ms after it\n",
              static_cast<long long>(toFirst.count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(res->at - *acked).count()));
  EXPECT_LT(toFirst, 1000ms * testsupport::kSanitizerSlowdown);
  EXPECT_LT(res->at - *acked, 30s);
}

// NAT64 forms of loopback and of the metadata address are refused on a
// managed runner, as a literal, as a name that resolves to one and as a
// syslog host, with the guard's sentence; nothing is dialled.
TEST_F(SecretsEndToEnd, NAT64FormsAreRefused) {
  struct Case {
    const char* name;
    std::string type, values;
  };
  const std::string port = std::to_string(collector_->Port());
  const Case cases[] = {
      {"nat64-loopback", "https", R"({"endpoint":"http://[64:ff9b::7f00:2]:)" + port + R"(/"})"},
      {"nat64-metadata", "https", R"({"endpoint":"http://[64:ff9b::a9fe:a9fe]/"})"},
      {"nat64-local-use", "splunk_hec", R"({"endpoint":"http://[64:ff9b:1:a9fe:a9:fe00::]/"})"},
      {"nat64-syslog", "syslog_tls", R"({"host":"64:ff9b::a9fe:a9fe","port":"6514"})"},
  };
  const int before = collector_->Connections();
  for (const Case& c : cases) {
    addJob(c.name, logExportJob(c.type, c.values, R"({"token":"nat64-token-1"})"));
    auto res = resultOf(c.name);
    ASSERT_TRUE(res) << c.name << "\n" << runner_->output();
    EXPECT_EQ(Member(res->body, "status"), "failed") << c.name;
    EXPECT_EQ(Member(res->body, "error"), kRefusedSentence) << c.name << ": " << res->body;
  }
  EXPECT_EQ(collector_->Connections(), before);
}

// A self-hosted runner with fe80::/10 allow-listed still refuses the zoned
// fe80::1%lo, over HTTPS and syslog: a prefix never contains a zoned address.
TEST(SelfHostedEndToEnd, ZonedLinkLocalIsRefusedUnderAnAllowList) {
  FakeService svc;
  svc.SetHeartbeatAnswer(R"({"maxConcurrent":2,"origin":"self_hosted"})");
  Runner runner(svc.URL(), {{"PLV_RUNNER_KEY", "plvr_e2e_zone_key"}, {"PLV_NETGUARD_ALLOW_CIDRS", "fe80::/10"}});
  ASSERT_TRUE(runner.started());
  ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 2, 10s)) << runner.output();
  struct Case {
    const char* id;
    std::string type, values;
  };
  const Case cases[] = {
      {"zone-https", "https", R"({"endpoint":"https://[fe80::1%25lo]:9/"})"},
      {"zone-syslog", "syslog_tls", R"({"host":"fe80::1%lo","port":"9"})"},
  };
  for (const Case& c : cases) {
    FakeJob j;
    j.JobID = c.id;
    j.Type = "test";
    j.Purpose = "test";
    j.Lane = "test";
    j.Plaintext = R"({"_type":"test","mode":"test_log_export","logExport":{"type":)" + jsonString(c.type) +
                  R"(,"values":)" + c.values +
                  R"(,"secrets":{},"events":[{"schema":"plovara.log/1","id":"e","timestamp":"2024-05-01T12:00:00Z","stream":"audit","severity":"info","message":"m","tenant":"t1"}]}})";
    svc.AddJob(std::move(j));
    std::optional<RecordedRequest> res = e2e::resultOf(svc, c.id, 20000ms);
    ASSERT_TRUE(res) << c.id << "\n" << runner.output();
    EXPECT_EQ(Member(res->body, "status"), "failed") << c.id;
    EXPECT_EQ(Member(res->body, "error"), kRefusedSentence) << c.id << ": " << res->body;
  }
  runner.signal(SIGTERM);
  EXPECT_EQ(runner.wait(10s).value_or(-1), 0);
}

}  // namespace
}  // namespace wendrel
