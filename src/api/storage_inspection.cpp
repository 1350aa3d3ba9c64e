// The exported functions that look at a context's store: its ids, its status and its raw blocks.
#include <algorithm>
#include <bit>

#include "abstraction/administration.h"
#include "api/api_call.h"
#include "api/argument_checks.h"
#include "api/arguments.h"
#include "util/key_name.h"
#include "util/text.h"

namespace {

uint32_t check_block_key(const qelix_ctx* ctx, const char* function, const void* key,
                         uint32_t flags) {
  if (key == nullptr) return QELIX_ERR_NULL_POINTER;
  const uint32_t addressing =
      flags & (QELIX_BLOCK_BY_HANDLE | QELIX_BLOCK_BY_NAME | QELIX_BLOCK_BY_NUMBER);
  if (!std::has_single_bit(addressing)) {
    diag_trace(VUXAPI, 0, "%s: Invalid %s [%x].", function,
               addressing == 0 ? "flag" : "flags combination", flags);
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (addressing == QELIX_BLOCK_BY_HANDLE) {
    return is_open(ctx, static_cast<const QELIXKEY*>(key)) ? QELIX_OK : QELIX_ERR_BAD_HANDLE;
  }
  if (addressing == QELIX_BLOCK_BY_NUMBER) return QELIX_OK;
  const std::string_view name = bounded_name(static_cast<const char*>(key), QELIX_MAX_KEY_NAME);
  if (name.empty() || name.size() > QELIX_MAX_KEY_NAME) {
    diag_trace(VUXAPI, 0, "%s: Invalid keyname [%.*s]. Length too big", function, VIEW_ARGS(name));
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (!u_check_keycomp(name)) {
    diag_trace(VUXAPI, 0, "%s: Invalid keyname [%.*s]. Component too big.", function,
               VIEW_ARGS(name));
    return QELIX_ERR_BAD_ARGUMENT;
  }
  return QELIX_OK;
}

bool is_block_location(const char* function, uint32_t location) {
  if (location < QELIX_MAX_DEVICES || location == QELIX_BLOCK_IN_USE) return true;
  diag_trace(VUXAPI, 0, "%s: Invalid location [%d].", function, location);
  return false;
}

}  // namespace

uint32_t qelix_get_id(qelix_ctx* ctx, uint32_t* id, uint32_t* device_ids) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (id == nullptr) return call.fail(QELIX_ERR_NULL_POINTER);
  return call.once([&] {
    if (device_ids == nullptr) return qela_get_id(ctx, *id, nullptr);
    DeviceIds ids{};
    const uint32_t rc = qela_get_id(ctx, *id, &ids);
    if (rc == QELIX_OK) std::ranges::copy(ids, device_ids);
    return rc;
  });
}

uint32_t qelix_get_status(qelix_ctx* ctx, qelix_status* status, uint32_t /*flags*/) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (status == nullptr) return call.fail(QELIX_ERR_NULL_POINTER);
  std::memset(status, 0, sizeof *status);
  return call.once([&] { return qela_get_status(ctx, *status); });
}

uint32_t qelix_get_block(qelix_ctx* ctx, const void* key, uint32_t location, uint32_t* block_number,
                         void* buffer, uint32_t* size, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  diag_trace(VUXAPI, 4, "qelix_get_block: entered");
  if (uint32_t rc = check_block_key(ctx, __func__, key, flags)) return call.fail(rc);
  if (block_number == nullptr || buffer == nullptr || size == nullptr) {
    diag_trace(VUXAPI, 0,
               "qelix_get_block: null pointer passed for inout_size, blkno and/or outbuf");
    return call.fail(QELIX_ERR_NULL_POINTER);
  }
  if (!is_block_location(__func__, location)) return call.fail(QELIX_ERR_BAD_ARGUMENT);
  return call.once(
      [&] { return qela_get_block(ctx, key, location, *block_number, buffer, *size, flags); });
}

uint32_t qelix_set_block(qelix_ctx* ctx, const void* key, uint32_t location, const void* block,
                         uint32_t* size, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (uint32_t rc = check_block_key(ctx, __func__, key, flags)) return call.fail(rc);
  if (block == nullptr || size == nullptr) {
    diag_trace(VUXAPI, 0, "qelix_set_block: null pointer passed for inbuf and/or inout_size");
    return call.fail(QELIX_ERR_NULL_POINTER);
  }
  if (!is_block_location(__func__, location)) return call.fail(QELIX_ERR_BAD_ARGUMENT);
  return call.once([&] {
    return qela_set_block(ctx, key, location, {static_cast<const char*>(block), *size}, flags);
  });
}

uint32_t qelix_interpret_block(qelix_ctx* ctx, uint32_t block_number, const void* block,
                               const uint32_t* block_size, char* text, uint32_t* text_size,
                               uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (block == nullptr || block_size == nullptr || text == nullptr || text_size == nullptr) {
    return call.fail(QELIX_ERR_NULL_POINTER);
  }
  return call.once([&] {
    return qela_interpret_block(ctx, block_number, {static_cast<const char*>(block), *block_size},
                                text, *text_size, flags);
  });
}
