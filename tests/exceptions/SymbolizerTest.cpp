// File and line of every function of this program, against binutils'
// addr2line: a frame whose code has line information must show its line.
// Then what resolving may not do: reach the network, use what exit has
// destroyed, leave a forked child waiting.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/exceptions/StackTrace.hpp"
#include "keel/exceptions/internal/Symbolizer.hpp"
#include "keel/internal/Platform.hpp"

namespace ex = keel::exceptions;
namespace fs = std::filesystem;

namespace {

struct Function {
  std::uintptr_t address;  // in the file, before relocation
  std::string name;
};

using keel::testing::Output;

// The program's own functions (code symbols, local and weak ones included).
std::vector<Function> FunctionsOf(const std::string& exe) {
  std::vector<Function> functions;
  std::istringstream in(Output("nm -S --defined-only '" + exe + "' 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, size, type, name;
    if (!(fields >> address >> size >> type >> name)) continue;
    if (type != "T" && type != "t" && type != "W" && type != "w") continue;
    // Probed one byte in (see below), so a function needs two.
    if (std::stoull(size, nullptr, 16) < 2) continue;
    functions.push_back({std::stoull(address, nullptr, 16), name});
  }
  return functions;
}

std::uintptr_t LoadBaseOf(std::string_view object) {
  struct Search {
    std::filesystem::path object;
    std::uintptr_t base = 0;
  } search{std::filesystem::canonical(std::string(object))};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        std::error_code ignored;
        if (info->dlpi_name[0] != '\0' &&
            std::filesystem::canonical(info->dlpi_name, ignored) == s->object) {
          s->base = info->dlpi_addr;
        }
        return 0;
      },
      &search);
  return search.base;
}

std::uintptr_t LoadBias() {
  std::uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the first entry is the executable
      },
      &bias);
  return bias;
}

TEST(SymbolizerTest, EveryFunctionWithLineInformationShowsALine) {
  // This program's file by name: in a child process, /proc/self is the child.
  char exePath[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exePath, sizeof exePath - 1), 0);
  const std::string exe = exePath;
  const std::vector<Function> functions = FunctionsOf(exe);
  if (functions.empty()) GTEST_SKIP() << "nm is not available";

  // What addr2line says of the byte after each function's first one. A
  // return address is never a function's first byte (a call precedes it),
  // and there one line-table sequence may end where the next begins.
  std::string pathText = (fs::temp_directory_path() / "keel-symbolizer-XXXXXX").string();
  char* path = pathText.data();
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream addresses(path);
    for (const Function& f : functions) addresses << std::hex << "0x" << f.address + 1 << '\n';
  }
  const std::string lines = Output("addr2line -e '" + exe + "' < " + path + " 2>/dev/null");
  std::remove(path);
  if (lines.empty()) GTEST_SKIP() << "addr2line is not available";
  std::istringstream in(lines);

  const std::uintptr_t bias = LoadBias();
  int withLines = 0;
  std::vector<std::string> missed;
  for (const Function& f : functions) {
    std::string reference;
    ASSERT_TRUE(std::getline(in, reference)) << "addr2line answered fewer lines";
    // "file:line", "file:line (discriminator n)", or "??:0" / "file:?".
    const std::size_t colon = reference.rfind(':');
    const long line = colon == std::string::npos ? 0 : std::atol(reference.c_str() + colon + 1);
    if (reference.starts_with("??") || line <= 0) continue;
    ++withLines;
    // The frame of the return address one byte after the probed one.
    const ex::StackTrace frame(bias + f.address + 2);
    if (frame.Line() == 0) {
      missed.push_back(f.name + " (" + reference + "; here " + std::string(frame.File()) + ")");
    }
  }
  EXPECT_GT(withLines, 100);
  // A few compiler-made functions (sanitizer constructors, some implicit
  // members under clang) lie outside their unit's address ranges, which both
  // libbacktrace and libdw go by; only a scan of every line table, as
  // addr2line makes, finds them. A frame of user code is never one of them,
  // and a reader that misses whole units misses far more than 1 in 500.
  std::string first;
  for (std::size_t i = 0; i < missed.size() && i < 5; ++i) first += "\n  " + missed[i];
  EXPECT_LE(missed.size(), static_cast<std::size_t>(withLines) / 500)
      << missed.size() << " of " << withLines << " functions have no line:" << first;
}

[[gnu::noinline]] ex::Stack CaptureInThread() {
  ex::Stack stack;
  std::thread([&] { stack = ex::GetStackTrace(); }).join();
  KEEL_KEEP_FRAME();
  return stack;
}

