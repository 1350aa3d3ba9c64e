/*
 * Lets a test work with full key names and plain strings where the exported qelix calls want open
 * keys and buffers. Nearly every operation runs inside with_key, which opens a key, passes it to
 * an action, closes it and returns the first code that is not QELIX_OK. Key owns an open handle,
 * and an action whose call has already closed that handle must release it so that it is not closed
 * twice.
 */
#include "support/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "abstraction/context.h"
#include "abstraction/keys.h"
#include "platform/process.h"
#include "util/text.h"

namespace {

constexpr size_t SHOWN_VALUE_BYTES = 80;
// Both texts of an error record, and the component's code between them.
constexpr size_t LAST_ERROR_ROOM = 2 * QELIX_ERROR_TEXT_SIZE + 32;

// Gives "DATABASE" for "DATABASE.a.b". Without a dot, find returns npos and the whole name comes
// back.
std::string top_level_key(const std::string& name) { return name.substr(0, name.find('.')); }
uint32_t size_of(const std::string& value) { return static_cast<uint32_t>(value.size()); }

}  // namespace

qelix_security attribute(const char* user, const char* group, uint32_t user_perm,
                         uint32_t group_perm, uint32_t other_perm) {
  qelix_security security{user_perm, group_perm, other_perm, {}, {}};
  copy_text(security.user_name, user);
  copy_text(security.group_name, group);
  return security;
}

// GoogleTest calls this when a comparison fails. The full size is printed but just the start of
// the data, so a large value does not flood the output.
void PrintTo(const Read<std::string>& read, std::ostream* out) {
  *out << "code " << read.code << ", " << read.data.size() << " bytes "
       << testing::PrintToString(read.data.substr(0, SHOWN_VALUE_BYTES));
}

void PrintTo(const Read<Names>& read, std::ostream* out) {
  *out << "code " << read.code << ", " << testing::PrintToString(read.data);
}

Client::Key::~Key() {
  if (key_ != nullptr) qelix_close_key(ctx_, key_);
}

// Gives up the handle without closing it. The null left behind keeps the destructor from closing
// it, which the move constructor relies on too.
QELIXKEY* Client::Key::release() { return std::exchange(key_, nullptr); }

Client::Client(const std::string& home, uint32_t level) {
  char text[LAST_ERROR_ROOM] = "";
  uint64_t size = sizeof text;
  // The text comes from the call itself, as last_error needs a context and there is none yet.
  if (const uint32_t code = qela_init(&ctx_, pkg_process_init_at(home), level, text, &size)) {
    throw std::runtime_error("no context for " + home + ": " + std::to_string(code) + " " + text);
  }
}

Client::~Client() { qela_terminate(ctx_); }

Client::Key Client::open(const std::string& name) const {
  QELIXKEY* key = nullptr;
  if (qelix_open_key_ext(ctx_, &key, name.c_str(), flags) != QELIX_OK) {
    throw std::runtime_error("cannot open " + name + ": " + last_error());
  }
  return {ctx_, key};
}

// Opens the key itself rather than through open, which throws where a code is wanted here. The
// action gets the Key by reference so that it can release it. If the action throws, the Key's
// destructor closes the handle.
uint32_t Client::with_key(const std::string& name,
                          const std::function<uint32_t(Key&)>& action) const {
  QELIXKEY* opened = nullptr;
  if (const uint32_t code = qelix_open_key_ext(ctx_, &opened, name.c_str(), flags)) return code;
  Key key(ctx_, opened);
  const uint32_t code = action(key);
  // Closing through the exported function would clear the error that the action left.
  if (QELIXKEY* still_open = key.release()) a_close_key(ctx_, still_open);
  return code;
}

// Opens just the top-level key and passes the full name along with it, so the keys between need
// not be opened here.
uint32_t Client::create(const std::string& name, const qelix_security& security) const {
  return with_key(top_level_key(name), [&](Key& top) {
    QELIXKEY* made = nullptr;
    uint32_t disposition = 0;
    const uint32_t code = qelix_create_key_ext(ctx_, nullptr, top, name.c_str(), security, &made,
                                               &disposition, flags);
    // Closes the new key at the end of the action. If the create left the pointer null, no call is
    // made, and the error stays for last_error.
    const Key closed(ctx_, made);
    return code;
  });
}

uint32_t Client::put(const std::string& name, const std::string& value,
                     const qelix_security& security) const {
  return with_key(top_level_key(name), [&](Key& top) {
    QELIXKEY* made = nullptr;
    uint32_t disposition = 0;
    const uint32_t code =
        qelix_create_n_set_key_ext(ctx_, nullptr, top, name.c_str(), security, &made, &disposition,
                                   QELIX_TYPE_BYTES, value.data(), size_of(value), flags);
    const Key closed(ctx_, made);
    return code;
  });
}

