/*
 * Checks the logger from the outside by swapping descriptors 1 and 2 for memory files and reading
 * back the bytes written to them. The tests drive the process-wide logger through successive Setup
 * calls, then bind a tracker and check what reaches it. Both the default logger and the binding
 * are process-wide state, so what an earlier block or test leaves behind is what the next one
 * starts from.
 */
#include "logging/log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace wendrel::logging {
namespace {

// Redirects a standard stream into a memory file for the life of the object.
class Redirect {
 public:
  // fd_, saved_ and mem_ are initialised in declaration order, so the original stream is
  // duplicated before dup2 replaces it.
  explicit Redirect(int fd) : fd_(fd), saved_(dup(fd)), mem_(memfd_create("out", MFD_CLOEXEC)) { dup2(mem_, fd_); }
  ~Redirect() {
    dup2(saved_, fd_);
    close(saved_);
    close(mem_);
  }
  std::string Read() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread takes its own offset. The descriptor under test shares its file position with mem_, so
    // a plain read would need a seek and would disturb where the next log line lands.
    while ((n = pread(mem_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_, saved_, mem_;
};

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// One test: Setup replaces the process-wide default, so the order matters.
TEST(Setup, DefaultThenJSONThenText) {
  {
    Redirect out(1), err(2);
    Info("before setup", {{"k", "v w"}});
    Debug("hidden");
    EXPECT_EQ(out.Read(), "");
    std::string e = err.Read();
    EXPECT_NE(e.find(" INFO before setup k=\"v w\"\n"), std::string::npos) << e;
    EXPECT_EQ(e.find("hidden"), std::string::npos);
    EXPECT_EQ(e[4], '/');  // 2009/11/10 23:00:00
  }
  {
    Redirect out(1), err(2);
    // With "json" the lines go to standard output. The "warn" threshold removes d and i, which
    // leaves two lines: one through the replaced default, one through the returned logger.
    Logger l = logging::Setup("json", "warn");
    Debug("d");
    Info("i");
    Warn("w", {{"n", 1}});
    l.Error("e");
    std::string o = out.Read();
    EXPECT_EQ(err.Read(), "");
    EXPECT_EQ(count(o, "\n"), 2u) << o;
    EXPECT_NE(o.find("\"level\":\"WARN\",\"msg\":\"w\",\"n\":1}\n"), std::string::npos) << o;
    EXPECT_NE(o.find("\"level\":\"ERROR\",\"msg\":\"e\"}\n"), std::string::npos) << o;
  }
  {
    Redirect out(1), err(2);
    // The format name is matched by case: "JSON" gives the coloured text form on standard error,
    // not JSON.
    logging::Setup("JSON", "info");
    Info("i");
    Debug("d");
    EXPECT_EQ(out.Read(), "");
    std::string e = err.Read();
    EXPECT_NE(e.find(" \x1b[92mINF\x1b[0m i\n"), std::string::npos) << e;
    EXPECT_EQ(count(e, "\n"), 1u);
  }
}

TEST(Setup, LevelStrings) {
  // Only the exact lower-case names select a level; an empty, capitalised, longer or padded string
  // falls back to kInfo.
  struct Case {
    const char* level;
    Level min;
  } cases[] = {{"debug", kDebug}, {"info", kInfo}, {"warn", kWarn}, {"error", kError}, {"", kInfo},
               {"Warn", kInfo},   {"WARN", kInfo}, {"warning", kInfo}, {"Debug", kInfo}, {" warn", kInfo}};
  auto ctx = base::Context::Background();
  for (const auto& tc : cases) {
    Redirect err(2);
    Logger l = logging::Setup("pretty", tc.level);
    EXPECT_TRUE(l.handler()->Enabled(ctx, tc.min)) << tc.level;
    // Together with the check above, this pins the threshold to exactly min.
    EXPECT_FALSE(l.handler()->Enabled(ctx, tc.min - 1)) << tc.level;
  }
}

}  // namespace
}  // namespace wendrel::logging

namespace wendrel::logging {
namespace {

TEST(ProcessTracker, BindingReachesTheProcessLogger) {
  Redirect out(1);
  // The logger is derived before the binding exists, so the test shows that a later binding still
  // reaches it.
  Logger l = logging::Setup("json", "info").WithGroup("job").With({{"id", 7}});
  EXPECT_FALSE(SentryBound());
  std::vector<std::string> seen;
  TrackerBinding b;
  b.capture = [&seen](const base::Context&, const base::Error& err, const std::string& msg,
                      const std::map<std::string, std::string>& ctx) {
    seen.push_back(msg + ": " + err.message() + " id=" + ctx.at("job.id"));
  };
  ASSERT_TRUE(BindTracker(b));
  EXPECT_TRUE(SentryBound());
  // A second binding is refused.
  EXPECT_FALSE(BindTracker(b));
  l.Error("job failed", {{"error", base::New("boom")}});
  // SentrySkip keeps this record from the tracker, so seen holds a single entry.
  Error("plain", {{"error", base::New("x")}, SentrySkip()});
  EXPECT_EQ(seen, std::vector<std::string>{"job failed: boom id=7"});
  EXPECT_NE(out.Read().find("\"msg\":\"job failed\",\"job\":{\"id\":7,\"error\":\"boom\"}}"), std::string::npos);
}

}  // namespace
}  // namespace wendrel::logging
