/*
 * Checks the command builder and the marker reader, first as exact text and then by running the
 * commands. The text tests compare against kSuffix, which is spelled out here and shares the fixed
 * kMarker with the parser tests. RunsInAShell passes what sshCommand built to runBash, which
 * executes it in a local bash and returns the combined output. The reader tests push text through
 * a pipe into teeWatching or teeLines and compare the resulting run log, along with the queued
 * code where a marker is watched.
 */
#include "wendrel/sshcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "runnerjob/payloads.h"
#include "tests/support/tempdir.h"
#include "tests/support/testutil.h"

namespace wendrel::wendrel {
namespace {

std::string txt(const base::Error& e) { return e ? e.message() : "<nil>"; }

// Fixed, but shaped like a generated marker: the prefix and 16 hex digits. Expected outputs can
// thus be written as constants.
const std::string kMarker = "__PLV_EXIT_0123456789abcdef";

TEST(NewSentinelMarker, FreshLowerHexEveryTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    auto m = newSentinelMarker();
    ASSERT_TRUE(m.ok()) << txt(m.error());
    ASSERT_EQ(m->size(), kMarkerPrefix.size() + 16);
    EXPECT_EQ(m->substr(0, kMarkerPrefix.size()), kMarkerPrefix);
    for (char c : m->substr(kMarkerPrefix.size()))
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *m;
    seen.insert(*m);
  }
  // Each marker carries 64 random bits, so a repeat among 50 would point to a broken source rather
  // than to chance.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SentinelCode, Lines) {
  struct Case {
    std::string line;
    std::optional<int32_t> code;
  } cases[] = {
      {kMarker + "=0", 0},
      {kMarker + "=3", 3},
      {kMarker + "=255", 255},
      {kMarker + "= 7 \t", 7},
      {kMarker + "=-1", -1},
      {kMarker + "=+4", 4},
      {kMarker + "=", std::nullopt},
      {kMarker + "=abc", std::nullopt},
      {kMarker + "=3x", std::nullopt},
      {kMarker + "=1 2", std::nullopt},
      {kMarker + "=99999999999", std::nullopt},
      {kMarker + "3", std::nullopt},
      {"x" + kMarker + "=3", std::nullopt},
      {"__PLV_EXIT_ffffffffffffffff=3", std::nullopt},
      {"", std::nullopt},
  };
  // 99999999999 fits in 64 bits, so it gets past the digit parser and is refused by the 32-bit
  // range check. "1 2" fails because only outer white space is trimmed.
  for (const auto& c : cases) EXPECT_EQ(sentinelCode(c.line, kMarker), c.code) << c.line;
}

TEST(ShellQuote, Texts) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("abc"), "'abc'");
  EXPECT_EQ(shellQuote("/opt/it's/run.sh"), "'/opt/it'\\''s/run.sh'");
  // Each of the two quotes turns into four characters, and the outer pair makes ten in all.
  EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
}

TEST(ValidEnvName, Names) {
  for (const char* ok : {"A", "_", "_x1", "TOKEN", "lower_case_9"}) EXPECT_TRUE(validEnvName(ok)) << ok;
  // The accented name is UTF-8, whose bytes lie outside the ASCII ranges.
  for (const char* bad : {"", "1ABC", "A-B", "A B", "A=B", "\xc3\xa9t\xc3\xa9", "A.B", "$A"})
    EXPECT_FALSE(validEnvName(bad)) << bad;
}

runnerjob::QuennetTaskPayload payload(std::string source, std::string script, std::string path) {
  runnerjob::QuennetTaskPayload p;
  p.ScriptSource = std::move(source);
  p.Script = std::move(script);
  p.ScriptPath = std::move(path);
  return p;
}

// The doubled backslashes leave a backslash and an n in the command, which the remote printf turns
// into a line feed.
const std::string kSuffix = "; __plv_rc=$?; printf '\\n" + kMarker + "=%d\\n' \"$__plv_rc\"; exit $__plv_rc";

TEST(SSHCommand, BaseCommands) {
  struct Case {
    bool test;
    std::string source, path, want, input;
  } cases[] = {
      {true, "inline", "", "echo ok" + kSuffix, ""},
      {true, "path", "", "echo ok" + kSuffix, ""},
      {false, "inline", "", "bash -s" + kSuffix, "echo hi"},
      {false, "path", "/opt/run.sh", "bash -- '/opt/run.sh'" + kSuffix, ""},
      {false, "Inline", " /x y ", "bash -- ' /x y '" + kSuffix, ""},
      {false, "path", "/opt/it's/run.sh", "bash -- '/opt/it'\\''s/run.sh'" + kSuffix, ""},
      {false, "path", "-n", "bash -- '-n'" + kSuffix, ""},
  };
  // The script text is "echo hi" in every case, so an empty expected input also shows that test
  // and path runs do not send it. "Inline" with a capital is not the inline source and takes the
  // path branch.
  for (const auto& c : cases) {
    auto cmd = sshCommand(c.test, {}, kMarker, payload(c.source, "echo hi", c.path));
    ASSERT_TRUE(cmd.ok()) << txt(cmd.error());
    EXPECT_EQ(cmd->line, c.want);
    EXPECT_EQ(cmd->input, c.input) << c.want;
  }
  for (const char* empty : {"", "   ", "\t\n"}) {
    auto cmd = sshCommand(false, {}, kMarker, payload("path", "", empty));
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().message(), "this task has no script path");
  }
}