// Opens the key by its full name, so unlike put it creates nothing and gives the open's code when
// the key is not there.
uint32_t Client::set(const std::string& name, const std::string& value) const {
  return with_key(name, [&](Key& key) {
    return qelix_set_value_ext(ctx_, nullptr, key, QELIX_TYPE_BYTES, value.data(), size_of(value),
                               flags);
  });
}

uint32_t Client::set_security(const std::string& name, const qelix_security& security) const {
  return with_key(name, [&](Key& key) {
    return qelix_set_key_security_ext(ctx_, nullptr, key, security, flags);
  });
}

uint32_t Client::delete_value(const std::string& name) const {
  return with_key(name,
                  [&](Key& key) { return qelix_delete_value_ext(ctx_, nullptr, key, flags); });
}

uint32_t Client::remove(const std::string& name, bool recursive) const {
  return with_key(name, [&](Key& key) {
    const uint32_t code = qelix_delete_key_ext(ctx_, nullptr, key, recursive ? 1 : 0, flags);
    // A successful delete has closed the handle. After a failure it is still open, and with_key
    // closes it.
    if (code == QELIX_OK) key.release();
    return code;
  });
}

uint32_t Client::move(const std::string& source, const std::string& target,
                      uint32_t move_flags) const {
  // Splits the target into parent and new name, so it must contain a dot. For "DATABASE.x.y" the
  // dot is at 10, the parent is "DATABASE.x" and the new name is "y".
  const size_t dot = target.rfind('.');
  return with_key(source, [&](Key& key) {
    return with_key(target.substr(0, dot), [&](Key& parent) {
      QELIXKEY* moved = nullptr;
      const uint32_t code =
          qelix_move_key(ctx_, key, parent, target.c_str() + dot + 1, &moved, move_flags | flags);
      // Releases the source key of the outer with_key. The parent stays open through the move and
      // is closed by the inner one.
      if (code == QELIX_OK) key.release();
      const Key closed(ctx_, moved);
      return code;
    });
  });
}

Read<std::string> Client::get(const std::string& name) const {
  Read<std::string> read;
  // The action stores the whole result and returns its code. If the open fails the action never
  // runs, so the data stays empty and the code is the open's.
  read.code = with_key(name, [&](Key& key) { return (read = read_value(ctx_, key, flags)).code; });
  return read;
}

Read<std::string> Client::text(const std::string& name) const {
  Read<std::string> read = get(name);
  // Drops one NUL at most, so a value that ends in two keeps the first.
  if (read.data.ends_with('\0')) read.data.pop_back();
  return read;
}

Read<Names> Client::subkeys(const std::string& name) const {
  Read<Names> read;
  read.code =
      with_key(name, [&](Key& key) { return (read = read_subkeys(ctx_, key, flags)).code; });
  return read;
}

uint32_t Client::get_security(const std::string& name, qelix_security& security) const {
  return with_key(
      name, [&](Key& key) { return qelix_get_key_security_ext(ctx_, key, &security, flags); });
}

std::string Client::last_error() const {
  // Starts as an empty string, so the result is empty if the call writes nothing.
  char text[LAST_ERROR_ROOM] = "";
  uint32_t size = sizeof text;
  uint32_t code = 0;
  qelix_get_last_error(ctx_, &code, text, &size);
  return text;
}

Read<std::string> read_value(qelix_ctx* ctx, QELIXKEY* key, uint32_t flags) {
  // On the heap and not cleared first, as just the bytes that the call reports are read. The
  // string is built with that size, so NULs within the value survive.
  const auto buffer = std::make_unique_for_overwrite<char[]>(QELIX_MAX_VALUE_SIZE);
  uint32_t type = 0;
  uint32_t size = QELIX_MAX_VALUE_SIZE;
  const uint32_t code = qelix_get_value_ext(ctx, key, &type, buffer.get(), &size, flags);
  return {code, code == QELIX_OK ? std::string(buffer.get(), size) : ""};
}

// The call takes no index and moves on to the next name each time. Running out of subkeys is the
// normal end and becomes QELIX_OK, with an empty list for a key that has none. Any other failure
// drops the names gathered so far.
Read<Names> read_subkeys(qelix_ctx* ctx, QELIXKEY* key, uint32_t flags) {
  Names names;
  for (;;) {
    char name[QELIX_MAX_COMPONENT + 1];
    // Set anew on each turn, because the call gets its address and may leave the length of the
    // last name in it.
    uint32_t size = sizeof name;
    uint32_t remaining = 0;
    const uint32_t code = qelix_enum_subkey_ext(ctx, key, name, &size, &remaining, flags);
    if (code == QELIX_ERR_NO_MORE_SUBKEYS) return {QELIX_OK, names};
    if (code != QELIX_OK) return {code, {}};
    names.emplace_back(name);
  }
}
