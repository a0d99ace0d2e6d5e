#include "runlog/runlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/context.h"
#include "runlog/masker.h"
#include "runlog/naivemask_testing.h"

namespace wendrel::runlog {
namespace {

using testing::NaiveMask;

const std::string M(kMaskText);

TEST(MaskTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"no secrets", "hello", {}, "hello"},
      {"only empty secrets", "hello", {"", ""}, "hello"},
      {"one character masks every occurrence", "banana", {"a"}, "b" + M + "n" + M + "n" + M},
      {"earlier secret wins on overlap", "abcdef", {"abc", "abcdef"}, M + "def"},
      {"longer first", "abcdef", {"abcdef", "abc"}, M},
      {"non-overlapping left to right", "aaaaa", {"aa"}, M + M + "a"},
      {"several secrets", "user=bob pass=hunter2!", {"bob", "hunter2"}, "user=" + M + " pass=" + M + "!"},
      {"substring of the mask ignored", "a \u2022 b \u2022\u2022", {"\u2022", "\u2022\u2022", "\xE2"}, "a \u2022 b \u2022\u2022"},
      {"no match across an inserted mask", "abcd", {"abc", M + "d", "\xA2" "d"}, M + "d"},
      {"no match inside a bullet of the text", "x\u2022y", {"\xA2y", "x\xE2"}, "x\u2022y"},
      {"whole bullets of the text may be masked", "x\u2022y", {"x\u2022"}, M + "y"},
      {"secret longer than text", "ab", {"abc"}, "ab"},
      {"binary bytes", std::string("\0x\xff\0", 4), {std::string("x\xff", 2)}, std::string("\0", 1) + M + std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mask(c.text, c.secrets), c.want) << c.name;
    EXPECT_EQ(NaiveMask(c.text, c.secrets), c.want) << c.name;
  }
}

// The fast masker must give exactly what the ordered passes give, whatever
// the overlaps; small alphabets make overlaps frequent.
TEST(MaskTest, MatchesOrderedPassesOnRandomInput) {
  std::mt19937 rng(12345);
  const std::string alphabet[] = {"ab", "abc", std::string("a\xE2\x80\xA2", 4)};
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string& al = alphabet[iter % 3];
    auto rnd = [&](size_t maxlen) {
      std::string s(rng() % (maxlen + 1), ' ');
      for (auto& ch : s) ch = al[rng() % al.size()];
      return s;
    };
    std::vector<std::string> secrets;
    for (int i = rng() % 5; i > 0; --i) secrets.push_back(rnd(iter % 2 ? 3 : 9));
    if (rng() % 4 == 0) secrets.push_back(M.substr(0, 3 + rng() % 10) + rnd(2));
    std::string text = rnd(60);
    if (rng() % 3 == 0) text += M + rnd(5);
    ASSERT_EQ(Mask(text, secrets), NaiveMask(text, secrets)) << "iteration " << iter;
  }
}

// Hundreds of secrets, long and short, that contain each other and occur
// next to and across each other in the text, in random list orders.
TEST(MaskTest, ManyOverlappingSecretsMatchOrderedPasses) {
  std::mt19937 rng(777);
  const std::string alphabets[] = {"ab", "abc", "abcdefgh0123"};
  for (int iter = 0; iter < 200; ++iter) {
    const std::string& al = alphabets[iter % 3];
    auto rnd = [&](size_t len) {
      std::string s(len, ' ');
      for (auto& ch : s) ch = al[rng() % al.size()];
      return s;
    };
    std::vector<std::string> secrets;
    const int count = 1 + rng() % 400;
    const size_t minlen = iter % 4 == 0 ? 1 + rng() % 7 : 8 + rng() % 8;
    for (int i = 0; i < count; ++i) secrets.push_back(rnd(minlen + rng() % 30));
    // Secrets that hold others: a secret with a piece of another around it.
    for (int i = 0; i < 10; ++i) {
      const std::string& inner = secrets[rng() % secrets.size()];
      secrets.insert(secrets.begin() + rng() % (secrets.size() + 1), rnd(rng() % 4) + inner + rnd(rng() % 4));
    }
    std::string text;
    while (text.size() < 4000) {
      if (rng() % 3 == 0) {
        const std::string& s = secrets[rng() % secrets.size()];
        // Sometimes only a piece, so that occurrences overlap and touch.
        text += rng() % 2 ? s : s.substr(rng() % s.size());
      } else {
        text += rnd(1 + rng() % 20);
      }
    }
    ASSERT_EQ(Mask(text, secrets), NaiveMask(text, secrets)) << "iteration " << iter;
  }
}

