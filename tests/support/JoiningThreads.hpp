// Threads that are joined however the test leaves its scope. A failed ASSERT
// returns from the test at once; a std::thread still joinable then ends the
// whole process in its destructor instead of reporting the failure.
#pragma once

#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace keel::queuetest {

// JoiningThreads
//
// Joins its threads when it goes (or at Join()), after calling `release`,
// which must let any thread the test holds still go on: a thread stopped at a
// gate would otherwise never be joined.
class JoiningThreads {
 public:
  explicit JoiningThreads(std::function<void()> release = {}) : release_(std::move(release)) {}
  JoiningThreads(const JoiningThreads&) = delete;
  JoiningThreads& operator=(const JoiningThreads&) = delete;
  ~JoiningThreads() { Join(); }

  template <class... Args>
  std::thread& Start(Args&&... args) {
    return threads_.emplace_back(std::forward<Args>(args)...);
  }

  void Join() {
    if (threads_.empty()) return;
    if (release_) release_();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::function<void()> release_;
  std::vector<std::thread> threads_;
};

}  // namespace keel::queuetest
