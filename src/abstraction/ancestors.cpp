#include "abstraction/ancestors.h"

#include "abstraction/road.h"
#include "platform/diag.h"
#include "util/text.h"

namespace {

// Empty above a top-level key.
std::string_view parent_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return name.substr(0, dot == std::string_view::npos ? 0 : dot);
}

}  // namespace

uint32_t a_find_parent(qelix_ctx* ctx, std::string_view name, StoreKey& ancestor,
                       qelch_access access) {
  for (std::string_view above = parent_of(name); !above.empty(); above = parent_of(above)) {
    const uint32_t rc = a_open_store_key(ctx, __func__, above, ancestor, access);
    if (rc == QELIX_OK) {
      diag_trace(VUXAPI, 4, "a_find_parent: Keyname [%.*s] Parent [%.*s]", VIEW_ARGS(name),
                 VIEW_ARGS(above));
      return QELIX_OK;
    }
    if (rc != QELIX_ERR_NO_KEY) {
      diag_trace(VUXAPI, 1, "a_find_parent: Could not open [%.*s] Fatal [%d]", VIEW_ARGS(above),
                 rc);
      return QELIX_ERR_INTERNAL;
    }
    diag_trace(VUXAPI, 4, "a_find_parent: Could not open [%.*s] continue", VIEW_ARGS(above));
  }
  diag_trace(VUXAPI, 1, "a_find_parent: Failed. End of loop");
  return QELIX_ERR_INTERNAL;
}

// The list that changes is that of the nearest ancestor that exists, and only a cached attribute
// proves that one does. Should it be deleted before the create reaches the master, that deletion
// drops the list above it.
void a_inva_parent_enum_subkey(qelix_ctx* ctx, std::string_view name) {
  for (std::string_view above = parent_of(name); !above.empty(); above = parent_of(above)) {
    ch_reset_enum_info(ctx->qelchctx, above, qelch_access::plain());
    qelix_security security;
    if (qelch_get_security(ctx->qelchctx, above, security) == QELIX_OK) {
      diag_trace(VUXAPI, 4,
                 "a_inva_parent_enum_subkey: Finally found a cached parent [%.*s] Reset enum info.",
                 VIEW_ARGS(above));
      return;
    }
  }
  diag_trace(VUXAPI, 4,
             "a_inva_parent_enum_subkey: Not found a cached parent to reset enum info. Key to "
             "create [%.*s]",
             VIEW_ARGS(name));
}