// A text made of little else than occurrences (past what the masker keeps
// in memory to settle the order) masks as the ordered passes do.
TEST(MaskTest, TextOfNothingButOccurrences) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "abcab";
  const std::vector<std::string> secrets = {"bca", "ab", "cabab", "abcabcab"};
  EXPECT_EQ(Mask(text, secrets), NaiveMask(text, secrets));
  const std::vector<std::string> long_first = {"abcababcab", "cababca", "ab"};
  EXPECT_EQ(Mask(text, long_first), NaiveMask(text, long_first));
}

// Secrets with bytes of the mask text among many plain ones: a mask
// inserted for an earlier secret never completes a later one, nor is it
// split by one.
TEST(MaskTest, MaskByteSecretsAmongManyPlainOnes) {
  std::vector<std::string> secrets;
  for (int i = 0; i < 100; ++i) secrets.push_back("plain-secret-" + std::to_string(i) + "x");
  secrets.push_back(M + "-1");
  secrets.push_back("\xA2-5");  // the last byte of a bullet, then "-5"
  const std::string text = "a plain-secret-1x-1 b plain-secret-42x c plain-secret-7x-5 d";
  EXPECT_EQ(Mask(text, secrets), NaiveMask(text, secrets));
  EXPECT_EQ(Mask(text, secrets), "a " + M + "-1 b " + M + " c " + M + "-5 d");
}

// Secrets made of pieces of the bullet's bytes (E2 80 A2) and a letter,
// about a thousand of them, over a short text of bullets and letters: a
// masker that lets a secret match inside a mask splits masks mid-character
// and grows the text with every secret (20 bytes to over 100 MB). Masks
// stay whole, the result stays valid UTF-8, and no byte becomes more than
// one mask.
TEST(MaskTest, SecretsOfBulletBytesNeverSplitAMask) {
  std::mt19937 rng(2022);
  const char bytes[] = {'\xE2', '\x80', '\xA2', 'a'};
  for (int iter = 0; iter < 50; ++iter) {
    std::string text;
    while (text.size() < 20) text += rng() % 3 ? std::string("\u2022") : std::string("a");
    std::vector<std::string> secrets;
    for (int i = 0; i < 1000; ++i) {
      std::string s(1 + rng() % 4, ' ');
      for (auto& c : s) c = bytes[rng() % 4];
      secrets.push_back(s);
    }
    const std::string got = Mask(text, secrets);
    ASSERT_LE(got.size(), text.size() * M.size()) << "iteration " << iter;
    ASSERT_TRUE(base::ToValidUTF8(got) == got) << "iteration " << iter;
    ASSERT_TRUE(got == NaiveMask(text, secrets)) << "iteration " << iter;
    // Masking again with the same secrets changes nothing.
    ASSERT_EQ(Mask(got, secrets), got) << "iteration " << iter;
  }
}

// The fuzz target's finding, kept as its seed (testdata/mask_fuzz) too.
TEST(MaskTest, FuzzFindingStaysSmall) {
  std::ifstream in(std::string(RUNLOG_TESTDATA) + "/mask_fuzz/bullet-bytes-growth", std::ios::binary);
  ASSERT_TRUE(in) << "seed file missing";
  std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(input.empty());
  const auto [secrets, text] = testing::FuzzSecretsAndText(input);
  ASSERT_GT(secrets.size(), 500u);
  const std::string got = Mask(text, secrets);
  ASSERT_LE(got.size(), text.size() * M.size());
  EXPECT_TRUE(got == NaiveMask(text, secrets));
}

TEST(MaskTest, ManySecretsLongText) {
  std::vector<std::string> secrets;
  for (int i = 0; i < 200; ++i) secrets.push_back("secret-" + std::to_string(i * 7919) + "-x");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " value secret-" + std::to_string(i * 7919) + "-x end\n";
  EXPECT_EQ(Mask(text, secrets), NaiveMask(text, secrets));
  EXPECT_EQ(Mask(text, secrets).find("secret-7919-x"), std::string::npos);
}

