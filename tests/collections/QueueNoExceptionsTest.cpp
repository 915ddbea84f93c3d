// The queue in code built without exceptions: its headers compile, elements
// go through, and a node pool that cannot map a slab aborts with a line on
// standard error instead of throwing. A plain program (the test framework
// needs exceptions); it exits 0 when all holds.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/internal/Platform.hpp"

namespace {

using Item = std::uint64_t;

int Fail(const char* what) {
  std::fprintf(stderr, "FAILED: %s\n", what);
  return 1;
}

#if !defined(KEEL_ASAN) && !defined(KEEL_TSAN)
// In a child whose address space is capped, pushes until the pool runs out.
int OutOfMemoryAborts() {
  int fds[2];
  if (pipe(fds) != 0) return Fail("pipe");
  const pid_t pid = fork();
  if (pid == -1) return Fail("fork");
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    auto q = keel::collections::NewConcurrentLinkedQueue<Item>();
    (void)q->Push(0);  // the queue's own state is made before the cap
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit capped{};
    getrlimit(RLIMIT_AS, &capped);
    capped.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE)) + (rlim_t{4} << 20);
    if (setrlimit(RLIMIT_AS, &capped) != 0) _exit(3);
    for (Item i = 1; i < (Item{1} << 30); ++i) (void)q->Push(i);
    _exit(0);
  }
  close(fds[1]);
  std::string err;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    err.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return Fail("waitpid");
  std::fprintf(stderr, "child's standard error: %s", err.c_str());
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT) return Fail("the child did not abort");
  if (err != "keel: out of memory: the queue's node pool cannot map a slab\n") {
    return Fail("the child's message");
  }
  return 0;
}
#endif

}  // namespace

int main() {
  auto q = keel::collections::NewConcurrentLinkedQueue<Item>();
  constexpr Item kN = 5000;
  for (Item i = 1; i <= kN; ++i) {
    if (q->Push(i)) return Fail("Push");
  }
  Item sum = 0;
  for (Item i = 1; i <= kN; ++i) {
    auto [value, err] = q->Offer();
    if (err) return Fail("Offer");
    sum += value;
  }
  if (sum != kN * (kN + 1) / 2 || !q->IsEmpty()) return Fail("the elements taken");
#if defined(KEEL_ASAN) || defined(KEEL_TSAN)
  std::fprintf(stderr, "out of memory not tried: a sanitizer's runtime needs more address space\n");
  return 0;
#else
  return OutOfMemoryAborts();
#endif
}
