// The failed binding, in a process of its own (a process binds only once).
#include <gtest/gtest.h>

#include "logging/bind.h"
#include "logging/panic.h"

namespace wendrel::logging {
namespace {

TEST(BindFailure, EmptyDSNBindsNothingAndFailedBindIsNotRetried) {
  int sent = 0;
  auto rt = [&sent](const base::Context&, const sentry::HTTPRequest&) -> base::Result<sentry::HTTPResponse> {
    sent++;
    return sentry::HTTPResponse{200, {}};
  };

  // No DSN: nothing bound, no error, a flush that returns at once.
  SentryConfig none;
  none.HTTPTransport = rt;
  auto [f0, e0] = BindSentry(none);
  EXPECT_FALSE(e0);
  ASSERT_TRUE(f0);
  auto start = std::chrono::steady_clock::now();
  f0();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_FALSE(SentryBound());

  // A DSN that does not parse.
  SentryConfig bad;
  bad.DSN = "https://sentry.invalid/1";  // no public key
  bad.HTTPTransport = rt;
  auto [f1, e1] = BindSentry(bad);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.message().rfind("sentry init: ", 0), 0u) << e1.message();
  ASSERT_TRUE(f1);
  f1();
  EXPECT_FALSE(SentryBound());

  // A good configuration afterwards is not tried again.
  SentryConfig good;
  good.DSN = "https://runner@sentry.invalid/1";
  good.HTTPTransport = rt;
  auto [f2, e2] = BindSentry(good);
  EXPECT_EQ(e2.message(), e1.message());
  EXPECT_FALSE(SentryBound());

  // Unbound: errors are only printed, panics give no id, nothing is sent.
  Error("unbound error", {{"error", base::New("x")}});
  std::string id = ReportPanic(base::Context::Background(), "test: site",
                               std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(id, "");
  f2();
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace wendrel::logging
