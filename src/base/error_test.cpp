#include "base/error.h"

#include <gtest/gtest.h>

namespace wendrel::base {
namespace {

const Error ErrSentinel = New("pkg: sentinel");

struct StatusPayload {
  int code;
};

TEST(Error, NilErrorIsFalseAndFormatsAsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, ErrorfWrapsFirstErrorArgument) {
  Error other = New("other");
  Error e = Errorf("claim: {} / {}", ErrSentinel, other);
  EXPECT_EQ(e.message(), "claim: pkg: sentinel / other");
  EXPECT_EQ(e.Unwrap(), ErrSentinel);
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(e, other));
  EXPECT_EQ(fmt::format("{}", e), "claim: pkg: sentinel / other");
}

TEST(Error, ErrorfWithoutErrorArgumentIsStillAnError) {
  Error e = Errorf("status {}", 404);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "status 404");
  EXPECT_FALSE(e.Unwrap());
}

TEST(Error, IsMatchesByIdentityNotText) {
  Error lookalike = New("pkg: sentinel");
  EXPECT_FALSE(Is(lookalike, ErrSentinel));
  EXPECT_TRUE(Is(Wrap(Wrap(ErrSentinel, "a"), "b"), ErrSentinel));
  EXPECT_FALSE(Is(Error(), ErrSentinel));
}

TEST(Error, AsFindsTypedPayloadThroughWrapping) {
  Error typed = Typed(StatusPayload{503}, "http: 503");
  Error wrapped = Errorf("post: {}", typed);
  const StatusPayload* p = As<StatusPayload>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 503);
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<StatusPayload>(New("plain")), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  Result<int> bad = ErrSentinel;
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrSentinel);
}

// A Result always names its failure: one made from the nil error is a
// programming fault, not a silent "failure" without a message.
TEST(Result, RefusesTheNilError) {
  EXPECT_THROW((void)Result<int>(Error()), std::logic_error);
  auto fails = []() -> Result<std::string> {
    Error none;
    return none;
  };
  EXPECT_THROW((void)fails(), std::logic_error);
}

// Wrap keeps the text it is given as the whole message; the cause is found
// through the chain, not printed by it.
TEST(Error, WrapTextIsTheWholeMessage) {
  Error e = Wrap(ErrSentinel, "outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_TRUE(Is(e, ErrSentinel));
  Error plain = Wrap(Error(), "no cause");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.message(), "no cause");
  EXPECT_FALSE(plain.Unwrap());
}

}  // namespace
}  // namespace wendrel::base
