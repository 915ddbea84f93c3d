// What printing a trace costs a process: wall time and resident memory of the
// first, second and third print of one trace; of 8 threads' first prints
// against one thread's; of load/print/unload rounds of a module. Each run is
// one fresh process (the first print is what it measures), so this is a
// plain program, driven by bench/symbolizer.sh, not a Google Benchmark.
//
//   keel-bench-symbolizer repeat           three prints of one main-thread trace
//   keel-bench-symbolizer threads N        N threads print their first trace at once
//   keel-bench-symbolizer rounds N MODULE  N rounds: load MODULE, print through it, unload
//   keel-bench-symbolizer pcs              the trace's frames as "object offset" lines
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keel/exceptions/Exception.hpp"
#include "keel/internal/Platform.hpp"

namespace ex = keel::exceptions;

#if defined(KEEL_BENCH_LARGE)
int LargeUnitRun(int x);  // the generated unit, kept by its call below
#endif

namespace {

double ResidentMb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A few frames of this program below the capture, as a user's would be.
[[gnu::noinline]] ex::Stack Capture(int depth) {
  ex::Stack s = depth == 0 ? ex::GetStackTrace() : Capture(depth - 1);
  KEEL_KEEP_FRAME();
  return s;
}

std::size_t Print(const ex::Stack& stack) {
  ex::TextBuilder b;
  for (const ex::StackTrace& frame : stack) frame.WriteTo(b);
  return b.size();
}

int Repeat() {
  const ex::Stack stack = Capture(6);
  std::printf("frames %zu\n", stack.size());
  const double before = ResidentMb();
  for (int i = 1; i <= 3; ++i) {
    const double start = NowMs();
    const double mb = ResidentMb();
    (void)Print(stack);
    std::printf("print %d: %.3f ms, +%.1f MB (resident %.1f MB before the first)\n", i,
                NowMs() - start, ResidentMb() - mb, before);
  }
  return 0;
}

int Threads(int n) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      const ex::Stack stack = Capture(6);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      (void)Print(stack);
    });
  }
  while (ready.load() != n) std::this_thread::yield();
  const double mb = ResidentMb();
  const double start = NowMs();
  go = true;
  for (std::thread& t : threads) t.join();
  std::printf("%d threads' first prints: %.3f ms, +%.1f MB\n", n, NowMs() - start,
              ResidentMb() - mb);
  return 0;
}

[[gnu::noinline]] void CaptureInto(void* stack) {
  *static_cast<ex::Stack*>(stack) = ex::GetStackTrace();
  KEEL_KEEP_FRAME();
}

int Rounds(int n, const char* module) {
  (void)Print(Capture(2));  // the objects loaded at start are read
  const double mb = ResidentMb();
  const double start = NowMs();
  double afterFirst = 0;
  for (int i = 0; i < n; ++i) {
    void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    using Call = void (*)(void (*)(void*), void*);
    auto call = reinterpret_cast<Call>(dlsym(handle, "keel_probe_call"));
    ex::Stack stack;
    call(CaptureInto, &stack);
    (void)Print(stack);
    dlclose(handle);
    if (i == 0) afterFirst = ResidentMb();
  }
  std::printf("%d rounds: %.3f ms, +%.1f MB (+%.1f MB after the first round)\n", n, NowMs() - start,
              ResidentMb() - mb, afterFirst - mb);
  return 0;
}

int Pcs() {
  const ex::Stack stack = Capture(6);
  for (const ex::StackTrace& frame : stack) {
    std::printf("%.*s 0x%zx\n", static_cast<int>(frame.Object().size()), frame.Object().data(),
                static_cast<std::size_t>(frame.Offset()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "repeat";
#if defined(KEEL_BENCH_LARGE)
  if (mode == "never") return LargeUnitRun(argc);
#endif
  if (mode == "repeat") return Repeat();
  if (mode == "threads") return Threads(argc > 2 ? std::atoi(argv[2]) : 8);
  if (mode == "rounds" && argc > 3) return Rounds(std::atoi(argv[2]), argv[3]);
  if (mode == "pcs") return Pcs();
  std::fprintf(stderr, "usage: %s repeat | threads N | rounds N MODULE | pcs\n", argv[0]);
  return 2;
}
