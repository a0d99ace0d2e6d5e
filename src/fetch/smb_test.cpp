#include "fetch/smb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <samba-4.0/libsmbclient.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/hex.h"
#include "base/random.h"
#include "fetch/smbguard.h"
#include "fetch/smblock.h"
#include "netguard/netguard.h"
#include "tests/support/guardstate.h"
#include "tests/support/missingpeer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testutil.h"

namespace wendrel::fetch {
namespace {

using namespace std::chrono_literals;
using testsupport::OpenFdCount;

std::string txt(const base::Error& e) { return e ? e.message() : "<nil>"; }
template <class T>
std::string txt(const base::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

Destination dest(std::map<std::string, std::string> cfg) { return Destination{"smb", std::move(cfg)}; }

TEST(SMBPath, Cases) {
  struct Case {
    std::string path, prefix, name, want;
  } cases[] = {
      {"/exports/", "daily", "2024/a.csv", "exports\\daily\\2024\\a.csv"},
      {"", "", "a.csv", "a.csv"},
      {"", "", "", ""},
      {"//x/./y/", "", "../z.csv", "x\\z.csv"},
      {"/", "", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(smbPath(dest({{"path", c.path}, {"prefix", c.prefix}}), c.name), c.want) << c.path << " " << c.name;
}

TEST(SMBDial, RefusedHostMakesNoConnection) {
  testsupport::ScopedGuardState guard;
  guard.AllowPrivateNetworks(false);
  ASSERT_FALSE(guard.AllowCIDRs({}));
  smbWriter w;
  auto err = w.Probe(base::Context::Background(), dest({{"host", "10.9.8.7"}, {"share", "s"}}));
  EXPECT_EQ(txt(err).rfind("host not permitted: ", 0), 0u) << txt(err);
}

// A server that accepts and never answers: the session set-up waits until
// the job's context ends.
TEST(SMBDial, StalledSessionEndsWithTheJob) {
  testsupport::ScopedGuardState guard;
  ASSERT_FALSE(guard.AllowCIDRs({"127.0.0.0/8"}));
  base::UniqueFd lst(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lst.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lst.get(), reinterpret_cast<sockaddr*>(&a), &len);

  smbWriter w;
  const size_t fds = OpenFdCount();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto err = w.Probe(ctx, dest({{"host", "127.0.0.1"},
                                {"port", std::to_string(ntohs(a.sin_port))},
                                {"share", "s"},
                                {"user", "u"},
                                {"__credential", "SECRETPW"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(txt(err), "smb session: context deadline exceeded");
  EXPECT_EQ(OpenFdCount(), fds);
  cancel();
}

// While another job is inside libsmbclient, a job waits for its turn only
// until its context ends.
TEST(SMBDial, WaitForTheLibraryEndsWithTheJob) {
  testsupport::ScopedGuardState guard;
  ASSERT_FALSE(guard.AllowCIDRs({"127.0.0.0/8"}));
  smbLibLock other;
  ASSERT_FALSE(other.Acquire(base::Context::Background()));
  smbWriter w;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto err = w.Probe(ctx, dest({{"host", "127.0.0.1"}, {"port", "1"}, {"share", "s"}, {"user", "u"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(txt(err), "dial: context deadline exceeded");
  cancel();
}

struct SMBD {
  std::string host, port, signingPort, user, password, dir;
};

std::optional<SMBD> smbd() {
  for (const char* n : {"WENDREL_SMBD_HOST", "WENDREL_SMBD_PORT", "WENDREL_SMBD_SIGNING_PORT", "WENDREL_SMBD_USER",
                        "WENDREL_SMBD_PASSWORD", "WENDREL_SMBD_DIR"})
    if (!std::getenv(n) || !*std::getenv(n)) return std::nullopt;
  return SMBD{std::getenv("WENDREL_SMBD_HOST"),     std::getenv("WENDREL_SMBD_PORT"),
              std::getenv("WENDREL_SMBD_SIGNING_PORT"), std::getenv("WENDREL_SMBD_USER"),
              std::getenv("WENDREL_SMBD_PASSWORD"), std::getenv("WENDREL_SMBD_DIR")};
}

class SMBPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = smbd();
    if (!s) WENDREL_PEER_MISSING(kByInstall) << "smbd peer not started (tests/peers/smbd.sh); SMB tests skipped";
    s_ = *s;
    ASSERT_FALSE(guard_.AllowCIDRs({"127.0.0.0/8"}));
    base_ = "smbtest-" + base::HexEncode(*base::RandomBytes(6));
  }
  Destination d(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> cfg = {{"host", s_.host}, {"port", s_.port},           {"user", s_.user},
                                              {"__credential", s_.password}, {"share", "share"}, {"path", base_}};
    for (auto& [k, v] : extra) cfg[k] = v;
    return dest(cfg);
  }
  std::string onDisk(const std::string& rel) {
    std::ifstream f(s_.dir + "/main/share/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  SMBD s_;
  std::string base_;
  testsupport::ScopedGuardState guard_;
  smbWriter w_;
};

TEST_F(SMBPeer, UploadReplaceListDownloadProbe) {
  auto bg = base::Context::Background();
  const size_t fds = OpenFdCount();
  auto addr = w_.Upload(bg, d({{"path", "/" + base_ + "/"}, {"prefix", "daily"}}), "2024/a.csv", "first, longer");
  ASSERT_TRUE(addr.ok()) << txt(addr);
  EXPECT_EQ(*addr, "\\\\" + s_.host + "\\share\\" + base_ + "\\daily\\2024\\a.csv");
  ASSERT_TRUE(w_.Upload(bg, d({{"prefix", "daily"}}), "2024/a.csv", "second").ok());
  EXPECT_EQ(onDisk(base_ + "/daily/2024/a.csv"), "second");
  std::string big(3 << 20, 'q');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  ASSERT_TRUE(w_.Upload(bg, d(), "b.bin", big).ok());
  ASSERT_TRUE(w_.Upload(bg, d(), "reports/q1.csv", "q1").ok());
  ASSERT_TRUE(w_.Upload(bg, d(), "A.txt", "upper").ok());
  // A file at the share's root needs no directory step.
  auto rootFile = w_.Upload(bg, d({{"path", ""}}), base_ + ".txt", "root");
  ASSERT_TRUE(rootFile.ok()) << txt(rootFile);
  EXPECT_EQ(*rootFile, "\\\\" + s_.host + "\\share\\" + base_ + ".txt");
  EXPECT_EQ(OpenFdCount(), fds);

  auto list = w_.List(bg, d(), "");
  ASSERT_TRUE(list.ok()) << txt(list);
  std::vector<std::string> paths;
  for (const auto& f : *list) {
    paths.push_back(f.Path);
    EXPECT_GT(f.ModTime.UnixNanos(), 0) << f.Path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"A.txt", "b.bin", "daily/2024/a.csv", "reports/q1.csv"}));
  EXPECT_EQ((*list)[1].Size, static_cast<int64_t>(big.size()));
  auto sub = w_.List(bg, d(), "daily");
  ASSERT_TRUE(sub.ok()) << txt(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].Path, "2024/a.csv");
  EXPECT_EQ((*sub)[0].Size, 6);
  auto none = w_.List(bg, d(), "no/such");
  ASSERT_TRUE(none.ok()) << txt(none);
  EXPECT_TRUE(none->empty());

  auto dl = w_.Download(bg, d(), "b.bin");
  ASSERT_TRUE(dl.ok()) << txt(dl);
  EXPECT_EQ(dl->url, "");
  std::string got;
  char buf[50000];
  for (;;) {
    auto n = dl->stream->Read(buf);
    ASSERT_TRUE(n.ok()) << txt(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, big);
  EXPECT_FALSE(dl->stream->Close());
  dl->stream.reset();
  EXPECT_EQ(txt(w_.Download(bg, d(), "gone.csv")).rfind("smb open: ", 0), 0u);

  EXPECT_FALSE(w_.Probe(bg, d()));
  EXPECT_FALSE(w_.Probe(bg, d({{"path", ""}})));
  EXPECT_EQ(txt(w_.Probe(bg, d({{"path", "/no/such"}}))).rfind("stat \"no\\\\such\": ", 0), 0u)
      << txt(w_.Probe(bg, d({{"path", "/no/such"}})));
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(SMBPeer, RefusalsNeverFallBackToAGuest) {
  auto bg = base::Context::Background();
  const size_t fds = OpenFdCount();
  for (const std::string& pw : {std::string("wrong-password-x"), std::string()}) {
    auto err = w_.Probe(bg, d({{"__credential", pw}}));
    EXPECT_EQ(txt(err).rfind("smb session: ", 0), 0u) << txt(err);
    if (!pw.empty()) {
      EXPECT_EQ(txt(err).find(pw), std::string::npos);
    }
  }
  auto err = w_.Probe(bg, d({{"share", "nope"}}));
  EXPECT_EQ(txt(err).rfind("mount share \"nope\": ", 0), 0u) << txt(err);
  auto closed = w_.Probe(bg, d({{"port", "1"}}));
  EXPECT_EQ(txt(closed).rfind("dial: ", 0), 0u) << txt(closed);
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(SMBPeer, MandatorySigningServer) {
  auto bg = base::Context::Background();
  ASSERT_TRUE(w_.Upload(bg, d({{"port", s_.signingPort}}), "x/s.txt", "signed").ok());
  auto list = w_.List(bg, d({{"port", s_.signingPort}}), "");
  ASSERT_TRUE(list.ok()) << txt(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Path, "x/s.txt");
}

TEST_F(SMBPeer, SessionUploadsAndTheirWatch) {
  auto bg = base::Context::Background();
  const size_t fds = OpenFdCount();
  auto s = w_.Open(bg, d());
  ASSERT_TRUE(s.ok()) << txt(s);
  ASSERT_TRUE((*s)->Upload(bg, "one/a.txt", "a").ok());
  ASSERT_TRUE((*s)->Upload(bg, "two/b.txt", "b").ok());
  EXPECT_FALSE((*s)->Close());
  s->reset();
  EXPECT_EQ(onDisk(base_ + "/two/b.txt"), "b");

  smbWriter quick(SMBOptions{.uploadLimit = 5ms});
  auto q = quick.Open(bg, d());
  ASSERT_TRUE(q.ok()) << txt(q);
  EXPECT_FALSE((*q)->Upload(bg, "slow/big.bin", std::string(64 << 20, 'z')).ok());
  EXPECT_FALSE((*q)->Upload(bg, "c.txt", "c").ok());
  (void)(*q)->Close();
  q->reset();
  EXPECT_EQ(OpenFdCount(), fds);
}

// Jobs on several threads use the writer at once: every upload, listing and
// download gives back exactly its own data.
TEST_F(SMBPeer, ConcurrentJobs) {
  constexpr int kThreads = 8, kRounds = 4;
  const size_t fds = OpenFdCount();
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto bg = base::Context::Background();
      const Destination own = d({{"path", base_ + "/t" + std::to_string(t)}});
      std::string& fail = failures[t];
      for (int r = 0; r < kRounds && fail.empty(); ++r) {
        const std::string name = "r" + std::to_string(r) + "/f.bin";
        const std::string data(static_cast<size_t>(200000 + 1000 * t + r), static_cast<char>('a' + t));
        if (auto up = w_.Upload(bg, own, name, data); !up.ok()) fail = "upload: " + txt(up);
        auto list = w_.List(bg, own, "");
        if (!list.ok() || list->size() != static_cast<size_t>(r + 1) || list->back().Path != name ||
            list->back().Size != static_cast<int64_t>(data.size()))
          fail = fail.empty() ? "list: " + txt(list) : fail;
        auto dl = w_.Download(bg, own, name);
        if (!dl.ok()) {
          fail = fail.empty() ? "download: " + txt(dl) : fail;
          continue;
        }
        std::string got;
        char buf[65536];
        for (;;) {
          auto n = dl->stream->Read(buf);
          if (!n.ok() || *n == 0) break;
          got.append(buf, *n);
        }
        if (got != data && fail.empty()) fail = "download: other data, " + std::to_string(got.size()) + " bytes";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(OpenFdCount(), fds);
}

// The library used directly, as the writer sets it up, with the fixture's
// credentials: opening a file through it gives 0, else errno.
int rawOpen(const SMBD& s, const std::string& path) {
  static std::string user, password;
  user = s.user;
  password = s.password;
  SMBCCTX* c = smbc_new_context();
  if (c == nullptr) return ENOMEM;
  smbc_setFunctionAuthDataWithContext(
      c, [](SMBCCTX*, const char*, const char*, char* wg, int, char* un, int unlen, char* pw, int pwlen) {
        wg[0] = '\0';
        std::snprintf(un, static_cast<size_t>(unlen), "%s", user.c_str());
        std::snprintf(pw, static_cast<size_t>(pwlen), "%s", password.c_str());
      });
  smbc_setOptionUseKerberos(c, 0);
  smbc_setOptionNoAutoAnonymousLogin(c, 1);
  smbc_setOptionProtocols(c, "SMB2_02", "SMB3");
  smbc_setPort(c, static_cast<uint16_t>(std::stoi(s.port)));
  int e = 0;
  if (smbc_init_context(c) == nullptr) {
    e = errno;
  } else {
    const std::string url = "smb://" + s.host + "/share/" + path;
    SMBCFILE* f = smbc_getFunctionOpen(c)(c, url.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (f == nullptr) e = errno;
    else smbc_getFunctionClose(c)(c, f);
  }
  smbc_free_context(c, 1);
  return e;
}

// Runs this test program's test `name` (a disabled one) in a child process
// whose HOME is `home`; its exit status and output.
std::pair<int, std::string> runChildTest(const std::string& name, const std::string& home,
                                         const std::string& outFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
  env.push_back("HOME=" + home);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {-1, std::string("posix_spawn: ") + std::strerror(rc)};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::ReadFile(outFile)};
}

// The user's ~/.smb/smb.conf holds a setting that breaks every session with
// the server (NTLMv1 against a server that takes NTLMv2 only). HOME is the
// process's, so the check runs in a child process.
TEST_F(SMBPeer, HostSettingsDoNotApply) {
  testsupport::TempDir home("smbhome");
  std::filesystem::create_directory(home.file(".smb"));
  std::ofstream(home.file(".smb/smb.conf")) << "[global]\n  client ntlmv2 auth = no\n";
  auto [status, out] = runChildTest("SMBPeer.DISABLED_HostSettingsChild", home.path(), home.file("out.txt"));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

// Run by HostSettingsDoNotApply in its child process only.
TEST_F(SMBPeer, DISABLED_HostSettingsChild) {
  // The library on its own takes the user's settings and fails...
  EXPECT_EQ(rawOpen(s_, base_ + "-raw.txt"), EACCES);
  // ...the writer does not.
  auto addr = w_.Upload(base::Context::Background(), d(), "home.txt", "own settings");
  ASSERT_TRUE(addr.ok()) << txt(addr);
  EXPECT_EQ(onDisk(base_ + "/home.txt"), "own settings");
  EXPECT_EQ(rawOpen(s_, base_ + "-raw.txt"), EACCES);
  // The writer's own file is what the library loads instead.
  EXPECT_NE(testsupport::ReadFile(smbConfigPath()).find("name resolve order = host"), std::string::npos);
}

// A non-blocking listener on addr:port. The DFS tests each listen on port
// 445 of the same address, and ctest may run them at once: a port in use is
// waited for.
base::Result<base::UniqueFd> listenOn(const std::string& addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 8) == 0) return fd;
    if (errno != EADDRINUSE || std::chrono::steady_clock::now() > until)
      return base::New(fmt::format("listen on {}:{}: {}", addr, port, std::strerror(errno)));
    std::this_thread::sleep_for(50ms);
  }
}

// Counts the TCP connections made to an address on the ports a DFS client
// tries (445, then 139), closing each at once so the client never waits.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(const std::string& addr) {
    for (int port : {445, 139}) {
      auto fd = listenOn(addr, port);
      if (!fd.ok()) {
        err_ = fd.error().message();
        return;
      }
      fds_.push_back(std::move(*fd));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionCounter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return err_; }
  int accepted() const { return accepted_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p[2] = {{fds_[0].get(), POLLIN, 0}, {fds_[1].get(), POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (auto& x : p) {
        if (!(x.revents & POLLIN)) continue;
        const int c = ::accept4(x.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          ::close(c);
        }
      }
    }
  }
  std::vector<base::UniqueFd> fds_;
  std::string err_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Listens on port 445 of an address and relays each connection to
// `target`:445 until Stall(), after which it forwards nothing more (the
// connections stay open): a referral target that stops answering.
class StallingRelay {
 public:
  StallingRelay(const std::string& addr, const std::string& target) {
    auto fd = listenOn(addr, 445);
    if (!fd.ok()) {
      err_ = fd.error().message();
      return;
    }
    lst_ = std::move(*fd);
    target_ = at(target);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return err_; }
  void Stall() { stalled_ = true; }
  int relayed() const { return relayed_; }

 private:
  static sockaddr_in at(const std::string& addr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(445);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
  }
  void run() {
    std::vector<std::pair<base::UniqueFd, base::UniqueFd>> pairs;
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> p = {{lst_.get(), POLLIN, 0}};
      if (!stalled_)
        for (auto& [c, s] : pairs) {
          p.push_back({c.get(), POLLIN, 0});
          p.push_back({s.get(), POLLIN, 0});
        }
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        base::UniqueFd c(::accept4(lst_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        base::UniqueFd srv(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (c && ::connect(srv.get(), reinterpret_cast<sockaddr*>(&target_), sizeof target_) == 0) {
          pairs.emplace_back(std::move(c), std::move(srv));
          ++relayed_;
        }
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& [c, srv] = pairs[(i - 1) / 2];
        const int from = p[i].fd, to = from == c.get() ? srv.get() : c.get();
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n > 0) {
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
            if (w <= 0) break;
            off += w;
          }
        } else {
          ::shutdown(to, SHUT_WR);
        }
      }
    }
  }
  base::UniqueFd lst_;
  sockaddr_in target_{};
  std::string err_;
  std::atomic<bool> stop_{false}, stalled_{false};
  std::atomic<int> relayed_{0};
  std::thread thread_;
};

// The DFS instance of tests/peers/smbd.sh: a DFS root "dfs" on 127.0.0.1:445
// whose link "near" leads to its own "share", "named" to "share" on
// localhost, and "away" to an address where only this test listens.
class SMBDFS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = smbd();
    const char* host = std::getenv("WENDREL_SMBD_DFS_HOST");
    const char* away = std::getenv("WENDREL_SMBD_DFS_AWAY");
    if (!s || !host || !*host || !away || !*away)
      WENDREL_PEER_MISSING(kByInstall) << "smbd DFS instance not started (tests/peers/smbd.sh); SMB DFS tests skipped";
    s_ = *s;
    host_ = host;
    away_ = away;
    base_ = "dfstest-" + base::HexEncode(*base::RandomBytes(6));
  }
  Destination d(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> cfg = {{"host", host_},           {"port", "445"},  {"user", s_.user},
                                              {"__credential", s_.password}, {"share", "dfs"}, {"path", ""}};
    for (auto& [k, v] : extra) cfg[k] = v;
    return dest(cfg);
  }
  SMBD s_;
  std::string host_, away_, base_;
  testsupport::ScopedGuardState guard_;
  smbWriter w_;
};

// The guard approves the DFS root's address only: links to it are followed,
// the link to any other address fails with the guard's refusal in every
// operation, and not one connection reaches that address. (One test: the
// counter holds port 445 of the away address.)
TEST_F(SMBDFS, ReferralsReachOnlyApprovedAddresses) {
  ASSERT_FALSE(guard_.AllowCIDRs({host_ + "/32"}));
  ConnectionCounter away(away_);
  ASSERT_EQ(away.error(), "");
  auto bg = base::Context::Background();
  auto near = w_.Upload(bg, d(), "near/" + base_ + "/a.txt", "near");
  ASSERT_TRUE(near.ok()) << txt(near);
  EXPECT_EQ(*near, "\\\\" + host_ + "\\dfs\\near\\" + base_ + "\\a.txt");
  EXPECT_EQ(testsupport::ReadFile(s_.dir + "/dfs/share/" + base_ + "/a.txt"), "near");
  // A link to a host name: the library resolves it itself, and connects to
  // the approved address it gets.
  auto named = w_.Upload(bg, d(), "named/" + base_ + "/n.txt", "named");
  ASSERT_TRUE(named.ok()) << txt(named);
  EXPECT_EQ(testsupport::ReadFile(s_.dir + "/dfs/share/" + base_ + "/n.txt"), "named");

  const std::string refused = "dial tcp " + away_ + ":445: netguard: address refused: ";
  // Twice: the library opens its cache of failed connections on the first
  // refusal and keeps it open, so descriptors are compared over the second.
  size_t fds = 0;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) fds = OpenFdCount();
    struct Case {
      std::string what, prefix;
      base::Error err;
    } cases[] = {
        {"upload", "smb mkdir: ", w_.Upload(bg, d(), "away/" + base_ + "/b.txt", "x").error()},
        {"list", "smb readdir \"away\": ", w_.List(bg, d(), "away").error()},
        {"list from the root", "smb readdir \"away\": ", w_.List(bg, d(), "").error()},
        {"probe", "stat \"away\": ", w_.Probe(bg, d({{"path", "/away"}}))},
        {"download", "smb open: ", w_.Download(bg, d(), "away/b.txt").error()},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(txt(c.err).rfind(c.prefix + refused, 0), 0u) << c.what << ": " << txt(c.err);
      EXPECT_TRUE(base::Is(c.err, netguard::ErrAddressRefused)) << c.what;
    }
  }
  EXPECT_EQ(away.accepted(), 0);
  EXPECT_EQ(OpenFdCount(), fds);

  // With the away address approved too, the same download does reach it:
  // the counter sees the library's connections when they are let through.
  ASSERT_FALSE(guard_.AllowCIDRs({host_ + "/32", away_ + "/32"}));
  auto dl = w_.Download(bg, d(), "away/b.txt");
  ASSERT_FALSE(dl.ok());
  EXPECT_FALSE(base::Is(dl.error(), netguard::ErrAddressRefused)) << txt(dl);
  EXPECT_GT(away.accepted(), 0);
}

// A download whose file lies behind a referral to another server: when that
// server stops answering, the end of the job's context cuts the referral's
// connection too, and the blocked read returns at once.
TEST_F(SMBDFS, ContextEndCutsReferralConnections) {
  ASSERT_FALSE(guard_.AllowCIDRs({host_ + "/32", away_ + "/32"}));
  const size_t fds = OpenFdCount();
  std::optional<StallingRelay> relay(std::in_place, away_, host_);
  ASSERT_EQ(relay->error(), "");
  auto bg = base::Context::Background();
  const std::string data(8 << 20, 'd');
  ASSERT_TRUE(w_.Upload(bg, d(), "near/" + base_ + "/big.bin", data).ok());

  auto [ctx, cancel] = base::WithCancel(bg);
  auto dl = w_.Download(ctx, d(), "away/" + base_ + "/big.bin");
  ASSERT_TRUE(dl.ok()) << txt(dl);
  EXPECT_GT(relay->relayed(), 0);
  std::vector<char> buf(1 << 20);
  auto first = dl->stream->Read(buf);
  ASSERT_TRUE(first.ok()) << txt(first);
  EXPECT_GT(*first, 0u);
  relay->Stall();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  base::Error err;
  for (size_t got = *first; !err && got < data.size();) {
    auto n = dl->stream->Read(buf);
    if (!n.ok()) err = n.error();
    else if (*n == 0) break;
    else got += *n;
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(txt(err).rfind("smb read: ", 0), 0u) << txt(err);
  (void)dl->stream->Close();
  dl->stream.reset();
  relay.reset();
  EXPECT_EQ(OpenFdCount(), fds);
}

}  // namespace
}  // namespace wendrel::fetch
