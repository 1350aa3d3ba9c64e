// The keys that the server keeps for itself, all below SYSTEM and all holding texts. The caller
// must not hold the context's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "abstraction/batches.h"
#include "abstraction/keys.h"
#include "records/context.h"

inline constexpr const char* QELIX_SYSTEM_KEY = "SYSTEM";

// The text with its NUL, as a value.
inline ValueView text_value(const std::string& text) {
  return {QELIX_TYPE_TEXT, {text.c_str(), text.size() + 1}};
}

uint32_t a_open_key(qelix_ctx* ctx, std::string_view name, OpenKey& key);

// The value up to its first NUL; QELIX_ERR_BUF_TOO_SMALL when it has more than `capacity` bytes.
uint32_t a_read_text(qelix_ctx* ctx, std::string_view name, uint32_t capacity, std::string& text);

// Both create the key when it is missing; one that exists keeps its attribute.
uint32_t a_ensure_key(qelix_ctx* ctx, std::string_view name, const qelix_security& security);
uint32_t a_write_text(qelix_ctx* ctx, std::string_view name, const std::string& text,
                      const qelix_security& security);

// Changes that take effect together or not at all. After a step that could not be queued the later
// ones do nothing, and `execute` gives that step's code.
class OwnBatch {
 public:
  explicit OwnBatch(qelix_ctx* ctx);
  OwnBatch(const OwnBatch&) = delete;
  OwnBatch& operator=(const OwnBatch&) = delete;
  ~OwnBatch();

  // A missing key is created with the attribute of the server's own keys.
  void write_text(std::string_view name, const std::string& text);
  void delete_value(std::string_view name);
  void delete_tree(std::string_view name);
  // Gives the key another last component, in place of any tree of that name.
  void rename(std::string_view name, std::string_view component);

  // Nothing to do is success.
  uint32_t execute();

 private:
  QELIXKEY* open(std::string_view name, std::vector<OpenKey>& keeper);
  void queue(const qela_operation& operation);

  qelix_ctx* ctx_;
  QELIXBAT* batch_ = nullptr;
  uint32_t failure_;
  bool empty_ = true;
  std::vector<OpenKey> keys_;
  std::vector<OpenKey> deleted_keys_;  // a successful execution closes these
};