TEST(ExpandSecretsTest, MultiLineValuesAddTheirLongLines) {
  std::string key = "-----BEGIN KEY-----\r\nAAAABBBBCCCC\r\nshort\r\nDDDDEEEEFFFF\n-----END KEY-----";
  auto got = ExpandSecrets({"", "plain", key});
  // In this order, each followed by its echoed forms (if any).
  std::vector<std::string> want = {"plain", key, "-----BEGIN KEY-----", "AAAABBBBCCCC", "DDDDEEEEFFFF",
                                   "-----END KEY-----"};
  auto at = got.begin();
  for (const auto& w : want) {
    at = std::find(at, got.end(), w);
    ASSERT_NE(at, got.end()) << w;
  }
  EXPECT_EQ(got[0], "plain");
  EXPECT_EQ(got[1], key);
  // The key as a JSON string and percent-encoded; "short" is no line secret.
  EXPECT_NE(std::find(got.begin(), got.end(), "-----BEGIN KEY-----\\r\\nAAAABBBBCCCC\\r\\nshort\\r\\nDDDDEEEEFFFF\\n-----END KEY-----"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "-----BEGIN+KEY-----%0D%0AAAAABBBBCCCC%0D%0Ashort%0D%0ADDDDEEEEFFFF%0A-----END+KEY-----"), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), "short"), got.end());
}

// A secret echoed back by a peer in another encoding is masked too.
TEST(LoggerTest, EchoedFormsOfASecretAreMasked) {
  Logger log = New();
  log.AddSecrets({"tok/en<1>&x y"});
  log.LineText(R"(answer {"auth":"tok\/en\u003c1\u003e\u0026x y"} path tok%2Fen%3C1%3E&x%20y query tok%2Fen%3C1%3E%26x+y html tok/en&lt;1&gt;&amp;x y)");
  const std::string got = log.String();
  EXPECT_EQ(got.find("tok"), std::string::npos) << got;
  EXPECT_NE(got.find("answer {\"auth\":\"" + M + "\"} path " + M + " query " + M + " html " + M), std::string::npos) << got;
}

// A job's many secrets are added in one step: one build of the masker and
// one re-mask, quick even for ten thousand secrets of 100 bytes.
TEST(LoggerTest, TenThousandSecretsInOneStep) {
  std::mt19937 rng(10000);
  std::vector<std::string> secrets;
  for (int i = 0; i < 10000; ++i) {
    std::string s(100, ' ');
    for (auto& c : s) c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"[rng() % 64];
    secrets.push_back(s);
  }
  Logger log = New();
  log.LineText("before " + secrets[9999]);
  const auto start = std::chrono::steady_clock::now();
  log.AddSecrets(secrets);
  log.LineText("after " + secrets[5000] + " " + secrets[0]);
  const auto took = std::chrono::steady_clock::now() - start;
  // About 0.3 s in an optimised build; a sanitizer build is slower.
  EXPECT_LT(took, std::chrono::seconds(3));
  const std::string got = log.String();
  EXPECT_NE(got.find("before " + M), std::string::npos);
  EXPECT_NE(got.find("after " + M + " " + M), std::string::npos);
}

base::Time at(int h, int m, int s, int64_t nanos) {
  base::Time t = base::Time::FromUnixNanos(((int64_t(20000) * 86400 + h * 3600 + m * 60 + s) * 1000000000LL) + nanos);
  return t;
}

TEST(LoggerTest, LineIsTimeStampedMaskedAndSentToTheSink) {
  std::vector<std::string> pieces;
  Logger l = New([&](std::string_view p) { pieces.emplace_back(p); });
  l.SetClockForTest([] { return at(23, 59, 59, 999600000); });
  l.AddSecrets({"tok3n"});
  l.Line("connecting to {} as {}", "host", "tok3n");
  const std::string want = "23:59:59.999  connecting to host as " + M + "\n";
  EXPECT_EQ(l.String(), want);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], want);
}

TEST(LoggerTest, DebugLinesOnlyWhenDebugging) {
  Logger l = New();
  l.SetClockForTest([] { return at(1, 2, 3, 4000000); });
  l.Debug("hidden {}", 1);
  EXPECT_EQ(l.String(), "");
  EXPECT_FALSE(l.Debugging());
  l.SetDebug(true);
  l.Debug("shown {}", 2);
  EXPECT_EQ(l.String(), "01:02:03.004  [debug] shown 2\n");
}

TEST(LoggerTest, WriteIsRawAndMaskedPerCall) {
  std::string sunk;
  Logger l = New([&](std::string_view p) { sunk += p; });
  l.AddSecrets({"s3cr3t"});
  EXPECT_EQ(l.Write("a s3cr3t b\n"), 11u);
  EXPECT_EQ(l.Write("s3c"), 3u);  // split across calls: not masked
  EXPECT_EQ(l.Write("r3t\n"), 4u);
  EXPECT_EQ(l.String(), "a " + M + " b\ns3cr3t\n");
  EXPECT_EQ(sunk, l.String());
}