// Refused variables go to standard input; the command line is the same for
// every value and never holds one.
TEST(SSHCommand, RefusedVariablesAreExportedOnStandardInput) {
  // The order is that of the refused list passed below, not that of EnvVars. MISSING has no entry
  // there and is exported as an empty string.
  const std::string exports = "export B='x y'\nexport TOKEN='a'\\''b'\nexport MISSING=''\n";
  struct Case {
    bool test;
    std::string source, path, input;
  } cases[] = {
      {false, "inline", "", exports + "echo hi"},
      {false, "path", "/opt/it's/run.sh", exports + "bash -- '/opt/it'\\''s/run.sh'\n"},
      {true, "inline", "", exports + "echo ok\n"},
  };
  for (const auto& c : cases) {
    auto p = payload(c.source, "echo hi", c.path);
    p.EnvVars = {{"TOKEN", "a'b"}, {"B", "x y"}};
    auto cmd = sshCommand(c.test, {"B", "TOKEN", "MISSING"}, kMarker, p);
    ASSERT_TRUE(cmd.ok()) << txt(cmd.error());
    EXPECT_EQ(cmd->line, "bash -s" + kSuffix) << c.source;
    // The inline input has no final line feed because the script is copied unchanged, while the
    // command lines of the other two cases get one.
    EXPECT_EQ(cmd->input, c.input) << c.source;
  }

  for (const char* bad : {"1ABC", "A-B"}) {
    auto p2 = payload("inline", "", "");
    p2.EnvVars = {{bad, "v"}};
    // One bad name fails the whole command, so the run does not start with a variable silently
    // left out.
    auto e = sshCommand(false, {bad}, kMarker, p2);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(),
              std::string("environment variable name \"") + bad +
                  "\" is not a valid shell identifier, and the remote sshd refused to set it over the protocol");
  }
}

// Runs `cmd` as a remote sshd would (the user's shell with -c) in `dir`, with
// `stdinText` on standard input; returns standard output and error.
std::string runBash(const std::string& cmd, const std::string& stdinText, const std::string& dir = ".") {
  char tmpl[] = "/tmp/sshcmd-test-XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, stdinText.data(), stdinText.size()), static_cast<ssize_t>(stdinText.size()));
  close(fd);
  // env -i clears the environment, so V can reach the script only through the exports. Quoting cmd
  // keeps the outer shell from expanding $? and $__plv_rc, and the input file's absolute path
  // still works after the cd.
  std::string full = "cd " + shellQuote(dir) + " && env -i PATH=/usr/bin:/bin bash -c " + shellQuote(cmd) +
                     " < " + tmpl + " 2>&1";
  std::string out = testsupport::CommandOutput(full);
  unlink(tmpl);
  return out;
}

