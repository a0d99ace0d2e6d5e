// A 64 MiB upload to Azurite through the Azure Blob writer against curl
// sending the same Shared Key request (same bytes, same signature rules),
// measured in the same run; prints both throughputs and their ratio.
//
//   build/release/bench/storage_upload_bench [rounds]
//
// Needs Node and npm (tests/peers/azurite.sh installs Azurite).
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "base/random.h"
#include "cloud/azuresign.h"
#include "fetch/azure.h"
#include "tests/support/tempdir.h"

using namespace wendrel;
using Clock = std::chrono::steady_clock;

namespace {

// Wraps the text in single quotes, inside which the shell expands nothing. A quote in the text
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Azurite keeps replaced blobs' bytes in its 256 MiB memory store for a while: two rounds fit.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
  // Counts the rounds in which both uploads succeeded.
  int done = 0;
  const size_t size = 64u << 20;
  testsupport::TempDir dir("azbench");
  const std::string account = "benchacct";
  // The same key text goes to the server, the signer and the writer's config, so all three
  // signatures agree. Base64 has no character the shell would split or expand, so it needs no
  // quotes in the command.
  const std::string key = base::Base64Encode(*base::RandomBytes(32));
  std::string cmd = "bash " WENDREL_SOURCE_DIR "/tests/peers/azurite.sh start " + dir.path() + " " + account + " " + key;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {0};
  // The script's first output line is read as the port; a failed popen, no output or text that is
  // no number all end up as 0.
  int port = p && fgets(buf, sizeof buf, p) ? std::atoi(buf) : 0;
  if (p) ::pclose(p);
  if (port == 0) {
    fprintf(stderr, "Azurite did not start\n");
    return 1;
  }
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/" + account;
  auto cred = *cloud::NewAzureSharedKey(account, key);
  auto transport = std::make_shared<httpclient::Transport>();
  {
    // The container has to exist before the first upload. The reply is dropped, so a failure here
    // shows only when an upload fails.
    httpclient::Request mk{.method = "PUT", .url = endpoint + "/bench?restype=container", .has_body = true};
    mk.headers.emplace_back("x-ms-version", std::string(cloud::kAzureStorageVersion));
    (void)cloud::SignSharedKey(mk, cred);
    (void)httpclient::Client(transport, {}).Do(base::Context::Background(), mk);
  }
  std::string data = *base::RandomBytes(size);
  std::string file = dir.file("data.bin");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(file, std::ios::binary) << data;

  fetch::azureWriter w{fetch::AzureOptions{.transport = transport, .retry = {.max_attempts = 1}}};
  fetch::Destination d{.Type = "azure",
                       .Config = {{"account", account}, {"endpoint", endpoint}, {"container", "bench"},
                                  {"__credential", key}}};
  double ours = 1e9, theirs = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto loc = w.Upload(base::Context::Background(), d, "ours.bin", data);
    auto t1 = Clock::now();
    if (!loc) {
      fprintf(stderr, "upload failed: %s\n", loc.error().message().c_str());
      break;
    }
    // The fastest round counts, since other load on the machine can only add time.
    ours = std::min(ours, seconds(t1 - t0));

    httpclient::Request req{.method = "PUT", .url = endpoint + "/bench/curl.bin", .body = data, .has_body = true};
    // Content-Length is set for the signature only; curl works it out from the file, so the loop
    // below leaves it out.
    req.headers = {{"x-ms-blob-type", "BlockBlob"}, {"x-ms-version", std::string(cloud::kAzureStorageVersion)},
                   {"Content-Length", std::to_string(size)}};
    (void)cloud::SignSharedKey(req, cred);
    // An empty "Expect:" keeps curl from waiting for a 100 Continue, and an empty "Content-Type:"
    // drops the form type it would add, which the signature does not cover. With -f an HTTP error
    // becomes a nonzero exit code.
    std::string c = "curl -sf --noproxy '*' -o /dev/null -X PUT -H 'Expect:' -H 'Content-Type:'";
    for (auto& [k, v] : req.headers)
      if (k != "Content-Length") c += " -H " + shellQuote(k + ": " + v);
    c += " --data-binary @" + file + " " + shellQuote(req.url);
    auto t2 = Clock::now();
    int rc = ::system(c.c_str());
    auto t3 = Clock::now();
    if (rc != 0) {
      fprintf(stderr, "curl failed (%d)\n", rc);
      break;
    }
    theirs = std::min(theirs, seconds(t3 - t2));
    ++done;
  }
  std::string stop = "bash " WENDREL_SOURCE_DIR "/tests/peers/azurite.sh stop " + dir.path();
  (void)::system(stop.c_str());
  if (done == 0) return 1;
  double mb = size / 1048576.0;
  // Both sides send the same bytes, so theirs / ours in seconds is the ratio of throughputs: 0.5 s
  // against 0.4 s gives 0.80.
  printf("azure writer: %.1f MiB/s (best of %d)\ncurl:         %.1f MiB/s\nratio:        %.2f\n", mb / ours, done,
         mb / theirs, theirs / ours);
  return 0;
}
