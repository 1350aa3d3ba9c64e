// The exported functions for backups, upgrades and the server's place in the cluster.
#include <algorithm>

#include "abstraction/administration.h"
#include "abstraction/backup_keys.h"
#include "api/api_call.h"
#include "api/argument_checks.h"
#include "util/errors.h"
#include "util/text.h"

namespace {

// The alert that reports an eviction names the evicted host and, in the druid, who asked for it.
constexpr size_t DRUID_SIZE = QELIX_HOST_NAME_SIZE;

bool is_node_local(const qelix_ctx* ctx, const char* function) {
  if (ctx->is_node_local()) {
    diag_trace(VUXAPI, 0, "%s: Only supported for VUX context. NAX context was passed.", function);
  }
  return ctx->is_node_local();
}

uint32_t logged(const char* function, uint32_t code) {
  if (code != QELIX_OK) diag_trace(VUXAPI, 0, "%s: Return [%d].", function, code);
  return code;
}

uint32_t read_backup_location(qelix_ctx* ctx, uint32_t flags, std::string& location) {
  const uint32_t kind = flags & QELIX_KINDS;
  const std::string name = backup_location_key(kind);
  QELIXKEY* opened = nullptr;
  uint32_t rc = qelix_open_key_ext(ctx, &opened, name.c_str(), flags);
  if (rc == QELIX_ERR_NO_KEY) {
    location = a_default_backup_location(ctx, kind).value_or("");
    if (!location.empty()) return QELIX_OK;
    diag_trace(VUXAPI, 0,
               "qelix_get_backup_loc: Failed to retrieve the default backup location. Retval:[%d]",
               QELIX_ERR_INTERNAL);
    return QELIX_ERR_INTERNAL;
  }
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 0, "qelix_get_backup_loc: Failed to open the backup key [%s]. Retval:[%d]",
               name.c_str(), rc);
    return rc;
  }
  const OpenKey key(opened, {ctx});
  char value[QELIX_PATH_SIZE]{};
  uint32_t type = QELIX_TYPE_EMPTY;
  uint32_t size = sizeof value;
  rc = qelix_get_value_ext(ctx, key.get(), &type, value, &size, flags);
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 0,
               "qelix_get_backup_loc: Failed to retrieve the value for backup location key [%s]. "
               "Retval:[%d]",
               name.c_str(), rc);
  }
  location = text_of(value);
  return rc;
}

}  // namespace

uint32_t qelix_kill_peer(qelix_ctx* ctx, const char* host, const char* druid, uint32_t /*flags*/) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (is_node_local(ctx, __func__)) return call.fail(QELIX_ERR_BAD_CONTEXT);
  if (is_missing(host, __func__, "NULL hostname passed.") ||
      is_missing(druid, __func__, "NULL druid passed.")) {
    return call.fail(QELIX_ERR_NULL_POINTER);
  }
  if (overflows(host, QELIX_HOST_NAME_SIZE, __func__) || overflows(druid, DRUID_SIZE, __func__)) {
    return call.fail(QELIX_ERR_BAD_ARGUMENT);
  }
  return logged(__func__, call.once([&] { return qela_kill_peer(ctx, host, druid); }));
}

uint32_t qelix_register_master_change(qelix_ctx* ctx, qelix_master_change_cb callback,
                                      uint32_t /*flags*/) {
  constexpr const char* FUNCTION = "qelix_reg_master_change";
  const ApiCall call(ctx, FUNCTION);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (is_node_local(ctx, FUNCTION)) return call.fail(QELIX_ERR_BAD_CONTEXT);
  if (callback == nullptr) return call.fail(QELIX_ERR_NULL_POINTER);
  return logged(FUNCTION, call.once([&] { return qela_register_master_change(ctx, callback); }));
}

uint32_t qelix_backup(qelix_ctx* ctx) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  return call.with_retry(0, [&] { return qela_backup(ctx); });
}

uint32_t qelix_upgrade_cluster(qelix_ctx* ctx, const char* version, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (is_node_local(ctx, __func__)) return call.fail(QELIX_ERR_BAD_CONTEXT);
  if (version == nullptr) return call.fail(QELIX_ERR_NULL_POINTER);
  if (overflows(version, QELIX_VERSION_SIZE, __func__)) return call.fail(QELIX_ERR_BAD_ARGUMENT);
  return call.with_retry(flags, [&] { return qela_upgrade_cluster(ctx, version, flags); });
}

uint32_t qelix_backup_loc(qelix_ctx* ctx, const char* location, uint32_t flags) {
  if (ctx == nullptr) return QELIX_ERR_NULL_POINTER;
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (is_missing(location, __func__, "NULL backup location passed.")) {
    return call.fail(QELIX_ERR_NULL_POINTER);
  }
  if (*location == '\0') {
    diag_trace(VUXAPI, 0, "qelix_backup_loc: Empty backup location passed.");
    return call.fail(QELIX_ERR_BAD_ARGUMENT);
  }
  if (overflows(location, QELIX_PATH_SIZE, __func__)) return call.fail(QELIX_ERR_BAD_ARGUMENT);
  return call.with_retry(
      flags, [&] { return qela_backup_loc(ctx, location); }, FailFast::ONLY_WITHOUT_SERVER);
}

uint32_t qelix_get_backup_loc(qelix_ctx* ctx, char* buffer, uint64_t* size, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (is_missing(buffer, __func__, "backuploc buffer passed is NULL.") ||
      is_missing(size, __func__, "backuploc_sz buffer passed is NULL.")) {
    return call.fail(QELIX_ERR_NULL_POINTER);
  }
  if (!has_one_kind(__func__, flags, "0x")) return call.fail(QELIX_ERR_BAD_ARGUMENT);
  if ((flags & QELIX_KIND_NAX) != 0 && !ctx->is_node_local()) {
    diag_trace(VUXAPI, 0,
               "qelix_get_backup_loc: Retrieving the NAX backup location using VUX context is not "
               "supported. Invalid parameter.");
    return call.fail(QELIX_ERR_BAD_ARGUMENT);
  }
  return call.once([&] {
    std::string location;
    if (uint32_t rc = read_backup_location(ctx, flags, location)) return rc;
    // A missing key stands for the default location: the failed open is no failure of this call.
    u_reset_error(ctx);
    const uint64_t capacity = std::exchange(*size, location.size() + 1);
    if (capacity < *size) {
      diag_trace(VUXAPI, 0,
                 "qelix_get_backup_loc: Buffer passed [%lu] is too small. Required buffer:[%lu]",
                 capacity, *size);
      return QELIX_ERR_BUF_TOO_SMALL;
    }
    std::copy_n(location.c_str(), *size, buffer);
    return QELIX_OK;
  });
}
