#include "abstraction/context.h"

#include <algorithm>
#include <forward_list>
#include <limits>
#include <new>

#include "abstraction/context_levels.h"
#include "platform/cluster_utils.h"
#include "platform/diag.h"
#include "platform/os.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/version.h"
#include "util/allocator.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/paths.h"
#include "util/switches.h"
#include "util/tags.h"
#include "util/text.h"

namespace {

constexpr uint32_t FIRST_NODE_LOCAL_ARGUMENT = 0xFFFF;
constexpr uint32_t NODE_LOCAL_SHIFT = 16;

uint32_t fail(uint32_t code, const char* complaint) {
  diag_trace(VUXAPI, 0, "%s", complaint);
  return code;
}

uint32_t os_failure(qelix_ctx* ctx, const os_status& status, const char* complaint) {
  const std::string text = u_fill_errorbuf(ctx, QELIX_MSG_OS_FAILURE, {a_log_rodi(status, VUXAPI)});
  u_set_comp_error(ctx, QELIX_COMP_IDENTITY, status.category, {text});
  return fail(QELIX_ERR_OS, complaint);
}

void describe(qelix_ctx* ctx, InitLevel level) {
  u_set_tag(ctx->qelix_ctx_tag, QELIX_CTX_TAG);
  ctx->qelix_ctx_pid = os_pid_self();
  ctx->qelix_ctx_type = level.kind;
  ctx->bootlevel = level.level;
  ctx->qelix_ctx_alert_base = ctx->is_node_local() ? QELIX_ALERT_BASE_NAX : QELIX_ALERT_BASE_VUX;
  ctx->qelix_ctx_software_version = ver_to_text(ver_library);
}

void qela_tuk_init(qelix_ctx* ctx) {
  ctx->qelix_ctx_facility = ctx->is_node_local() ? "QELCL" : "QELC";
  ctx->qelix_ctx_msghandle = msgfile_open(ctx->qelix_ctx_facility);
  diag_trace(VUXAPI, 2, "qela_tuk_init:1: TUK init successful");
}

uint32_t init_services(qelix_ctx* ctx) {
  qela_tuk_init(ctx);
  ctx->qelix_ctx_err_ctx = u_create_error_ctx();
  if (ctx->qelix_ctx_err_ctx == nullptr) {
    return fail(QELIX_ERR_NO_MEMORY, "qela_init: allocm returned null (errctx)");
  }
  diag_trace(VUXAPI, 4, "qela_init: Memory allocation to vuxctx was successful  INIT LEVEL = %u",
             ctx->bootlevel);
  ctx->qelix_sctx = thr_context_create();
  return ctx->qelix_sctx != nullptr ? QELIX_OK : QELIX_ERR_INTERNAL;
}

// A name that was cut to fit could be somebody else's.
uint32_t read_name(os_status& status, uint32_t (*query)(os_status&, std::string&),
                   char (&field)[QELIX_USER_NAME_SIZE]) {
  std::string name;
  if (const uint32_t rc = query(status, name)) return rc;
  if (copy_text(field, name)) return OS_OK;
  status = {OS_FAILED, 0, "Reading the name " + name, "it is too long"};
  return OS_FAILED;
}

uint32_t init_identity(qelix_ctx* ctx) {
  qelixs_sec_ctx* caller = ctx->qelix_ctx_secctx = u_new<qelixs_sec_ctx>().release();
  if (caller == nullptr) {
    return fail(QELIX_ERR_NO_MEMORY, "qela_init: Could not allocate memory for secctx");
  }
  u_set_tag(caller->qelixs_sec_tag, QELIX_SEC_CTX_TAG);
  caller->qelixs_sec_shuxctx = os_context_init(ctx->metactx->home);
  if (caller->qelixs_sec_shuxctx == nullptr) {
    return fail(QELIX_ERR_NO_MEMORY, "qela_init: Could not allocate memory for shuxctx");
  }

  os_status status;
  if (read_name(status, os_current_user_name, caller->qelixs_sec_user_name) != OS_OK) {
    return os_failure(ctx, status, "qela_init: Could not get user name");
  }
  const uint32_t rc = read_name(status, os_current_primary_group, caller->qelixs_sec_group_name);
  if (rc == OS_NOT_FOUND) {
    diag_trace(VUXAPI, 2, "qela_init: No primary group for this OS. Non fatal.");
  } else if (rc != OS_OK) {
    return os_failure(ctx, status, "qela_init: Could not get primary group");
  }
  caller->qelixs_sec_privuser =
      os_user_is_privileged(caller->qelixs_sec_shuxctx, os_current_user_id()) ? 1 : 0;
  caller->qelixs_sec_security = 1;
  return QELIX_OK;
}

uint32_t init_home(qelix_ctx* ctx) {
  const std::string& home = ctx->metactx->home;
  if (home.empty() || home.size() >= QELIX_PATH_SIZE) {
    return fail(QELIX_ERR_NO_HOME, "qela_init: KYTREL_HOME not set or is null. Exiting ...");
  }
  ctx->qelix_ctx_khome_loc = home;
  ctx->qelix_ctx_dev_version = udp_developer_env_set();

  const auto product = udp_get_log_loc(ctx->qelix_ctx_dev_version, home);
  const auto fesk = product ? path_compose(*product, "fesk") : std::nullopt;
  if (!fesk) return fail(QELIX_ERR_NO_HOME, "qela_init: product LOC failed. Exiting");
  const auto admin = path_compose(*fesk, "admin");
  if (!admin) return fail(QELIX_ERR_NO_HOME, "qela_init: ADMIN LOC failed. Exiting");
  const auto settings = path_compose(*admin, "vuxlog", "ini");
  if (!settings) return fail(QELIX_ERR_NO_HOME, "qela_init: vuxlog.ini LOC failed. Exiting");
  ctx->qelix_ctx_loginifile = *settings;

  if (!ctx->is_server() && !ctx->is_client()) return QELIX_OK;
  const auto auth = udp_get_auth_loc(ctx->qelix_ctx_dev_version, *fesk);
  if (!auth) {
    diag_trace(VUXAPI, 0, "a_init:15: Auth formation unsuccessful : [%u]", QELIX_ERR_NO_HOME);
    return QELIX_ERR_NO_HOME;
  }
  ctx->qelix_ctx_authloc = *auth;
  return QELIX_OK;
}

// Root goes wherever the home's path leads, so no other user than the home's owner may be able to
// change where that is. Other users gain nothing that they could not do as clients of any home.
uint32_t check_home_path(qelix_ctx* ctx) {
  if (os_current_user_id() != OS_ROOT) return QELIX_OK;
  const std::string& home = ctx->qelix_ctx_khome_loc;
  const os_user_id owner = os_home_owner(ctx->qelix_ctx_secctx->qelixs_sec_shuxctx);
  const std::optional<std::string> doubtful = path_untrusted_directory(home, owner);
  if (!doubtful) return QELIX_OK;
  u_set_vux_error(ctx, QELIX_ERR_UNTRUSTED_HOME, {home, *doubtful});
  return fail(QELIX_ERR_UNTRUSTED_HOME, "qela_init: the home's path is not to be trusted");
}

void open_log(qelix_ctx* ctx) {
  const std::string name =
      "vux_" + std::to_string(os_pid_self()) + "_" + std::to_string(ctx->bootlevel);
  // A server's directory is the home owner's alone: no other user can make its files first.
  diag_init(ctx->qelix_ctx_loginifile, ctx->qelix_ctx_logloc, name,
            ctx->is_server() ? DiagDirectory::PRIVATE : DiagDirectory::SHARED);
  ctx->qelix_ctx_log_open = true;
  diag_register_component(VUXAPI, "VUX abstraction component");
  diag_register_component(VUXUTL, "VUX util component");
  udp_print_banner(ctx->qelix_ctx_dev_version);
  diag_trace(VUXAPI, 2, "a_init:1: LOG LOC : [%s]", ctx->qelix_ctx_logloc.c_str());
}

void a_init_for_nax(qelix_ctx* ctx, const std::string& host) {
  ctx->hostname = host;
  a_set_active_version(ctx, ver_library);
}

uint32_t init_host_and_log(qelix_ctx* ctx) {
  const auto host = cu_host_name(ctx->metactx);
  if (!host) return fail(QELIX_ERR_CLUSTER, "qela_init: Failed in cu_host_name");
  const char* kind = ctx->is_server() ? "/server" : "/client";
  const auto directory = path_compose(ctx->qelix_ctx_khome_loc, "log/" + *host + kind);
  if (!directory) return fail(QELIX_ERR_NO_HOME, "qela_init: LOG LOC failed. Exiting");
  ctx->qelix_ctx_logloc = *directory;
  if (ctx->bootlevel != QELIX_LEVEL_STORAGE_REREAD) open_log(ctx);
  ctx->qelix_ctx_logname = diag_get_log_name();
  if (ctx->is_node_local()) a_init_for_nax(ctx, *host);
  return QELIX_OK;
}

uint32_t start(qelix_ctx* ctx, InitLevel level) try {
  describe(ctx, level);
  for (const auto step : {init_services, init_identity, init_home, check_home_path,
                          init_host_and_log, a_init_level}) {
    if (const uint32_t rc = step(ctx)) return rc;
  }
  // A server's elector may be in the middle of a change of master by now, and sets READY after it.
  a_replace_state(ctx, ctx->is_server() ? qelix_state::VALID : qelix_state::NONE,
                  qelix_state::READY);
  diag_trace(VUXAPI, 2, "a_init:21: VUX init successful. Init Level [%u]", ctx->bootlevel);
  diag_trace(VUXAPI, 2, "a_init:2: Init Level [%u]", ctx->bootlevel);
  return QELIX_OK;
} catch (const std::bad_alloc&) {
  return QELIX_ERR_NO_MEMORY;
} catch (const std::exception& error) {
  return fail(QELIX_ERR_INTERNAL, error.what());
}

void free_identity(qelixs_sec_ctx* caller) {
  if (caller == nullptr) return;
  u_invalidate_tag(caller->qelixs_sec_tag);
  os_context_destroy(caller->qelixs_sec_shuxctx);
  u_delete(caller);
}

// A stopped server's threads are never joined, so the process owns what they use from here on.
void keep_until_exit(qelix_ctx* ctx) {
  static auto* const kept = new std::forward_list<qelix_ctx*>;
  const auto lock = gslot_lock();
  kept->push_front(ctx);
}

uint32_t free_context(qelix_ctx* ctx) {
  a_free_level(ctx);
  u_invalidate_tag(ctx->qelix_ctx_tag);
  free_identity(ctx->qelix_ctx_secctx);
  u_destroy_error_ctx(ctx->qelix_ctx_err_ctx);
  const uint32_t rc = thr_context_destroy(ctx->qelix_sctx)
                          ? QELIX_OK
                          : fail(QELIX_ERR_INTERNAL, "a_terminate:1: could not free tesv");
  if (ctx->qelix_ctx_log_open) diag_term();
  pkg_process_term(ctx->metactx);
  u_delete(ctx);
  return rc;
}

uint32_t tear_down(qelix_ctx* ctx) {
  if (a_stop_level(ctx)) return free_context(ctx);
  keep_until_exit(ctx);
  return QELIX_OK;
}

}  // namespace

