// The process's handler of SIGINT, SIGTERM and SIGHUP, and deferred interrupts.
#include "platform/interrupt.h"

#include <signal.h>

#include <atomic>
#include <cstring>

namespace lumo {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The clean-up hooks, filled from the front; a slot once set never changes.
constexpr int kMaxHooks = 4;
std::atomic<void (*)()> g_cleanup[kMaxHooks] = {};
std::atomic<int> g_deferrals{0};
std::atomic<int> g_deferred_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);
thread_local int t_finishing = 0;
thread_local bool t_blocked = false;

void CleanUpAndDie(int sig) {
  for (const auto& slot : g_cleanup) {
    if (void (*cleanup)() = slot.load(); cleanup != nullptr) cleanup();
  }
  signal(sig, SIG_DFL);
  raise(sig);  // blocked while the handler runs; delivered when it returns
}

// Async-signal-safe: atomics, signal and raise only.
void OnSignal(int sig) {
  int none = 0;
  if (g_deferrals.load() > 0 && g_deferred_signal.compare_exchange_strong(none, sig)) {
    return;  // the command winds down and ends by the signal itself
  }
  CleanUpAndDie(sig);
}

}  // namespace

void InstallInterruptHandler(void (*cleanup)()) {
  for (auto& slot : g_cleanup) {
    if (cleanup == nullptr) break;
    void (*held)() = nullptr;
    if (slot.compare_exchange_strong(held, cleanup) || held == cleanup) break;
  }
  static const bool installed = [] {
    for (int sig : kSignals) {
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
          old.sa_handler != SIG_DFL) {
        continue;
      }
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      for (int other : kSignals) sigaddset(&sa.sa_mask, other);
      sigaction(sig, &sa, nullptr);
    }
    return true;
  }();
  (void)installed;
}

InterruptDeferral::InterruptDeferral() {
  InstallInterruptHandler(nullptr);
  ++g_deferrals;
}

InterruptDeferral::~InterruptDeferral() { --g_deferrals; }

FinishDespiteInterrupt::FinishDespiteInterrupt() { ++t_finishing; }

FinishDespiteInterrupt::~FinishDespiteInterrupt() { --t_finishing; }

InterruptsBlockedOnThread::InterruptsBlockedOnThread() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  t_blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

InterruptsBlockedOnThread::~InterruptsBlockedOnThread() {
  if (!t_blocked) return;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  t_blocked = false;
}

bool InterruptsBlockedOnThisThread() { return t_blocked; }

bool InterruptRequested() { return t_finishing == 0 && g_deferred_signal.load() != 0; }

int DeferredInterruptSignal() { return g_deferred_signal.load(); }

void RaiseDeferredInterrupt() {
  if (const int sig = g_deferred_signal.load(); sig != 0) {
    // The handler stays blocked for other signals while the process ends.
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    CleanUpAndDie(sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // delivers the raised signal
  }
}

}  // namespace lumo
