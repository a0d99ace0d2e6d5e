#include "base/json.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"

namespace wendrel::base::json {

namespace {

// Zeroes a buffer in a way the compiler cannot drop: the empty asm
// statement may read the memory, so the stores must happen. Inline, so a
// short string (most keys) costs two stores and no call.
inline void secureZero(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void wipeString(std::string& s) {
  if (s.capacity() > 0) secureZero(s.data(), s.capacity());
}

// Decodes one UTF-8 sequence at s[i] the way Go's utf8.DecodeRune does:
// returns the rune and its length, or (0xFFFD, 1) for an invalid byte
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  constexpr std::pair<uint32_t, size_t> bad{0xFFFD, 1};
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || (cont(1) & 0xC0) != 0x80) return bad;
    return {((b0 & 0x1Fu) << 6) | (cont(1) & 0x3Fu), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return bad;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (cont(1) < lo || cont(1) > hi || (cont(2) & 0xC0) != 0x80) return bad;
    return {((b0 & 0x0Fu) << 12) | ((cont(1) & 0x3Fu) << 6) | (cont(2) & 0x3Fu), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return bad;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (cont(1) < lo || cont(1) > hi || (cont(2) & 0xC0) != 0x80 || (cont(3) & 0xC0) != 0x80) return bad;
    return {((b0 & 0x07u) << 18) | ((cont(1) & 0x3Fu) << 12) | ((cont(2) & 0x3Fu) << 6) | (cont(3) & 0x3Fu),
            4};
  }
  return bad;
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// ---- Value ----

Value::~Value() {
  if (items_.empty() && members_.empty()) return;
  // Children are moved into a work list and emptied before they are freed,
  // so no destructor ever recurses more than one level.
  std::vector<Value> work;
  auto drain = [&work](Value& v) {
    for (auto& c : v.items_)
      if (!c.items_.empty() || !c.members_.empty()) work.push_back(std::move(c));
    v.items_.clear();
    for (auto& m : v.members_)
      if (!m.second.items_.empty() || !m.second.members_.empty()) work.push_back(std::move(m.second));
    v.members_.clear();
  };
  drain(*this);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    drain(v);
  }
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == key) return &it->second;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (EqualFold(it->first, key)) return &it->second;
  return nullptr;
}

// ---- parser ----

class Parser {
 public:
  Parser(std::string_view s, const ParseOptions& o) : s_(s), opts_(o) {}
  ~Parser() {
    // After an error the partial tree may hold decoded secrets.
    if (!opts_.wipe) return;
    Wipe(cur_);
    for (auto& f : stack_) Wipe(f.v);
  }

  Result<Document> Run();
  static Result<Document> ParseText(std::string&& text, const ParseOptions& opts);

  // Zeroes every decoded string and key of a tree.
  static void Wipe(Value& root) {
    std::vector<Value*> work{&root};
    while (!work.empty()) {
      Value* v = work.back();
      work.pop_back();
      wipeString(v->text_);
      for (auto& c : v->items_) work.push_back(&c);
      for (auto& m : v->members_) {
        wipeString(m.first);
        work.push_back(&m.second);
      }
    }
  }

 private:
  // An open container. An object's members are added as their keys are
  // read; a value is parsed into (or moved to) the last member.
  struct Frame {
    Value v;
  };

  Error syntax(size_t at) const {
    if (at >= s_.size()) return New("json: unexpected end of input");
    return New(fmt::format("json: syntax error at offset {}", at));
  }
  void ws() {
    while (pos_ < s_.size() && isWS(s_[pos_])) ++pos_;
  }
  Error parseString(std::string& out);
  Error parseScalar(Value& v);

  std::string_view s_;
  const ParseOptions& opts_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  Value cur_;
};

namespace {
// Bytes that stand for themselves inside a string: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Hex digit values; -1 for every other byte.
constexpr std::array<int8_t, 256> kHexVal = [] {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// The byte each one-character escape stands for (0: not such an escape).
constexpr std::array<char, 256> kSimpleEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Copies the 16 bytes at `p` to `o`.
inline void copyBlock(const char* p, char* o) {
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
#else
  std::memcpy(o, p, 16);
#endif
}

// The mask of the 64 bytes at `p` that do not stand for themselves inside
// a string (bit i for p[i]): control bytes, non-ASCII bytes, the quote and
// the backslash.
inline uint64_t specialMask64(const char* p) {
#if defined(__SSE2__)
  uint64_t m = 0;
  for (int b = 0; b < 4; ++b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
    const __m128i sp = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                 _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    m |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sp))) << (16 * b);
  }
  return m;
#else
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i)
    m |= static_cast<uint64_t>(!kPlainByte[static_cast<unsigned char>(p[i])]) << i;
  return m;
