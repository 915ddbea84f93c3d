// keel-bench-capture: what an exception record costs to make, beside the raw
// unwinders it rests on, and what its trace costs to print.
//
// Every capture runs on a fresh std::thread at a fixed recursion depth, so the
// stack below the call site is short and the same for every method. Depths are
// named by what libunwind's unw_backtrace returns at the call site (its own
// frame included). NewRuntimeException called there stores as many frames
// (its own in place of the unwinder's); NewIndexOutOfBound and the
// collections' record store one more (NewRuntimeException, then their own).
// The `frames` counters are what each capture actually returned or stored.
//
// BM_Paired gives the ratios the targets are judged by: it alternates short
// batches of the raw capture and of each record path (NewRuntimeException,
// NewIndexOutOfBound, the collections' shared record), so that drift in the
// machine's speed affects them all alike. Beside them, the raw capture one
// frame deeper (unw_deeper) shows what NewIndexOutOfBound's extra frame costs
// by itself.
//
// Extra modes (not Google Benchmark runs):
//   --cold_print_runs=N   starts N fresh processes of this binary; each makes a
//                         30-frame record and times its first, second and warm
//                         BuildPrintStackTrace; prints the medians.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "RawUnwinders.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/internal/Platform.hpp"

namespace ex = keel::exceptions;

