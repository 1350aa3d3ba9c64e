// A counted reference to an open key of the store.
#pragma once

#include <cstdint>
#include <utility>

// It stands for a full name: it meets whatever key has that name at the time of a call, and gives
// QELIX_ERR_NO_KEY when none has. Any thread may use it, and it may outlive its store.
struct qelp_key;

void qelp_retain(qelp_key* key);
void qelp_close(qelp_key* key);  // the last close frees it
const char* qelp_key_name(const qelp_key* key);
uint32_t qelp_key_depth(const qelp_key* key);

class StoreKey {
 public:
  StoreKey() = default;
  explicit StoreKey(qelp_key* adopted) : key_(adopted) {}
  StoreKey(const StoreKey& other) : key_(other.key_) {
    if (key_ != nullptr) qelp_retain(key_);
  }
  StoreKey(StoreKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  StoreKey& operator=(StoreKey other) noexcept {
    std::swap(key_, other.key_);
    return *this;
  }
  ~StoreKey() {
    if (key_ != nullptr) qelp_close(key_);
  }

  explicit operator bool() const { return key_ != nullptr; }
  [[nodiscard]] qelp_key* get() const { return key_; }
  [[nodiscard]] const char* name() const { return qelp_key_name(key_); }
  [[nodiscard]] uint32_t depth() const { return qelp_key_depth(key_); }

 private:
  qelp_key* key_ = nullptr;
};
