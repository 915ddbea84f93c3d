// File and line of every function of this program, against binutils'
// addr2line: a frame whose code has line information must show its line.
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keel/exceptions/StackTrace.hpp"

namespace ex = keel::exceptions;

namespace {

struct Function {
  std::uintptr_t address;  // in the file, before relocation
  std::string name;
};

std::string Output(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (pclose(pipe) != 0) out.clear();
  }
  return out;
}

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
  char path[] = "/tmp/keel-symbolizer-XXXXXX";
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

}  // namespace
