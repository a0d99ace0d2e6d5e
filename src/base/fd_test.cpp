/*
 * Checks ownership and wake-ups by asking the kernel about the descriptors, not just the objects,
 * and runs WriteAll against a real pipe.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace wendrel::base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The zero timeout makes poll report the present state without waiting.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c;
    // Ownership has now passed from a through b to c, so leaving the scope closes the descriptor
    // once, through c.
    c = std::move(b);
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]);
  EXPECT_EQ(r.release(), fds[0]);
  r.reset(fds[1]);
  EXPECT_TRUE(isOpen(fds[0]));  // released: still open
  r.reset();
  EXPECT_FALSE(isOpen(fds[1]));
  ::close(fds[0]);
}

TEST(Waker, WakesUntilDrained) {
  auto w = Waker::Create();
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_FALSE(readable(w->fd()));
  EXPECT_FALSE(w->Drain());
  w->Wake();
  // Two wakes add up in one counter, so the single Drain() below clears both.
  w->Wake();
  EXPECT_TRUE(readable(w->fd()));
  EXPECT_TRUE(w->Drain());
  EXPECT_FALSE(readable(w->fd()));
  EXPECT_NE(::fcntl(w->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// More than a pipe holds at once arrives whole (the writes come back short),
// and a descriptor that cannot be written fails with the errno text.
TEST(WriteAll, WholeDataOrTheWriteError) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  ::fcntl(w.get(), F_SETPIPE_SZ, 4096);
  // 1 MiB is far more than the pipe holds, so WriteAll can finish only while the reader thread
  // empties it.
  const std::string data(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(r.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_FALSE(WriteAll(w.get(), data));
  // Closing the write end gives the reader its end of file; without it the join would hang.
  w.reset();
  reader.join();
  EXPECT_EQ(got, data);

  // Opened read-only so that the write fails whatever the device accepts.
  int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  UniqueFd readOnly(ro);
  Error err = WriteAll(readOnly.get(), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("write: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace wendrel::base
