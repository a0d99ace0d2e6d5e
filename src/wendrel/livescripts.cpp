#include "wendrel/livescripts.h"

#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace wendrel::wendrel {

namespace {

struct Entry {
  pid_t pgid = 0;  // 0 while no child runs
  std::string file;
};

struct Registry {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, Entry> live;
  bool killed = false;  // KillLiveScripts ran
};

// Never destroyed: scripts may still end on other threads while the process
// exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

LiveScript::LiveScript() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  id_ = ++r.next;
  r.live.emplace(id_, Entry{});
}

LiveScript::~LiveScript() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.live.erase(id_);
}

void LiveScript::SetFile(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.killed) {
    ::unlink(path.c_str());
    return;
  }
  r.live[id_].file = path;
}

void LiveScript::Started(pid_t pgid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  // The entry is cleared (Ended) before the child is reaped, so a group id
  // held here always names this child's group.
  r.live[id_].pgid = pgid;
  if (r.killed && pgid > 0) ::kill(-pgid, SIGKILL);
}

void LiveScript::Ended() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.live[id_].pgid = 0;
}

void KillLiveScripts() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.killed = true;
  for (auto& [id, e] : r.live) {
    if (e.pgid > 0) ::kill(-e.pgid, SIGKILL);
    if (!e.file.empty()) {
      ::unlink(e.file.c_str());
      e.file.clear();
    }
  }
}

}  // namespace wendrel::wendrel
