#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "keel/exceptions/Exception.hpp"
#include "keel/internal/Platform.hpp"

namespace ex = keel::exceptions;

namespace {

// The handler's record: every signal replaces it, so that the handler takes
// a thread's kept blocks and gives others back while the thread it
// interrupted may be halfway through taking or keeping one itself.
ex::Exception* handlerRecord = nullptr;
// Shared with the parent process, which tells a run that hangs from one that
// is only slow by whether this count still moves.
std::atomic<long>* handled = nullptr;

void MakeRecordInHandler(int) {
  *handlerRecord = ex::NewRuntimeException(ex::internal::sharedIndexOutOfBound{},
                                           "made by the signal handler", true);
  handled->fetch_add(1, std::memory_order_relaxed);
}

// Records made and dropped in a loop, with a signal handler on the same
// thread making and dropping its own. Gives how many records did not keep
// their own text (a block handed to two records at once).
long WrongRecordsUnderSignals() {
  constexpr long kSignals = 40'000;
  struct sigaction action {};
  action.sa_handler = MakeRecordInHandler;
  if (sigaction(SIGUSR1, &action, nullptr) != 0) return -1;

  std::atomic<bool> warm{false};
  std::atomic<bool> done{false};
  long wrong = 0;
  std::thread maker([&] {
    ex::Exception held;
    handlerRecord = &held;
    for (long i = 0; !done.load(std::memory_order_relaxed); ++i) {
      ex::Exception e =
          ex::NewRuntimeException(ex::internal::sharedIndexOutOfBound{}, "made by the loop", true);
      if (e.Error() != "made by the loop" ||
          e.Record()->ExceptionMessage() != "exception caused IndexOutOfBound:") {
        ++wrong;
      }
      if (i == 1000) warm.store(true);  // the blocks kept: malloc is rare from here on
    }
    // Blocked before the handler's record goes: a signal still under way
    // would otherwise write to it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    if (held && held.Error() != "made by the signal handler") ++wrong;
  });
  while (!warm.load()) std::this_thread::yield();
  // One signal at a time, each sent once the one before was handled. Each
  // costs a trip through the scheduler, so on a loaded machine (or under an
  // emulator) the run stops after kEnough signals once kBudget has passed.
  constexpr long kEnough = 1'000;
  constexpr auto kBudget = std::chrono::seconds(5);
  const auto start = std::chrono::steady_clock::now();
  const pthread_t target = maker.native_handle();
  for (long sent = 0; sent < kSignals; ++sent) {
    if (sent >= kEnough && std::chrono::steady_clock::now() - start > kBudget) break;
    pthread_kill(target, SIGUSR1);
    while (handled->load(std::memory_order_relaxed) <= sent) std::this_thread::yield();
  }
  done.store(true);
  maker.join();
  return wrong;
}

// No block is ever handed to two records at once, so every record keeps its
// own text. Each run is a child of its own: now and then the loop itself is
// in malloc (its kept blocks ran out) when a signal comes, and the handler,
// allocating too, deadlocks on the heap's lock. That is the documented limit
// of what a handler may do, not a fault under test, so a run whose count of
// handled signals stands still for kStalled is killed and run again. A run
// that is merely slow (two loaded cores make each signal wait for a time
// slice) is not a hang: it is waited for.
TEST(BlocksTest, RecordsMadeInASignalHandlerShareNoBlock) {
#if defined(KEEL_ASAN) || defined(KEEL_TSAN)
  // AddressSanitizer builds keep no blocks, and under either sanitizer its
  // allocator is what the handler would interrupt (and deadlock on).
  GTEST_SKIP() << "no kept blocks to check in a sanitizer build";
#endif
  constexpr int kAttempts = 5;
  constexpr auto kStalled = std::chrono::seconds(5);
  void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  handled = new (shared) std::atomic<long>(0);
  struct unmap {
    void* p;
    ~unmap() { munmap(p, sizeof(std::atomic<long>)); }
  } unmapAtEnd{shared};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    handled->store(0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const long wrong = WrongRecordsUnderSignals();
      _exit(wrong == 0 ? 0 : 1);
    }
    int status = 0;
    pid_t got = 0;
    long seen = -1;
    auto moved = std::chrono::steady_clock::now();
    while ((got = waitpid(child, &status, WNOHANG)) == 0) {
      const long now = handled->load();
      if (now != seen) {
        seen = now;
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > kStalled) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (got == 0) {  // hung in the heap: run again
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the run ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a record lost its own text";
    return;
  }
  FAIL() << "every run hung";
}

#if defined(KEEL_ASAN)
// A view of a dropped record's short message (held inside the record's
// text block, not in a heap buffer of its own), read after the next record
// took a block of the same size: AddressSanitizer reports it, because the block
// went back to the heap rather than straight to the next record.
TEST(BlocksDeathTest, StaleViewOfAFreedMessageIsReported) {
  auto readStale = [] {
    std::string_view stale;
    {
      ex::Exception first =
          ex::NewRuntimeException(ex::internal::sharedIndexOutOfBound{}, "first text", false);
      stale = first.Error();
    }
    ex::Exception next =
        ex::NewRuntimeException(ex::internal::sharedIndexOutOfBound{}, "next text", false);
    volatile char c = stale[0];
    (void)c;
    (void)next;
  };
  EXPECT_DEATH(readStale(), "heap-use-after-free");
}
#endif

}  // namespace
