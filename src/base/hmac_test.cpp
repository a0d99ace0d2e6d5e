#include "base/hmac.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace wendrel::base {
namespace {

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block), and an empty key.
TEST(HmacSha256, KnownAnswersWholeAndStreamed) {
  struct Case {
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data);
    EXPECT_EQ(HexEncode(HmacSha256(tc.key, tc.data)), tc.want);
    HmacSha256Stream s(tc.key);
    for (size_t i = 0; i < tc.data.size(); i += 5) s.Update(std::string_view(tc.data).substr(i, 5));
    EXPECT_EQ(HexEncode(s.Final()), tc.want);
  }
}

}  // namespace
}  // namespace wendrel::base