#endif
}

// The mask of the 16 bytes at `p` that do not stand for themselves inside a
// string (bit i for p[i]).
inline unsigned specialMask16(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i sp = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                  _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                               _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(sp));
#else
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<unsigned>(!kPlainByte[static_cast<unsigned char>(p[i])]) << i;
  return mask;
#endif
}

// The mask of the quotes among the 16 bytes at `p`.
inline unsigned quoteMask16(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"'))));
#else
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<unsigned>(p[i] == '"') << i;
  return mask;
#endif
}

// Copies the 16 bytes at `p` to `o` and returns the mask of those that do
// not stand for themselves (bit i for p[i]; 0 when all do).
inline unsigned copyPlain16(const char* p, char* o) {
#if defined(__SSE2__)
  // A signed "less than 0x20" flags both control bytes and every byte with
  // the high bit set.
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
  const __m128i sp = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                  _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                               _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(sp));
#else
  std::memcpy(o, p, 16);
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<unsigned>(!kPlainByte[static_cast<unsigned char>(p[i])]) << i;
  return mask;
#endif
}

// The bits of the 64 bytes at p that equal c (bit i for p[i]).
inline uint64_t byteMask64(const char* p, char c) {
#if defined(__SSE2__)
  const __m128i k = _mm_set1_epi8(c);
  uint64_t m = 0;
  for (int b = 0; b < 4; ++b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
    m |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, k)))) << (16 * b);
  }
  return m;
#else
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(p[i] == c) << i;
  return m;
#endif
}

