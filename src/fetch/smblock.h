// One libsmbclient call at a time in the process. The library keeps
// process-wide state that Debian's build of it does not guard: its settings,
// reloaded (and the old ones freed) whenever a client context is made, and
// the talloc stack frame every call pushes, one for the whole process since
// the build has no thread support (smbc_thread_posix is not exported). Two
// threads inside the library at once corrupt its memory, whatever contexts
// they use, so every libsmbclient call (context set-up and release
// included) runs while holding this lock. Steps are kept short (one
// directory, one chunk of a write, one read) so that jobs take turns.
//
//   smbLibLock lock;
//   if (base::Error err = lock.Acquire(ctx)) return err;  // ctx ended first
//   … libsmbclient calls …
//   lock.Release();                                       // or at scope end
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace wendrel::fetch {

class smbLibLock {
 public:
  smbLibLock() = default;
  ~smbLibLock() { Release(); }
  smbLibLock(const smbLibLock&) = delete;
  smbLibLock& operator=(const smbLibLock&) = delete;

  // Waits until no other thread holds the library, then holds it; nil on
  // success, else the error of `ctx`, which ended first (the wait gives up
  // then). Must not be called while holding it already.
  base::Error Acquire(const base::Context& ctx);
  // Lets the next waiter in; nothing when not held.
  void Release();
  bool Held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace wendrel::fetch
