/*
 * Checks, through the log file, that freeing a block with a damaged guard is reported and leaves
 * the block in place, and that sizes near the 64-bit limit yield null.
 */
#include "util/allocator.h"

#include <gmock/gmock.h>

#include <cstring>

#include "platform/diag.h"
#include "support/files.h"

namespace {

TEST(GuardedAllocator, ABlockWithADamagedGuardIsLoggedAndKept) {
  const TempDir directory;
  diag_init("", directory.path(), "log");
  auto* block = static_cast<char*>(u_allocm(13));
  EXPECT_EQ(std::string(block, 16), std::string(16, '\0'));
  std::memset(block, 'x', 16);  // the padding belongs to the caller

  for (const auto& [offset, guard] : {std::pair(16, "END"), std::pair(-16, "BEGIN")}) {
    block[offset] ^= 1;
    u_freem(block);
    EXPECT_THAT(read_file(directory / "log.log"),
                testing::HasSubstr(std::string("INVALID QELU_") + guard));
    EXPECT_EQ(block[0], 'x');
    // Flipping the same bit again restores the guard, so the free after the loop must add nothing
    // to the log.
    block[offset] ^= 1;
  }
  const std::string before = read_file(directory / "log.log");
  u_freem(block);
  u_freem(u_allocm(0));
  EXPECT_EQ(read_file(directory / "log.log"), before);
  diag_term();
}

TEST(GuardedAllocator, ASizeThatWouldWrapAroundIsRefused) {
  EXPECT_EQ(u_allocm(UINT64_MAX), nullptr);
  // Adding 24 to this size gives exactly 0 in 64 bits.
  EXPECT_EQ(u_allocm(UINT64_MAX - 23), nullptr);
}

}  // namespace
