#include "tests/support/testlogexport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "netguard/guarded_transport.h"

namespace wendrel::testsupport {

void UseTestLogExportCA(logexport::Options& opts) {
  if (const char* aws = std::getenv("PLV_LOGEXPORT_TEST_AWS_ENDPOINT"); aws && *aws)
    opts.aws_endpoint_for_testing = aws;
  if (const char* ps = std::getenv("PLV_LOGEXPORT_TEST_PUBSUB_ENDPOINT"); ps && *ps)
    opts.pubsub_endpoint_for_testing = ps;
  const char* path = std::getenv("PLV_LOGEXPORT_TEST_CA_FILE");
  if (!path || !*path) return;
  std::ifstream in(path);
  std::stringstream pem;
  pem << in.rdbuf();
  // An empty file leaves `in` good, so the text is checked too.
  if (!in || pem.str().empty()) {
    std::fprintf(stderr, "test binary: cannot read PLV_LOGEXPORT_TEST_CA_FILE\n");
    std::exit(1);
  }
  auto o = netguard::GuardedTransportOptions();
  o.extra_ca_pem = pem.str();
  // Fixed vendor hosts sent to a loopback collector, in libcurl's CONNECT_TO
  // form, comma-separated.
  if (const char* to = std::getenv("PLV_LOGEXPORT_TEST_CONNECT_TO"); to && *to) {
    std::string all = to;
    // With "a,,b" the pieces start at 0, 2 and 3; the empty one is skipped, and pos = 5 passes
    // size 4 and ends the loop.
    for (size_t pos = 0; pos <= all.size();) {
      size_t comma = all.find(',', pos);
      if (comma == std::string::npos) comma = all.size();
      if (comma > pos) o.connect_to.push_back(all.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  opts.transport = std::make_shared<const httpclient::Transport>(std::move(o));
}

}  // namespace wendrel::testsupport
