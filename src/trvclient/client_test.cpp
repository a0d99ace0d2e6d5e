#include "trvclient/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "netguard/netguard.h"

namespace wendrel::trvclient {
namespace {

TEST(DefaultClient, ThirtySecondsOverTheGuardedTransport) {
  const httpclient::Client& c = DefaultClient();
  EXPECT_EQ(c.options().timeout, std::chrono::seconds(30));
  EXPECT_EQ(&c, &DefaultClient());
  // The egress guard refuses a loopback address that no test allowance
  // opens, before any connection is made.
  httpclient::Request req;
  req.method = "GET";
  req.url = "http://127.0.0.2:9/";
  auto r = c.Do(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), netguard::ErrAddressRefused)) << r.error().message();
}

}  // namespace
}  // namespace wendrel::trvclient