TEST(LoggerTest, AddSecretsRemasksAndCallsOnRemaskOnlyOnChange) {
  int sinkCalls = 0;
  std::vector<std::string> remasks;
  Logger l = New([&](std::string_view) { ++sinkCalls; });
  l.OnRemask([&](std::string_view all) { remasks.emplace_back(all); });
  l.Write("the password is hunter2\n");
  ASSERT_EQ(sinkCalls, 1);

  l.AddSecrets({"nowhere", ""});
  EXPECT_TRUE(remasks.empty());
  EXPECT_EQ(l.String(), "the password is hunter2\n");

  l.AddSecrets({"hunter2"});
  ASSERT_EQ(remasks.size(), 1u);
  EXPECT_EQ(remasks[0], "the password is " + M + "\n");
  EXPECT_EQ(l.String(), remasks[0]);
  EXPECT_EQ(sinkCalls, 1);
}

// Secrets learned late re-mask the whole text as one: also a secret that was
// split across two writes (and across the log's internal chunks), and the
// lines of a multi-line secret, among hundreds of others.
TEST(LoggerTest, LateSecretsRemaskTheWholeTextAcrossWrites) {
  std::mt19937 rng(99);
  auto token = [&](size_t len) {
    std::string s(len, ' ');
    for (auto& c : s) c = "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
    return s;
  };
  std::vector<std::string> secrets;
  for (int i = 0; i < 200; ++i) secrets.push_back(token(12 + rng() % 29));
  secrets.push_back("-----BEGIN KEY-----\nline-one-of-the-key\nline-two-of-the-key\n-----END KEY-----");
  std::string remasked;
  Logger l = New();
  l.OnRemask([&](std::string_view all) { remasked = all; });
  std::string raw;
  const std::string split = secrets[7];
  size_t next_split = 100000;
  while (raw.size() < (size_t{3} << 19)) {
    std::string piece = token(1 + rng() % 60) + " ";
    if (rng() % 50 == 0) piece += secrets[rng() % secrets.size()] + " ";
    if (rng() % 5000 == 0) piece += "line-two-of-the-key\n";
    if (raw.size() >= next_split) {
      next_split += 100000;
      // The start of a secret ends this write, the rest opens the next.
      piece += split.substr(0, 5);
      l.Write(piece);
      raw += piece;
      piece = split.substr(5) + "\n";
    }
    l.Write(piece);
    raw += piece;
  }
  ASSERT_EQ(l.String(), raw);
  l.AddSecrets(secrets);
  const std::string want = NaiveMask(raw, ExpandSecrets(secrets));
  ASSERT_NE(want, raw);
  EXPECT_EQ(l.String(), want);
  EXPECT_EQ(remasked, want);
  EXPECT_EQ(want.find(split), std::string::npos);
  EXPECT_EQ(want.find("line-two-of-the-key"), std::string::npos);
}

TEST(LoggerTest, MultiLineSecretPrintedLineByLineIsMasked) {
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE\nbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  Logger l = New();
  l.AddSecrets({key});
  size_t start = 0;
  while (start < key.size()) {
    size_t nl = key.find('\n', start);
    l.Write(key.substr(start, nl - start + 1));
    start = nl + 1;
  }
  EXPECT_EQ(l.String(), M + "\n" + M + "\n" + M + "\n" + M + "\n");
  // Also with CRLF line ends as the script may print them.
  Logger l2 = New();
  l2.AddSecrets({key});
  l2.Write("bm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\r\n");
  EXPECT_EQ(l2.String(), M + "\r\n");
}

TEST(LoggerTest, SizeCapDropsOutputWithOneNoticeAndKeepsRunnerLines) {
  std::string sunk;
  Logger l = New([&](std::string_view p) { sunk += p; });
  l.SetLimitForTest(100);
  const std::string line(30, 'x');
  for (int i = 0; i < 10; ++i) EXPECT_EQ(l.Write(line + "\n"), 31u);
  std::string want = line + "\n" + line + "\n" + line + "\n" + std::string(kCapNotice);
  EXPECT_EQ(l.String(), want);
  l.LineText("completed in 1s");
  EXPECT_NE(l.String().find("completed in 1s\n"), std::string::npos);
  EXPECT_EQ(sunk, l.String());
}

