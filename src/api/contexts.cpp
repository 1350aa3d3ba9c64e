// The exported functions that open, describe and end a context, and the sharing of one context by
// all callers of a process at the levels 1, 3 and 7.
#include "abstraction/context.h"
#include "api/api_call.h"
#include "client/connection_pool.h"
#include "platform/diag.h"
#include "platform/process.h"
#include "util/tags.h"

namespace {

constexpr uint32_t CLUSTER_SLOT = 12;
constexpr uint32_t NODE_LOCAL_SLOT = 13;

uint32_t slot_of(uint32_t kind) { return kind == QELIX_KIND_NAX ? NODE_LOCAL_SLOT : CLUSTER_SLOT; }

bool is_shared(uint32_t argument) {
  for (const uint32_t level : {QELIX_LEVEL_SERVER, QELIX_LEVEL_CLIENT, QELIX_LEVEL_POOLED_CLIENT}) {
    if (argument == level || argument == QELIX_LOCAL_LEVEL(level)) return true;
  }
  return false;
}

// Takes a reference to the context in the slot. An empty slot gets `fresh`, which may be null.
qelix_ctx* share(uint32_t slot, qelix_ctx* fresh) {
  const auto lock = gslot_lock();
  if (auto* held = static_cast<qelix_ctx*>(gslot_get(slot))) {
    const uint32_t count = ++held->qelix_ctx_ref_count;
    diag_trace(NO_COMP, 2,
               "%s Returning an already inited CACHING/DEFAULT context [%p]. Ref count [%u]",
               fresh == nullptr ? "cr_init:1:" : "cr_init:", static_cast<void*>(held), count);
    return held;
  }
  if (fresh == nullptr) return nullptr;
  fresh->qelix_ctx_ref_count = 1;
  diag_trace(NO_COMP, 2, "cr_init:2: Initializing context [%p] ref count [%u]",
             static_cast<void*>(fresh), fresh->qelix_ctx_ref_count.load());
  gslot_set(slot, fresh);
  return fresh;
}

// Gives up one reference; true when no caller holds the context any more.
bool release(qelix_ctx* ctx) {
  const auto lock = gslot_lock();
  if (ctx->qelix_ctx_ref_count == 0) return true;  // it was never shared
  // Inherited through fork(): ending it here would shut down the parent's connections.
  if (gslot_get(slot_of(ctx->qelix_ctx_type)) != ctx) return false;
  const uint32_t count = --ctx->qelix_ctx_ref_count;
  diag_trace(VUXAPI, 2, "a_terminate:1:current ref count = %u", count);
  if (count == 0) gslot_set(slot_of(ctx->qelix_ctx_type), nullptr);
  return count == 0;
}

// A start-up can take long, so it runs outside the slots' lock: of two threads that both build a
// context, the later one gives its own up.
uint32_t init_shared(qelix_ctx*& ctx, uint32_t argument, char* errbuf, uint64_t* errbufsize) {
  const auto [kind, level] = a_decode_level(argument);
  ctx = share(slot_of(kind), nullptr);
  if (ctx == nullptr) {
    qelix_ctx* fresh = nullptr;
    if (const uint32_t rc = qela_init(&fresh, pkg_process_init(), argument, errbuf, errbufsize)) {
      return rc;
    }
    ctx = share(slot_of(kind), fresh);
    if (ctx == fresh) return QELIX_OK;
    diag_trace(NO_COMP, 2, "cr_init: Terminating the extra context [%p].",
               static_cast<void*>(fresh));
    qela_terminate(fresh);
  }
  if (level != QELIX_LEVEL_POOLED_CLIENT || ctx->bootlevel != level) return QELIX_OK;
  const uint32_t rc = qelac_con_init(ctx->qelacctx);
  if (rc != QELIX_OK) a_report_init_failure(ctx, rc, errbuf, errbufsize);
  return rc;
}

// An INVALID context passes: it can still be described.
bool is_context(const qelix_ctx* ctx, const char* function) {
  if (ctx == nullptr) {
    diag_trace(VUXAPI, 0, "%s: vuxctx is NULL", function);
    return false;
  }
  if (is_own_context(ctx)) return true;
  diag_trace(VUXAPI, 0, "%s: vuxctx->qelix_ctx_tag is not valid", function);
  return false;
}

uint32_t read_kind_and_level(const qelix_ctx* ctx, uint32_t* type, uint32_t* bootlevel) {
  if (!is_context(ctx, "qelix_get_ctx")) return QELIX_ERR_BAD_CONTEXT;
  if (type == nullptr || bootlevel == nullptr) {
    diag_trace(VUXAPI, 0, "qelix_get_ctx: One of the parameters is NULL. %s [%p]",
               type == nullptr ? "ctxtype" : "bootlevel", static_cast<void*>(nullptr));
    return QELIX_ERR_NULL_POINTER;
  }
  *type = ctx->qelix_ctx_type;
  *bootlevel = ctx->bootlevel;
  diag_trace(VUXAPI, 4, "qelix_get_ctx: Context is type [%u]", *type);
  return QELIX_OK;
}

}  // namespace

uint32_t qelix_init(qelix_ctx** ctx, uint32_t level) {
  return qelix_init_ext2(ctx, level, nullptr, nullptr, nullptr);
}

uint32_t qelix_init_ext(qelix_ctx** ctx, uint32_t level, char* errbuf, uint64_t* errbufsize, ...) {
  return qelix_init_ext2(ctx, level, errbuf, errbufsize, nullptr);
}

uint32_t qelix_init_ext2(qelix_ctx** ctx, uint32_t level, char* errbuf, uint64_t* errbufsize,
                         void* /*extra*/) {
  if (ctx == nullptr) return QELIX_ERR_NULL_POINTER;
  return without_exceptions([&] {
    return is_shared(level) ? init_shared(*ctx, level, errbuf, errbufsize)
                            : qela_init(ctx, pkg_process_init(), level, errbuf, errbufsize);
  });
}

uint32_t qelix_terminate(qelix_ctx* ctx) {
  if (!is_usable(ctx)) return QELIX_ERR_BAD_CONTEXT;
  return without_exceptions([&] { return release(ctx) ? qela_terminate(ctx) : QELIX_OK; });
}

uint32_t qelix_get_ctx(qelix_ctx* ctx, uint32_t* type, uint32_t* bootlevel) {
  const uint32_t rc = read_kind_and_level(ctx, type, bootlevel);
  diag_trace(VUXAPI, rc == QELIX_OK ? 4 : 1, "qelix_get_ctx: Return [%u].", rc);
  return rc;
}

uint32_t qelix_dump_ctx(qelix_ctx* ctx, uint32_t flags) {
  if (!is_context(ctx, __func__)) return QELIX_ERR_BAD_CONTEXT;
  diag_trace(VUXAPI, 0, "qelix_dump_ctx: begin dumping vuxctx with flags=%u:", flags);
  const uint32_t rc = without_exceptions([&] { return qela_dump_ctx(ctx, flags); });
  diag_trace(VUXAPI, 0, "qelix_dump_ctx: end dumping vuxctx");
  return rc;
}
