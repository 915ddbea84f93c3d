// End-to-end tests of the keel-demo program, run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../exceptions/TestSupport.hpp"

// Runs the demo as a child process with its output streams sent to pipes, a full device, closed
// descriptors or a pipe without a reader, then checks the text, the exit status and the run time.
// A test asks Runs() for a configuration by name; Runs() waits on the future from Start(), which
// launches RunDemo() on a thread of its own the first time a name is asked for. Both keep results
// in static maps without a lock, so they belong on the test's own thread. Tests that need several
// runs call Start() first so that the runs overlap.
extern char** environ;

namespace {

using keel::testing::IsFrameLine;
using keel::testing::Lines;

// Where a child's standard stream goes.
enum class Sink {
  kPipe,        // a pipe the test reads
  kMerged,      // standard error into the same pipe as standard output
  kDevFull,     // every write fails with ENOSPC
  kClosed,      // the descriptor is closed: EBADF
  kBrokenPipe,  // a pipe whose reader is gone: EPIPE (SIGPIPE)
};

// `status` is the raw word from waitpid, to be read through ExitedWith. Under kMerged `out` holds
// both streams and `err` stays empty; a stream that has no pipe leaves its string empty too.
struct DemoRun {
  std::string out, err;
  int status = -1;
  double seconds = 0;
};

struct Options {
  Sink out = Sink::kPipe;
  Sink err = Sink::kPipe;
  std::vector<std::string> args;
  std::vector<std::string> env;  // added to the test's own environment
};

// Makes one read. At end of file or on an error nothing is appended, and RunDemo takes the
// unchanged size as the end of the stream.
void Drain(int fd, std::string& into) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
}

