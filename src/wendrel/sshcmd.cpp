/*
 * Builds the shell command that an SSH run sends and recovers the script's exit status from the
 * output that comes back. sshCommand writes a marker into the command's closing suffix, and the
 * same marker has to reach teeWatching, or the status line is logged as ordinary output. There
 * each line goes through sentinelCode, and a code that parses goes into the CodeQueue for the
 * waiting run to take. Text placed in shell source passes shellQuote or validEnvName first, except
 * an inline script, which is sent as it is.
 */
#include "wendrel/sshcmd.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/hex.h"
#include "base/random.h"
#include "base/strings.h"
#include "procstream/procstream.h"
#include "runnerjob/payloads.h"

namespace wendrel::wendrel {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool CodeQueue::TryPut(int32_t code) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (code_) return false;
    code_ = code;
  }
  // Called after mu_ is released, so the callback may use the queue itself without deadlocking.
  if (notify_) notify_();
  return true;
}

std::optional<int32_t> CodeQueue::TryTake() {
  std::lock_guard<std::mutex> l(mu_);
  auto c = code_;
  // Emptying the slot lets a later code in, so the first code wins only until it is taken.
  code_.reset();
  return c;
}

base::Result<std::string> newSentinelMarker() {
  auto b = base::RandomBytes(8);
  if (!b.ok()) return b.error();
  return std::string(kMarkerPrefix) + base::HexEncode(*b);
}

std::optional<int32_t> sentinelCode(std::string_view line, std::string_view marker) {
  // The size test comes first because it keeps line[marker.size()] in range; a bare marker without
  // "=" stops here.
  if (line.size() < marker.size() + 1 || line.substr(0, marker.size()) != marker ||
      line[marker.size()] != '=')
    return std::nullopt;
  std::string_view rest = base::TrimSpace(line.substr(marker.size() + 1));
  bool neg = false;
  // The sign is removed by hand because from_chars accepts none for an unsigned type. A second
  // sign, as in "+-3", therefore fails to parse.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    neg = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v, 10);
  // Digits must fill the rest: "3x" stops at the x and is rejected, as is a number beyond 64 bits.
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  // Exit statuses are small; a number outside 32 bits is not a code.
  if (!neg && v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  // The negative side reaches one further, to -2147483648, which is why the negation below is done
  // in 64 bits.
  if (neg && v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  return neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
}

std::string shellQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool validEnvName(std::string_view name) {
  if (name.empty()) return false;
  if (!isAsciiLetter(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1))
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

base::Result<SSHCommand> sshCommand(bool test, const std::vector<std::string>& refused,
                                    std::string_view marker,
                                    const runnerjob::QuennetTaskPayload& p) {
  const bool inlineScript = !test && p.ScriptSource == "inline";
  std::string base;
  if (test) {
    base = "echo ok";
  } else if (inlineScript) {
    base = "bash -s";
  } else {
    // Trimming serves this check only; the path itself keeps its spaces.
    if (base::TrimSpace(p.ScriptPath).empty()) return base::New("this task has no script path");
    base = "bash -- " + shellQuote(p.ScriptPath);
  }
  auto withSuffix = [&](std::string_view cmd) {
    // The status is saved first because printf overwrites $?. The leading line feed keeps the
    // marker off an unfinished last line of output.
    return std::string(cmd) + "; __plv_rc=$?; printf '\\n" + std::string(marker) +
           "=%d\\n' \"$__plv_rc\"; exit $__plv_rc";
  };
  if (refused.empty()) return SSHCommand{withSuffix(base), inlineScript ? p.Script : std::string()};

  // The values travel on standard input: a remote command line is visible to
  // every user of the host (ps, /proc). bash reads a script from a pipe byte
  // by byte, so a command started from it gets no more than the rest of the
  // input, which here is nothing.
  std::string input;
  for (const auto& name : refused) {
    // The name goes into the export line unquoted, so it must be checked before it is appended.
    if (!validEnvName(name))
      return base::New(fmt::format(
          "environment variable name {} is not a valid shell identifier, and the remote sshd "
          "refused to set it over the protocol",
          base::Quote(name)));
    std::string value;
    if (auto it = p.EnvVars.find(name); it != p.EnvVars.end()) value = it->second;
    input += "export " + name + "=" + shellQuote(value) + "\n";
  }
  if (inlineScript)
    input += p.Script;
  else
    input += base + "\n";
  return SSHCommand{withSuffix("bash -s"), std::move(input)};
}

void teeWatching(int fd, const runlog::Logger& log, std::string marker, CodeQueue& codes) {
  procstream::Tee(fd, log, [&marker, &codes](std::string_view line) {
    if (marker.empty()) return false;
    auto code = sentinelCode(line, marker);
    if (!code) return false;
    // The line is hidden even when the queue is full and this code is dropped.
    codes.TryPut(*code);
    return true;
  });
}

void teeLines(int fd, const runlog::Logger& log) { procstream::TeeLines(fd, log); }

}  // namespace wendrel::wendrel
