/*
 * Logs the state of a context field by field. qela_dump_ctx first makes sure that there is a
 * context and that its level allows the parts asked for, then goes through the fields in a fixed
 * order. Parts that have a dump function of their own go through dump_part, which logs the pointer
 * and, if the flags ask for it, lets that function log the inside.
 */
#include "abstraction/context.h"
#include "cache/cache.h"
#include "client/connection_pool.h"
#include "messaging/context.h"
#include "platform/store.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/field_dump.h"
#include "util/text.h"

namespace {

// The value for a whole dump is compared as a whole, so it selects a part whatever bits it has.
// Other values select by bit, and one call can combine several parts.
bool asks_for(uint32_t flags, uint32_t part) {
  return flags == QELIX_DUMP_ALL || (flags & part) != 0;
}

// A server can be dumped with any flags. Of the other levels only storage and format qualify, and
// there the cache and thread bits are refused, because a_init_level builds neither part at those
// levels.
bool can_dump(const qelix_ctx& ctx, uint32_t flags) {
  if (ctx.is_server()) return true;
  if (ctx.bootlevel != QELIX_LEVEL_STORAGE && ctx.bootlevel != QELIX_LEVEL_FORMAT) {
    diag_trace(VUXAPI, 0, "qela_dump_ctx: vuxctx->boolevel(%u) is not supported", ctx.bootlevel);
    return false;
  }
  if ((flags & (QELIX_DUMP_CACHE | QELIX_DUMP_THREADS)) == 0) return true;
  diag_trace(VUXAPI, 0,
             "qela_dump_ctx: vuxctx->boolevel(%u) and flags (%u) combined is not supported",
             ctx.bootlevel, flags);
  return false;
}

template <typename Part, typename DumpPart>
void dump_part(const FieldDump& dump, const char* field, Part* part, bool in_full,
               DumpPart dump_inside) {
  // The pointer is logged even when the inside is not asked for, so a reader can still tell
  // whether the part exists.
  dump.pointer(field, part);
  if (in_full) dump.nested(field, [&] { dump_inside(part); });
}

}  // namespace

uint32_t qela_dump_ctx(qelix_ctx* ctx, uint32_t flags) {
  const FieldDump dump(VUXAPI, __func__, "vuxctx");
  // This has to come first, since can_dump takes the context by reference.
  if (dump.missing(ctx)) return QELIX_ERR_INTERNAL;
  if (!can_dump(*ctx, flags)) return QELIX_ERR_NOT_AT_LEVEL;

  dump.text("qelix_ctx_tag", text_of(ctx->qelix_ctx_tag));
  dump.number("bootlevel", ctx->bootlevel);
  dump.number("qelix_ctx_type", ctx->qelix_ctx_type);
  dump.number("qelix_ctx_dev_version", ctx->qelix_ctx_dev_version ? 1 : 0);
  dump_part(dump, "backend_ctx", ctx->backend_ctx, asks_for(flags, QELIX_DUMP_STORAGE),
            qelp_dump_ctx);
  dump.pointer("metactx", ctx->metactx);
  dump.text("qelix_ctx_software_version", ctx->qelix_ctx_software_version);
  dump.text("qelix_ctx_active_version", a_active_version_text(ctx));
  dump.text("qelix_ctx_authloc", ctx->qelix_ctx_authloc);
  dump.text("qelix_ctx_logloc", ctx->qelix_ctx_logloc);
  dump.text("qelix_ctx_loginifile", ctx->qelix_ctx_loginifile);
  dump.text("qelix_ctx_logname", ctx->qelix_ctx_logname);
  dump_part(dump, "qelathctx", ctx->qelathctx, asks_for(flags, QELIX_DUMP_THREADS),
            qelath_dump_ctx);
  dump_part(dump, "qelchctx", ctx->qelchctx, asks_for(flags, QELIX_DUMP_CACHE), ch_dump_ctx);
  dump_part(dump, "qelacctx", ctx->qelacctx, flags == QELIX_DUMP_ALL, qelac_dump_ctx);
  dump_part(dump, "qelmctx", ctx->qelmctx, flags == QELIX_DUMP_ALL, qelm_dump_ctx);
  dump.pointer("qelix_huxctx", ctx->qelix_huxctx);
  dump.number("nodenum", ctx->nodenum);
  dump.optional_text("nodename", ctx->nodename);
  dump.optional_text("hostname", ctx->hostname);
  dump.optional_text("qelix_ctx_cluname", ctx->qelix_ctx_cluname);
  dump.optional_text("qelix_ctx_khome_loc", ctx->qelix_ctx_khome_loc);
  dump.pointer("qelix_sctx", ctx->qelix_sctx);
  dump_part(dump, "qelix_ctx_err_ctx", ctx->qelix_ctx_err_ctx, true, qela_dump_qelix_err_ctx);
  dump.number("qelix_ctx_state", static_cast<uint32_t>(a_get_state(ctx)));
  dump.number("qelix_ctx_ref_count", ctx->qelix_ctx_ref_count);
  return QELIX_OK;
}