// The index of the quote that closes a string whose text starts at `i`:
// the first quote not escaped by an odd run of backslashes; `n` when there
// is none. Sixty-four bytes at a time: the bytes escaped by a backslash are
// found with carries through runs of backslashes (odd runs starting on even
// and on odd positions separate by one subtraction), so the cost does not
// depend on how many escapes the text holds.
size_t findStringEnd(const char* s, size_t i, size_t n) {
  constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;
  uint64_t nextEscaped = 0;  // 1 when the first byte of the next block is escaped
  while (n - i >= 64) {
    const uint64_t bs = byteMask64(s + i, '\\');
    const uint64_t q = byteMask64(s + i, '"');
    uint64_t escaped;
    if (bs == 0) {
      escaped = nextEscaped;
      nextEscaped = 0;
    } else {
      // Backslashes that start an escape (an escaped backslash does not).
      const uint64_t potential = bs & ~nextEscaped;
      const uint64_t maybeEscaped = potential << 1;
      const uint64_t codes = ((maybeEscaped | kOddBits) - potential) ^ kOddBits;
      escaped = codes ^ (bs | nextEscaped);
      const uint64_t escape = codes & bs;
      nextEscaped = escape >> 63;
    }
    const uint64_t closing = q & ~escaped;
    if (closing) return i + static_cast<size_t>(__builtin_ctzll(closing));
    i += 64;
  }
  for (bool esc = nextEscaped != 0; i < n; ++i) {
    if (esc) {
      esc = false;
    } else if (s[i] == '\\') {
      esc = true;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return n;
}

// The length of the valid UTF-8 sequence at p (Go's utf8.DecodeRune: no
// overlong forms, surrogates or values above U+10FFFF), reading no byte at
// or after `end`; 0 when the byte at p starts no valid sequence.
inline size_t validSequence(const unsigned char* p, const unsigned char* end) {
  const unsigned b0 = p[0];
  const size_t n = static_cast<size_t>(end - p);
  if (b0 >= 0xC2 && b0 <= 0xDF) return n >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return 0;
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return 0;
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// Writes rune r as UTF-8 at o; returns the new end.
inline char* putRune(char* o, uint32_t r) {
  if (r < 0x80) {
    *o++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *o++ = static_cast<char>(0xC0 | (r >> 6));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (r >> 12));
    *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (r >> 18));
    *o++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return o;
}

// The value of the escape "\uXXXX" at p, or -1 when the six bytes before
// `end` are not one.
[[gnu::always_inline]] inline int u4(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  const int a = kHexVal[static_cast<unsigned char>(p[2])], b = kHexVal[static_cast<unsigned char>(p[3])],
            c = kHexVal[static_cast<unsigned char>(p[4])], d = kHexVal[static_cast<unsigned char>(p[5])];
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

}  // namespace

namespace {
// Moves the first `written` bytes of `out` into a buffer of `size` bytes,
// zeroing the old one before it is freed.
[[gnu::noinline]] void growOutput(std::string& out, size_t written, size_t size) {
  std::string bigger(size, '\0');
  std::memcpy(bigger.data(), out.data(), written);
  wipeString(out);
  out.swap(bigger);
}

// Room past the end of a decoded text of sixteen bytes or more, so that
// whole blocks are copied up to its end. Shorter texts (keys) keep the
// string's inline buffer and are copied byte by byte.
constexpr size_t kBlockSlack = 16;
}  // namespace

Error Parser::parseString(std::string& out) {
  // s_[pos_] == '"'
  const char* s = s_.data();
  const size_t n = s_.size();
  const size_t start = pos_;
  // Find the closing quote first, so the output is sized once: a secret
  // string then leaves no freed partial copy behind. The first quote closes
  // the string unless a backslash precedes it.
  size_t end = n;
  const void* q = nullptr;
  if (n - start - 1 >= 16) {
    // Short strings (keys) without a call: when the first sixteen bytes
    // hold the closing quote and nothing before it needs decoding, the text
    // is copied as it is.
    const char* const t = s + start + 1;
    const unsigned sp = specialMask16(t);
    const unsigned quotes = quoteMask16(t);
    if (quotes) {
      const auto len = static_cast<unsigned>(__builtin_ctz(quotes));
      if ((sp & ((1u << len) - 1)) == 0) {
        out.assign(t, len);
        pos_ = start + 1 + len + 1;
        return {};
      }
      q = t + len;
    }
  }
  if (!q) q = std::memchr(s + start + 1, '"', n - start - 1);
  if (q) {
    end = static_cast<size_t>(static_cast<const char*>(q) - s);
    if (s[end - 1] == '\\') end = findStringEnd(s, start + 1, n);
  }
  if (end >= n) return syntax(n);
  // Decoded text is never longer than its source, except that each invalid
  // byte becomes the three bytes of U+FFFD. Invariant: (written) + (source
  // left) <= the room before `oend`, and for texts of sixteen bytes or more
  // kBlockSlack bytes more; only an invalid byte checks room.
  const size_t srcLen = end - start - 1;
  out.resize(srcLen >= 16 ? srcLen + kBlockSlack : srcLen);
  char* base = out.data();
  char* o = base;
  char* oend = base + out.size();
  const char* p = s + start + 1;
  const char* const pe = s + end;   // the closing quote
  const char* const inEnd = s + n;  // whole blocks may be read up to here
  size_t errAt = 0;
  // Decodes the byte at p that does not stand for itself (p < pe): an
  // escape, a UTF-8 sequence or an invalid byte. False on a syntax error
  // (its offset in errAt).
  auto special = [&]() __attribute__((always_inline)) -> bool {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      const auto e = static_cast<unsigned char>(p[1]);  // p + 1 < pe: the closing quote is not escaped
      if (char r = kSimpleEscape[e]) {
        *o++ = r;
        p += 2;
        return true;
      }
      if (e != 'u') {
        errAt = static_cast<size_t>(p + 1 - s);
        return false;
      }
      const int r = u4(p, pe);
      if (r < 0) {
        const char* at = p + 2;  // the offending byte, for the offset
        while (at < pe && at < p + 6 && kHexVal[static_cast<unsigned char>(*at)] >= 0) ++at;
        errAt = static_cast<size_t>(at - s);
        return false;
      }
      p += 6;
      if (r < 0x80) {  // the common case: Go's escapes of <, > and &
        *o++ = static_cast<char>(r);
        return true;
      }
      if (r >= 0xD800 && r <= 0xDFFF) {
        const int r2 = u4(p, pe);
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 <= 0xDFFF) {
          p += 6;
          o = putRune(o, 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00));
        } else {
          o = putRune(o, 0xFFFD);  // lone surrogate
        }
      } else {
        o = putRune(o, static_cast<uint32_t>(r));
      }
      return true;
    }
    if (c < 0x20) {
      errAt = static_cast<size_t>(p - s);
      return false;
    }
    // Non-ASCII: copy a valid sequence, replace an invalid byte.
    const size_t len =
        validSequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(pe));
    if (len == 0) {
      // Room for U+FFFD, the rest of the source and the slack of block copies.
      if (static_cast<size_t>(oend - o) < 3 + static_cast<size_t>(pe - p - 1) + kBlockSlack) {
        const auto w = static_cast<size_t>(o - base);
        growOutput(out, w, w + 3 + static_cast<size_t>(pe - p) + srcLen + kBlockSlack);
        base = out.data();
        o = base + w;
        oend = base + out.size();
      }
      o = putRune(o, 0xFFFD);
      ++p;
      return true;
    }
    for (size_t k = 0; k < len; ++k) o[k] = p[k];
    o += len;
    p += len;
    return true;
  };
  // Sixty-four bytes at a time while the block lies well inside the text:
  // the positions of the bytes that do not stand for themselves come from
  // one mask, and the runs between them are copied sixteen bytes at a time.
  // Invariant there: oend - o >= (pe - p) + kBlockSlack, so a copy running
  // up to fifteen bytes past its run stays in the buffer; the block reads
  // at most `kChunkRead` bytes from its start, all before the closing quote.
  constexpr ptrdiff_t kChunkRead = 64 + 16;
  while (pe - p >= kChunkRead) {
    const char* const chunk = p;
    uint64_t mask = specialMask64(chunk);
    // The bits are taken in order; one whose byte an escape or a sequence
    // already consumed (the quote of \", a continuation byte) is skipped.
    // Neither the next bit nor the next position waits for the decoding.
    for (; mask; mask &= mask - 1) {
      const char* const at = chunk + __builtin_ctzll(mask);
      if (at < p) continue;
      // Runs are mostly shorter than a block: one copy without a test.
      copyBlock(p, o);
      for (ptrdiff_t k = 16; k < at - p; k += 16) copyBlock(p + k, o + k);
      o += at - p;
      p = at;
      if (!special()) return syntax(errAt);  // p < pe: an escape or a sequence ends before the quote
    }
    const char* const next = chunk + 64;
    if (next > p) {
      copyBlock(p, o);
      for (ptrdiff_t k = 16; k < next - p; k += 16) copyBlock(p + k, o + k);
      o += next - p;
      p = next;
    }
  }
  while (true) {
    if (inEnd - p >= 16 && oend - o >= 16) {
      // Sixteen bytes copied whole; the output moves on to the first that
      // does not stand for itself (bytes copied past it are overwritten by
      // what follows or cleared at the end). The closing quote is one of
      // those, so a block never moves past it.
      const unsigned mask = copyPlain16(p, o);
      if (mask == 0) {
        p += 16;
        o += 16;
        continue;
      }
      const auto k = static_cast<unsigned>(__builtin_ctz(mask));
      p += k;
      o += k;
    } else {
      // Near the end of the input or of the output: byte by byte.
      while (p < pe && kPlainByte[static_cast<unsigned char>(*p)]) *o++ = *p++;
    }
    if (p >= pe) break;
    if (!special()) return syntax(errAt);
  }
  // Block copies may have left source bytes just past the text: clear them
  // before the string is cut to its length.
  std::memset(o, 0, std::min<size_t>(16, static_cast<size_t>(oend - o)));
  out.resize(static_cast<size_t>(o - base));
  pos_ = end + 1;
  return {};
}

