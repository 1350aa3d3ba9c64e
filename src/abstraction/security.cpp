#include "abstraction/security.h"

#include <optional>
#include <string>

#include "messaging/exchange.h"
#include "platform/diag.h"
#include "platform/os.h"
#include "platform/store.h"
#include "util/errors.h"
#include "util/field_dump.h"
#include "util/tags.h"
#include "util/text.h"

namespace {

void record_identity_error(qelix_ctx* ctx, uint32_t os_code, uint32_t message,
                           MessageArguments arguments = {}) {
  u_set_comp_error(ctx, QELIX_COMP_IDENTITY, os_code, {u_fill_errorbuf(ctx, message, arguments)});
}

// ---- Validating an attribute ----

uint32_t lookup_failed(qelix_ctx* ctx, uint32_t os_code, const os_status& status) {
  diag_trace(VUXAPI, 1, "a_is_valid_user_group: shux ret [%d] retval [%d]", os_code, QELIX_ERR_OS);
  record_identity_error(ctx, os_code, QELIX_MSG_OS_FAILURE, {a_log_rodi(status, VUXAPI)});
  return QELIX_ERR_OS;
}

struct Owners {
  os_user_id user = 0;
  std::optional<os_group_id> group;
};

uint32_t look_up_owners(qelix_ctx* ctx, const qelix_security& security, Owners& owners) {
  os_status status;
  if (const uint32_t os_code = os_lookup_user_id(status, security.user_name, owners.user)) {
    diag_trace(VUXAPI, 1, "a_is_valid_user_group: User name [%s] not in user database",
               security.user_name);
    return lookup_failed(ctx, os_code, status);
  }
  if (text_of(security.group_name).empty()) return QELIX_OK;
  if (const uint32_t os_code =
          os_lookup_group_id(status, security.group_name, owners.group.emplace())) {
    diag_trace(VUXAPI, 1, "a_is_valid_user_group: Groupname [%s] not in group database",
               security.group_name);
    return lookup_failed(ctx, os_code, status);
  }
  return QELIX_OK;
}

// What an unprivileged owner may say of the group.
uint32_t check_own_group(qelix_ctx* ctx, const qelix_security& security, const Owners& owners) {
  if (!owners.group) {
    if (security.group_perm == QELIX_PERM_NONE) return QELIX_OK;
    diag_trace(VUXAPI, 1, "a_is_valid_user_group: group permission was not valid");
    record_identity_error(ctx, OS_OK, QELIX_MSG_LEVEL_WITHOUT_GROUP);
    return QELIX_ERR_PERMISSION;
  }
  os_status status;
  bool member = false;
  const uint32_t os_code = os_user_in_group_by_id(status, owners.user, *owners.group, member);
  if (os_code == OS_OK && member) return QELIX_OK;
  diag_trace(VUXAPI, 1, "a_is_valid_user_group: User [%s] not part of Group [%s]",
             security.user_name, security.group_name);
  record_identity_error(ctx, os_code, QELIX_MSG_NOT_IN_GROUP,
                        {security.user_name, security.group_name});
  return QELIX_ERR_PERMISSION;
}

// Whatever the caller's memory held behind the names must reach neither the store nor a reader.
qelix_security a_copy_secattr(const qelix_security& source) {
  diag_trace(VUXAPI, 4, "a_copy_secattr: src sec_attr %d %d %d, user= %s, group= %s",
             source.user_perm, source.group_perm, source.other_perm, source.user_name,
             source.group_name);
  qelix_security copy{};
  qelm_copy_secattr(copy, source);
  return copy;
}

// ---- Deciding on a request ----

// The one of an attribute's three levels that applies to a caller, and how a refusal is worded.
struct Standing {
  uint32_t granted;
  uint32_t refusal;
  std::string_view name;
  const char* if_granted = "Permission granted";
};

// A service that fails to answer counts as "no".
bool is_member(qelix_ctx* ctx, const char* user, const char* group) {
  diag_trace(VUXAPI, 4, "a_check_permission_int: group name passed %s", group);
  os_status status;
  bool member = false;
  if (const uint32_t os_code = os_user_in_group_by_name(status, user, group, member)) {
    u_fill_errorbuf(ctx, QELIX_MSG_OS_FAILURE, {a_log_rodi(status, VUXAPI)});
    diag_trace(VUXAPI, 4, "a_check_permission_int: No group name match. shux ret [%d]", os_code);
    return false;
  }
  if (member) {
    diag_trace(VUXAPI, 4, "a_check_permission_int: Group name in key match");
  } else {
    diag_trace(VUXAPI, 4,
               "a_check_permission_int: User is not in the group. shux ret [%d] result [%d]", OS_OK,
               member);
  }
  return member;
}

Standing standing_of(qelix_ctx* ctx, const qelixs_sec_ctx& caller, const qelix_security& security,
                     uint32_t required) {
  const std::string_view user = text_of(security.user_name);
  const std::string_view group = text_of(security.group_name);
  diag_trace(VUXAPI, 4, "a_check_permission_int:sec_attr %d %d %d, user= %.*s, group= %.*s",
             security.user_perm, security.group_perm, security.other_perm, VIEW_ARGS(user),
             VIEW_ARGS(group));
  if (user == text_of(caller.qelixs_sec_user_name)) {
    diag_trace(VUXAPI, 4, "a_check_permission_int: User name match");
    return {security.user_perm, QELIX_MSG_USER_REFUSED, user};
  }
  diag_trace(VUXAPI, 4, "a_check_permission_int: No user name match");
  const Standing in_group{security.group_perm, QELIX_MSG_GROUP_REFUSED, group};
  const Standing other{security.other_perm, QELIX_MSG_OTHERS_REFUSED, {}};
  if (group.empty()) return other;
  if (group == text_of(caller.qelixs_sec_group_name)) {
    diag_trace(VUXAPI, 4, "a_check_permission_int: group names match");
    return in_group;
  }
  // Asking the name service costs more than all the rest of a cached read.
  if (required <= in_group.granted && required <= other.granted) return other;
  if (!is_member(ctx, caller.qelixs_sec_user_name, std::string(group).c_str())) return other;
  return {in_group.granted, in_group.refusal, group, "Perm granted"};
}

uint32_t refuse(qelix_ctx* ctx, const Standing& standing) {
  if (standing.refusal == QELIX_MSG_USER_REFUSED) {
    diag_trace(VUXAPI, 1, "a_check_permission_int: User [%.*s] doesn't have permission",
               VIEW_ARGS(standing.name));
  } else if (standing.refusal == QELIX_MSG_GROUP_REFUSED) {
    diag_trace(VUXAPI, 1, "a_check_permission_int: Group [%.*s] doesn't have permission",
               VIEW_ARGS(standing.name));
  } else {
    diag_trace(VUXAPI, 1, "a_check_permission_int: Other doesn't have permission");
  }
  record_identity_error(ctx, OS_OK, standing.refusal, {standing.name});
  return QELIX_ERR_PERMISSION;
}

}  // namespace

