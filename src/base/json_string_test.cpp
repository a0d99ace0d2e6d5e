// The string-literal scanner checked against a plain scalar decoder of the
// same rules, on generated texts of every length and at every block edge.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>

#include "base/json.h"

namespace wendrel::base::json {
namespace {

const Value& Root(const Result<Document>& r) { return r.value().root(); }

// A plain scalar decoder of a string literal, as Go reads one: the closing
// quote is the first not escaped; escapes, surrogate pairs and U+FFFD for
// lone surrogates and for each byte that starts no valid UTF-8 sequence.
// Returns the text, or the error text the parser gives.
std::pair<bool, std::string> ReferenceString(const std::string& doc, size_t open) {
  size_t end = open + 1;
  for (bool esc = false; end < doc.size(); ++end) {
    if (esc) {
      esc = false;
    } else if (doc[end] == '\\') {
      esc = true;
    } else if (doc[end] == '"') {
      break;
    }
  }
  if (end >= doc.size()) return {false, "json: unexpected end of input"};
  auto fail = [](size_t at) { return std::make_pair(false, "json: syntax error at offset " + std::to_string(at)); };
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto u4 = [&](size_t at) {
    if (at + 6 > end || doc[at] != '\\' || doc[at + 1] != 'u') return -1;
    int r = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      if (hex(doc[k]) < 0) return -1;
      r = r * 16 + hex(doc[k]);
    }
    return r;
  };
  auto put = [](std::string& out, uint32_t r) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  };
  std::string out;
  size_t i = open + 1;
  while (i < end) {
    const auto c = static_cast<unsigned char>(doc[i]);
    if (c == '\\') {
      const char e = doc[i + 1];
      const std::string simple = "\"\\/bfnrt", means = "\"\\/\b\f\n\r\t";
      if (auto k = simple.find(e); k != std::string::npos) {
        out += means[k];
        i += 2;
        continue;
      }
      if (e != 'u') return fail(i + 1);
      int r = u4(i);
      if (r < 0) {
        size_t at = i + 2;
        while (at < end && at < i + 6 && hex(doc[at]) >= 0) ++at;
        return fail(at);
      }
      i += 6;
      if (r >= 0xD800 && r <= 0xDFFF) {
        int r2 = u4(i);
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 <= 0xDFFF) {
          i += 6;
          put(out, 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00));
        } else {
          put(out, 0xFFFD);
        }
      } else {
        put(out, static_cast<uint32_t>(r));
      }
      continue;
    }
    if (c < 0x20) return fail(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The sequence's length and the range of its second byte (Go's table).
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    bool ok = len > 0 && i + len <= end;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(doc[i + k]);
      ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    }
    if (!ok) {
      put(out, 0xFFFD);
      ++i;
      continue;
    }
    out.append(doc, i, len);
    i += len;
  }
  return {true, out};
}

