// keel-demo: the exception demonstration and the concurrent queue exercise.
//
// 1. Runs a failing action under Try; the catch handler prints what it caught
//    on standard output, and the record it returns is printed (its stack
//    trace) on standard error.
// 2. A consumer task takes from a queue while a producer task pushes 0..999
//    onto it; after ten seconds the program prints the (never filled) array
//    list and ends, whatever the tasks are doing.
//
// Every line goes to its stream in one unbuffered write; failed writes are
// ignored, so the program ends with status 0 even when its output is gone.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "keel/collections/ArrayList.hpp"
#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/lang/Lang.hpp"

namespace coll = keel::collections;
namespace ex = keel::exceptions;
using keel::lang::Int;

namespace {

// A standard stream that is closed at start would hand its descriptor to the
// next file anything opens (the symbolizer opens the executable), and the
// program's lines would then go there. Holding /dev/null read-only in its place
// keeps writes failing as they would on the closed stream.
void HoldClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int held = open("/dev/null", O_RDONLY);
      if (held >= 0 && held != fd) close(held);  // another slot was lower: nothing to hold
    }
  }
}

}  // namespace

int main() {
  HoldClosedStandardStreams();
  // A reader that goes away must not kill the program: writes then fail
  // with EPIPE, which the prints ignore.
  std::signal(SIGPIPE, SIG_IGN);

  // The shared exception slot.
  auto err = std::make_shared<ex::Exception>();

  auto [ret, caught] = ex::Try([]() -> ex::Result<ex::Any> { ex::Panic("test"); },
                               [](const ex::Any& r) -> ex::Result<ex::Any> {
                                 (void)ex::Println({"recover from panic", r});
                                 return {nullptr, ex::NewIndexOutOfBound(r.ToString(), true)};
                               });
  *err = caught;
  ex::Print(*err);

  auto list = coll::NewConcurrentLinkedQueue<Int>();
  auto target = coll::NewArrayListByCapacity<Int>(10000);
  (void)ex::Println({"list", list});

  // The tasks own shares of what they use, so nothing they touch is torn
  // down under them.
  std::thread([list, target] {
    for (std::int64_t i = 0; i < 1000000; ++i) (void)list->Offer();
    (void)ex::Println({"target:", target});
  }).detach();
  std::thread([list, err] {
    for (std::int64_t i = 0; i < 1000; ++i) *err = list->Push(Int{i});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)ex::Println({list});
  }).detach();

  std::this_thread::sleep_for(std::chrono::seconds(10));
  (void)ex::Println({"target:", target});

  // End now, abandoning the tasks: quick_exit runs no static destructors, so
  // a task still running never meets a torn-down library object.
  std::quick_exit(EXIT_SUCCESS);
}
