#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "qelix.h"

qelix_security attribute(const char* user, const char* group, uint32_t user_perm,
                         uint32_t group_perm, uint32_t other_perm);

// A result code with, on success, what was read. It compares equal to the expected thing itself:
// EXPECT_EQ(client.get("DATABASE.a"), "one"), or EXPECT_EQ(client.get("DATABASE.b").code, 4).
template <typename T>
struct Read {
  uint32_t code = QELIX_OK;
  T data{};

  bool operator==(const Read&) const = default;
  bool operator==(const T& expected) const { return code == QELIX_OK && data == expected; }
};
using Names = std::vector<std::string>;
void PrintTo(const Read<std::string>& read, std::ostream* out);
void PrintTo(const Read<Names>& read, std::ostream* out);

// A context of its own for any home, never the process's shared one, so that a test can be a client
// of several nodes. Its operations take full names, and give the first code that is not QELIX_OK.
class Client {
 public:
  // An open key, closed with the object. Opening one that is not there throws.
  class Key {
   public:
    Key(qelix_ctx* ctx, QELIXKEY* key) : ctx_(ctx), key_(key) {}
    Key(Key&& other) noexcept : ctx_(other.ctx_), key_(other.release()) {}
    ~Key();
    operator QELIXKEY*() const { return key_; }  // NOLINT(google-explicit-constructor)
    QELIXKEY* release();                         // after a delete or a move has closed it

   private:
    qelix_ctx* ctx_;
    QELIXKEY* key_;
  };

  // Throws when the context cannot be opened.
  explicit Client(const std::string& home, uint32_t level = QELIX_LEVEL_CLIENT);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  operator qelix_ctx*() const { return ctx_; }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] qelix_ctx* ctx() const { return ctx_; }

  [[nodiscard]] Key open(const std::string& name) const;

  // Both create from the top-level key down. Values are of QELIX_TYPE_BYTES.
  uint32_t create(const std::string& name, const qelix_security& security = {}) const;
  uint32_t put(const std::string& name, const std::string& value,
               const qelix_security& security = {}) const;  // create and set

  uint32_t set(const std::string& name, const std::string& value) const;
  uint32_t set_security(const std::string& name, const qelix_security& security) const;
  uint32_t delete_value(const std::string& name) const;
  uint32_t remove(const std::string& name, bool recursive = false) const;
  uint32_t move(const std::string& source, const std::string& target,
                uint32_t move_flags = 0) const;

  [[nodiscard]] Read<std::string> get(const std::string& name) const;   // the bytes, of any type
  [[nodiscard]] Read<std::string> text(const std::string& name) const;  // without the final NUL
  [[nodiscard]] Read<Names> subkeys(const std::string& name) const;
  uint32_t get_security(const std::string& name, qelix_security& security) const;

  [[nodiscard]] std::string last_error() const;

  uint32_t flags = 0;  // for every call, such as QELIX_FLAG_FAIL_FAST

 private:
  uint32_t with_key(const std::string& name, const std::function<uint32_t(Key&)>& action) const;

  qelix_ctx* ctx_ = nullptr;
};

// The same through an open key.
Read<std::string> read_value(qelix_ctx* ctx, QELIXKEY* key, uint32_t flags = 0);
Read<Names> read_subkeys(qelix_ctx* ctx, QELIXKEY* key, uint32_t flags = 0);
