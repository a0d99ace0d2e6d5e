/*
 * Checks how an HTTP call is shown in messages, retried, signed and refused. The URL and
 * retry-table cases are plain function calls, while the callHTTP cases run against a FakeEndpoint
 * that records the requests it receives, so a test can compare what was sent with what came back.
 * Sign and refusal callbacks are supplied by the test, which makes the order of signing, sending
 * and decoding visible.
 */
#include "fetch/httpcall.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cloud/fake_testing.h"

namespace wendrel::fetch {
namespace {

using cloud::testing::Answer;
using cloud::testing::FakeEndpoint;
using cloud::testing::SeenRequest;

TEST(HTTPCall, ShownURLDropsQueryFragmentAndUserInformation) {
  EXPECT_EQ(shownURL("https://user:pw@acct.example:8443/c/a%20b?sv=1&sig=SECRET#frag"),
            "https://acct.example:8443/c/a%20b");
  EXPECT_EQ(shownURL("http://h/"), "http://h/");
  EXPECT_EQ(shownURL("http://h/\x01?sig=SECRET"), "the request URL");  // unparsable: nothing of it shown
}

TEST(HTTPCall, RetryTableReadsStatusesAndCodes) {
  // This table retries on status 503, or on the code that codeOf takes from the answer, here
  // simply the body.
  retryTable t{.statuses = {503},
               .codeOf = [](const httpclient::Response& r) { return r.body; },
               .codes = {"SlowDown"}};
  retryTable all{.statuses = {429}, .all5xx = true};
  retryTable none;
  struct Case {
    int status;
    std::string body;
    bool table, all5xx;
  };
  // A listed code makes a 400 retryable but not a 200, so a success is not repeated because of its
  // body. 500 and 599 mark the two ends of what all5xx covers.
  const Case cases[] = {
      {503, "", true, true},  {500, "", false, true},      {599, "", false, true}, {429, "", false, true},
      {400, "SlowDown", true, false}, {200, "SlowDown", false, false}, {404, "NoSuchKey", false, false},
  };
  for (const auto& c : cases) {
    httpclient::Response r{.status = c.status, .body = c.body};
    EXPECT_EQ(t.retryable(r), c.table) << c.status << " " << c.body;
    EXPECT_EQ(all.retryable(r), c.all5xx) << c.status;
    EXPECT_FALSE(none.retryable(r)) << c.status;
  }
}

// Every attempt is signed anew; a retried answer is tried again, and the
// vendor's refusal names the request without its query.
TEST(HTTPCall, SignsEveryAttemptAndDecodesTheRefusal) {
  std::atomic<int> n{0};
  // The first two requests get 503 and the third 403, so the call ends after three of its five
  // permitted attempts.
  FakeEndpoint f([&](const SeenRequest&) { return ++n < 3 ? Answer{503, "busy"} : Answer{403, "no"}; });
  int signs = 0;
  httpCall call{.transport = std::make_shared<httpclient::Transport>(),
                .retry = {.max_attempts = 5, .base = std::chrono::milliseconds(1), .max_backoff = std::chrono::milliseconds(2)},
                .sign = [&](const base::Context&, httpclient::Request& req) {
                  req.headers.emplace_back("Authorization", "attempt-" + std::to_string(++signs));
                  return base::Error{};
                }};
  httpVendor vendor{.retry = {.statuses = {503}}, .refusal = [](const httpclient::Response& r, std::string_view shown) {
                      return base::New(std::string(shown) + ": " + std::to_string(r.status) + " " + r.body);
                    }};
  auto resp = callHTTP(base::Context::Background(), call, vendor,
                       httpclient::Request{.method = "PUT", .url = f.URL() + "/c/b?sig=SECRET", .has_body = true});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "PUT " + f.URL() + "/c/b: 403 no");
  auto seen = f.Seen();
  ASSERT_EQ(seen.size(), 3u);
  // Attempt i must carry number i + 1. A signature reused from the first attempt would show
  // attempt-1 again.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].Header("authorization"), "attempt-" + std::to_string(i + 1));
}

TEST(HTTPCall, SigningFailureComesBackAsItIs) {
  FakeEndpoint f([](const SeenRequest&) { return Answer{200, ""}; });
  base::Error mine = base::New("no token");
  httpCall call{.transport = std::make_shared<httpclient::Transport>(),
                .sign = [&](const base::Context&, httpclient::Request&) { return mine; }};
  auto resp = callHTTP(base::Context::Background(), call, httpVendor{}, httpclient::Request{.url = f.URL() + "/x"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), mine);
  // The endpoint would have answered 200, so an empty list proves that the failed signing stopped
  // the call before anything was sent.
  EXPECT_TRUE(f.Seen().empty());
}

}  // namespace
}  // namespace wendrel::fetch
