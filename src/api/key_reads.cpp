// The exported functions that open, read and close keys, and that report the limits.
#include <string_view>

#include "abstraction/keys.h"
#include "api/api_call.h"
#include "api/arguments.h"
#include "platform/diag.h"
#include "util/key_name.h"
#include "util/text.h"

namespace {

uint32_t check_full_name(const char* name) {
  if (name == nullptr) return QELIX_ERR_NO_NAME;
  const std::string_view text = bounded_name(name, QELIX_MAX_KEY_NAME);
  if (!u_check_keycomp(text)) {
    diag_trace(VUXAPI, 1, "qelix_open_key_ext: Invalid keyname [%.*s]. Component too big.",
               VIEW_ARGS(text));
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (text.size() > QELIX_MAX_KEY_NAME) {
    diag_trace(VUXAPI, 1, "qelix_open_key_ext: Invalid keyname [%.*s]. Length too big",
               VIEW_ARGS(text));
    return QELIX_ERR_BAD_ARGUMENT;
  }
  return QELIX_OK;
}

// Every attempt starts from the caller's capacity: a failed one may have left in `size` the room
// that it needed.
template <typename Read>
uint32_t with_retry_into(const ApiCall& call, uint32_t flags, uint32_t& size, const Read& read) {
  const uint32_t capacity = size;
  return call.with_retry(flags, [&] {
    size = capacity;
    return read();
  });
}

}  // namespace

uint32_t qelix_open_key(qelix_ctx* ctx, QELIXKEY** key, const char* name) {
  return qelix_open_key_ext(ctx, key, name, 0);
}

uint32_t qelix_open_key_ext(qelix_ctx* ctx, QELIXKEY** key, const char* name, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (key == nullptr) return call.fail(QELIX_ERR_NULL_POINTER);
  *key = nullptr;
  if (const uint32_t rc = check_full_name(name)) return call.fail(rc);
  diag_trace(VUXAPI, 4, "qelix_open_key_ext: calling qela_open");
  return call.with_retry(flags, [&] { return qela_open(ctx, key, name, flags); });
}

uint32_t qelix_close_key(qelix_ctx* ctx, QELIXKEY* key) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_open(ctx, key)) return call.fail(QELIX_ERR_BAD_HANDLE);
  return call.once([&] { return a_close_key(ctx, key); });
}

uint32_t qelix_get_value(qelix_ctx* ctx, QELIXKEY* key, uint32_t* type, void* buffer,
                         uint32_t* size) {
  return qelix_get_value_ext(ctx, key, type, buffer, size, 0);
}

uint32_t qelix_get_value_ext(qelix_ctx* ctx, QELIXKEY* key, uint32_t* type, void* buffer,
                             uint32_t* size, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_open(ctx, key)) return call.fail(QELIX_ERR_BAD_HANDLE);
  if (size == nullptr || buffer == nullptr || type == nullptr) {
    return call.fail(QELIX_ERR_NULL_POINTER);
  }
  diag_trace(VUXAPI, 3, "qelix_get_value_ext:[%s] insize [%d]", key->name(), *size);
  const uint32_t rc = with_retry_into(
      call, flags, *size, [&] { return a_read(ctx, key, *type, buffer, *size, flags); });
  diag_trace(VUXAPI, 3, "qelix_get_value_ext:[%s] retval [%d] type [%d] outsize [%d]", key->name(),
             rc, rc == QELIX_OK ? *type : QELIX_TYPE_EMPTY, *size);
  if (rc == QELIX_OK) log_text_value(__func__, *key, value_of(*type, buffer, *size));
  return rc;
}

uint32_t qelix_enum_subkey(qelix_ctx* ctx, QELIXKEY* key, char* buffer, uint32_t* size,
                           uint32_t* remaining) {
  return qelix_enum_subkey_ext(ctx, key, buffer, size, remaining, 0);
}

uint32_t qelix_enum_subkey_ext(qelix_ctx* ctx, QELIXKEY* key, char* buffer, uint32_t* size,
                               uint32_t* remaining, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_open(ctx, key)) return call.fail(QELIX_ERR_BAD_HANDLE);
  if (buffer == nullptr || size == nullptr || remaining == nullptr) {
    return call.fail(QELIX_ERR_NULL_POINTER);
  }
  if (*size == 0) return call.fail(QELIX_ERR_BUF_TOO_SMALL);
  return with_retry_into(call, flags, *size,
                         [&] { return a_enum_subkey(ctx, key, buffer, *size, *remaining, flags); });
}

uint32_t qelix_get_key_security(qelix_ctx* ctx, QELIXKEY* key, qelix_security* security) {
  return qelix_get_key_security_ext(ctx, key, security, 0);
}

uint32_t qelix_get_key_security_ext(qelix_ctx* ctx, QELIXKEY* key, qelix_security* security,
                                    uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_open(ctx, key)) return call.fail(QELIX_ERR_BAD_HANDLE);
  if (security == nullptr) return call.fail(QELIX_ERR_NULL_POINTER);
  return call.with_retry(flags, [&] { return a_read(ctx, key, *security, flags); });
}

uint32_t qelix_get_max_valuesize(qelix_ctx* ctx, uint32_t* size) {
  return qelix_get_max_valuesize_ext(ctx, size, 0);
}

uint32_t qelix_get_max_valuesize_ext(qelix_ctx* ctx, uint32_t* size, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (size == nullptr) return call.fail(QELIX_ERR_NULL_POINTER);
  *size = (flags & QELIX_FLAG_BATCH) != 0 ? QELIX_MAX_BATCH_VALUE_SIZE : QELIX_MAX_VALUE_SIZE;
  return QELIX_OK;
}

uint32_t qelix_get_max_subkeys(qelix_ctx* ctx, uint32_t* count) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (count == nullptr) return call.fail(QELIX_ERR_BAD_ARGUMENT);
  *count = QELIX_MAX_SUBKEYS;
  return QELIX_OK;
}
