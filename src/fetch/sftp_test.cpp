/*
 * Tests the SFTP writer at two levels. The first tests need no SSH server: they cover the hint
 * text, a refused host, key errors and a handshake that stalls. The SFTPPeer tests run against a
 * real sshd described by environment variables, each in a fresh directory under the user's home,
 * and look at the results both through the writer and directly on the disk. Several compare the
 * number of open descriptors before and after, which shows that connections were closed on
 * success, failure and cancellation alike.
 */
#include "fetch/sftp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/random.h"
#include "base/hex.h"
#include "netguard/netguard.h"
#include "tests/support/guardstate.h"
#include "tests/support/missingpeer.h"
#include "tests/support/testutil.h"

namespace wendrel::fetch {
namespace {

using namespace std::chrono_literals;
using testsupport::CommandOutput;
using testsupport::OpenFdCount;

// Turns success into a visible "<nil>", so that one string comparison can check for either an
// error text or its absence.
std::string txt(const base::Error& e) { return e ? e.message() : "<nil>"; }

// The cases cover each part of the hint: none at all when a secret was given and nothing was
// offered, an empty mode shown as "password", and keyboard-interactive counting as a way to take a
// password.
TEST(SSHAuthHint, Cases) {
  struct Case {
    std::string mode, secret;
    std::vector<std::string> offered;
    std::string want;
  } cases[] = {
      {"password", "pw", {}, ""},
      {"", "pw", {"publickey"},
       " [dialled u@h:22 in password mode; the server offered [publickey] and so will not take a password at all]"},
      {"password", "pw", {"publickey", "keyboard-interactive"},
       " [dialled u@h:22 in password mode; the server offered [publickey keyboard-interactive]]"},
      {"key", "", {},
       " [dialled u@h:22 in key mode, and no credential reached the runner -- it has neither a typed credential "
       "nor a named secret]"},
      // Only the exact mode "password" gets the last remark.
      {"Key", "pw", {"publickey"}, " [dialled u@h:22 in Key mode; the server offered [publickey]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(sshAuthHint("u", "h:22", c.mode, c.secret, c.offered), c.want) << c.mode;
}

Destination dest(std::map<std::string, std::string> cfg) { return Destination{"sftp", std::move(cfg)}; }

TEST(SFTPDial, RefusedHostMakesNoConnection) {
  testsupport::ScopedGuardState guard;
  guard.AllowPrivateNetworks(false);
  ASSERT_FALSE(guard.AllowCIDRs({}));
  sftpWriter w;
  auto err = w.Probe(base::Context::Background(), dest({{"host", "10.9.8.7"}, {"__credential", "pw"}}));
  // A position of 0 from rfind with start 0 means that the text begins with the prefix.
  EXPECT_EQ(txt(err).rfind("host not permitted: ", 0), 0u) << txt(err);
  EXPECT_NE(txt(err).find("address refused"), std::string::npos) << txt(err);
}

TEST(SFTPDial, KeyModeWithoutCredential) {
  testsupport::ScopedGuardState guard;
  ASSERT_FALSE(guard.AllowCIDRs({"127.0.0.0/8"}));
  // Nothing needs to listen on port 1, because the key is parsed before any connection is tried.
  sftpWriter w;
  auto err = w.Probe(base::Context::Background(),
                     dest({{"host", "127.0.0.1"}, {"port", "1"}, {"authMode", "key"}}));
  EXPECT_EQ(txt(err),
            "parse private key: no credential reached the runner -- this destination has neither a typed credential "
            "nor a named secret");
  err = w.Probe(base::Context::Background(),
                dest({{"host", "127.0.0.1"}, {"port", "1"}, {"authMode", "key"}, {"__credential", "SECRETKEY"}}));
  EXPECT_EQ(txt(err), "parse private key: ssh: no key found (a PEM key must keep its line breaks)");
}

// A server that accepts connections and never says a word: the handshake
// waits until the job's context ends.
TEST(SFTPDial, StalledHandshakeEndsWithTheJob) {
  testsupport::ScopedGuardState guard;
  ASSERT_FALSE(guard.AllowCIDRs({"127.0.0.0/8"}));
  // The test never calls accept. The kernel completes the TCP connection from the listen queue, so
  // the client connects and then waits for a greeting that does not come.
  base::UniqueFd lst(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  // Port 0 is left in the address, so the system picks a free one, which getsockname then reports.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lst.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lst.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  // Counted after the listener is open, so that a difference at the end can only come from the
  // probe.
  const size_t fds = OpenFdCount();
  sftpWriter w;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto err = w.Probe(ctx, dest({{"host", "127.0.0.1"}, {"port", port}, {"__credential", "SECRETPW"}}));
  // A generous bound for a 300 ms deadline: it fails if the handshake ignores the context, not
  // because the machine is slow.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // No hint follows the cause, since a secret was given and the server had offered no methods yet.
  EXPECT_EQ(txt(err), "ssh dial: context deadline exceeded") << txt(err);
  EXPECT_EQ(OpenFdCount(), fds);
  cancel();
}

// The loopback sshd of tests/peers, with the SFTP subsystem.
struct SSHD {
  std::string host, port, keyonlyPort, user, password, dir, fingerprint;
};

// Gives nothing when a variable is unset or empty, or when no fingerprint can be read. SetUp then
// treats the peer as missing.
std::optional<SSHD> sshd() {
  for (const char* n : {"WENDREL_SSHD_HOST", "WENDREL_SSHD_PORT", "WENDREL_SSHD_KEYONLY_PORT", "WENDREL_SSHD_USER",
                        "WENDREL_SSHD_PASSWORD", "WENDREL_SSHD_DIR"})
    if (!std::getenv(n) || !*std::getenv(n)) return std::nullopt;
  SSHD s{std::getenv("WENDREL_SSHD_HOST"), std::getenv("WENDREL_SSHD_PORT"), std::getenv("WENDREL_SSHD_KEYONLY_PORT"),
         std::getenv("WENDREL_SSHD_USER"), std::getenv("WENDREL_SSHD_PASSWORD"), std::getenv("WENDREL_SSHD_DIR"),
         ""};
  // "256 SHA256:... comment (ED25519)"
  std::string out = CommandOutput("ssh-keygen -l -E sha256 -f " + s.dir + "/ssh_host_ed25519_key.pub");
  size_t at = out.find("SHA256:");
  if (at == std::string::npos) return std::nullopt;
  // In "256 SHA256:abc comment" the match is at 4 and the next space at 14, so 10 characters are
  // taken: "SHA256:abc".
  s.fingerprint = out.substr(at, out.find(' ', at) - at);
  return s;
}

class SFTPPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sshd();
    if (!s) WENDREL_PEER_MISSING(kByInstall) << "sshd peer not started (tests/peers/peers.sh); SFTP tests skipped";
    s_ = *s;
    ASSERT_FALSE(guard_.AllowCIDRs({"127.0.0.0/8"}));
    // Six random bytes make 12 hex digits, so tests and repeated runs do not meet each other's
    // files.
    base_ = "sftptest-" + base::HexEncode(*base::RandomBytes(6));
    // The directory is made for the SSH user, who must be able to write there. The test process
    // itself may run as someone else.
    CommandOutput("install -d -o " + s_.user + " /home/" + s_.user + "/" + base_);
  }
  // Gives a working password destination, which `extra` can override key by key. The path is
  // relative, so it counts from the login's starting directory.
  Destination pw(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> cfg = {{"host", s_.host},         {"port", s_.port},
                                              {"user", s_.user},         {"__credential", s_.password},
                                              {"fingerprint", s_.fingerprint}, {"path", base_}};
    for (auto& [k, v] : extra) cfg[k] = v;
    return dest(cfg);
  }
  static std::string readAll(ReadStream& r) {
    std::string out;
    // Smaller than the files read, so a download of 300000 bytes takes at least 43 reads and the
    // pieces must join up correctly.
    char buf[7000];
    for (;;) {
      auto n = r.Read(buf);
      EXPECT_TRUE(n.ok()) << txt(n.error());
      // Zero bytes mark the end. An error also stops the loop, after the expectation above has
      // recorded it.
      if (!n.ok() || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  SSHD s_;
  std::string base_;
  testsupport::ScopedGuardState guard_;
  sftpWriter w_;
};

TEST_F(SFTPPeer, UploadReplaceListDownloadProbe) {
  auto bg = base::Context::Background();
  const size_t fds = OpenFdCount();
  Destination d = pw({{"prefix", "daily"}});
  auto addr = w_.Upload(bg, d, "2024/q1/a.csv", "first version, longer than the second");
  ASSERT_TRUE(addr.ok()) << txt(addr.error());
  EXPECT_EQ(*addr, "sftp://" + s_.host + "/" + base_ + "/daily/2024/q1/a.csv");
  // The new text is shorter than the old one, so leftover bytes would show up in the size of 6
  // checked below.
  addr = w_.Upload(bg, d, "2024/q1/a.csv", "second");  // replaced and truncated
  ASSERT_TRUE(addr.ok()) << txt(addr.error());
  // Larger than one write request of 131072 bytes, so the upload is split. The pattern repeats
  // every 26 bytes, which does not divide that size, so a lost or repeated chunk changes the
  // content.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  {
    auto up = w_.Upload(bg, d, "b.bin", big);
    ASSERT_TRUE(up.ok()) << txt(up.error());
  }
  // A link to a directory is listed as an entry, never followed.
  CommandOutput("ln -s /etc /home/" + s_.user + "/" + base_ + "/daily/etc-link");
  EXPECT_EQ(OpenFdCount(), fds);

  auto list = w_.List(bg, d, "");
  ASSERT_TRUE(list.ok()) << txt(list.error());
  std::map<std::string, int64_t> got;
  for (const auto& f : *list) {
    got[f.Path] = f.Size;
    // The size and time of the link are the server's matter, so only its presence is checked.
    if (f.Path != "etc-link") {
      EXPECT_GT(f.ModTime.UnixNanos(), 0) << f.Path;
    }
  }
  // Two files and the link. Anything more would mean that the link into /etc was followed or a
  // temporary file was left behind.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got["2024/q1/a.csv"], 6);
  EXPECT_EQ(got["b.bin"], 300000);
  EXPECT_TRUE(got.count("etc-link"));
  auto subList = w_.List(bg, d, "2024");
  ASSERT_TRUE(subList.ok());
  ASSERT_EQ(subList->size(), 1u);
  // Paths are relative to the listed sub-path, so "2024" is not part of the name.
  EXPECT_EQ((*subList)[0].Path, "q1/a.csv");
  auto missing = w_.List(bg, d, "nothing/here");
  ASSERT_TRUE(missing.ok()) << txt(missing.error());
  EXPECT_TRUE(missing->empty());

  auto dl = w_.Download(bg, d, "b.bin");
  ASSERT_TRUE(dl.ok()) << txt(dl.error());
  EXPECT_EQ(dl->url, "");
  EXPECT_EQ(readAll(*dl->stream), big);
  EXPECT_FALSE(dl->stream->Close());
  // The stream owns its connection, and destroying it after Close must be harmless.
  dl->stream.reset();
  auto nofile = w_.Download(bg, d, "nope.csv");
  EXPECT_EQ(txt(nofile.ok() ? base::Error{} : nofile.error()), "sftp open: file does not exist");

  EXPECT_FALSE(w_.Probe(bg, d));
  EXPECT_FALSE(w_.Probe(bg, pw({{"path", ""}})));  // the starting directory "."
  EXPECT_EQ(txt(w_.Probe(bg, pw({{"path", "/no/such dir"}}))), "stat \"/no/such dir\": file does not exist");
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(SFTPPeer, FingerprintMustMatchExactly) {
  auto bg = base::Context::Background();
  // Blanks around the stored fingerprint are trimmed, so this one matches.
  EXPECT_EQ(txt(w_.Probe(bg, pw({{"fingerprint", "  " + s_.fingerprint + "\n"}}))), "<nil>");
  // Drops the 7 characters of "SHA256:" and puts a lower-case prefix in front. The digest is
  // right, but the comparison is exact, so it must fail, as an empty fingerprint must.
  std::string lower = "sha256:" + s_.fingerprint.substr(7);
  for (const std::string& fp : {std::string(), lower}) {
    auto err = w_.Probe(bg, pw({{"fingerprint", fp}}));
    EXPECT_EQ(txt(err).rfind("ssh dial: host key fingerprint mismatch: server presented " + s_.fingerprint, 0), 0u)
        << txt(err);
    // The error may name the presented key but must not contain the password.
    EXPECT_EQ(txt(err).find(s_.password), std::string::npos);
  }
}

TEST_F(SFTPPeer, AuthModesAndHint) {
  auto bg = base::Context::Background();
  // Only the exact "key" means a key.
  EXPECT_EQ(txt(w_.Probe(bg, pw({{"authMode", "Key"}}))), "<nil>");
  auto key = testsupport::ReadFile(s_.dir + "/id_ed25519");
  EXPECT_FALSE(w_.Probe(bg, pw({{"authMode", "key"}, {"__credential", key}})));
  // The key works on the key-only port, so the failure below is due to the password mode and not
  // to that server.
  EXPECT_FALSE(w_.Probe(bg, pw({{"authMode", "key"}, {"__credential", key}, {"port", s_.keyonlyPort}})));

  auto err = w_.Probe(bg, pw({{"port", s_.keyonlyPort}}));
  const std::string t = txt(err);
  EXPECT_EQ(t.rfind("ssh dial: ", 0), 0u) << t;
  EXPECT_NE(t.find(" [dialled " + s_.user + "@" + s_.host + ":" + s_.keyonlyPort + " in password mode; the server "
                   "offered [publickey] and so will not take a password at all]"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find(s_.password), std::string::npos);

  // Here the server does take passwords, so the hint lists the methods and ends without the last
  // remark.
  err = w_.Probe(bg, pw({{"__credential", "wrong-password-x"}}));
  EXPECT_NE(txt(err).find("in password mode; the server offered [publickey password keyboard-interactive]]"),
            std::string::npos)
      << txt(err);
  EXPECT_EQ(txt(err).find("wrong-password-x"), std::string::npos);
}

TEST_F(SFTPPeer, SessionUploadsShareOneConnectionAndAreCutByTheirWatch) {
  auto bg = base::Context::Background();
  // Taken before Open, so the count must return to it once the session is closed.
  const size_t fds = OpenFdCount();
  auto s = w_.Open(bg, pw());
  ASSERT_TRUE(s.ok()) << txt(s.error());
  ASSERT_TRUE((*s)->Upload(bg, "one/a.txt", "a").ok());
  ASSERT_TRUE((*s)->Upload(bg, "two/b.txt", "b").ok());
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(OpenFdCount(), fds);

  // The short limit applies to each upload and not to Open, which therefore still succeeds.
  sftpWriter quick(fileShareOptions{.uploadLimit = 5ms});
  auto q = quick.Open(bg, pw());
  ASSERT_TRUE(q.ok()) << txt(q.error());
  // 64 MiB cannot be sent in 5 ms, so the deadline falls within the upload.
  auto cut = (*q)->Upload(bg, "slow/big.bin", std::string(64 << 20, 'z'));
  ASSERT_FALSE(cut.ok());
  // The step that ran into the deadline names it as its cause.
  EXPECT_TRUE(base::Is(cut.error(), base::DeadlineExceeded)) << txt(cut.error());
  // The text before the first colon names the step, which depends on where the deadline struck:
  // mkdir, create or write. Only the cause after it is fixed.
  EXPECT_EQ(txt(cut.error()).substr(txt(cut.error()).find(": ")), ": context deadline exceeded");
  // The expired limit shut the shared connection down, so the session stays unusable even for one
  // byte.
  auto next = (*q)->Upload(bg, "c.txt", "c");
  EXPECT_FALSE(next.ok());
  (void)(*q)->Close();
  q->reset();
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(SFTPPeer, DownloadStreamEndsWithTheJob) {
  auto bg = base::Context::Background();
  ASSERT_TRUE(w_.Upload(bg, pw(), "d.bin", std::string(1 << 20, 'd')).ok());
  // Counted before the download, whose stream keeps a connection open until it is closed.
  const size_t fds = OpenFdCount();
  auto [ctx, cancel] = base::WithCancel(bg);
  auto dl = w_.Download(ctx, pw(), "d.bin");
  ASSERT_TRUE(dl.ok()) << txt(dl.error());
  char buf[1000];
  ASSERT_TRUE(dl->stream->Read(buf).ok());
  cancel();
  base::Error failed;
  // A read may still succeed just after the cancellation, so reading goes on until one fails, with
  // a bound that keeps the test from hanging.
  for (int i = 0; i < 2000 && !failed; i++) {
    auto n = dl->stream->Read(buf);
    if (!n.ok()) failed = n.error();
  }
  // The stream names the context's end as the cause, not the broken connection that follows from
  // it.
  EXPECT_EQ(txt(failed), "sftp read: context canceled");
  (void)dl->stream->Close();
  dl->stream.reset();
  EXPECT_EQ(OpenFdCount(), fds);
}

// Names from outside never reach a file outside the destination's path:
// a NUL byte (at which the server would cut the path) and ".." beyond the
// path are refused for upload, list and download, and nothing is written.
TEST_F(SFTPPeer, NamesLeavingThePathAreRefused) {
  auto bg = base::Context::Background();
  const std::string home = "/home/" + s_.user + "/" + base_;
  CommandOutput("install -d -o " + s_.user + " " + home + "/srv/base " + home + "/srv/other");
  CommandOutput("echo victim > " + home + "/srv/base/victim.txt; chown " + s_.user + " " + home +
                "/srv/base/victim.txt");
  // With the prefix "daily", two ".." steps climb from srv/base/daily to srv, so
  // "../../other/escaped.txt" would land in srv/other, a directory that exists. Only the name
  // check stands in the way.
  const Destination d = pw({{"path", home + "/srv/base"}, {"prefix", "daily"}});
  // The NUL is appended as a character, since a C string would end at it. Cut there, the name
  // would be that of the existing victim.txt.
  const std::string nul = std::string("victim.txt") + '\0' + ".new-report.csv";
  struct Case {
    std::string what;
    base::Error err;
    std::string want;
  } cases[] = {
      {"NUL upload", w_.Upload(bg, pw({{"path", home + "/srv/base"}}), nul, "overwritten").error(),
       "the name \"victim.txt\\x00.new-report.csv\" holds a NUL byte, which no file name may contain"},
      {"upload", w_.Upload(bg, d, "../../other/escaped.txt", "escaped").error(),
       "the name \"../../other/escaped.txt\" leads outside the destination's path \"" + home + "/srv/base\""},
      {"download", w_.Download(bg, d, "../../../etc/hostname").error(),
       "the name \"../../../etc/hostname\" leads outside the destination's path \"" + home + "/srv/base\""},
      {"list", w_.List(bg, d, "../..").error(),
       "the sub-path \"../..\" leads outside the destination's path \"" + home + "/srv/base\""},
      {"absolute upload, no path", w_.Upload(bg, pw({{"path", ""}}), home + "/srv/other/abs.txt", "x").error(),
       "the name \"" + home + "/srv/other/abs.txt\" leads outside the destination's folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(txt(c.err), c.want) << c.what;
  // A session refuses the same names.
  auto s = w_.Open(bg, d);
  ASSERT_TRUE(s.ok()) << txt(s.error());
  EXPECT_FALSE((*s)->Upload(bg, "../../other/escaped2.txt", "escaped").ok());
  (void)(*s)->Close();
  // The refused NUL name would have hit this file, so its content must be unchanged.
  EXPECT_EQ(testsupport::ReadFile(home + "/srv/base/victim.txt"), "victim\n");
  // Looks at the whole tree, not only at the expected targets, so a stray or temporary file
  // anywhere below it would show.
  EXPECT_EQ(CommandOutput("find " + home + " -type f | sort"), home + "/srv/base/victim.txt\n");
}

// The local port of this process's TCP connection to 127.0.0.1:port, or 0.
int localPortTo(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  int found = 0;
  while (dirent* e = dir != nullptr ? ::readdir(dir) : nullptr) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in peer{}, self{};
    socklen_t len = sizeof peer;
    // Descriptors that are not connected sockets fail here and are passed over.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) found = ntohs(self.sin_port);
  }
  if (dir != nullptr) ::closedir(dir);
  return found;
}

// The server's session is killed in the middle of an upload: the upload
// fails, and no partial file lies under the final name; an earlier file of
// that name stays whole.
TEST_F(SFTPPeer, CutUploadLeavesNoPartialFile) {
  auto bg = base::Context::Background();
  const std::string dir = "/home/" + s_.user + "/" + base_ + "/cut";
  ASSERT_TRUE(w_.Upload(bg, pw(), "cut/big.bin", "the earlier file").ok());
  auto s = w_.Open(bg, pw());
  ASSERT_TRUE(s.ok()) << txt(s.error());
  // Taken while the session's connection is open, so that only the sshd processes serving it are
  // killed and the server stays up for other tests.
  const int local = localPortTo(std::stoi(s_.port));
  ASSERT_NE(local, 0);
  // A placeholder error until the thread stores its result. It is read only after join, so the two
  // threads do not touch it at the same time.
  base::Result<std::string> up = base::New("not run");
  std::thread uploader([&] { up = (*s)->Upload(bg, "cut/big.bin", std::string(256 << 20, 'p')); });
  // Once bytes arrive, kill the sshd processes that serve this connection.
  const bool started = testsupport::WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
          if (e.is_regular_file(ec) && e.file_size(ec) > (1u << 20) && !ec) return true;
        return false;
      },
      20s);
  // The filter is written from the server's side: its source port is the SSH port and its
  // destination port is this client's local one.
  CommandOutput("for p in $(ss -Htnp state established '( sport = :" + s_.port + " and dport = :" +
                std::to_string(local) + " )' | grep -o 'pid=[0-9]*' | cut -d= -f2); do kill -9 $p; done");
  uploader.join();
  // Checked only after join, because leaving the test with a joinable thread would end the whole
  // process.
  ASSERT_TRUE(started);
  EXPECT_FALSE(up.ok());
  // The rename comes after the complete write and close, so a cut during the write leaves the old
  // file in place.
  EXPECT_EQ(testsupport::ReadFile(dir + "/big.bin"), "the earlier file");
  (void)(*s)->Close();
}

}  // namespace
}  // namespace wendrel::fetch
