// Security attributes, and who may do what. The server's handlers use these too.
#pragma once

#include <cstdint>

#include "platform/store_key.h"
#include "records/context.h"

// An attribute that `owner` owns, with the given levels.
qelix_security a_build_secattr(const qelixs_sec_ctx& owner, uint32_t user_perm, uint32_t group_perm,
                               uint32_t other_perm);
// That of the keys which the server keeps for itself.
inline qelix_security a_system_secattr(const qelix_ctx* ctx) {
  return a_build_secattr(*ctx->qelix_ctx_secctx, QELIX_PERM_ALL, QELIX_PERM_BROWSE,
                         QELIX_PERM_BROWSE);
}
// What an empty attribute asks for.
inline qelix_security a_default_secattr(const qelixs_sec_ctx& owner) {
  return a_build_secattr(owner, QELIX_PERM_ALL, QELIX_PERM_NONE, QELIX_PERM_NONE);
}

bool a_has_terminated_names(const qelix_security& security);
bool a_isempty_security(const qelix_security& security);
uint32_t a_is_valid_user_group(qelix_ctx* ctx, const qelixs_sec_ctx& caller,
                               const qelix_security& security);
// Makes an attribute from `caller` fit to be stored: refuses unterminated names, gives an empty one
// the default, validates any other, and clears what lies behind the names.
uint32_t a_accept_secattr(qelix_ctx* ctx, const qelixs_sec_ctx& caller, qelix_security& security);

// 0, or QELIX_ERR_PERMISSION with the reason in the thread's error record. The first is for the
// context's own caller, and grants everything at the unchecked levels.
uint32_t a_check_permission(qelix_ctx* ctx, const qelix_security& security, uint32_t required);
uint32_t a_check_permission_int(qelix_ctx* ctx, const qelixs_sec_ctx& caller,
                                const qelix_security& security, uint32_t required);
// The same over a key and all below it; or the store's failure.
uint32_t a_check_permission_tree(qelix_ctx* ctx, const qelixs_sec_ctx& caller, const StoreKey& key,
                                 uint32_t required);

uint32_t qela_dump_qelixs_sec_ctx(const qelixs_sec_ctx* caller);