TEST(LoggerTest, RemaskGrowthIsCutBackToTheCap) {
  std::string last;
  Logger l = New();
  l.OnRemask([&](std::string_view all) { last = all; });
  const size_t limit = 200000;
  l.SetLimitForTest(limit);
  for (size_t i = 0; i < limit / 100; ++i) l.Write(std::string(99, 'q') + "\n");
  l.AddSecrets({"q"});  // every byte but the line feeds becomes 12 bytes
  std::string s = l.String();
  EXPECT_LE(s.size(), limit + kCapNotice.size());
  EXPECT_EQ(s, last);
  ASSERT_GE(s.size(), kCapNotice.size());
  EXPECT_EQ(s.substr(s.size() - kCapNotice.size()), kCapNotice);
  EXPECT_EQ(s.find('q'), std::string::npos);
  // The cut fell between whole characters: only masks and line feeds remain.
  std::string body = s.substr(0, s.size() - kCapNotice.size());
  size_t bullets = 0;
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '\n') {
      ++i;
      continue;
    }
    ASSERT_EQ(body.compare(i, 3, "\u2022"), 0) << "at " << i;
    i += 3;
    ++bullets;
  }
  EXPECT_GT(bullets, 0u);
  // A repeated re-mask with mask-text fragments as secrets changes nothing.
  last.clear();
  l.AddSecrets({"\u2022", "\u2022\u2022"});
  EXPECT_TRUE(last.empty());
}

TEST(LoggerTest, RemaskWithinTheReserveIsKeptWhole) {
  Logger l = New();
  l.SetLimitForTest(5);
  l.Write("ab");
  l.Write("ab");
  l.AddSecrets({"a"});  // grows past the cap, but not past the reserve above it
  EXPECT_EQ(l.String(), M + "b" + M + "b");
}

TEST(LoggerTest, AbsentLoggerDoesNothing) {
  Logger l;
  EXPECT_FALSE(l);
  EXPECT_EQ(l.Write("0123456789"), 10u);
  l.Line("x {}", 1);
  l.AddSecrets({"x"});
  l.OnRemask([](std::string_view) { FAIL(); });
  l.SetDebug(true);
  EXPECT_FALSE(l.Debugging());
  EXPECT_EQ(l.String(), "");
}

TEST(ContextTest, WithFromEnsure) {
  base::Context bg = base::Context::Background();
  EXPECT_FALSE(From(bg));

  auto [c1, l1] = Ensure(bg);
  auto [c2, l2] = Ensure(bg);
  EXPECT_TRUE(l1);
  EXPECT_TRUE(l2);
  EXPECT_FALSE(l1 == l2);
  EXPECT_TRUE(From(c1) == l1);

  Logger mine = New();
  base::Context ctx = With(bg, mine);
  auto [c3, l3] = Ensure(ctx);
  EXPECT_TRUE(l3 == mine);
  EXPECT_EQ(c3.node(), ctx.node());
}

// Writers on several threads, a secret added meanwhile: every line stays
// whole, the sink sees exactly the pieces in the order of the text (as long
// as no re-mask rewrote it), and no secret written after AddSecrets leaks.
TEST(LoggerConcurrencyTest, LinesStayWholeUnderConcurrentWriters) {
  std::mutex mu;
  std::string sunk;
  std::string remasked;
  Logger l = New([&](std::string_view p) {
    std::lock_guard<std::mutex> g(mu);  // run log first, then this lock
    sunk += p;
  });
  l.OnRemask([&](std::string_view all) {
    std::lock_guard<std::mutex> g(mu);
    sunk.assign(all);
  });
  constexpr int kThreads = 6, kLines = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (t == 0 && i == kLines / 2) l.AddSecrets({"PASSWORD"});
        if (i % 2) l.Write(fmt::format("t{} line {} PASSWORD\n", t, i));
        else l.Line("t{} line {}", t, i);
      }
    });
  for (auto& t : ts) t.join();
  std::string s = l.String();
  EXPECT_EQ(s.find("PASSWORD"), std::string::npos);
  EXPECT_EQ(sunk, s);
  size_t lines = 0;
  for (size_t pos = 0; pos < s.size(); ++lines) {
    size_t nl = s.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(s.data() + pos, nl - pos);
    EXPECT_EQ(line.find('\n'), std::string_view::npos);
    EXPECT_TRUE(line.rfind("t", 0) == 0 || line.find("  t") == 12) << line;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, size_t(kThreads * kLines));
}

}  // namespace
}  // namespace wendrel::runlog
