#include "procstream/poller.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/task.h"
#include "procstream/linereader.h"

namespace wendrel::procstream {

namespace {

// What a stopped stream may still read: one full pipe.
constexpr size_t kAfterStop = size_t{1} << 20;
// Reads of one stream per turn: enough to keep up with a fast writer, few
// enough that others are served in between.
constexpr int kReadsPerTurn = 8;
// One read: a quarter of a full pipe, so a fast writer costs few reads (and
// few wake-ups of the writer). The one poller holds one such buffer.
constexpr size_t kPollRead = size_t{256} << 10;
// The poller keeps its buffers on the heap, so a small stack does.
constexpr size_t kPollerStack = size_t{256} << 10;

const Watcher& noWatcher() {
  static const Watcher w;
  return w;
}

}  // namespace

class OutputPoller::Stream {
 public:
  Stream(int fd, const runlog::Logger& log, std::function<void()> done)
      : fd(fd), log(log), reader(log, noWatcher()), done(std::move(done)) {}
  const int fd;
  const runlog::Logger& log;
  LineReader reader;
  std::function<void()> done;
  bool ended = false;  // poller thread only
};

struct OutputPoller::State {
  base::UniqueFd ep;
  base::Waker waker;
  std::mutex mu;
  std::vector<StreamRef> live;     // streams being read (owned here until they end)
  std::vector<StreamRef> stopped;  // Stop calls not yet served
  base::Task thread;
  std::unique_ptr<char[]> buf{new char[kPollRead]};

  explicit State(base::UniqueFd ep, base::Waker w) : ep(std::move(ep)), waker(std::move(w)) {}
  void loop();
  // One turn of reading; false once the stream has ended.
  bool serve(Stream& s);
  // Reads what is buffered, then ends the stream.
  void drainAndEnd(Stream& s);
  void end(Stream& s, int err);
};

bool OutputPoller::State::serve(Stream& s) {
  for (int i = 0; i < kReadsPerTurn; ++i) {
    ssize_t r = ::read(s.fd, buf.get(), kPollRead);
    if (r > 0) {
      s.reader.feed(buf.get(), size_t(r));
      continue;
    }
    if (r == 0) {
      end(s, 0);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    end(s, errno == EBADF ? 0 : errno);  // a read on a closed stream ends silently
    return false;
  }
  return true;
}

void OutputPoller::State::drainAndEnd(Stream& s) {
  size_t left = kAfterStop;
  while (left > 0) {
    ssize_t r = ::read(s.fd, buf.get(), std::min(kPollRead, left));
    if (r > 0) {
      s.reader.feed(buf.get(), size_t(r));
      left -= size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;  // the end, nothing more buffered, or an error: all silent once stopped
  }
  end(s, 0);
}

void OutputPoller::State::end(Stream& s, int err) {
  s.ended = true;
  ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, s.fd, nullptr);
  s.reader.finish();
  if (err) s.log.Write(fmt::format("[log stream error: read: {}]\n", base::ErrnoText(err)));
  std::function<void()> done = std::move(s.done);
  {
    std::lock_guard<std::mutex> l(mu);
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (it->get() == &s) {
        live.erase(it);
        break;
      }
    }
  }
  // The stream may be gone now (the caller's Stop dropped its reference);
  // `done` lets the caller release the fd and the log.
  if (done) done();
}

void OutputPoller::State::loop() {
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(ep.get(), evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("epoll_wait: " + base::ErrnoText(errno));
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.ptr == nullptr) continue;  // the waker: served below
      auto* s = static_cast<Stream*>(evs[i].data.ptr);
      // Only a stream still listed is read: one that ended earlier in this
      // batch (a Stop served late, an end) may be gone already.
      StreamRef keep;
      {
        std::lock_guard<std::mutex> l(mu);
        for (auto& x : live)
          if (x.get() == s) keep = x;
      }
      if (keep && !keep->ended) serve(*keep);
    }
    std::vector<StreamRef> stops;
    {
      std::lock_guard<std::mutex> l(mu);
      stops.swap(stopped);
    }
    waker.Drain();
    for (auto& s : stops)
      if (!s->ended) drainAndEnd(*s);
  }
}

OutputPoller::OutputPoller() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::runtime_error("epoll_create1: " + base::ErrnoText(errno));
  base::UniqueFd ep(fd);
  auto w = base::Waker::Create();
  if (!w.ok()) throw std::runtime_error(w.error().message());
  st_ = std::make_unique<State>(std::move(ep), std::move(w).value());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(st_->ep.get(), EPOLL_CTL_ADD, st_->waker.fd(), &ev) != 0)
    throw std::runtime_error("epoll_ctl: " + base::ErrnoText(errno));
  State* st = st_.get();
  st_->thread = base::Task("proc-poller", [st] { st->loop(); }, base::TaskOptions{.stack_size = kPollerStack});
}

OutputPoller& OutputPoller::Get() {
  static auto* p = new OutputPoller();  // never destroyed: runs may outlive main
  return *p;
}

OutputPoller::StreamRef OutputPoller::Add(int fd, const runlog::Logger& log, std::function<void()> done) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  auto s = std::make_shared<Stream>(fd, log, std::move(done));
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->live.push_back(s);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: a stream not read to EAGAIN is served again
  ev.data.ptr = s.get();
  if (::epoll_ctl(st_->ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    int e = errno;
    std::lock_guard<std::mutex> l(st_->mu);
    std::erase(st_->live, s);
    throw std::runtime_error("epoll_ctl: " + base::ErrnoText(e));
  }
  return s;
}

void OutputPoller::Stop(const StreamRef& s) {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->stopped.push_back(s);
  }
  st_->waker.Wake();
}

}  // namespace wendrel::procstream
