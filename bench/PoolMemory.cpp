// keel-bench-pool-memory: what the node pool keeps for threads that come and go.
//
//   1. Short-lived pushers: T threads, one after another, each push one
//      element into a queue and exit. Slabs mapped and RSS growth once they
//      are gone, then once one more thread has taken every element and exited.
//   2. Idle pushers: T threads each push one element and then wait (alive).
//      Slabs mapped and RSS growth while they wait, against the same threads
//      that push nothing (their stacks).
//   3. Late pushers: a thread-local object made before the thread's first
//      push pushes N elements from its destructor, after the pool's exit hook
//      of that thread has run. Slabs mapped once such a thread is gone.
//
// Each figure is the median of --runs forked children (a fresh pool each).
// Not a Google Benchmark program; flags:
//   --threads=T   threads for (1)               (default 4000)
//   --idle=T      threads for (2)               (default 200)
//   --late=N      elements per late thread (3)  (default 1000)
//   --runs=R      children per figure           (default 5)
// Other --benchmark_* flags are accepted and ignored, so that one command
// line can run every keel-bench-* binary.
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "keel/collections/ConcurrentLinkedQueue.hpp"

namespace {

using Item = std::uint64_t;
using keel::collections::internal::poolSlabsMapped;
using Queue = keel::collections::ConcurrentLinkedQueue<Item>;

long ResidentBytes() {
  long size = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

double Mib(long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Slabs mapped and RSS growth (MiB) at two points of one run.
struct Figures {
  double slabs[2] = {0, 0};
  double mib[2] = {0, 0};
  bool ok = true;
};

// Runs f in a forked child, which fills a Figures; ok is false on failure.
template <class F>
Figures InChild(F f) {
  Figures r;
  r.ok = false;
  int fds[2];
  if (pipe(fds) != 0) return r;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures v = f();
    ssize_t w = write(fds[1], &v, sizeof v);
    _exit(w == static_cast<ssize_t>(sizeof v) && v.ok ? 0 : 1);
  }
  close(fds[1]);
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = false;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.ok = false;
  return r;
}

// The pool and the reclaimer have made their process-wide state before a
// measurement starts.
void WarmUp(Queue& q) {
  (void)q.Push(0);
  (void)q.Offer();
}

Figures ShortLived(int threads) {
  auto q = keel::collections::NewConcurrentLinkedQueue<Item>();
  WarmUp(*q);
  const double slabs0 = static_cast<double>(poolSlabsMapped.load());
  const long rss0 = ResidentBytes();
  Figures f;
  for (int i = 1; i <= threads; ++i) {
    std::thread([&, i] { (void)q->Push(static_cast<Item>(i)); }).join();
  }
  f.slabs[0] = static_cast<double>(poolSlabsMapped.load()) - slabs0;
  f.mib[0] = Mib(ResidentBytes() - rss0);
  Item sum = 0;
  std::thread([&] {
    for (int i = 0; i < threads; ++i) {
      auto [value, err] = q->Offer();
      if (err) f.ok = false;
      sum += value;
    }
  }).join();
  const Item n = static_cast<Item>(threads);
  if (sum != n * (n + 1) / 2) f.ok = false;
  f.slabs[1] = static_cast<double>(poolSlabsMapped.load()) - slabs0;
  f.mib[1] = Mib(ResidentBytes() - rss0);
  return f;
}

// Threads that push `push` elements each and wait until all have; [0] is the
// growth while they wait.
Figures Idle(int threads, bool push) {
  auto q = keel::collections::NewConcurrentLinkedQueue<Item>();
  WarmUp(*q);
  const double slabs0 = static_cast<double>(poolSlabsMapped.load());
  const long rss0 = ResidentBytes();
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  bool release = false;
  std::vector<std::thread> v;
  v.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    v.emplace_back([&] {
      if (push) (void)q->Push(1);
      std::unique_lock lock(m);
      ++ready;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  Figures f;
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready == threads; });
    f.slabs[0] = static_cast<double>(poolSlabsMapped.load()) - slabs0;
    f.mib[0] = Mib(ResidentBytes() - rss0);
    release = true;
    cv.notify_all();
  }
  for (auto& t : v) t.join();
  return f;
}

Queue* lateQueue = nullptr;
Item lateCount = 0;

// Made before the thread's first push, so it dies after the pool's exit hook.
struct LatePusher {
  ~LatePusher() {
    for (Item i = 0; i < lateCount; ++i) (void)lateQueue->Push(i);
  }
};

Figures Late(Item n) {
  auto q = keel::collections::NewConcurrentLinkedQueue<Item>();
  WarmUp(*q);
  lateQueue = q.get();
  lateCount = n;
  const double slabs0 = static_cast<double>(poolSlabsMapped.load());
  const long rss0 = ResidentBytes();
  std::thread([] {
    thread_local LatePusher late;
    (void)lateQueue->Push(0);  // the thread's first push, after `late` was made
  }).join();
  Figures f;
  f.slabs[0] = static_cast<double>(poolSlabsMapped.load()) - slabs0;
  f.mib[0] = Mib(ResidentBytes() - rss0);
  if (q->Size() != n + 1) f.ok = false;
  return f;
}

template <class F>
Figures Medians(int runs, F f) {
  std::vector<double> s0, s1, m0, m1;
  Figures r;
  for (int i = 0; i < runs; ++i) {
    Figures one = InChild(f);
    if (!one.ok) r.ok = false;
    s0.push_back(one.slabs[0]);
    s1.push_back(one.slabs[1]);
    m0.push_back(one.mib[0]);
    m1.push_back(one.mib[1]);
  }
  r.slabs[0] = keel::bench::Median(s0);
  r.slabs[1] = keel::bench::Median(s1);
  r.mib[0] = keel::bench::Median(m0);
  r.mib[1] = keel::bench::Median(m1);
  return r;
}

long Flag(int argc, char** argv, std::string_view name, long fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name) {
      return std::strtol(argv[i] + name.size(), nullptr, 10);
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long shortThreads = Flag(argc, argv, "--threads=", 4000);
  const long idleThreads = Flag(argc, argv, "--idle=", 200);
  const long late = Flag(argc, argv, "--late=", 1000);
  const int runs = static_cast<int>(Flag(argc, argv, "--runs=", 5));
  if (shortThreads <= 0 || idleThreads <= 0 || late <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: %s [--threads=T] [--idle=T] [--late=N] [--runs=R]\n", argv[0]);
    return 2;
  }
  bool ok = true;
  auto check = [&](const Figures& f) {
    if (!f.ok) {
      ok = false;
      std::printf("  ** DELIVERY CHECK FAILED **\n");
    }
  };

  std::printf("node pool, medians of %d children; slabs of 64 KiB mapped, RSS growth in MiB\n\n",
              runs);
  Figures a = Medians(runs, [&] { return ShortLived(static_cast<int>(shortThreads)); });
  std::printf("%ld threads push one element each and exit\n", shortThreads);
  std::printf("  after the pushes:  %8.0f slabs %10.2f MiB\n", a.slabs[0], a.mib[0]);
  std::printf("  after the drain:   %8.0f slabs %10.2f MiB\n", a.slabs[1], a.mib[1]);
  check(a);

  Figures b = Medians(runs, [&] { return Idle(static_cast<int>(idleThreads), true); });
  Figures c = Medians(runs, [&] { return Idle(static_cast<int>(idleThreads), false); });
  std::printf("\n%ld idle threads, alive\n", idleThreads);
  std::printf("  pushed once each:  %8.0f slabs %10.2f MiB\n", b.slabs[0], b.mib[0]);
  std::printf("  pushed nothing:    %8.0f slabs %10.2f MiB\n", c.slabs[0], c.mib[0]);
  check(b);
  check(c);

  Figures d = Medians(runs, [&] { return Late(static_cast<Item>(late)); });
  std::printf("\none thread pushes %ld elements after its pool exit hook, then exits\n", late);
  std::printf("  slabs mapped:      %8.0f slabs %10.2f MiB\n", d.slabs[0], d.mib[0]);
  check(d);
  return ok ? 0 : 1;
}
