// Every kind of job through one real runner process: the test build of the
// `wendrel` binary against the stand-in service on loopback (reported self-hosted, loopback
// opened to the egress guard, intervals shortened with
// PLV_RUNNER_TEST_TIMINGS). Local script tasks, an SSH task and an SSH test
// against the loopback sshd of tests/peers (skipped when WENDREL_SSHD_* are
// unset), and an outbound call to a loopback endpoint; each is judged by the
// result posted to the service and by the run log pushed to it. The runner
// is stopped with SIGTERM when the suite ends. The binary is WENDREL_BINARY
// (from the build), or the path in the environment variable of that name.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakeservice/collector.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/fakeservice/tlsserver.h"
#include "tests/support/missingpeer.h"
#include "tests/support/runnerproc.h"
#include "tests/support/tempdir.h"
#include "tests/support/testrsa.h"
#include "tests/support/testutil.h"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeJob;
using fakeservice::FakeService;
using fakeservice::HttpServer;
using fakeservice::RecordedRequest;
using fakeservice::Reply;
using fakeservice::Route;
using testsupport::Member;
using testsupport::PubKeyField;
using testsupport::WaitUntil;
using Runner = testsupport::RunnerProcess;
using e2e::jsonString;

const std::string kMask = "\u2022\u2022\u2022\u2022";

// The settings of the loopback sshd started by tests/peers/peers.sh.
struct SSHPeer {
  std::string host, user, password, dir;
  long port = 0;
};

std::optional<SSHPeer> sshPeer() {
  for (const char* n : {"WENDREL_SSHD_HOST", "WENDREL_SSHD_PORT", "WENDREL_SSHD_USER", "WENDREL_SSHD_PASSWORD",
                        "WENDREL_SSHD_DIR"}) {
    const char* v = std::getenv(n);
    if (!v || !*v) return std::nullopt;
  }
  SSHPeer p;
  p.host = std::getenv("WENDREL_SSHD_HOST");
  p.port = std::atol(std::getenv("WENDREL_SSHD_PORT"));
  p.user = std::getenv("WENDREL_SSHD_USER");
  p.password = std::getenv("WENDREL_SSHD_PASSWORD");
  p.dir = std::getenv("WENDREL_SSHD_DIR");
  return p;
}