InitLevel a_decode_level(uint32_t argument) {
  if (argument < FIRST_NODE_LOCAL_ARGUMENT) return {QELIX_KIND_VUX, argument};
  if (argument == QELIX_LOCAL_LEVEL(QELIX_LEVEL_STORAGE)) {
    return {QELIX_KIND_NAX, QELIX_LEVEL_STORAGE};
  }
  return {QELIX_KIND_NAX, argument >> NODE_LOCAL_SHIFT};
}

uint32_t qela_init(qelix_ctx** ctx, pkg_ctx* process, uint32_t level, char* errbuf,
                   uint64_t* errbufsize) {
  *ctx = nullptr;
  qelix_ctx* fresh = process != nullptr ? u_new<qelix_ctx>().release() : nullptr;
  if (fresh == nullptr) {
    pkg_process_term(process);
    return QELIX_ERR_NO_MEMORY;
  }
  fresh->metactx = process;
  if (const uint32_t rc = start(fresh, a_decode_level(level))) {
    a_report_init_failure(fresh, rc, errbuf, errbufsize);
    tear_down(fresh);
    return rc;
  }
  *ctx = fresh;
  return QELIX_OK;
}

void a_report_init_failure(qelix_ctx* ctx, uint32_t code, char* errbuf, uint64_t* errbufsize) {
  if (ctx->qelix_ctx_err_ctx != nullptr) u_set_vux_error_unless_worded(ctx, code);
  if (errbuf == nullptr || errbufsize == nullptr) return;
  if (*errbufsize > 0) *errbuf = '\0';
  uint32_t size = std::min<uint64_t>(*errbufsize, std::numeric_limits<uint32_t>::max());
  qela_get_last_error(ctx, &code, errbuf, &size);
  *errbufsize = size;
}

uint32_t qela_terminate(qelix_ctx* ctx) {
  diag_trace(VUXAPI, 4, "a_terminate: Inside terminate");
  if (ctx == nullptr) {
    diag_trace(NO_COMP, 1, "oa_terminate: NULL vux context passed");
    return QELIX_ERR_INTERNAL;
  }
  if (!u_check_tag(ctx->qelix_ctx_tag, QELIX_CTX_TAG)) return QELIX_ERR_BAD_CONTEXT;
  return tear_down(ctx);
}