DemoRun RunDemo(const Options& o) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, broken[2] = {-1, -1};
  // Only records actions, which the child performs in the order they were added. O_CLOEXEC keeps
  // the original pipe ends out of this child and of others spawned at the same time from other
  // threads; a write end held by another child would delay end of file here until that child
  // ended. The copy made by dup2 does not carry the flag.
  auto route = [&](Sink s, int fd, int(&p)[2]) {
    switch (s) {
      case Sink::kPipe:
        if (pipe2(p, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_adddup2(&fa, p[1], fd);
        break;
      case Sink::kMerged:
        // Copies whatever descriptor 1 is in the child at this point, so the action for standard
        // output has to be recorded earlier.
        posix_spawn_file_actions_adddup2(&fa, 1, fd);
        break;
      case Sink::kDevFull:
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/full", O_WRONLY, 0);
        break;
      case Sink::kClosed:
        posix_spawn_file_actions_addclose(&fa, fd);
        break;
      case Sink::kBrokenPipe:
        // One broken pipe can serve both streams, so it is made on first use only.
        if (broken[0] < 0 && pipe2(broken, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_adddup2(&fa, broken[1], fd);
        break;
    }
  };
  // Standard output goes first because kMerged copies it.
  route(o.out, 1, outPipe);
  route(o.err, 2, errPipe);

  std::vector<std::string> argvStore = {KEEL_DEMO_PATH};
  argvStore.insert(argvStore.end(), o.args.begin(), o.args.end());
  // The pointers are taken only once argvStore is full: a later insertion could move the strings
  // and leave them dangling. The environment below is built the same way.
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), o.env.begin(), o.env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, KEEL_DEMO_PATH, &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write ends, or the pipes would never report end of file and the
  // loop below would run to its deadline.
  for (int* p : {outPipe, errPipe, broken}) {
    if (p[1] >= 0) close(p[1]);
  }
  if (broken[0] >= 0) close(broken[0]);  // the reader goes away at once

  DemoRun r;
  // Both pipes are polled together: reading one to its end first could block the child on the
  // other once that pipe filled up. With no pipe at all the loop is skipped and waitpid does the
  // waiting.
  std::vector<pollfd> fds;
  if (outPipe[0] >= 0) fds.push_back({outPipe[0], POLLIN, 0});
  if (errPipe[0] >= 0) fds.push_back({errPipe[0], POLLIN, 0});
  const auto deadline = start + std::chrono::seconds(60);
  while (!fds.empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "demo did not end within 60 s";
      break;
    }
    // The one-second timeout brings the loop back to the deadline check even when the child prints
    // nothing.
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < fds.size();) {
      // Any event counts, since a closed write end may be reported as POLLHUP without POLLIN.
      if (fds[i].revents != 0) {
        std::string& into = fds[i].fd == outPipe[0] ? r.out : r.err;
        std::size_t before = into.size();
        Drain(fds[i].fd, into);
        if (into.size() == before) {  // EOF
          close(fds[i].fd);
          // The next entry slides into position i, so i is not advanced.
          fds.erase(fds.begin() + static_cast<long>(i));
          continue;
        }
      }
      ++i;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = status;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// False for a child ended by a signal, such as SIGPIPE, whatever the code.
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The index of the first frame line at or after `from` whose text holds
// `file`, or lines.size().
std::size_t FindFrame(const std::vector<std::string>& lines, std::string_view file,
                      std::size_t from) {
  // A miss gives lines.size(), and a search started from there misses as well, so in a chain of
  // searches one missing frame shows up in the last index.
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(file) != std::string::npos) return i;
  }
  return lines.size();
}

// The demo takes ten seconds whatever its output does, so the runs a test
// needs are started together and each is made once per test process.
struct Config {
  const char* name;
  Options options;
};

// The names are the keys of the maps in Start() and Runs(), so each must be unique.
const std::vector<Config>& Configs() {
  static const std::vector<Config> configs = {
      {"normal", {Sink::kPipe, Sink::kPipe, {}, {}}},
      {"merged", {Sink::kPipe, Sink::kMerged, {}, {}}},
      {"arguments", {Sink::kPipe, Sink::kPipe, {"--help", "-v", "x"}, {"KEEL_DEMO=1", "LANG=C"}}},
      {"stdout full", {Sink::kDevFull, Sink::kPipe, {}, {}}},
      {"stderr full", {Sink::kPipe, Sink::kDevFull, {}, {}}},
      {"both full", {Sink::kDevFull, Sink::kDevFull, {}, {}}},
      {"stdout broken pipe", {Sink::kBrokenPipe, Sink::kPipe, {}, {}}},
      {"stderr broken pipe", {Sink::kPipe, Sink::kBrokenPipe, {}, {}}},
      {"stdout closed", {Sink::kClosed, Sink::kPipe, {}, {}}},
      {"stderr closed", {Sink::kPipe, Sink::kClosed, {}, {}}},
      {"both closed", {Sink::kClosed, Sink::kClosed, {}, {}}},
  };
  return configs;
}

// Starts the named configuration unless it is under way already.
std::shared_future<DemoRun> Start(const std::string& name) {
  static std::map<std::string, std::shared_future<DemoRun>> started;
  auto it = started.find(name);
  if (it != started.end()) return it->second;
  for (const auto& c : Configs()) {
    if (c.name == name) {
      // The lambda may hold `c` by reference because the vector is static and never changes. The
      // async policy makes the run begin now rather than at the first get().
      auto f = std::async(std::launch::async, [&c] { return RunDemo(c.options); }).share();
      started.emplace(name, f);
      return f;
    }
  }
  std::abort();
}

// The reference stays valid while other runs are added, because std::map does not move its
// elements; a test may hold two at once.
const DemoRun& Runs(const std::string& name) {
  static std::map<std::string, DemoRun> done;
  auto it = done.find(name);
  if (it == done.end()) it = done.emplace(name, Start(name).get()).first;
  return it->second;
}

TEST(DemoTest, ExceptionDemonstration) {
  const DemoRun& r = Runs("normal");
  auto out = Lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "recover from panic test");

  auto err = Lines(r.err);
  ASSERT_GE(err.size(), 5u) << r.err;
  EXPECT_EQ(err[0], "exception caused IndexOutOfBound: test");
  // Every line after the first must be a frame, so no second message can hide in the trace.
  for (std::size_t i = 1; i < err.size(); ++i) EXPECT_TRUE(IsFrameLine(err[i])) << err[i];
  EXPECT_EQ(r.err.find("caused by: "), std::string::npos);

  // Construction frames, the catch handler, Try, main, in this order.
  std::size_t ctor = FindFrame(err, "RuntimeException.cpp(", 1);
  std::size_t ioob = FindFrame(err, "IndexOutOfBoundError.cpp(", ctor);
  std::size_t handler = FindFrame(err, "main.cpp(", ioob);
  std::size_t tryFrame = FindFrame(err, "Exception.hpp(", handler);
  std::size_t mainFrame = FindFrame(err, "main.cpp(", tryFrame);
  EXPECT_EQ(ctor, 1u);
  EXPECT_EQ(ioob, 2u);
  EXPECT_LT(handler, tryFrame);
  EXPECT_LT(tryFrame, mainFrame);
  EXPECT_LT(mainFrame, err.size());
}