// Strings of every length class (short plain ones copied as they are,
// longer ones decoded in blocks of 16 and 64 bytes), placed anywhere in the
// input (blocks read near its end), made of escapes, backslash runs, valid and invalid UTF-8 and, now and
// then, a fault: the parser agrees with the reference byte for byte.
TEST(JsonParse, StringsOfAnyLengthAgreeWithAScalarReference) {
  std::mt19937 rng(20261217);
  const std::vector<std::string> pieces = {
      "a", "abcdefghijklmnopqrstuvwxyz0123456789", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
      "\\u0041", "\\u00e9", "\\u20AC", "\\u003e", "\\ud83d\\ude00", "\\ud800", "\\udc00x", "\\ud83d\\u0041",
      "\\\\\\\\\\\\", "\\\\\\\"", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xe2\x82",
      "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\x7f"};
  const std::vector<std::string> faults = {"\\x", "\\u12G4", "\\u12", "\x01", "\\"};
  const std::vector<std::pair<int, int>> sizes = {{0, 8}, {20, 90}, {100, 400}, {900, 1500}};
  for (int iter = 0; iter < 1500; ++iter) {
    const auto [lo, hi] = sizes[rng() % sizes.size()];
    const int count = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    std::string body;
    for (int k = 0; k < count; ++k) body += pieces[rng() % pieces.size()];
    if (rng() % 8 == 0) body.insert(rng() % (body.size() + 1), faults[rng() % faults.size()]);
    const std::string pad(rng() % 70, ' ');
    std::string doc = pad + "\"" + body + "\"";
    if (rng() % 2) doc += std::string(rng() % 70, ' ');
    if (rng() % 10 == 0) doc.pop_back();  // maybe unterminated
    const auto want = ReferenceString(doc, pad.size());
    for (bool wipe : {false, true}) {
      ParseOptions opts;
      opts.wipe = wipe;
      opts.allow_trailing = true;  // a stray backslash may close the string early
      auto got = Parse(doc, opts);
      if (want.first) {
        ASSERT_TRUE(got.ok()) << got.error().message() << " in iteration " << iter;
        ASSERT_EQ(Root(got).text(), want.second) << "iteration " << iter;
      } else {
        ASSERT_FALSE(got.ok()) << "iteration " << iter;
        ASSERT_EQ(got.error().message(), want.second) << "iteration " << iter;
      }
    }
  }
}

// Texts are read in blocks of 16 and 64 bytes: a byte that needs decoding
// at every position of a block and next to its edges, texts ending exactly
// at the end of the input, and long runs of invalid bytes (each grows into
// three) all agree with the reference.
TEST(JsonParse, BlockEdgesAgreeWithAScalarReference) {
  const std::vector<std::string> pieces = {
      "\\\"", "\\\\", "\\\\\\\"", "\\n", "\\u00e9", "\\u003e", "\\ud83d\\ude00", "\\udc00",
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82", "\x01", "\\q", "\\u12x4"};
  auto check = [](const std::string& doc, size_t open, const std::string& what) {
    const auto want = ReferenceString(doc, open);
    for (bool wipe : {false, true}) {
      ParseOptions opts;
      opts.wipe = wipe;
      auto got = Parse(doc, opts);
      if (want.first) {
        ASSERT_TRUE(got.ok()) << got.error().message() << " for " << what;
        const Value& v = open == 0 ? Root(got) : Root(got).items().at(0);
        ASSERT_EQ(v.text(), want.second) << what;
      } else {
        ASSERT_FALSE(got.ok()) << what;
        ASSERT_EQ(got.error().message(), want.second) << what;
      }
    }
  };
  for (size_t len : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 79, 80, 81, 95, 96, 97, 127, 128, 129, 160}) {
    for (size_t at = 0; at <= len; ++at) {
      for (size_t k = 0; k < pieces.size(); ++k) {
        std::string body(len, 'a');
        body.insert(at, pieces[k]);
        const std::string what = "length " + std::to_string(len) + ", piece " + std::to_string(k) + " at " +
                                 std::to_string(at);
        // Ending at the end of the input, and followed by more input.
        check("\"" + body + "\"", 0, what);
        check("[\"" + body + "\"," + std::string(90, ' ') + "1]", 1, what + " (in an array)");
        // Two in a row.
        body.insert(at, pieces[(k * 7 + 3) % pieces.size()]);
        check("\"" + body + "\"", 0, what + " (doubled)");
      }
    }
  }
  for (size_t count : {1, 15, 16, 17, 40, 80, 81, 200, 1000}) {
    check("\"" + std::string(count, '\xff') + "\"", 0, std::to_string(count) + " invalid bytes");
    std::string mixed;
    for (size_t i = 0; i < count; ++i) mixed += i % 3 ? "\xfe" : "ab";
    check("\"" + mixed + "\"", 0, std::to_string(count) + " mixed invalid bytes");
  }
}

}  // namespace
}  // namespace wendrel::base::json
