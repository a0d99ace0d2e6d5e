// A development stand-in of the service for the local demo (scripts/demo.sh).
//
// It serves the runner API on loopback (tests/fakeservice), plus a small
// "customer endpoint" for the outbound call. Once the runner's first
// heartbeat has told it the runner's public key, it hands out three sealed
// jobs: a local script whose secret is masked in its run log, an outbound
// call to the local endpoint and a test of a local task. It then waits for
// their results, prints each with its run log, checks that no secret ever
// reached the service in the clear, and writes its verdict ("0" when all
// went as expected) to <done-file>. It keeps serving until SIGTERM or
// SIGINT, so that the runner can still announce its shutdown, and then exits
// with that verdict.
//
//   demo_service <url-file> <done-file>   writes the service URL to <url-file> when ready
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/json.h"
#include "tests/fakeservice/fakeservice.h"

namespace {

using namespace wendrel;
using namespace std::chrono_literals;
using fakeservice::Route;

constexpr auto kWaitHeartbeat = 30s;
constexpr auto kWaitResults = 40s;

const std::string kSecret = "demo-s3cr3t-7Qx9";
const std::string kBearer = "demo-bearer-Zk4p";
const std::string kKeyLine1 = "MIIEpAIBAAKCAQEA7demoKEYline1xyz";
const std::string kKeyLine2 = "b3BlbnNzaC1rZXktdjEdemoline2abc";

std::string quoted(const std::string& s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

std::string str(const base::json::Value& v, const char* key) {
  const base::json::Value* m = v.Find(key);
  if (!m || m->kind() == base::json::Kind::Null) return "";
  return m->kind() == base::json::Kind::String ? m->text() : std::string(m->raw());
}

}  // namespace

int run(fakeservice::FakeService& svc, const char* urlFile);

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <url-file> <done-file>\n", argv[0]);
    return 2;
  }
  // SIGTERM and SIGINT are read by sigwait below, never delivered.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fakeservice::FakeService svc;
  int verdict = run(svc, argv[1]);
  std::fflush(stdout);
  std::ofstream(argv[2]) << verdict << "\n";
  int sig = 0;
  sigwait(&stop, &sig);
  return verdict;
}

int run(fakeservice::FakeService& svc, const char* urlFile) {

  // The tenant's endpoint that the outbound call reaches.
  fakeservice::HttpServer endpoint([](const fakeservice::RecordedRequest&) {
    return fakeservice::Reply::With(202, "{\"accepted\":true}", {{"Content-Type", "application/json"}});
  });
  endpoint.Start();

  std::ofstream(urlFile) << svc.URL() << "\n";
  std::printf("stand-in service on %s, customer endpoint on %s\n", svc.URL().c_str(), endpoint.URL().c_str());
  std::fflush(stdout);

  auto deadline = std::chrono::steady_clock::now() + kWaitHeartbeat;
  while (!svc.RunnerPublicKey() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  if (!svc.RunnerPublicKey()) {
    std::fprintf(stderr, "the runner sent no heartbeat within %llds\n", (long long)kWaitHeartbeat.count());
    return 1;
  }
  std::printf("runner heartbeat received; queueing 3 jobs\n\n");
  std::fflush(stdout);

  const std::string key = "-----BEGIN DEMO KEY-----\n" + kKeyLine1 + "\n" + kKeyLine2 + "\n-----END DEMO KEY-----";
  const std::string localTask =
      R"({"_type":"quennet_task","taskName":"nightly export","execMode":"local","scriptSource":"inline",)"
      R"("script":"echo \"exporting with token $API_TOKEN\"\nprintf '%s\\n' \"$DEPLOY_KEY\"\necho \"region=$REGION\"\necho 'to stderr' >&2\n",)"
      R"("timeoutS":30,"envVars":{"API_TOKEN":)" + quoted(kSecret) + R"(,"DEPLOY_KEY":)" + quoted(key) +
      R"(,"REGION":"eu-west"},"secretEnvVars":["API_TOKEN","DEPLOY_KEY"]})";
  const std::string outbound = R"({"_type":"quennet_outbound","url":)" + quoted(endpoint.URL() + "/hooks/demo") +
                               R"(,"bearer":)" + quoted(kBearer) + R"(,"body":{"event":"demo","rows":3}})";
  const std::string test = R"({"_type":"test","mode":"test_quennet_task","quennet":)" + localTask + "}";

  fakeservice::FakeJob j1;
  j1.JobID = "demo-local-script";
  j1.Type = "quennet_task";
  j1.Plaintext = localTask;
  fakeservice::FakeJob j2;
  j2.JobID = "demo-outbound-call";
  j2.Type = "quennet_outbound";
  j2.Plaintext = outbound;
  fakeservice::FakeJob j3;
  j3.JobID = "demo-test-job";
  j3.Type = "test";
  j3.Purpose = "test";
  j3.Plaintext = test;
  svc.AddJob(j1);
  svc.AddJob(j2);
  svc.AddJob(j3);

  if (!svc.WaitFor(Route::Result, 3, kWaitResults)) {
    std::fprintf(stderr, "only %zu of 3 results arrived\n", svc.Requests(Route::Result).size());
    return 1;
  }

  bool ok = true;
  std::map<std::string, std::string> wantStatus = {
      {"demo-local-script", "success"}, {"demo-outbound-call", "success"}, {"demo-test-job", "success"}};
  for (const auto& r : svc.Requests(Route::Result)) {
    auto doc = base::json::Parse(r.body);
    if (!doc.ok()) {
      std::printf("result of %s: unreadable body\n", r.jobID.c_str());
      ok = false;
      continue;
    }
    const auto& v = doc->root();
    std::string status = str(v, "status");
    std::printf("=== job %s: status %s, exit code %s, output %s, error %s\n", r.jobID.c_str(), status.c_str(),
                str(v, "exitCode").empty() ? "-" : str(v, "exitCode").c_str(),
                str(v, "outputPath").empty() ? "-" : str(v, "outputPath").c_str(),
                str(v, "error").empty() ? "-" : str(v, "error").c_str());
    std::string log = str(v, "serviceLog");
    std::printf("%s\n", log.c_str());
    if (status != wantStatus[r.jobID]) ok = false;
  }

  // Nothing that left the runner (pushed logs, results) holds a secret.
  bool clean = true;
  for (const auto& r : svc.Requests())
    for (const std::string& s : {kSecret, kBearer, kKeyLine1, kKeyLine2})
      if (r.body.find(s) != std::string::npos) clean = false;
  std::printf("secrets reached the service only masked: %s\n", clean ? "yes" : "NO");
  auto hooks = endpoint.Requests();
  bool delivered = hooks.size() == 1 && hooks[0].body == R"({"event":"demo","rows":3})" &&
                   hooks[0].Header("Authorization") == "Bearer " + kBearer;
  std::printf("customer endpoint received the raw body with the bearer token: %s\n", delivered ? "yes" : "NO");
  std::printf("log chunks pushed while the jobs ran: %zu\n", svc.Requests(Route::Log).size());
  ok = ok && clean && delivered;
  std::printf("\ndemo %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