Error Parser::parseScalar(Value& v) {
  size_t start = pos_;
  v.offset_ = start;
  char c = s_[pos_];
  auto literal = [&](std::string_view word) -> Error {
    for (size_t k = 0; k < word.size(); ++k)
      if (pos_ + k >= s_.size() || s_[pos_ + k] != word[k]) return syntax(pos_ + k);
    pos_ += word.size();
    return {};
  };
  if (c == '"') {
    v.kind_ = Kind::String;
    if (auto e = parseString(v.text_)) return e;
  } else if (c == 't') {
    v.kind_ = Kind::Bool;
    if (auto e = literal("true")) return e;
    v.b_ = true;
    v.text_ = "true";
  } else if (c == 'f') {
    v.kind_ = Kind::Bool;
    if (auto e = literal("false")) return e;
    v.text_ = "false";
  } else if (c == 'n') {
    v.kind_ = Kind::Null;
    if (auto e = literal("null")) return e;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    v.kind_ = Kind::Number;
    auto digit = [&](size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit(pos_)) return syntax(pos_);
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit(pos_)) return syntax(pos_);
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) return syntax(pos_);
      while (digit(pos_)) ++pos_;
    }
    v.text_.assign(s_.data() + start, pos_ - start);
  } else {
    return syntax(pos_);
  }
  v.raw_ = s_.substr(start, pos_ - start);
  return {};
}

