// Tests of deferred interrupts: each runs in a child process (death tests),
// since a signal, once deferred, stays for the life of the process.
#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace lumo {
namespace {

void MarkCleanup() {
  const char text[] = "cleanup ran\n";
  (void)!write(STDERR_FILENO, text, sizeof text - 1);
}

// While deferred, a signal only asks requests to stop (but those of a clean-up);
// the command then ends by the signal, the clean-up hook first.
TEST(InterruptDeathTest, DeferredSignalEndsTheProcessWhenRaised) {
  EXPECT_EXIT(
      {
        InstallInterruptHandler(MarkCleanup);
        InterruptDeferral deferral;
        if (InterruptRequested()) std::exit(10);
        raise(SIGTERM);
        if (!InterruptRequested() || DeferredInterruptSignal() != SIGTERM) std::exit(11);
        {
          FinishDespiteInterrupt finishing;
          if (InterruptRequested()) std::exit(12);
        }
        RaiseDeferredInterrupt();
        std::exit(13);
      },
      ::testing::KilledBySignal(SIGTERM), "cleanup ran");
}

// Without a deferral, or at a second signal, the process ends at once.
TEST(InterruptDeathTest, UndeferredOrSecondSignalEndsAtOnce) {
  EXPECT_EXIT(
      {
        InstallInterruptHandler(MarkCleanup);
        raise(SIGINT);
        std::exit(10);
      },
      ::testing::KilledBySignal(SIGINT), "cleanup ran");
  EXPECT_EXIT(
      {
        InstallInterruptHandler(MarkCleanup);
        InterruptDeferral deferral;
        raise(SIGINT);
        raise(SIGHUP);
        std::exit(10);
      },
      ::testing::KilledBySignal(SIGHUP), "cleanup ran");
}

void First() {
  const char text[] = "first\n";
  (void)!write(STDERR_FILENO, text, sizeof text - 1);
}

void Second() {
  const char text[] = "second\n";
  (void)!write(STDERR_FILENO, text, sizeof text - 1);
}

// Each unit that needs a clean-up adds its own hook; all run, each once, in
// the order first given.
TEST(InterruptDeathTest, EveryHookRunsOnceInOrder) {
  EXPECT_EXIT(
      {
        InstallInterruptHandler(First);
        InstallInterruptHandler(Second);
        InstallInterruptHandler(First);
        InstallInterruptHandler(nullptr);
        raise(SIGTERM);
        std::exit(10);
      },
      ::testing::KilledBySignal(SIGTERM), "^first\nsecond\n$");
}

// The thread's own mask holds the three signals while the block lives, and
// only then; other threads are not touched.
TEST(InterruptsBlockedOnThreadTest, BlocksTheSignalsOfItsThreadForItsLifetime) {
  auto blocked = [] {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
           sigismember(&now, SIGHUP) == 1;
  };
  bool before = true, during = false, told = false, after = true, main_during = true;
  std::thread worker([&] {
    before = blocked() || InterruptsBlockedOnThisThread();
    {
      const InterruptsBlockedOnThread block;
      during = blocked();
      told = InterruptsBlockedOnThisThread();
      std::thread([&] { main_during = InterruptsBlockedOnThisThread(); }).join();
    }
    after = blocked() || InterruptsBlockedOnThisThread();
  });
  worker.join();
  EXPECT_FALSE(before);
  EXPECT_TRUE(during);
  EXPECT_TRUE(told);
  EXPECT_FALSE(main_during);
  EXPECT_FALSE(after);
  EXPECT_FALSE(blocked());
}

}  // namespace
}  // namespace lumo