#define REQUIRE_SSHD(p)                                                                                    \
  auto p##_opt = sshPeer();                                                                                \
  if (!p##_opt)                                                                                            \
    WENDREL_PEER_MISSING(kByInstall)                                                                       \
        << "no test sshd: WENDREL_SSHD_* are unset (scripts/test.sh starts tests/peers/peers.sh)";         \
  const SSHPeer& p = *p##_opt

// A quennet task payload; `ssh` is the JSON of its "ssh" member, or "".
std::string taskPayload(const std::string& execMode, const std::string& script, const std::string& envVars,
                        const std::string& secretEnvVars, const std::string& ssh = "") {
  std::string s = R"({"_type":"quennet_task","runId":"11111111-2222-3333-4444-555555555555",)"
                  R"("taskId":"11111111-2222-3333-4444-666666666666","taskName":"e2e","execMode":)" +
                  jsonString(execMode) + R"(,"scriptSource":"inline","timeoutS":60,"script":)" + jsonString(script);
  if (!envVars.empty()) s += R"(,"envVars":)" + envVars;
  if (!secretEnvVars.empty()) s += R"(,"secretEnvVars":)" + secretEnvVars;
  if (!ssh.empty()) s += R"(,"ssh":)" + ssh;
  return s + "}";
}

std::string sshMember(const SSHPeer& p, const std::string& hostKey) {
  return R"({"host":)" + jsonString(p.host) + R"(,"port":)" + std::to_string(p.port) + R"(,"user":)" +
         jsonString(p.user) + R"(,"authMode":"password","password":)" + jsonString(p.password) +
         R"(,"hostKey":)" + jsonString(hostKey) + "}";
}

// One runner shared by every test of the suite; SIGTERM when the suite ends.
class EndToEnd : public e2e::RunnerSuite {
 protected:
  static void SetUpTestSuite() {
    // Log-export deliveries reach a loopback HTTPS collector whose
    // certificate the test binary trusts through the test CA.
    startService(R"({"maxConcurrent":4,"origin":"self_hosted"})", fakeservice::MakeTestPKI(), "e2e-ca");
    startRunner({{"PLV_RUNNER_KEY", "plvr_e2e_test_key"}});
  }

  static void TearDownTestSuite() {
    stopRunner();
    EXPECT_EQ(svc_->Requests(Route::Shutdown).size(), 1u);
    EXPECT_NE(runner_->output().find(R"("msg":"shutdown complete")"), std::string::npos);
    freeSuite();
  }
};

TEST_F(EndToEnd, LocalTaskSucceedsWithSecretMasked) {
  const std::string secret = "e2e-Secret-Value-81f3";
  addJob("local-ok", "quennet_task", "run",
         taskPayload("local", "echo hello-from-local\necho \"token=$API_TOKEN\"\n",
                     R"({"API_TOKEN":)" + jsonString(secret) + R"(,"PLAIN":"p"})", R"(["API_TOKEN"])"));
  auto res = resultOf("local-ok");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "success") << res->body;
  EXPECT_EQ(Member(res->body, "exitCode"), "0");
  EXPECT_EQ(Member(res->body, "error"), "");
  EXPECT_EQ(res->body.find(secret), std::string::npos);

  // The final log post of a regular job precedes its result.
  std::string log = pushedLog("local-ok");
  EXPECT_NE(log.find("remote task \"e2e\" - exec local, script inline, timeout 1m0s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("environment: API_TOKEN, PLAIN\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nhello-from-local\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\ntoken=" + kMask + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  completed in "), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  // The service log in the result is the same text.
  EXPECT_EQ(Member(res->body, "serviceLog"), log);
  EXPECT_EQ(runner_->output().find(secret), std::string::npos);  // nor in the process log
}

TEST_F(EndToEnd, LocalTaskExitCodeThreeFails) {
  addJob("local-3", "quennet_task", "run", taskPayload("local", "echo before-exit\nexit 3\n", "", ""));
  auto res = resultOf("local-3");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "failed") << res->body;
  EXPECT_EQ(Member(res->body, "exitCode"), "3");
  EXPECT_EQ(Member(res->body, "error"), "exit status 3");
  std::string log = pushedLog("local-3");
  EXPECT_NE(log.find("\nbefore-exit\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  exited 3 after "), std::string::npos) << log;
}

TEST_F(EndToEnd, SSHTaskWithPinnedKeySucceeds) {
  REQUIRE_SSHD(p);
  std::string pin = PubKeyField(p.dir + "/ssh_host_ed25519_key.pub");
  ASSERT_FALSE(pin.empty());
  const std::string secret = "ssh-Secret-Value-5c2e";
  // The sshd accepts only LANG and LC_*: the variable travels as an export.
  addJob("ssh-run", "quennet_task", "run",
         taskPayload("ssh", "echo hello-over-ssh\necho \"env=$SSH_TOKEN\"\n",
                     R"({"SSH_TOKEN":)" + jsonString(secret) + "}", R"(["SSH_TOKEN"])", sshMember(p, pin)));
  auto res = resultOf("ssh-run");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "success") << res->body;
  EXPECT_EQ(Member(res->body, "exitCode"), "0");
  EXPECT_EQ(Member(res->body, "error"), "");
  EXPECT_EQ(Member(res->body, "data"), "");  // a run, not a test: no host key reported
  std::string log = pushedLog("ssh-run");
  EXPECT_NE(log.find("connecting to " + p.host + ":" + std::to_string(p.port) + " as " + p.user + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the remote sshd refused 1 environment variable(s) (AcceptEnv); passing them as shell exports "
                     "instead\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nhello-over-ssh\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nenv=" + kMask + "\n\n"), std::string::npos) << log;  // then the hidden marker line
  EXPECT_NE(log.find("  completed in "), std::string::npos) << log;
  EXPECT_EQ(log.find("__PLV_EXIT_"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find(p.password), std::string::npos) << log;
  EXPECT_EQ(res->body.find(p.password), std::string::npos);
  std::string processLog = runner_->output();
  EXPECT_EQ(processLog.find(secret), std::string::npos);
  EXPECT_EQ(processLog.find(p.password), std::string::npos);
}