namespace {
// Grows a container's list four times over when it is full: the elements of
// a large object or array are moved fewer times (the tree lives only while
// a document is decoded).
template <class T>
void makeRoom(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.empty() ? 4 : v.capacity() * 4);
}
}  // namespace

Result<Document> Parser::Run() {
  std::vector<Frame>& stack = stack_;
  Value& cur = cur_;
  Value done;
  ws();
  // Reads an object's key into a new last member of `obj`, whose value is
  // then parsed into that member.
  auto key = [this](Value& obj) -> Error {
    if (pos_ >= s_.size() || s_[pos_] != '"') return syntax(pos_);
    auto& members = obj.members_;
    makeRoom(members);
    members.emplace_back();
    if (auto e = parseString(members.back().first)) return e;
    ws();
    if (pos_ >= s_.size() || s_[pos_] != ':') return syntax(pos_);
    ++pos_;
    ws();
    return {};
  };
  bool finished = false;
  while (!finished) {
    // A value starts at pos_.
    if (pos_ >= s_.size()) return syntax(pos_);
    char c = s_[pos_];
    // True when the value was parsed straight into its container; else it
    // is in `cur`.
    bool placed = false;
    if (c == '{' || c == '[') {
      if (static_cast<int>(stack.size()) + 1 > opts_.max_depth)
        return New(fmt::format("json: nesting too deep at offset {}", pos_));
      Frame f;
      f.v.kind_ = c == '{' ? Kind::Object : Kind::Array;
      f.v.offset_ = pos_;
      stack.push_back(std::move(f));
      ++pos_;
      ws();
      if (pos_ >= s_.size()) return syntax(pos_);
      char close = c == '{' ? '}' : ']';
      if (s_[pos_] == close) {
        ++pos_;
        Frame& top = stack.back();
        top.v.raw_ = s_.substr(top.v.offset_, pos_ - top.v.offset_);
        cur = std::move(top.v);
        stack.pop_back();
      } else if (c == '{') {
        if (auto e = key(stack.back().v)) return e;
        continue;
      } else {
        continue;
      }
    } else if (!stack.empty()) {
      // A scalar is parsed in its place: no moves of the value.
      Value& top = stack.back().v;
      Value* slot;
      if (top.kind_ == Kind::Object) {
        slot = &top.members_.back().second;
      } else {
        makeRoom(top.items_);
        top.items_.emplace_back();
        slot = &top.items_.back();
      }
      if (auto e = parseScalar(*slot)) return e;
      placed = true;
    } else {
      cur = Value();
      if (auto e = parseScalar(cur)) return e;
    }
    // The value is complete: hand it to its container, closing containers
    // as far as the input closes them.
    while (true) {
      if (stack.empty()) {
        done = std::move(cur);
        finished = true;
        break;
      }
      Frame& top = stack.back();
      if (!placed) {
        if (top.v.kind_ == Kind::Object)
          top.v.members_.back().second = std::move(cur);
        else {
          makeRoom(top.v.items_);
          top.v.items_.push_back(std::move(cur));
        }
      }
      placed = false;
      ws();
      if (pos_ >= s_.size()) return syntax(pos_);
      char d = s_[pos_];
      if (d == ',') {
        ++pos_;
        ws();
        if (top.v.kind_ == Kind::Object) {
          if (auto e = key(top.v)) return e;
        }
        break;  // next value
      }
      if (d == (top.v.kind_ == Kind::Object ? '}' : ']')) {
        ++pos_;
        top.v.raw_ = s_.substr(top.v.offset_, pos_ - top.v.offset_);
        cur = std::move(top.v);
        stack.pop_back();
        continue;
      }
      return syntax(pos_);
    }
  }
  if (!opts_.allow_trailing) {
    ws();
    if (pos_ < s_.size()) return New(fmt::format("json: trailing data at offset {}", pos_));
  }
  Document doc;
  doc.root_ = std::make_unique<Value>(std::move(done));
  return doc;
}

