// The node pool's page-size assumption: slabs are cut from pages of at most
// 64 KiB, a larger page stops the program with a message, and the page the
// system has is one the pool works with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "keel/collections/internal/NodePool.hpp"

namespace {

using keel::collections::internal::checkPoolPageSize;
using keel::collections::internal::kPoolSlabBytes;
using keel::collections::internal::nodePool;
using keel::collections::internal::poolPageFits;

TEST(NodePoolPage, SlabsFitPagesOfAtMost64KiB) {
  struct Case {
    long pageBytes;
    bool fits;
  };
  const Case cases[] = {
      {4096, true},    {16384, true},     {65536, true},  // x86-64, aarch64 and POWER pages
      {131072, false}, {1L << 21, false},                 // larger than a slab
      {0, false},      {-1, false},                       // sysconf's failure
      {24576, false},                                     // does not divide a slab
  };
  for (const Case& c : cases) EXPECT_EQ(poolPageFits(c.pageBytes), c.fits) << c.pageBytes;
}

TEST(NodePoolPageDeathTest, APageLargerThanASlabStopsWithAMessage) {
  EXPECT_DEATH(checkPoolPageSize(131072), "node pool needs pages of at most 64 KiB");
  EXPECT_DEATH(checkPoolPageSize(-1), "node pool needs pages of at most 64 KiB");
}

// The page this run has (the aarch64 workflow runs the pool's tests with 4 and
// 64 KiB guest pages and says which in KEEL_EXPECT_PAGE_SIZE): slabs cut from
// it are aligned to their size and come back whole.
TEST(NodePoolPage, TheSystemsPageServesSlabs) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (const char* expected = std::getenv("KEEL_EXPECT_PAGE_SIZE")) {
    ASSERT_EQ(page, std::stol(expected)) << "the run did not get the page size it asked for";
  }
  ASSERT_TRUE(poolPageFits(page)) << page;
  using Pool = nodePool<1024, 8>;  // few slots to a slab, so that several are cut
  std::vector<void*> held;
  for (std::uint32_t i = 0; i < 4 * Pool::kCells; ++i) {
    void* p = Pool::allocate();
    const auto slab = reinterpret_cast<std::uintptr_t>(p) & ~(std::uintptr_t{kPoolSlabBytes} - 1);
    ASSERT_EQ(slab % static_cast<std::uintptr_t>(page), 0u);
    *static_cast<volatile char*>(p) = 1;
    held.push_back(p);
  }
  for (void* p : held) Pool::release(p);
}

}  // namespace