TEST_F(EndToEnd, SSHTestReportsPresentedHostKey) {
  REQUIRE_SSHD(p);
  std::vector<std::string> serverKeys;
  for (const char* t : {"ed25519", "ecdsa", "rsa"})
    serverKeys.push_back(PubKeyField(p.dir + "/ssh_host_" + t + "_key.pub"));
  std::string task = taskPayload("ssh", "echo never-run", "", "", sshMember(p, ""));
  addJob("ssh-test", "test", "test", R"({"_type":"test","mode":"test_quennet_task","quennet":)" + task + "}");
  auto res = resultOf("ssh-test");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "success") << res->body;
  EXPECT_EQ(Member(res->body, "exitCode"), "0");
  std::string data = Member(res->body, "data");
  std::string hostKey = Member(data, "hostKey");
  EXPECT_NE(std::find(serverKeys.begin(), serverKeys.end(), hostKey), serverKeys.end()) << data;
  // A test job's log is pushed when its task ends, which may follow its result.
  std::string log;
  EXPECT_TRUE(WaitUntil([&] {
    log = pushedLog("ssh-test");
    return log.find("  completed in ") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("testing remote task \"e2e\" (exec ssh)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nok\n\n"), std::string::npos) << log;  // the marker suffix's line feed, then the hidden marker line
  EXPECT_EQ(log.find("never-run"), std::string::npos) << log;
  EXPECT_EQ(log.find("__PLV_EXIT_"), std::string::npos) << log;
}

TEST_F(EndToEnd, OutboundCallDeliversRawBody) {
  HttpServer endpoint([](const RecordedRequest&) { return Reply::With(204); });
  endpoint.Start();
  const std::string bearer = "e2e-bearer-token-4d1a";
  // Odd spacing, escapes and key order: the body must arrive unchanged.
  const std::string body = "{ \"z\" :1,\"a\":[ true,null ,\"\\u00e9<&>\"],\n \"n\":1.50e2 }";
  std::string url = endpoint.URL() + "/hooks/e2e?x=1";
  addJob("outbound", "quennet_outbound", "run",
         R"({"_type":"quennet_outbound","runId":"11111111-2222-3333-4444-777777777777","url":)" + jsonString(url) +
             R"(,"bearer":)" + jsonString(bearer) + R"(,"body":)" + body + "}");
  auto res = resultOf("outbound");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "success") << res->body;
  EXPECT_EQ(Member(res->body, "outputPath"), "webhook 204");
  EXPECT_EQ(Member(res->body, "exitCode"), "0");
  EXPECT_EQ(Member(res->body, "error"), "");

  auto reqs = endpoint.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hooks/e2e?x=1");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + bearer);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  std::string log = pushedLog("outbound");
  EXPECT_NE(log.find("  delivering webhook to 127.0.0.1:" + std::to_string(endpoint.Port()) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  webhook 204 in "), std::string::npos) << log;
  EXPECT_EQ(log.find(bearer), std::string::npos) << log;
  EXPECT_EQ(log.find(url), std::string::npos) << log;
  EXPECT_EQ(runner_->output().find(bearer), std::string::npos);
}

// The payload of a "test_log_export" job.
std::string logExportJob(const std::string& type, const std::string& values, const std::string& secrets,
                         size_t events) {
  std::string list;
  for (size_t i = 0; i < events; ++i) {
    if (i) list += ",";
    list += R"({"schema":"plovara.log/1","id":"ev-)" + std::to_string(i) +
            R"(","timestamp":"2024-05-01T12:00:00.25Z","stream":"audit","severity":"info","message":"m <&> )" +
            std::to_string(i) + R"(","tenant":"t1"})";
  }
  return R"({"_type":"test","mode":"test_log_export","logExport":{"type":)" + jsonString(type) + R"(,"values":)" +
         values + R"(,"secrets":)" + secrets + R"(,"events":[)" + list + "]}}";
}

