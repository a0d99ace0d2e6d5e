/*
 * Checks where splitForLimits cuts a batch and how chunkError words a late failure. Event sizes
 * are plain message lengths, so each expected cut can be worked out by hand, and chunkSizes also
 * verifies that the chunks cover the whole list. The error cases go through TenantFacing as well,
 * because the suffix reaches the tenant for some kinds of error and not for others.
 */
#include "logexport/split.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "httpclient/httpclient.h"
#include "logexport/sender.h"
#include "logexport/tenantfacing.h"

namespace wendrel::logexport {
namespace {

// Events whose size is their message length.
std::vector<Event> sized(std::vector<int> sizes) {
  std::vector<Event> out;
  for (int s : sizes) {
    Event e;
    e.Message = std::string(static_cast<size_t>(s), 'x');
    out.push_back(e);
  }
  return out;
}

// With `extraMax` > 0, a second limit whose size is twice the message length.
std::vector<size_t> chunkSizes(const std::vector<Event>& events, size_t maxCount, int64_t maxBytes, int64_t base,
                               int64_t extraMax = 0) {
  std::vector<size_t> out;
  // Where the next chunk must begin. Each chunk has to start where the one before ended, and the
  // last has to end with the list, so a lost, repeated or moved event fails the test.
  const Event* next = events.data();
  // A 4-byte message counts 8 against extraMax, so the two limits close chunks at different
  // points.
  const ByteLimit extra{extraMax, [](const Event& e) { return 2 * static_cast<int64_t>(e.Message.size()); }};
  for (auto c : splitForLimits(events, maxCount, maxBytes, base,
                               [](const Event& e) { return static_cast<int64_t>(e.Message.size()); },
                               extraMax > 0 ? &extra : nullptr)) {
    EXPECT_EQ(c.data(), next) << "chunks keep the order and skip nothing";
    next = c.data() + c.size();
    out.push_back(c.size());
  }
  EXPECT_EQ(next, events.data() + events.size());
  return out;
}

TEST(SplitForLimits, Table) {
  struct Case {
    std::string name;
    std::vector<int> sizes;
    size_t maxCount;
    int64_t maxBytes, base;
    // The number of events in each chunk. With a base of 2 and maxBytes 10, two events of 4 fill a
    // chunk exactly; with a base of 1, two events of 5 would make 11 and are split.
    std::vector<size_t> want;
    // With 16, two 4-byte events fill the second limit exactly and a third would make 24. A base
    // of 50 does not count here, so two such events still share a chunk.
    int64_t extraMax = 0;
  } cases[] = {
      {"by count", {1, 1, 1, 1, 1}, 2, 1000, 0, {2, 2, 1}},
      {"by bytes", {4, 4, 4}, 100, 10, 0, {2, 1}},
      {"an oversized event travels alone", {4, 20, 4}, 100, 10, 0, {1, 1, 1}},
      {"exactly the limit stays in one chunk", {5, 5}, 100, 10, 0, {2}},
      {"the base counts once per chunk", {4, 4, 4}, 100, 10, 2, {2, 1}},
      {"the base pushes over", {5, 5}, 100, 10, 1, {1, 1}},
      {"count limit with a base", std::vector<int>(1816, 1), 1000, 4500000, 2, {1000, 816}},
      {"2500 events of 100 bytes", std::vector<int>(2500, 100), 1000, 4500000, 0, {1000, 1000, 500}},
      {"empty", {}, 10, 10, 0, {}},
      {"the second limit closes first", {4, 4, 4}, 100, 100, 0, {2, 1}, 16},
      {"the first limit closes first", {4, 4, 4}, 100, 8, 0, {2, 1}, 1000},
      {"the second limit ignores the base", {4, 4}, 100, 100, 50, {2}, 16},
      {"over the second limit alone travels alone", {4, 20, 4}, 100, 100, 0, {1, 1, 1}, 16},
  };
  for (const auto& c : cases) {
    auto events = sized(c.sizes);
    EXPECT_EQ(chunkSizes(events, c.maxCount, c.maxBytes, c.base, c.extraMax), c.want) << c.name;
  }
}

TEST(ChunkError, Wording) {
  const std::string suffix = " (request 2 of 3; the earlier ones were delivered and will be sent again)";
  // k counts from 0, so 1 reads as "request 2". The "x: " prefix is lost because the new error is
  // built from the inner message.
  base::Error t = chunkError(1, 3, base::Errorf("x: {}", tenantError("Splunk returned 400: bad")));
  ASSERT_NE(asTenantError(t), nullptr);
  EXPECT_EQ(TenantFacing(t), "Splunk returned 400: bad" + suffix);

  base::Error p = partialDeliveryError({1, 5, "m"});
  // A partial delivery comes back as the same error, without a suffix.
  EXPECT_EQ(chunkError(1, 3, p), p);

  // A transport failure keeps its kind: the tenant reads its fixed
  // sentence, without the suffix; the text carries the suffix.
  base::Error dns = base::Typed(httpclient::TransportError{httpclient::ErrorKind::DNS, 0}, "lookup h: no such host");
  base::Error w = chunkError(2, 3, dns);
  EXPECT_EQ(w.message(), "lookup h: no such host (request 3 of 3; the earlier ones were delivered and will be sent again)");
  EXPECT_EQ(TenantFacing(w), std::string(kDNSSentence));
}

}  // namespace
}  // namespace wendrel::logexport
