// SIGINT, SIGTERM and SIGHUP: the one handler of the process. By default a
// signal runs the clean-up hooks (removing temporary files, erasing a status
// line) and ends the process by the signal. While an InterruptDeferral lives,
// the first signal is only recorded instead: requests in flight stop (the
// transport asks InterruptRequested), work with something to undo on the
// service undoes it, and the command ends the process by the signal
// (RaiseDeferredInterrupt). A second signal ends it at once.
#ifndef LUMO_PLATFORM_INTERRUPT_H_
#define LUMO_PLATFORM_INTERRUPT_H_

namespace lumo {

// Installs the handler once, for each of the signals that still has its
// default action (an ignored or handled signal is left to its owner), and
// adds cleanup to the hooks run before the process dies of a signal, in the
// order they were first given (up to four; nullptr adds none). A hook must be
// async-signal-safe.
void InstallInterruptHandler(void (*cleanup)());

// Defers interrupts for its lifetime (see above); nests.
class InterruptDeferral {
 public:
  InterruptDeferral();
  ~InterruptDeferral();
  InterruptDeferral(const InterruptDeferral&) = delete;
  InterruptDeferral& operator=(const InterruptDeferral&) = delete;
};

// Requests of the calling thread run to their end despite a deferred
// interrupt, for its lifetime: the clean-up requests themselves.
class FinishDespiteInterrupt {
 public:
  FinishDespiteInterrupt();
  ~FinishDespiteInterrupt();
  FinishDespiteInterrupt(const FinishDespiteInterrupt&) = delete;
  FinishDespiteInterrupt& operator=(const FinishDespiteInterrupt&) = delete;
};

// Blocks SIGINT, SIGTERM and SIGHUP on the calling thread for its lifetime,
// so that they reach the process through a thread that does not block them
// (the main thread never does): for worker threads, which then need no block
// of their own around each step that must not be cut by the handler. Nests
// only by being made once per thread.
class InterruptsBlockedOnThread {
 public:
  InterruptsBlockedOnThread();
  ~InterruptsBlockedOnThread();
  InterruptsBlockedOnThread(const InterruptsBlockedOnThread&) = delete;
  InterruptsBlockedOnThread& operator=(const InterruptsBlockedOnThread&) = delete;
};

// True while an InterruptsBlockedOnThread of the calling thread lives.
bool InterruptsBlockedOnThisThread();

// True when a signal was deferred and the calling thread's requests are to
// stop (no FinishDespiteInterrupt of this thread lives).
bool InterruptRequested();

// The deferred signal, 0 when none arrived.
int DeferredInterruptSignal();

// When a signal was deferred: runs the clean-up hooks and ends the process by
// that signal. Otherwise returns.
void RaiseDeferredInterrupt();

}  // namespace lumo

#endif  // LUMO_PLATFORM_INTERRUPT_H_