TEST_F(EndToEnd, LogExportDeliversTheBatch) {
  fakeservice::Collector collector(pki_->certPem, pki_->keyPem);
  ASSERT_EQ(collector.Origin().rfind("https://", 0), 0u);
  const std::string secret = "whsec-e2e-7f0c2d9a";
  const std::string headerSecret = "hdr-e2e-secret-31b7";
  addJob("logexport-ok", "test", "test",
         logExportJob("https",
                      R"({"endpoint":)" + jsonString(collector.Origin() + "/ingest") +
                          R"(,"headers":"X-Tenant: acme"})",
                      R"({"signing_secret":)" + jsonString(secret) + R"(,"extra":)" + jsonString(headerSecret) + "}",
                      3));
  auto res = resultOf("logexport-ok");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "success") << res->body;
  EXPECT_EQ(Member(res->body, "error"), "");
  EXPECT_EQ(Member(res->body, "data"), R"({"delivered":3,"rejected":0})");

  auto reqs = collector.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/ingest");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(reqs[0].Header("X-Tenant"), "acme");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "plovara-logexport/1");
  EXPECT_EQ(reqs[0].Header("X-PLV-Signature").rfind("t=", 0), 0u);
  EXPECT_NE(reqs[0].body.find(R"("message":"m <&> 2")"), std::string::npos) << reqs[0].body;

  std::string log;
  EXPECT_TRUE(WaitUntil([&] {
    log = pushedLog("logexport-ok");
    return log.find("log export: delivered 3 events\n") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("  log export: delivering 3 events to a https destination\n"), std::string::npos) << log;
  for (const std::string& s : {secret, headerSecret}) {
    EXPECT_EQ(log.find(s), std::string::npos);
    EXPECT_EQ(res->body.find(s), std::string::npos);
    EXPECT_EQ(runner_->output().find(s), std::string::npos);
  }
}

TEST_F(EndToEnd, LogExportFailureIsWordedForTheTenant) {
  const std::string secret = "whsec-e2e-echoed-5a9e";
  fakeservice::Collector collector;
  collector.SetHandler([&](const fakeservice::CollectedRequest&) {
    fakeservice::CollectorAnswer a;
    a.status = 500;
    a.body = "internal error: key " + secret + " rejected";
    return a;
  });
  addJob("logexport-500", "test", "test",
         logExportJob("https", R"({"endpoint":)" + jsonString(collector.Origin() + "/") + "}",
                      R"({"signing_secret":)" + jsonString(secret) + "}", 2));
  auto res = resultOf("logexport-500");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "failed") << res->body;
  EXPECT_EQ(Member(res->body, "error"), "the endpoint returned 500: internal error: key [redacted] rejected");
  EXPECT_EQ(Member(res->body, "data"), "");
  std::string log;
  EXPECT_TRUE(WaitUntil([&] {
    log = pushedLog("logexport-500");
    return log.find("log export: delivery failed: ") != std::string::npos;
  })) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(runner_->output().find(secret), std::string::npos);
}

TEST_F(EndToEnd, LogExportPartialSuccessIsASuccessWithANote) {
  const std::string secret = "Bearer otlp-e2e-8c1d44";
  fakeservice::Collector collector;
  collector.SetHandler([&](const fakeservice::CollectedRequest&) {
    fakeservice::CollectorAnswer a;
    a.body = R"j({"partialSuccess":{"rejectedLogRecords":"1","errorMessage":"attribute too long (auth )j" + secret +
             R"j()"}})j";
    return a;
  });
  addJob("logexport-partial", "test", "test",
         logExportJob("otlp_http", R"({"endpoint":)" + jsonString(collector.Origin() + "/v1/logs") + "}",
                      R"({"auth_header":)" + jsonString(secret) + "}", 4));
  auto res = resultOf("logexport-partial");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "success") << res->body;
  EXPECT_EQ(Member(res->body, "error"), "");
  EXPECT_EQ(Member(res->body, "data"),
            R"j({"delivered":3,"rejected":1,"note":"delivered, 1 of 4 record rejected by the collector: attribute too long (auth [redacted])"})j");
  auto reqs = collector.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), secret);
  std::string log;
  EXPECT_TRUE(WaitUntil([&] {
    log = pushedLog("logexport-partial");
    return log.find("log export: the collector rejected 1 of 4 records: ") != std::string::npos;
  })) << log;
  EXPECT_EQ(log.find("otlp-e2e-8c1d44"), std::string::npos) << log;
  EXPECT_EQ(res->body.find("otlp-e2e-8c1d44"), std::string::npos);
  EXPECT_EQ(runner_->output().find("otlp-e2e-8c1d44"), std::string::npos);
}

