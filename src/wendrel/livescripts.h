// The local scripts running in this process, so that the runner can stop
// them when it exits.
//
// When the runner service returns with jobs still running, it has already
// reported those jobs failed to the service, which may retry them: their
// scripts must not keep running beside the retry. runLocal registers each
// script's process group and script file while it runs; KillLiveScripts, run
// by the command once the service returned, kills every registered group with
// SIGKILL and removes the script files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace wendrel::wendrel {

// One local script's entry in the registry, for the life of one run.
class LiveScript {
 public:
  LiveScript();
  ~LiveScript();  // drops the entry
  LiveScript(const LiveScript&) = delete;
  LiveScript& operator=(const LiveScript&) = delete;

  // The script file made for this run (removed by KillLiveScripts). After
  // KillLiveScripts the file is removed at once.
  void SetFile(const std::string& path);
  // The child started: `pgid` leads its own process group. After
  // KillLiveScripts the group is killed at once.
  void Started(pid_t pgid);
  // The child ended and is about to be reaped: its group is no longer
  // killed from here.
  void Ended();

 private:
  uint64_t id_;
};

// Kills every registered process group with SIGKILL and removes every
// registered script file; scripts that start afterwards are killed at once.
// Safe from any thread; does not wait for the processes to go.
void KillLiveScripts();

}  // namespace wendrel::wendrel