// The commands really work in a POSIX shell: exported values and a quoted
// path arrive unchanged, a path script gets an empty standard input, and the
// marker line carries the status.
TEST(SSHCommand, RunsInAShell) {
  // Holds what a shell would alter if the quoting failed: a single quote, $HOME, backquotes,
  // double quotes, a real line feed and a literal backslash with n.
  const std::string value = "it's a $HOME `x` \"q\"\nsecond line \\n";
  auto p = payload("inline", "printf '%s|' \"$V\"\nexit 3\n", "");
  p.EnvVars = {{"V", value}};
  auto cmd = sshCommand(false, {"V"}, kMarker, p);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->line.find("second line"), std::string::npos);
  // The script prints no line feed after the bar, so the one before the marker comes from the
  // suffix. Its exit 3 ends only the inner bash, and the outer shell goes on to print the status.
  EXPECT_EQ(runBash(cmd->line, cmd->input), value + "|\n" + kMarker + "=3\n");

  testsupport::TempDir dir("sshcmd-dir");
  std::string sub = dir.file("it's");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // A name that starts with a dash is still a path, not an option of bash.
  const std::string name = "-run's.sh";
  const std::string script = sub + "/" + name;
  FILE* f = fopen(script.c_str(), "w");
  // cat copies any leftover standard input into the output, so the expected text, with nothing
  // between the last bar and the line feed, proves there was none.
  fputs("printf 'from-path %s|%s|' \"$0\" \"$V\"\ncat\nexit 4\n", f);
  fclose(f);
  struct Case {
    std::string name, path, dir;
    std::vector<std::string> refused;
    std::string want;
  } cases[] = {
      {"absolute, nothing refused", script, ".", {}, "from-path " + script + "||\n" + kMarker + "=4\n"},
      {"absolute, V refused", script, ".", {"V"}, "from-path " + script + "|" + value + "|\n" + kMarker + "=4\n"},
      {"leading dash", name, sub, {}, "from-path " + name + "||\n" + kMarker + "=4\n"},
      {"leading dash, V refused", name, sub, {"V"}, "from-path " + name + "|" + value + "|\n" + kMarker + "=4\n"},
  };
  for (const auto& c : cases) {
    auto pp = payload("path", "", c.path);
    // V is set in every case, but sshCommand exports only refused names. Where nothing is refused,
    // the script therefore prints an empty value.
    pp.EnvVars = {{"V", value}};
    auto cmd2 = sshCommand(false, c.refused, kMarker, pp);
    ASSERT_TRUE(cmd2.ok()) << c.name;
    EXPECT_EQ(cmd2->line.find("second line"), std::string::npos) << c.name;
    // The leading-dash cases use a bare file name, which is found only when the command runs in
    // the script's own directory.
    EXPECT_EQ(runBash(cmd2->line, cmd2->input, c.dir), c.want) << c.name;
  }

  // A test with a refused variable still prints ok and the marker.
  auto t = sshCommand(true, {"V"}, kMarker, p);
  ASSERT_TRUE(t.ok());
  // echo ends its line and the suffix adds another line feed, which gives the empty line. The
  // status is 0 although p's script would exit with 3, because a test run ignores the script.
  EXPECT_EQ(runBash(t->line, t->input), "ok\n\n" + kMarker + "=0\n");

}

TEST(CodeQueue, HoldsOneAndNotifies) {
  int notified = 0;
  CodeQueue q([&] { notified++; });
  EXPECT_EQ(q.TryTake(), std::nullopt);
  EXPECT_TRUE(q.TryPut(3));
  EXPECT_FALSE(q.TryPut(4));
  // The refused offer of 4 did not call the callback.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(q.TryTake(), 3);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

// Feeds `text` through a pipe into teeWatching; returns the run log.
std::string watch(const std::string& text, const std::string& marker, CodeQueue& q) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  auto log = runlog::New();
  // Writing from a second thread lets the reader empty the pipe meanwhile, so a long text cannot
  // block. Closing the write end is what gives teeWatching its end of input.
  std::thread writer([&] {
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
  });
  teeWatching(fds[0], log, marker, q);
  writer.join();
  close(fds[0]);
  return log.String();
}

TEST(TeeWatching, HidesMarkerLinesAndQueuesTheFirstCode) {
  struct Case {
    std::string name, out, log;
    std::optional<int32_t> code;
  } cases[] = {
      {"trailing LF leaves an empty line", "a\nb\n\n" + kMarker + "=0\n", "a\nb\n\n", 0},
      {"no trailing LF", "a\nb\n" + kMarker + "=7\n", "a\nb\n", 7},
      {"test output", "ok\n\n" + kMarker + "=0\n", "ok\n\n", 0},
      {"not an integer is shown", kMarker + "=abc\n", kMarker + "=abc\n", std::nullopt},
      {"CRLF marker line", "x\r\n" + kMarker + "=2\r\n", "x\n", 2},
      {"first code counts", kMarker + "=1\n" + kMarker + "=2\n", "", 1},
      {"marker without final LF", "x\n" + kMarker + "=5", "x\n", 5},
      {"other marker is shown", "__PLV_EXIT_ffffffffffffffff=1\n", "__PLV_EXIT_ffffffffffffffff=1\n", std::nullopt},
  };
  // A fresh queue for each case keeps a code left by one from filling the slot of the next. Only
  // the marker line is hidden, so the empty line before it stays in the log. The CRLF case shows
  // that line ends are logged as a plain line feed.
  for (const auto& c : cases) {
    CodeQueue q;
    EXPECT_EQ(watch(c.out, kMarker, q), c.log) << c.name;
    EXPECT_EQ(q.TryTake(), c.code) << c.name;
  }
  CodeQueue q;
  // With an empty marker the same line is logged and no code is queued.
  EXPECT_EQ(watch(kMarker + "=1\n", "", q), kMarker + "=1\n");
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(TeeLines, StandardErrorShowsMarkerLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text = "e1\n" + kMarker + "=3\n";
  // Written before anything reads, which works because this short text fits in the pipe's buffer.
  // The write end must then be closed, or teeLines would wait for more.
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  auto log = runlog::New();
  teeLines(fds[0], log);
  close(fds[0]);
  EXPECT_EQ(log.String(), text);
}

}  // namespace
}  // namespace wendrel::wendrel