TEST_F(EndToEnd, LogExportToAnUnknownTypeAsksForAnUpgrade) {
  addJob("logexport-unknown", "test", "test", logExportJob("carrier_pigeon", "{}", R"({"k":"pigeon-secret-1"})", 1));
  auto res = resultOf("logexport-unknown");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "failed") << res->body;
  EXPECT_EQ(Member(res->body, "error"),
            "this wendrel does not support the destination type carrier_pigeon; upgrade the runner to a build that does");
}

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// rsyslogd of tests/peers/rsyslog.sh, on its port that requires a client
// certificate: the batch arrives, and the client key stays out of every output.
TEST_F(EndToEnd, LogExportToSyslogOverTLS) {
  const char* port = std::getenv("WENDREL_RSYSLOG_CERT_PORT");
  const char* dir = std::getenv("WENDREL_RSYSLOG_DIR");
  if (!port || !dir) WENDREL_PEER_MISSING(kByInstall) << "rsyslogd peer not started (tests/peers/rsyslog.sh)";
  const std::string pki = std::string(dir) + "/pki/";
  const std::string key = fileText(pki + "client.key");
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  addJob("logexport-syslog", "test", "test",
         logExportJob("syslog_tls",
                      R"({"host":"127.0.0.1","port":)" + jsonString(port) + R"(,"app_name":"e2e-syslog","ca_cert":)" +
                          jsonString(fileText(pki + "ca.pem")) + R"(,"client_cert":)" +
                          jsonString(fileText(pki + "client.pem")) + "}",
                      R"({"client_key":)" + jsonString(key) + "}", 3));
  auto res = resultOf("logexport-syslog");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "success") << res->body;
  EXPECT_EQ(Member(res->body, "data"), R"({"delivered":3,"rejected":0})");
  std::string got;
  EXPECT_TRUE(WaitUntil([&] {
    got = fileText(std::string(dir) + "/messages.log");
    return got.find("|e2e-syslog|audit|ev-2|-|") != std::string::npos;
  })) << got;
  EXPECT_NE(got.find("134|2024-05-01T12:00:00.250000Z|t1|e2e-syslog|audit|ev-0|-|\xEF\xBB\xBF{"),
            std::string::npos);
  std::string log = pushedLog("logexport-syslog");
  // The key's base64 body, line by line, appears nowhere.
  std::istringstream lines(key);
  for (std::string l; std::getline(lines, l);) {
    if (l.size() < 16 || l.find("-----") != std::string::npos) continue;
    EXPECT_EQ(log.find(l), std::string::npos);
    EXPECT_EQ(res->body.find(l), std::string::npos);
    EXPECT_EQ(runner_->output().find(l), std::string::npos);
  }
}

// librdkafka's mock cluster of one broker, made in this process under a
// producer handle that owns it. start() makes it with one topic; destroy()
// (or the destructor) ends it.
struct KafkaMock {
  struct rkFree {
    void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
  };
  ~KafkaMock() { destroy(); }
  void start(const char* topic) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
    owner.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err)));
    ASSERT_TRUE(owner) << err;
    mock = rd_kafka_mock_cluster_new(owner.get(), 1);
    ASSERT_TRUE(mock);
    ASSERT_EQ(rd_kafka_mock_topic_create(mock, topic, 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mock); }
  void destroy() {
    if (mock) rd_kafka_mock_cluster_destroy(mock);
    mock = nullptr;
  }

  std::unique_ptr<rd_kafka_t, rkFree> owner;
  rd_kafka_mock_cluster_t* mock = nullptr;
};

// librdkafka's mock cluster, made in this process; the runner produces to it
// over loopback.
TEST_F(EndToEnd, LogExportToKafka) {
  KafkaMock kafka;
  ASSERT_NO_FATAL_FAILURE(kafka.start("e2e-logs"));
  const std::string password = "kafka-e2e-pw-61c0f3";
  addJob("logexport-kafka", "test", "test",
         logExportJob("kafka",
                      R"({"brokers":)" + jsonString(kafka.bootstraps()) +
                          R"(,"topic":"e2e-logs","tls":"false","sasl":"none","username":"u"})",
                      R"({"password":)" + jsonString(password) + "}", 4));
  auto res = resultOf("logexport-kafka");
  kafka.destroy();
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "success") << res->body;
  EXPECT_EQ(Member(res->body, "data"), R"({"delivered":4,"rejected":0})");
  std::string log = pushedLog("logexport-kafka");
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(res->body.find(password), std::string::npos);
  EXPECT_EQ(runner_->output().find(password), std::string::npos);
}