qelix_security a_build_secattr(const qelixs_sec_ctx& owner, uint32_t user_perm, uint32_t group_perm,
                               uint32_t other_perm) {
  qelix_security security{user_perm, group_perm, other_perm};
  copy_text(security.user_name, text_of(owner.qelixs_sec_user_name));
  copy_text(security.group_name, text_of(owner.qelixs_sec_group_name));
  return security;
}

bool a_isempty_security(const qelix_security& security) {
  if (security.user_name[0] != '\0' || security.group_name[0] != '\0') return false;
  diag_trace(VUXAPI, 4, "a_isempty_security: security attribute is empty");
  return true;
}

uint32_t a_is_valid_user_group(qelix_ctx* ctx, const qelixs_sec_ctx& caller,
                               const qelix_security& security) {
  if (!a_has_terminated_names(security)) return QELIX_ERR_BAD_ARGUMENT;
  Owners owners;
  if (const uint32_t rc = look_up_owners(ctx, security, owners)) return rc;
  if (caller.qelixs_sec_privuser != 0) {
    diag_trace(VUXAPI, 4,
               "a_is_valid_user_group: Root user. Can pass any valid userand group combo");
    return QELIX_OK;
  }
  if (text_of(security.user_name) != text_of(caller.qelixs_sec_user_name)) {
    diag_trace(VUXAPI, 1, "a_is_valid_user_group: User [%s] does not match with init user",
               security.user_name);
    record_identity_error(ctx, OS_OK, QELIX_MSG_NOT_OWN_USER, {security.user_name});
    return QELIX_ERR_PERMISSION;
  }
  return check_own_group(ctx, security, owners);
}