// A producer line: the values still queued, which can only be the values
// pushed last, in order (the consumer takes from the front).
bool IsQueueTail(const std::string& line) {
  if (line == "[]") return true;
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return false;
  std::istringstream in(line.substr(1, line.size() - 2));
  // -1 means no item read yet, so the first value may be anything. "[998, 999]" sets expected to
  // 999, then 1000, and passes; "[997, 999]" fails at the second item, and "[998]" ends at 999 and
  // fails.
  long expected = -1;
  for (std::string item; std::getline(in, item, ',');) {
    long v = std::stol(item);
    if (expected >= 0 && v != expected) return false;
    expected = v + 1;
  }
  return expected == 1000;
}

TEST(DemoTest, QueueExercise) {
  const DemoRun& r = Runs("normal");
  EXPECT_TRUE(ExitedWith(r.status, 0)) << r.status;
  EXPECT_GE(r.seconds, 10.0);
  auto out = Lines(r.out);
  ASSERT_GE(out.size(), 3u) << r.out;
  ASSERT_LE(out.size(), 5u) << r.out;
  EXPECT_EQ(out[1], "list []");
  EXPECT_EQ(out.back(), "target: []");
  int consumerLines = 0, producerLines = 0;
  for (std::size_t i = 2; i + 1 < out.size(); ++i) {
    if (out[i] == "target: []") {
      ++consumerLines;
    } else {
      EXPECT_TRUE(IsQueueTail(out[i])) << out[i];
      ++producerLines;
    }
  }
  EXPECT_LE(consumerLines, 1);
  EXPECT_LE(producerLines, 1);
}

TEST(DemoTest, StandardOutputLineComesBeforeTheTrace) {
  // With both streams in one pipe, the text arrives in the order it was written, so output held
  // back in a buffer would show up after the trace.
  auto lines = Lines(Runs("merged").out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "recover from panic test");
  EXPECT_EQ(lines[1], "exception caused IndexOutOfBound: test");
  // The trace is whole before the queue exercise prints.
  std::size_t list = 2;
  while (list < lines.size() && IsFrameLine(lines[list])) ++list;
  ASSERT_LT(list, lines.size());
  EXPECT_EQ(lines[list], "list []");
}

TEST(DemoTest, ArgumentsAndEnvironmentHaveNoEffect) {
  // Started before the wait for "normal", so that the two runs overlap.
  Start("arguments");
  const DemoRun& a = Runs("normal");
  const DemoRun& b = Runs("arguments");
  EXPECT_EQ(a.err, b.err);
  auto la = Lines(a.out), lb = Lines(b.out);
  ASSERT_GE(la.size(), 3u);
  ASSERT_GE(lb.size(), 3u);
  // The task lines depend on timing; the fixed lines do not.
  EXPECT_EQ(la[0], lb[0]);
  EXPECT_EQ(la[1], lb[1]);
  EXPECT_EQ(la.back(), lb.back());
  EXPECT_TRUE(ExitedWith(b.status, 0));
}

TEST(DemoTest, EndsNormallyWhateverBecomesOfItsOutput) {
  // All are started before any is waited for: eleven runs of at least ten seconds would take 110
  // seconds or more one after another.
  for (const auto& c : Configs()) Start(c.name);
  for (const auto& c : Configs()) {
    SCOPED_TRACE(c.name);
    const DemoRun& r = Runs(c.name);
    EXPECT_TRUE(ExitedWith(r.status, 0)) << r.status;
    EXPECT_GE(r.seconds, 10.0);
    EXPECT_LT(r.seconds, 40.0);
    // Whichever stream still works keeps its own lines.
    if (c.options.out == Sink::kPipe) {
      auto out = Lines(r.out);
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), "target: []") << r.out;
    }
    if (c.options.err == Sink::kPipe) {
      // rfind from position 0 tests for a prefix, here the whole first line with its newline.
      EXPECT_EQ(r.err.rfind("exception caused IndexOutOfBound: test\n", 0), 0u) << r.err;
    }
  }
}

}  // namespace
