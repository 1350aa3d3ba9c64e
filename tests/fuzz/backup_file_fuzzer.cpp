// Any bytes are refused as a bad file, or give contents that can be written and read again.
#include <cstdlib>

#include "platform/store/contents.h"
#include "platform/store/encoding.h"

namespace {

void load(std::string_view file) {
  store::Contents contents;
  const uint32_t rc = store::attempt([&] { contents = store::from_backup(file); });
  if (rc == QELIX_ERR_BAD_FILE) return;
  if (rc != QELIX_OK) abort();
  const std::string written = store::to_backup(contents);
  if (store::to_backup(store::from_backup(written)) != written) abort();
}

std::string sealed(std::string_view fields) {
  store::Encoder out;
  for (const uint8_t byte : fields) out.put(byte);
  return std::move(out).seal();
}

// Each record has a checksum of its own. These are the pieces of `bytes` between its 0xFF bytes,
// after a sound first record; a piece that is odd in length is only a name.
std::string file_of_records(std::string_view bytes) {
  std::vector<std::string> blocks{store::to_block({.name = QELIX_TOP_LEVEL_KEYS[0]})};
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, bytes.find('\xFF'));
    blocks.push_back(piece.size() % 2 == 0 ? sealed(piece)
                                           : store::to_block({.name = std::string(piece)}));
    bytes.remove_prefix(std::min(bytes.size(), piece.size() + 1));
  }
  constexpr size_t NUMBER = sizeof(uint64_t);  // the checksum in front, the count behind
  const std::string empty = store::to_backup({QELIX_KIND_VUX, 1, QELP_FORMAT_CURRENT, {}});
  store::Encoder out;
  for (const uint8_t byte : empty.substr(NUMBER, empty.size() - 2 * NUMBER)) out.put(byte);
  out.put(uint64_t{blocks.size()});
  for (const std::string& block : blocks) out.put(block);
  return std::move(out).seal();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  load(bytes);
  load(sealed(bytes));
  load(file_of_records(bytes));
  return 0;
}