bool a_has_terminated_names(const qelix_security& security) {
  return is_terminated(security.user_name) && is_terminated(security.group_name);
}

uint32_t a_accept_secattr(qelix_ctx* ctx, const qelixs_sec_ctx& caller, qelix_security& security) {
  if (a_isempty_security(security)) {
    security = a_default_secattr(caller);
    return QELIX_OK;
  }
  if (const uint32_t rc = a_is_valid_user_group(ctx, caller, security)) return rc;
  security = a_copy_secattr(security);
  return QELIX_OK;
}

uint32_t a_check_permission(qelix_ctx* ctx, const qelix_security& security, uint32_t required) {
  if (ctx->bootlevel == QELIX_LEVEL_UNCHECKED_READ ||
      ctx->bootlevel == QELIX_LEVEL_UNCHECKED_WRITE) {
    diag_trace(VUXAPI, 4, "a_check_permission: No perm check. 9.2 level.");
    return QELIX_OK;
  }
  return a_check_permission_int(ctx, *ctx->qelix_ctx_secctx, security, required);
}

uint32_t a_check_permission_int(qelix_ctx* ctx, const qelixs_sec_ctx& caller,
                                const qelix_security& security, uint32_t required) {
  if (!u_check_tag(caller.qelixs_sec_tag, QELIX_SEC_CTX_TAG)) {
    diag_trace(VUXAPI, 0, "a_check_permission_int: Failed. Invalid tag in secctx");
    return QELIX_ERR_PERMISSION;
  }
  if (caller.qelixs_sec_security == 0) return QELIX_OK;
  if (caller.qelixs_sec_shuxctx == nullptr) {
    diag_trace(VUXAPI, 0, "a_check_permission_int: Failed. shuxctx is NULL");
    return QELIX_ERR_PERMISSION;
  }
  diag_trace(VUXAPI, 4, "a_check_permission_int: user name = [%s] group name = [%s]",
             caller.qelixs_sec_user_name, caller.qelixs_sec_group_name);
  if (caller.qelixs_sec_privuser != 0) {
    diag_trace(VUXAPI, 4, "a_check_permission_int: Privileged user. Grant permission");
    return QELIX_OK;
  }
  const Standing standing = standing_of(ctx, caller, security, required);
  if (required > standing.granted) return refuse(ctx, standing);
  diag_trace(VUXAPI, 4, "a_check_permission_int: %s", standing.if_granted);
  return QELIX_OK;
}

uint32_t a_check_permission_tree(qelix_ctx* ctx, const qelixs_sec_ctx& caller, const StoreKey& key,
                                 uint32_t required) {
  return qelp_check_perm_recurse(ctx->backend_ctx, key, [&](const qelix_security& security) {
    return a_check_permission_int(ctx, caller, security, required) == QELIX_OK;
  });
}

uint32_t qela_dump_qelixs_sec_ctx(const qelixs_sec_ctx* caller) {
  const FieldDump dump(VUXAPI, __func__, "qelix_ctx_secctx");
  if (dump.missing(caller)) return QELIX_ERR_INTERNAL;
  dump.text("qelixs_sec_tag", text_of(caller->qelixs_sec_tag));
  dump.text("qelixs_sec_user_name", text_of(caller->qelixs_sec_user_name));
  dump.text("qelixs_sec_group_name", text_of(caller->qelixs_sec_group_name));
  dump.pointer("qelixs_sec_shuxctx", caller->qelixs_sec_shuxctx);
  dump.number("qelixs_sec_security", caller->qelixs_sec_security);
  dump.number("qelixs_sec_privuser", caller->qelixs_sec_privuser);
  return QELIX_OK;
}
