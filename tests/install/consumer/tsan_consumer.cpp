// A ThreadSanitizer program that links keel as installed, built without
// ThreadSanitizer: threads that capture records must end cleanly (the
// unwinder is chosen when the program runs, not when keel was compiled).
#include <cstdio>
#include <cstdlib>
#include <keel/exceptions/Exception.hpp>
#include <thread>
#include <vector>

int main() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      keel::exceptions::Exception err = keel::exceptions::NewIndexOutOfBound("", true);
      if (!err.StackTrace() || err.StackTrace()->size() < 3) std::abort();
    });
  }
  for (auto& t : threads) t.join();
  std::puts("tsan consumer ok");
  return 0;
}