// ---- Document ----

void Document::release() {
  if (wipe_) {
    if (root_) Parser::Wipe(*root_);
    if (src_) wipeString(*src_);
  }
  root_.reset();
  src_.reset();
}

Document::~Document() { release(); }

Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    release();
    src_ = std::move(o.src_);
    root_ = std::move(o.root_);
    wipe_ = o.wipe_;
  }
  return *this;
}

Result<Document> Parser::ParseText(std::string&& text, const ParseOptions& opts) {
  // The values point into the Document's own copy of the text.
  Document doc;
  doc.wipe_ = opts.wipe;
  doc.src_ = std::make_unique<std::string>(std::move(text));
  Parser p(*doc.src_, opts);
  auto r = p.Run();
  if (!r.ok()) return r.error();  // doc wipes its copy on the way out
  doc.root_ = std::move(r.value().root_);
  return doc;
}

Result<Document> Parse(std::string_view text, const ParseOptions& opts) {
  return Parser::ParseText(std::string(text), opts);
}
Result<Document> ParseOwned(std::string&& text, const ParseOptions& opts) { return Parser::ParseText(std::move(text), opts); }

// ---- decoding ----

Error TypeError(const Value& v, std::string_view field, std::string_view type) {
  std::string kind(KindName(v.kind()));
  std::string text = field.empty()
                         ? fmt::format("json: cannot unmarshal {} into Go value of type {} at offset {}", kind,
                                       type, v.offset())
                         : fmt::format("json: cannot unmarshal {} into Go struct field {} of type {} at offset {}",
                                       kind, field, type, v.offset());
  return Typed(UnmarshalTypeError{kind, std::string(field), std::string(type), v.offset()}, std::move(text));
}

Error InvalidValueError(const Value& v, std::string_view field, std::string_view what) {
  return New(fmt::format("json: invalid {} in field {} at offset {}", what, field, v.offset()));
}

Error Decode(const Value& v, std::string& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::String) return TypeError(v, field, "string");
  out = v.text();
  return {};
}

Error Decode(Value& v, std::string& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::String) return TypeError(v, field, "string");
  wipeString(out);  // a value replaced by a later duplicate key
  out = std::move(v.mutable_text());
  return {};
}

Error Decode(const Value& v, bool& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::Bool) return TypeError(v, field, "bool");
  out = v.boolean();
  return {};
}

namespace {
template <class Int>
Error decodeInt(const Value& v, Int& out, std::string_view field, std::string_view type) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::Number) return TypeError(v, field, type);
  const std::string& t = v.text();
  Int x{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x, 10);
  if (ec != std::errc() || p != t.data() + t.size()) return TypeError(v, field, type);
  out = x;
  return {};
}
}  // namespace

Error Decode(const Value& v, int32_t& out, std::string_view field) { return decodeInt(v, out, field, "int32"); }
Error Decode(const Value& v, int64_t& out, std::string_view field) { return decodeInt(v, out, field, "int64"); }
Error Decode(const Value& v, uint64_t& out, std::string_view field) {
  // from_chars for unsigned rejects a leading '-', as ParseUint does ("-0" too).
  return decodeInt(v, out, field, "uint64");
}

namespace {
bool parseFloat64(const std::string& t, double& out) {
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  if (std::isinf(d)) return false;  // beyond float64 range (Go's ErrRange)
  out = d;                          // underflow reads as (signed) zero, as in Go
  return true;
}
}  // namespace

Error Decode(const Value& v, double& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::Number) return TypeError(v, field, "float64");
  double d = 0;
  if (!parseFloat64(v.text(), d)) return TypeError(v, field, "float64");
  out = d;
  return {};
}

Error Decode(const Value& v, RawJSON& out, std::string_view) {
  out.bytes.assign(v.raw());
  return {};
}