std::string Lines(const ex::Stack& stack) {
  ex::TextBuilder b;
  for (const ex::StackTrace& frame : stack) frame.WriteTo(b);
  return b.ToString();
}

std::string Names(const ex::Stack& stack) {
  std::string names;
  for (const ex::SourceFrame& f : stack.Frames()) names += std::string(f.Function()) + "\n";
  return names;
}

TEST(SymbolizerTest, FramesAreNamedAndPlaced) {
  const ex::Stack stack = CaptureInThread();
  const std::vector<ex::SourceFrame> frames = stack.Frames();
  // The function that holds the thread's first code (the lambda, or in an
  // optimized build the library function it was inlined into), by its symbol.
  const ex::SourceFrame* holder = nullptr;
  const ex::SourceFrame* library = nullptr;  // the thread's entry, in libstdc++
  for (const ex::SourceFrame& f : frames) {
    if (holder == nullptr && f.InlineDepth() == 0 &&
        f.Function().find("CaptureInThread()") != std::string_view::npos) {
      holder = &f;
    }
    if (library == nullptr && f.Object().find("libstdc++.so") != std::string_view::npos) {
      library = &f;
    }
  }
  ASSERT_NE(holder, nullptr) << Names(stack);
  // Qualified and demangled.
  EXPECT_NE(holder->Function().find("(anonymous namespace)::CaptureInThread()::"),
            std::string_view::npos)
      << holder->Function();
  EXPECT_EQ(holder->Function().find("_Z"), std::string_view::npos) << holder->Function();
  EXPECT_GT(holder->Line(), 0);
  ASSERT_NE(library, nullptr) << Names(stack);
  if (library->Line() != 0) GTEST_SKIP() << "libstdc++ has line information here";
  EXPECT_EQ(library->File(), library->Object());
  // The address addr2line takes for the library.
  EXPECT_EQ(library->Pc() - 1 - library->Offset(), LoadBaseOf(library->Object()));
}