// An Elasticsearch cluster's answer to a batch of 6,000 events (about
// 1.1 MB of _bulk items) is read whole: the batch is delivered and counted.
TEST_F(EndToEnd, LogExportElasticsearchCountsALargeBatch) {
  fakeservice::Collector cluster(pki_->certPem, pki_->keyPem);
  cluster.SetHandler([](const fakeservice::CollectedRequest& r) {
    std::string items;
    size_t n = 0, at = 0;
    while ((at = r.body.find(R"({"create":{)", at)) != std::string::npos) {
      size_t id = r.body.find(R"("_id":)", at);
      size_t end = r.body.find('}', id);
      if (n) items += ",";
      items += R"({"create":{"_index":".ds-logs-plovara.audit-default-2024.05.01-000001",)" +
               r.body.substr(id, end - id) +
               R"(,"_version":1,"result":"created","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":)" +
               std::to_string(n) + R"(,"_primary_term":1,"status":201}})";
      ++n;
      at = end;
    }
    fakeservice::CollectorAnswer a;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = R"({"took":412,"errors":false,"items":[)" + items + "]}";
    return a;
  });
  addJob("logexport-es-6000", "test", "test",
         logExportJob("elasticsearch", R"({"endpoint":)" + jsonString(cluster.Origin()) + "}",
                      R"({"api_key":"es-e2e-key-0b5d71"})", 6000));
  auto res = resultOf("logexport-es-6000");
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "success") << res->body;
  EXPECT_EQ(Member(res->body, "data"), R"({"delivered":6000,"rejected":0})");
  ASSERT_EQ(cluster.Requests().size(), 1u);
}

// A refused broker address, first or last in the list, is one failed
// connection: every delivery reaches the working broker. With every broker
// refused the tenant reads the guard's sentence.
TEST_F(EndToEnd, LogExportToKafkaPastARefusedBroker) {
  KafkaMock kafka;
  ASSERT_NO_FATAL_FAILURE(kafka.start("e2e-refused"));
  const std::string working = kafka.bootstraps();
  const std::string lists[] = {"169.254.169.254:9092," + working, working + ",169.254.169.254:9092"};
  std::vector<std::string> ids;
  for (size_t l = 0; l < 2; ++l) {
    for (int i = 0; i < 10; ++i) {
      ids.push_back("logexport-kafka-refused-" + std::to_string(l) + "-" + std::to_string(i));
      addJob(ids.back(), "test", "test",
             logExportJob("kafka",
                          R"({"brokers":)" + jsonString(lists[l]) + R"(,"topic":"e2e-refused","tls":"false"})", "{}",
                          1));
    }
  }
  addJob("logexport-kafka-all-refused", "test", "test",
         logExportJob("kafka", R"({"brokers":"169.254.169.254:9092,169.254.169.253:9092","topic":"t","tls":"false"})",
                      "{}", 1));
  for (const std::string& id : ids) {
    auto res = resultOf(id);
    ASSERT_TRUE(res) << id << "\n" << runner_->output();
    EXPECT_EQ(Member(res->body, "status"), "success") << id << ": " << res->body;
    EXPECT_EQ(Member(res->body, "data"), R"({"delivered":1,"rejected":0})") << id;
  }
  auto res = resultOf("logexport-kafka-all-refused");
  kafka.destroy();
  ASSERT_TRUE(res) << runner_->output();
  EXPECT_EQ(Member(res->body, "status"), "failed") << res->body;
  EXPECT_EQ(Member(res->body, "error"),
            "that address is private \u2014 deliver through a wendrel, or use a public endpoint");
}

