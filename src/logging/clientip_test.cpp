/*
 * Checks the key conversion and the client-address rule built on it, each with a table whose
 * failures print the offending key.
 */
#include "logging/clientip.h"

#include <gtest/gtest.h>

namespace wendrel::logging {
namespace {

// X-Forwarded-For keeps its hyphens here, since snakeCase only lowers letters and adds
// underscores; clientIPAttr replaces them afterwards.
TEST(ClientIP, SnakeCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"clientIP", "client_ip"},     {"remoteAddr", "remote_addr"}, {"IPs", "ips"},
               {"userIDs", "user_ids"},       {"HTTPServer", "http_server"}, {"IPAddress", "ip_address"},
               {"X-Forwarded-For", "x-forwarded-for"}, {"already_snake", "already_snake"}, {"v2Host", "v2_host"}};
  for (const auto& tc : cases) EXPECT_EQ(snakeCase(tc.in), tc.out) << tc.in;
}

// Only the last dotted part is judged: req.remote_addr counts through remote_addr, while
// remote.host is read as host and does not.
TEST(ClientIP, Keys) {
  struct Case {
    const char* key;
    bool client;
  } cases[] = {
      {"ip", true},           {"IPs", true},          {"remote", true},          {"IPAddress", true},
      {"X-Forwarded-For", true}, {"forwarded_for", true}, {"client_ip", true},   {"clientIP", true},
      {"peer_ips", true},     {"remote_addr", true},  {"remoteAddr", true},      {"peer_address", true},
      {"req.remote_addr", true}, {"listen_addr", false}, {"http_address", false}, {"bind_addr", false},
      {"server_addr", false}, {"addr", false},        {"ipv6", false},           {"zip", false},
      {"skip", false},        {"remote.host", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(clientIPAttr(tc.key), tc.client) << tc.key;
}

}  // namespace
}  // namespace wendrel::logging