// A frame in a library without debug information makes the symbolizer look
// for a separate debug file, which it may look for on this machine only.
TEST(SymbolizerTest, LookingForDebugInformationStaysOnThisMachine) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 8), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string cacheDir = (fs::temp_directory_path() / "keel-cache-XXXXXX").string();
  ASSERT_NE(mkdtemp(cacheDir.data()), nullptr);
  const char* cache = cacheDir.c_str();
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  setenv("DEBUGINFOD_URLS", url.c_str(), 1);
  setenv("DEBUGINFOD_TIMEOUT", "1", 1);
  setenv("XDG_CACHE_HOME", cache, 1);
  setenv("HOME", cache, 1);

  const std::string lines = Lines(CaptureInThread());
  ASSERT_NE(lines.find("libstdc++.so"), std::string::npos) << lines;

  pollfd waiting{server, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a connection to the debuginfod server";
  close(server);
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
  EXPECT_EQ(mapped.find("libdebuginfod"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(cache)) << "files written under " << cache;
  std::filesystem::remove_all(cache);
}

// Each object is read once, at the first frame that lies in it: the loaded
// objects that hold no frame (libm, the loader, whose debug files are most
// of a first print's work) are never read, nor is any for the entry frame.
// What differs from that, step by step, in a fresh process.
std::string ObjectsReadBeyondFrames() {
  const ex::Stack onMain = ex::GetStackTrace();  // on the main thread: down to _start
  const ex::Stack thread = CaptureInThread();    // and libstdc++'s thread entry
  struct Step {
    const char* name;
    const ex::Stack* stack;
  } const steps[] = {{"main thread", &onMain}, {"again", &onMain}, {"a thread", &thread}};
  std::set<std::string, std::less<>> objects;
  std::string failures;
  for (const Step& s : steps) {
    for (const ex::SourceFrame& f : s.stack->Frames()) {
      if (f.Object() != "<unknown>") objects.emplace(f.Object());  // in no object: nothing to read
    }
    const std::size_t reads = ex::internal::objectReads();
    if (reads != objects.size()) {
      failures += std::string(s.name) + ": " + std::to_string(reads) + " objects read for " +
                  std::to_string(objects.size()) + " that hold frames; ";
    }
  }
  if (objects.size() < 3) failures += "the frames lie in fewer than 3 objects";
  if (!failures.empty()) {
    for (const std::string& o : objects) failures += "\n  " + o;
  }
  return failures;
}

TEST(SymbolizerTest, OnlyTheObjectsThatHoldFramesAreRead) {
  void* libdw = dlopen("libdw.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (libdw == nullptr) GTEST_SKIP() << "without libdw, every loaded object is read at once";
  dlclose(libdw);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs this test alone
  EXPECT_EXIT(
      {
        const std::string failures = ObjectsReadBeyondFrames();
        std::fprintf(stderr, "[%s]\n", failures.c_str());
        std::_Exit(failures.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "\\[\\]");
}

// Where libdw cannot be loaded, libbacktrace reads every loaded object at
// the first print, once, and finds the same lines and names.
std::string ReadWithoutLibdw() {
  ex::internal::readWithoutLibdw();
  const ex::Stack onMain = ex::GetStackTrace();
  const ex::Stack thread = CaptureInThread();
  std::string failures;
  for (const ex::Stack* stack : {&onMain, &thread}) {
    const std::string lines = Lines(*stack);
    if (lines.find("SymbolizerTest.cpp(") == std::string::npos) failures += "no line in\n" + lines;
  }
  if (Names(thread).find("CaptureInThread()") == std::string::npos)
    failures += "no name in\n" + Names(thread);
  if (const std::size_t reads = ex::internal::objectReads(); reads != 1)
    failures += std::to_string(reads) + " readings";
  return failures;
}

TEST(SymbolizerTest, WithoutLibdwEveryObjectIsReadOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs this test alone
  EXPECT_EXIT(
      {
        const std::string failures = ReadWithoutLibdw();
        std::fprintf(stderr, "[%s]\n", failures.c_str());
        std::_Exit(failures.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "\\[\\]");
}

// The files that reading keeps open (the objects, their debug files) do
// not leak into a program that this one executes.
TEST(SymbolizerTest, FilesKeptOpenAreClosedOnExec) {
  const ex::Stack stack = CaptureInThread();
  std::set<std::string, std::less<>> objects;
  for (const ex::SourceFrame& f : stack.Frames()) {
    std::error_code error;
    objects.emplace(fs::canonical(std::string(f.Object()), error).string());
  }
  std::string leaks;
  int kept = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || !fs::is_regular_file(target, error)) continue;
    const std::string path = target.string();
    if (!objects.contains(path) && !path.starts_with("/usr/lib/debug/")) continue;
    ++kept;
    const int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) leaks += "\n  " + path;
  }
  EXPECT_EQ(leaks, "") << "of " << kept << " kept open";
}

// The trace `stack` printed by the child to `fd`, once now, then from an
// atexit handler registered before the symbolizer's first use and from a
// static destructor, both of which run after the symbolizer's own statics
// would have been destroyed.
ex::Stack exitStack;
int exitFd = -1;

void PrintExitStack() {
  const std::string text = Lines(exitStack) + "--\n";
  (void)!write(exitFd, text.data(), text.size());
}

struct PrintsWhenDestroyed {
  ~PrintsWhenDestroyed() { PrintExitStack(); }
};

TEST(SymbolizerTest, TracesPrintAtExit) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  exitStack = ex::GetStackTrace();  // on the main thread: down to _start
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    exitFd = out[1];
    static PrintsWhenDestroyed destroyed;
    std::atexit(PrintExitStack);
    PrintExitStack();
    std::exit(0);
  }
  close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string once = Lines(exitStack) + "--\n";
  ASSERT_NE(once.find("(0)"), std::string::npos) << "no frame without a line:\n" << once;
  EXPECT_EQ(got, once + once + once);
}

// Children forked while another thread resolves frames: each must be able
// to capture and print. (The symbolizer's locks are free in the child.)
TEST(SymbolizerTest, ForkedChildrenPrintWhileAnotherThreadPrints) {
#if defined(KEEL_TSAN) || defined(KEEL_ASAN)
  // Their allocators keep locks of their own that a fork does not reset
  // (seen here: a child waiting in ASan's allocator); glibc's malloc does.
  GTEST_SKIP() << "the sanitizer's allocator is not safe across fork in a multi-threaded program";
#endif
  const ex::Stack printed = CaptureInThread();  // libstdc++ frames without lines
  std::atomic<bool> stop{false};
  std::vector<std::thread> printers;
  for (int i = 0; i < 4; ++i) {
    printers.emplace_back([&] {
      while (!stop.load()) (void)Lines(printed);
    });
  }
  const int children = 200;
  int hung = 0;
  for (int i = 0; i < children; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool ok = !Lines(printed).empty() && !Lines(ex::GetStackTrace()).empty();
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done == 0) {
      ++hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  stop = true;
  for (std::thread& t : printers) t.join();
  EXPECT_EQ(hung, 0) << "of " << children << " children";
}

}  // namespace