// A runner whose jobs may take 4 s, against collectors that accept the
// connection and never answer (syslog, Kafka, the four AWS services and
// Pub/Sub, whose loopback stand-ins the test binary is pointed at): every
// delivery fails in time for its result to be posted before the job's
// deadline.
class ShortJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(lfd_, 128), 0);  // connections wait in the backlog, unanswered
    socklen_t len = sizeof(a);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
    svc_.SetHeartbeatAnswer(R"({"maxConcurrent":4,"origin":"self_hosted"})");
    runner_ = std::make_unique<Runner>(svc_.URL(), std::map<std::string, std::string>{
                                                       {"PLV_RUNNER_JOB_TIMEOUT", "4"},
                                                       {"PLV_LOGEXPORT_TEST_AWS_ENDPOINT", "http://127.0.0.1:" + port_},
                                                       {"PLV_LOGEXPORT_TEST_PUBSUB_ENDPOINT", "http://127.0.0.1:" + port_},
                                                   });
    ASSERT_TRUE(runner_->started());
    ASSERT_TRUE(svc_.WaitFor(Route::Heartbeat, 1, 10s)) << runner_->output();
  }
  void TearDown() override {
    if (runner_) {
      runner_->signal(SIGTERM);
      (void)runner_->wait(10s);
    }
    if (lfd_ >= 0) ::close(lfd_);
  }

  FakeService svc_;
  std::unique_ptr<Runner> runner_;
  int lfd_ = -1;
  std::string port_;
};

TEST_F(ShortJobs, SilentCollectorsGetAPostedFailureBeforeTheDeadline) {
  const std::string at = "127.0.0.1:" + port_;
  const std::string aws = R"("region":"us-east-1","access_key_id":"AKIDE2ESILENT")";
  const std::string awsSecret = R"({"secret_access_key":"e2e-silent-secret-9d1f"})";
  const std::string key = R"({"type":"service_account","project_id":"p","client_email":"w@p.iam.gserviceaccount.com",)"
                          R"("private_key":)" + jsonString(testsupport::TestRSAKey().private_pem) +
                          R"(,"token_uri":)" + jsonString("https://" + at + "/token") + "}";
  struct Case {
    std::string type, values, secrets;
  } cases[] = {
      {"syslog_tls", R"({"host":"127.0.0.1","port":)" + jsonString(port_) + "}", "{}"},
      {"kafka", R"({"brokers":)" + jsonString(at) + R"(,"topic":"logs","tls":"false"})", "{}"},
      {"aws_firehose", "{" + aws + R"(,"delivery_stream":"ds"})", awsSecret},
      {"aws_cloudwatch_logs", "{" + aws + R"(,"log_group":"g","log_stream":"s"})", awsSecret},
      {"aws_kinesis", "{" + aws + R"(,"stream_name":"ks"})", awsSecret},
      {"aws_sqs", "{" + aws + R"(,"queue_url":)" + jsonString("http://" + at + "/123456789012/q") + "}", awsSecret},
      {"gcp_pubsub", R"({"project_id":"p","topic_id":"logs"})", R"({"credentials_json":)" + jsonString(key) + "}"},
  };
  for (const auto& c : cases) {
    FakeJob j;
    j.JobID = "silent-" + c.type;
    j.Type = "test";
    j.Purpose = "test";
    j.Lane = "test";
    j.Plaintext = logExportJob(c.type, c.values, c.secrets, 2);
    svc_.AddJob(std::move(j));
  }
  for (const auto& c : cases) {
    const std::string id = "silent-" + c.type;
    std::optional<RecordedRequest> result, ack;
    WaitUntil(
        [&] {
          for (auto& r : svc_.Requests(Route::Result))
            if (r.jobID == id) result = r;
          for (auto& r : svc_.Requests(Route::Ack))
            if (r.jobID == id && !ack) ack = r;
          return result.has_value();
        },
        30000ms);
    ASSERT_TRUE(result && ack) << id << "\n" << runner_->output();
    EXPECT_EQ(Member(result->body, "status"), "failed") << id << ": " << result->body;
    EXPECT_FALSE(Member(result->body, "error").empty()) << id;
    // The job's 4 s began just before its acknowledgement.
    EXPECT_LT(result->at - ack->at, 3800ms) << id;
  }
  EXPECT_EQ(runner_->output().find("context ended before this result could be posted"), std::string::npos)
      << runner_->output();
}

}  // namespace
}  // namespace wendrel
