/*
 * Surrounds each block with guards, so that damage shows when it is freed. A header holds the
 * opening guard and the size, the caller's bytes follow, padded to whole words, and a closing
 * guard ends the block. u_allocm hands out the address just past the header and u_freem steps back
 * from it, so u_freem may only be given what u_allocm returned.
 */
#include "util/allocator.h"

#include <cstring>
#include <limits>

#include "platform/diag.h"
#include "platform/process.h"

namespace {

constexpr uint64_t QELU_BEGIN_MEMTAG = 0xB10CB10C5AFEC0DE;
constexpr uint64_t QELU_END_MEMTAG = 0xE0DE0DE05AFEC0DE;

struct BlockHeader {
  uint64_t guard;
  uint64_t size;  // as asked for
};
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0);

constexpr uint64_t WORD = sizeof(uint64_t);
constexpr uint64_t OVERHEAD = sizeof(BlockHeader) + WORD;
// Up to this size neither the rounding nor the overhead overflows; a larger request is refused
// without calling mem_calloc.
constexpr uint64_t MAX_SIZE = std::numeric_limits<ptrdiff_t>::max() - OVERHEAD - WORD;

constexpr uint64_t rounded(uint64_t size) { return (size + WORD - 1) / WORD * WORD; }

// Depends on the size in the header, which must be written first. 13 bytes round up to 16, so the
// guard is word 2 after the header and the block takes 40 bytes.
uint64_t& end_guard(BlockHeader* header) {
  return reinterpret_cast<uint64_t*>(header + 1)[rounded(header->size) / WORD];
}

}  // namespace

void* u_allocm(uint64_t size) {
  const uint64_t total = rounded(size) + OVERHEAD;
  auto* header = static_cast<BlockHeader*>(size <= MAX_SIZE ? mem_calloc(total) : nullptr);
  if (header == nullptr) {
    diag_trace(VUXUTL, 0, "u_allocm: ptr returned is NULL, size to mem_calloc [%lu]", total);
    return nullptr;
  }
  *header = {QELU_BEGIN_MEMTAG, size};
  end_guard(header) = QELU_END_MEMTAG;
  diag_trace(VUXUTL, 4, "u_allocm: memory [%lx] size [%lu]", diag_address(header + 1), size);
  return header + 1;
}

void u_freem(void* block) {
  if (block == nullptr) {
    diag_trace(VUXUTL, 1, "u_freem: mem passed is null");
    return;
  }
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->guard != QELU_BEGIN_MEMTAG) {
    diag_trace(VUXUTL, 0,
               "u_freem: INVALID QELU_BEGIN_MEMTAG for memory [%lx] Begin tag [%lx] Expected begin "
               "tag [%lx]",
               diag_address(block), header->guard, QELU_BEGIN_MEMTAG);
    return;
  }
  // Checked second, because the stored size that leads to this guard means nothing if the header
  // is damaged.
  if (end_guard(header) != QELU_END_MEMTAG) {
    diag_trace(
        VUXUTL, 0,
        "u_freem: INVALID QELU_END_MEMTAG for memory [%lx] size [%lu] End tag [%lx] Expected "
        "end tag [%lx]",
        diag_address(block), header->size, end_guard(header), QELU_END_MEMTAG);
    return;
  }
  // A stale handle then fails its tag check, and a second free finds no guard.
  std::memset(header, 0, rounded(header->size) + OVERHEAD);
  mem_free(header);
}