namespace {

using keel::bench::Median;

constexpr int kBufFrames = 256;
constexpr int kMillion = 1'000'000;

// An operation captures from its own frame and returns the frames it got.
using Op = std::int64_t (*)();

[[gnu::noinline]] std::int64_t RawUnw() {
  void* buf[kBufFrames];
  int n = keel::bench::UnwBacktrace(buf, kBufFrames);
  benchmark::DoNotOptimize(buf);
  KEEL_KEEP_FRAME();
  return n;
}

// The raw capture one frame deeper: as many frames as NewIndexOutOfBound
// stores at the same call site, so that the paired figures show what its
// extra frame costs by itself.
[[gnu::noinline]] std::int64_t RawUnwOneDeeper() {
  const std::int64_t n = RawUnw();
  KEEL_KEEP_FRAME();
  return n;
}

[[gnu::noinline]] std::int64_t RawLibgcc() {
  void* buf[kBufFrames];
  int n = keel::bench::LibgccBacktrace(buf, kBufFrames);
  benchmark::DoNotOptimize(buf);
  KEEL_KEEP_FRAME();
  return n;
}

// GetStackTrace alone: the capture plus the trace's own storage.
[[gnu::noinline]] std::int64_t Capture() {
  ex::Stack trace = ex::GetStackTrace();
  benchmark::DoNotOptimize(trace.data());
  KEEL_KEEP_FRAME();
  return static_cast<std::int64_t>(trace.size());
}

// The public path: a RuntimeException value, empty message, default header.
// Called from the operation's own frame, so it stores as many frames as the
// raw capture returns here.
[[gnu::noinline]] std::int64_t RuntimeRecord() {
  ex::RuntimeException e = ex::NewRuntimeException("", "", true, nullptr);
  benchmark::DoNotOptimize(e);
  KEEL_KEEP_FRAME();
  return static_cast<std::int64_t>(e.StackTrace()->size());
}

// The same with a message, which the record keeps in a shared string.
[[gnu::noinline]] std::int64_t RuntimeRecordWithMessage() {
  ex::RuntimeException e = ex::NewRuntimeException("disk full", "", true, nullptr);
  benchmark::DoNotOptimize(e);
  KEEL_KEEP_FRAME();
  return static_cast<std::int64_t>(e.StackTrace()->size());
}

[[gnu::noinline]] std::int64_t Record() {
  ex::IndexOutOfBound e = ex::NewIndexOutOfBound("", true);
  benchmark::DoNotOptimize(e);
  KEEL_KEEP_FRAME();
  return static_cast<std::int64_t>(e.StackTrace()->size());
}

// What a collection hands back: the record stored behind an Exception handle.
// (KEEL_INTERNAL_INDEX_OUT_OF_BOUND(): the record built inside the
// handle's shared block, the path every failed collection operation takes.)
[[gnu::noinline]] std::int64_t RecordHandle() {
  ex::Exception e = KEEL_INTERNAL_INDEX_OUT_OF_BOUND();
  benchmark::DoNotOptimize(e);
  KEEL_KEEP_FRAME();
  // Through the record: Exception::StackTrace() is a call of its own, which
  // the other operations do not pay.
  return static_cast<std::int64_t>(e.Record()->StackTrace()->size());
}

// The record without its capture: message, header, moves, destruction.
[[gnu::noinline]] std::int64_t RecordNoStack() {
  ex::IndexOutOfBound e = ex::NewIndexOutOfBound("", false);
  benchmark::DoNotOptimize(e);
  KEEL_KEEP_FRAME();
  return 0;
}

[[gnu::noinline]] std::int64_t MillionRecordHandles() {
  std::int64_t frames = 0;
  for (int i = 0; i < kMillion; ++i) {
    ex::Exception e = KEEL_INTERNAL_INDEX_OUT_OF_BOUND();
    benchmark::DoNotOptimize(e);
    frames = static_cast<std::int64_t>(e.StackTrace()->size());
  }
  KEEL_KEEP_FRAME();
  return frames;
}

ex::Exception g_printed;  // the record the print benchmarks render

[[gnu::noinline]] std::int64_t KeepRecordForPrint() {
  g_printed = ex::NewIndexOutOfBound("", true);
  KEEL_KEEP_FRAME();
  return static_cast<std::int64_t>(g_printed.StackTrace()->size());
}

// Paired timing: the machine's speed drifts by tens of percent over seconds
// (a shared VM), so ratios are measured by alternating short batches of each
// operation inside one benchmark; both sides see the same drift.
struct PairedOp {
  Op op;
  const char* name;  // the counters' prefix
};
const PairedOp kPaired[] = {
    {&RawUnw, "unw"},                            // the reference: first, so its index is 0
    {&RawUnwOneDeeper, "unw_deeper"},            // the same, one frame more
    {&RuntimeRecord, "runtime"},                 // NewRuntimeException("", "", true, nullptr)
    {&RuntimeRecordWithMessage, "runtime_msg"},  // the same with "disk full"
    {&Record, "record"},                         // NewIndexOutOfBound("", true)
    {&RecordHandle, "exception"},                // KEEL_INTERNAL_INDEX_OUT_OF_BOUND()
};
constexpr int kPairedOps = static_cast<int>(std::size(kPaired));
constexpr int kBatch = 16;

struct Run {
  Op op;
  benchmark::State* state;  // null: call op once, untimed
  bool warm;                // call op twice before timing (first call per thread, new PCs)
  std::int64_t frames = 0;
  bool paired = false;  // time the kPaired operations in alternating batches instead
  double pairedNs[kPairedOps] = {};
  std::int64_t pairedFrames[kPairedOps] = {};
};

// Inlined into Loop, so that the operations run at the same depth either way.
inline void PairedBatches(Run& run) {
  for (const PairedOp& p : kPaired) {  // warm: first call per thread, new PCs
    p.op();
    p.op();
  }
  std::int64_t batches = 0;
  for (auto _ : *run.state) {
    for (int k = 0; k < kPairedOps; ++k) {
      const Op op = kPaired[k].op;
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) run.pairedFrames[k] = op();
      run.pairedNs[k] +=
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    ++batches;
  }
  for (double& ns : run.pairedNs) ns /= static_cast<double>(batches * kBatch);
}

[[gnu::noinline]] void Loop(Run& run) {
  if (run.paired) {
    PairedBatches(run);
  } else {
    if (run.warm || run.state == nullptr) run.frames = run.op();
    if (run.warm) run.op();
    if (run.state != nullptr) {
      for (auto _ : *run.state) run.frames = run.op();
    }
  }
  KEEL_KEEP_FRAME();
}

[[gnu::noinline]] void Descend(int levels, Run& run) {
  if (levels > 0) {
    Descend(levels - 1, run);
  } else {
    Loop(run);
  }
  KEEL_KEEP_FRAME();
}

// Runs `run` on a fresh thread, `levels` recursion levels below its entry.
void OnFreshThread(int levels, Run& run) {
  std::thread([&] { Descend(levels, run); }).join();
}

// The frames the raw libunwind capture returns at recursion level 0 (the
// GetStackTrace count plus the unwinder's own frame when libunwind is missing).
int BaseFrames() {
  static const int base = [] {
    bool haveUnw = keel::bench::LoadUnwBacktrace() != nullptr;
    Run run{haveUnw ? &RawUnw : &Capture, nullptr, false};
    OnFreshThread(0, run);
    return static_cast<int>(run.frames) + (haveUnw ? 0 : 1);
  }();
  return base;
}

// Recursion levels that put the call site at `depth` (see the file comment).
int LevelsFor(int depth) { return std::max(0, depth - BaseFrames()); }

void BM_Capture(benchmark::State& state, Op op) {
  Run run{op, &state, true};
  OnFreshThread(LevelsFor(static_cast<int>(state.range(0))), run);
  state.counters["frames"] = static_cast<double>(run.frames);
}

BENCHMARK_CAPTURE(BM_Capture, unw_backtrace, &RawUnw)->Arg(8)->Arg(30);
BENCHMARK_CAPTURE(BM_Capture, Unwind_Backtrace, &RawLibgcc)->Arg(8)->Arg(30);
BENCHMARK_CAPTURE(BM_Capture, GetStackTrace, &Capture)->Arg(8)->Arg(30);
BENCHMARK_CAPTURE(BM_Capture, NewRuntimeException, &RuntimeRecord)->Arg(8)->Arg(30);
BENCHMARK_CAPTURE(BM_Capture, NewIndexOutOfBound, &Record)->Arg(8)->Arg(30);
BENCHMARK_CAPTURE(BM_Capture, NewIndexOutOfBound_as_Exception, &RecordHandle)->Arg(8)->Arg(30);
BENCHMARK_CAPTURE(BM_Capture, NewIndexOutOfBound_no_stack, &RecordNoStack)->Arg(8);

// The targets' ratios: unw_backtrace and each record path of kPaired,
// alternating in batches of kBatch at one call site. Per operation: <name>_ns,
// <name>_frames and, for the records, <name>_x, its time over unw_backtrace's
// in this repetition (the median of a repeated run is the median of these).
void BM_Paired(benchmark::State& state) {
  Run run{nullptr, &state, true};
  run.paired = true;
  OnFreshThread(LevelsFor(static_cast<int>(state.range(0))), run);
  for (int k = 0; k < kPairedOps; ++k) {
    const std::string name = kPaired[k].name;
    state.counters[name + "_ns"] = run.pairedNs[k];
    state.counters[name + "_frames"] = static_cast<double>(run.pairedFrames[k]);
    if (k > 0) state.counters[name + "_x"] = run.pairedNs[k] / run.pairedNs[0];
  }
}
BENCHMARK(BM_Paired)->Arg(8)->Arg(30);

// 10^6 records, each made and dropped, in one fresh thread: no warm-up, so the
// thread's first capture is included.
void BM_MillionRecords(benchmark::State& state) {
  Run run{&MillionRecordHandles, &state, false};
  auto t0 = std::chrono::steady_clock::now();
  OnFreshThread(LevelsFor(static_cast<int>(state.range(0))), run);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["frames"] = static_cast<double>(run.frames);
  state.counters["ns_per_record"] = seconds * 1e9 / kMillion;  // thread start included
}
BENCHMARK(BM_MillionRecords)
    ->Arg(8)
    ->Arg(30)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Make and drop, the loop the thread's kept blocks are for: each record
// takes blocks and gives them back before the next. The collections' record
// (one shared block), a record with a message (a second block, its text), and
// a collections' record of a stack too deep for the inline room (a third
// block, the room), at depth 30.
[[gnu::noinline]] std::int64_t RecordHandleWithMessage() {
  ex::Exception e =
      ex::NewRuntimeException(ex::internal::sharedIndexOutOfBound{}, "disk full", true);
  benchmark::DoNotOptimize(e);
  KEEL_KEEP_FRAME();
  return static_cast<std::int64_t>(e.Record()->StackTrace()->size());
}

BENCHMARK_CAPTURE(BM_Capture, MakeAndDrop_record, &RecordHandle)->Arg(8)->Arg(30);
BENCHMARK_CAPTURE(BM_Capture, MakeAndDrop_record_with_message, &RecordHandleWithMessage)->Arg(8);

// The parts a record allocates, alone.
void BM_Part_TraceVector(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<ex::StackTrace> v;
    v.reserve(static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_Part_TraceVector)->Arg(16)->Arg(32);

void BM_Part_HandleOfEmptyRecord(benchmark::State& state) {
  for (auto _ : state) {
    ex::Exception e = ex::IndexOutOfBound();
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Part_HandleOfEmptyRecord);

// Makes the record that the print benchmarks render: 30 frames stored, made
// at the call site where unw_backtrace returns 29.
const ex::Exception& PrintedRecord() {
  static const bool made = [] {
    Run run{&KeepRecordForPrint, nullptr, false};
    OnFreshThread(LevelsFor(29), run);
    return true;
  }();
  (void)made;
  return g_printed;
}

// Warm print: every frame's location has been looked up before.
void BM_Print_Warm(benchmark::State& state) {
  const ex::Exception& e = PrintedRecord();
  std::size_t bytes = 0;
  {
    ex::TextBuilder first;
    e.BuildPrintStackTrace(first);
  }
  for (auto _ : state) {
    ex::TextBuilder b;
    e.BuildPrintStackTrace(b);
    bytes = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["frames"] = static_cast<double>(e.StackTrace()->size());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Print_Warm);

// --- cold print: one measurement per fresh process ------------------------------

double NsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

double TimePrint(const ex::Exception& e) {
  auto t0 = std::chrono::steady_clock::now();
  ex::TextBuilder b;
  e.BuildPrintStackTrace(b);
  benchmark::DoNotOptimize(b.data());
  return NsSince(t0);
}

// One fresh process: first, second and warm (median of 21 more) print.
int ColdPrintChild() {
  const ex::Exception& e = PrintedRecord();
  double first = TimePrint(e);
  double second = TimePrint(e);
  std::vector<double> later;
  for (int i = 0; i < 21; ++i) later.push_back(TimePrint(e));
  std::nth_element(later.begin(), later.begin() + 10, later.end());
  std::printf("%zu %.0f %.0f %.0f\n", e.StackTrace()->size(), first, second, later[10]);
  return 0;
}

int ColdPrintParent(int runs) {
  char self[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  std::vector<double> first, second, warm;
  std::size_t frames = 0;
  for (int i = 0; i < runs; ++i) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      char arg[] = "--cold_print_child";
      char* childArgv[] = {self, arg, nullptr};
      execv(self, childArgv);
      _exit(127);
    }
    close(fds[1]);
    char out[256] = {};
    std::size_t got = 0;
    ssize_t r;
    while (got < sizeof out - 1 && (r = read(fds[0], out + got, sizeof out - 1 - got)) > 0) {
      got += static_cast<std::size_t>(r);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double f = 0, s = 0, w = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(out, "%zu %lf %lf %lf", &frames, &f, &s, &w) != 4) {
      std::fprintf(stderr, "cold print child %d failed\n", i);
      return 1;
    }
    first.push_back(f);
    second.push_back(s);
    warm.push_back(w);
  }
  double mf = Median(first), ms = Median(second), mw = Median(warm);
  std::printf("cold print of a %zu-frame record, medians of %d fresh processes\n", frames, runs);
  std::printf("  first print   %12.0f ns  (min %.0f, max %.0f)\n", mf,
              *std::min_element(first.begin(), first.end()),
              *std::max_element(first.begin(), first.end()));
  std::printf("  second print  %12.0f ns\n", ms);
  std::printf("  warm print    %12.0f ns\n", mw);
  std::printf("  first / warm  %12.1f x\n", mf / mw);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--cold_print_child") return ColdPrintChild();
    constexpr std::string_view kRuns = "--cold_print_runs=";
    if (arg.substr(0, kRuns.size()) == kRuns) {
      return ColdPrintParent(std::atoi(argv[i] + kRuns.size()));
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("keel_unwinder", keel::bench::LoadUnwBacktrace() != nullptr
                                                   ? "libunwind unw_backtrace"
                                                   : "libgcc _Unwind_Backtrace");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