namespace {
template <class V>
Error decodeObject(V& v, std::string_view record, const std::vector<Field>& fields, std::string_view field) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::Object) return TypeError(v, field, record);
  auto& members = [&v]() -> auto& {
    if constexpr (std::is_const_v<V>)
      return v.members();
    else
      return v.mutable_members();
  }();
  for (auto& [key, val] : members) {
    const Field* match = nullptr;
    for (const auto& f : fields)
      if (f.name == key) {
        match = &f;
        break;
      }
    if (!match)
      for (const auto& f : fields)
        if (EqualFold(f.name, key)) {
          match = &f;
          break;
        }
    if (!match) continue;
    if constexpr (!std::is_const_v<V>) {
      if (match->take) {
        if (auto e = match->take(val)) return e;
        continue;
      }
    }
    if (auto e = match->decode(val)) return e;
  }
  return {};
}
}  // namespace

Error DecodeObject(const Value& v, std::string_view record, const std::vector<Field>& fields,
                   std::string_view field) {
  return decodeObject(v, record, fields, field);
}

Error DecodeObject(Value& v, std::string_view record, const std::vector<Field>& fields, std::string_view field) {
  return decodeObject(v, record, fields, field);
}

// ---- Any ----

struct Any::Node {
  Kind kind = Kind::Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Any> items;
  std::map<std::string, Any> members;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();
};

Any::Node::~Node() {
  // Release children iteratively: a child this node owns alone is emptied
  // of its own children before it is freed.
  std::vector<std::shared_ptr<const Node>> work;
  auto drain = [&work](Node& n) {
    for (auto& c : n.items)
      if (c.n_) work.push_back(std::move(c.n_));
    n.items.clear();
    for (auto& [k, c] : n.members)
      if (c.n_) work.push_back(std::move(c.n_));
    n.members.clear();
  };
  drain(*this);
  while (!work.empty()) {
    std::shared_ptr<const Node> p = std::move(work.back());
    work.pop_back();
    if (p.use_count() == 1) {
      // Sole owner: nodes are created non-const, so mutating it is sound.
      drain(const_cast<Node&>(*p));
    }
    p.reset();
  }
}

namespace {
const std::string kEmptyString;
const std::vector<Any> kEmptyItems;
const std::map<std::string, Any> kEmptyMembers;
}  // namespace

Any Any::Bool(bool b) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Bool;
  n->b = b;
  return Any(std::move(n));
}
Any Any::Number(double d) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Number;
  n->num = d;
  return Any(std::move(n));
}
Any Any::String(std::string s) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::String;
  n->str = std::move(s);
  return Any(std::move(n));
}
Any Any::Array(std::vector<Any> items) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Array;
  n->items = std::move(items);
  return Any(std::move(n));
}
Any Any::Object(std::map<std::string, Any> members) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Object;
  n->members = std::move(members);
  return Any(std::move(n));
}
Kind Any::kind() const { return n_ ? n_->kind : Kind::Null; }
bool Any::boolean() const { return n_ && n_->b; }
double Any::number() const { return n_ ? n_->num : 0; }
const std::string& Any::string() const { return n_ ? n_->str : kEmptyString; }
const std::vector<Any>& Any::items() const { return n_ ? n_->items : kEmptyItems; }
const std::map<std::string, Any>& Any::members() const { return n_ ? n_->members : kEmptyMembers; }

Error Decode(const Value& v, Any& out, std::string_view field) {
  // Leaves are built directly; containers get a node at once, are linked
  // into their parent, and are filled when their turn on the stack comes.
  auto leaf = [&](const Value& x, Any& dst) -> Error {
    switch (x.kind()) {
      case Kind::Null: dst = Any(); return {};
      case Kind::Bool: dst = Any::Bool(x.boolean()); return {};
      case Kind::String: dst = Any::String(x.text()); return {};
      case Kind::Number: {
        double d = 0;
        if (!parseFloat64(x.text(), d)) return TypeError(x, field, "float64");
        dst = Any::Number(d);
        return {};
      }
      default: return {};
    }
  };
  if (v.kind() != Kind::Array && v.kind() != Kind::Object) {
    Any tmp;
    if (auto e = leaf(v, tmp)) return e;
    out = std::move(tmp);
    return {};
  }
  using Node = Any::Node;
  auto makeNode = [](Kind k) {
    auto n = std::make_shared<Node>();
    n->kind = k;
    return n;
  };
  auto rootNode = makeNode(v.kind());
  // The work list shares ownership: a node replaced by a later duplicate key
  // must stay alive until its turn comes.
  std::vector<std::pair<const Value*, std::shared_ptr<Node>>> work{{&v, rootNode}};
  while (!work.empty()) {
    auto [x, n] = std::move(work.back());
    work.pop_back();
    auto child = [&](const Value& c, Any& dst) -> Error {
      if (c.kind() == Kind::Array || c.kind() == Kind::Object) {
        auto cn = makeNode(c.kind());
        work.emplace_back(&c, cn);
        dst = Any(std::move(cn));
        return {};
      }
      return leaf(c, dst);
    };
    if (x->kind() == Kind::Array) {
      n->items.resize(x->items().size());
      for (size_t i = 0; i < x->items().size(); ++i)
        if (auto e = child(x->items()[i], n->items[i])) return e;
    } else {
      for (const auto& [k, c] : x->members()) {
        Any tmp;
        if (auto e = child(c, tmp)) return e;
        n->members[k] = std::move(tmp);  // the last duplicate wins
      }
    }
  }
  out = Any(std::move(rootNode));
  return {};
}

