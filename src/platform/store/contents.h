// A registry apart from any device: what a backup file holds, and what a new store starts with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/store/backend.h"

namespace store {

struct Contents {
  uint32_t kind = 0;
  uint32_t registry_id = 0;
  uint32_t format = 0;
  std::vector<KeyRecord> keys;
};

std::string to_backup(const Contents& contents);
// QELIX_ERR_BAD_FILE unless the bytes are whole and the keys form a tree.
Contents from_backup(std::string_view bytes);

// Puts `contents` on every configured device of a store that is not open. With REPLACE, whatever
// is there gives way, ruins included; with KEEP, only blank and missing devices will do, and a
// registry that another process has set up meanwhile stays.
enum class Existing { KEEP, REPLACE };
void install(qelp_ctx& backend, const Contents& contents, Existing existing);

}  // namespace store