// ---- writing ----

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  size_t start = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
  auto hasByte = [](uint64_t x, unsigned char c) {
    uint64_t y = x ^ (k01 * c);
    return (y - k01) & ~y;
  };
  while (i < s.size()) {
    // Skip eight plain bytes at a time (no control, quote, backslash,
    // non-ASCII or, when escaping HTML, <, > and &).
    while (i + 8 <= s.size()) {
      uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      uint64_t special = ((x - k01 * 0x20) & ~x) | hasByte(x, '"') | hasByte(x, '\\') | x;
      if (escape_html) special |= hasByte(x, '<') | hasByte(x, '>') | hasByte(x, '&');
      if (special & k80) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    if (r == 0xFFFD && n == 1) {
      flush(i);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

void AppendFloat64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest digits that read back as d, then laid out as Go's
  // strconv.FormatFloat(d, 'f' or 'e', -1, 64) would.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-1.2345e+17"
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  {
    std::string_view es = sci.substr(epos + 1);
    bool eneg = es[0] == '-';
    es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    if (eneg) exp = -exp;
  }
  double a = std::fabs(d);
  if (neg) out += '-';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    // Go writes at least two exponent digits and then trims "e-07" to
    // "e-7"; in this range a positive exponent always has two or more.
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  // Fixed: the decimal point sits after digit (exp + 1).
  int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

void AppendAny(std::string& out, const Any& a, bool escape_html) {
  struct Frame {
    const Any* v;
    size_t idx;
    std::map<std::string, Any>::const_iterator it;
  };
  auto scalar = [&](const Any& x) {
    switch (x.kind()) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += x.boolean() ? "true" : "false"; break;
      case Kind::Number: AppendFloat64(out, x.number()); break;
      case Kind::String: AppendString(out, x.string(), escape_html); break;
      default: break;
    }
  };
  std::vector<Frame> stack;
  auto open = [&](const Any& x) {
    if (x.kind() == Kind::Array) {
      out += '[';
      stack.push_back(Frame{&x, 0, {}});
    } else if (x.kind() == Kind::Object) {
      out += '{';
      stack.push_back(Frame{&x, 0, x.members().begin()});
    } else {
      scalar(x);
    }
  };
  open(a);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->kind() == Kind::Array) {
      const auto& items = f.v->items();
      if (f.idx == items.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.idx > 0) out += ',';
      const Any& c = items[f.idx++];
      open(c);  // may invalidate f
    } else {
      const auto& m = f.v->members();
      if (f.it == m.end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (f.idx > 0) out += ',';
      ++f.idx;
      auto it = f.it++;
      AppendString(out, it->first, escape_html);
      out += ':';
      open(it->second);  // may invalidate f
    }
  }
}

void Writer::sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  sep();
  AppendString(out_, k, opts_.escape_html);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  sep();
  AppendString(out_, s, opts_.escape_html);
  return *this;
}
Writer& Writer::Int(int64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Double(double v) {
  sep();
  AppendFloat64(out_, v);
  return *this;
}
Writer& Writer::Bool(bool v) {
  sep();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  sep();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  sep();
  out_ += json;
  return *this;
}
Writer& Writer::AnyValue(const Any& a) {
  sep();
  AppendAny(out_, a, opts_.escape_html);
  return *this;
}
Writer& Writer::StringMap(const std::map<std::string, std::string>& m) {
  BeginObject();
  for (const auto& [k, v] : m) Key(k).String(v);
  return EndObject();
}

}  // namespace wendrel::base::json
