// Exporting and importing the registry through vuxconfig.
#include "abstraction/backup_keys.h"
#include "platform/diag.h"
#include "platform/os.h"
#include "platform/path.h"
#include "platform/store.h"
#include "threads/maintenance.h"
#include "util/context_state.h"

namespace {

// Goes out twice when the import file is missing: as the prefix of the trace line and as the first
// alert argument, so both carry the same tag.
constexpr const char* MISSING_FILE_TAG = "(:QELIX00004:)";

// The store calls take directory and name as a pair, while vuxconfig and the log take the joined
// path. All three are filled together, so they name the same file.
struct ExportFile {
  std::string directory;
  std::string name;
  std::string path;
};

// Derives the file from the context alone: version V on host H gives "vuxV_upg_H" plus the
// extension for the context type. Import finds an earlier export only because it composes the same
// name again, so a change of host name, version or default location between the two breaks the
// pair.
std::optional<ExportFile> export_file(const qelix_ctx* ctx) {
  const auto directory = a_default_backup_location(ctx, ctx->qelix_ctx_type);
  const auto name =
      path_compose({}, "vux" + ctx->qelix_ctx_software_version + "_upg_" + ctx->hostname,
                   backup_extension(ctx->qelix_ctx_type));
  if (!directory || !name) return std::nullopt;
  const auto path = path_compose(*directory, *name);
  if (!path) return std::nullopt;
  return ExportFile{*directory, *name, *path};
}

// True means that no such file remains, so a file that was never there counts as success. Only a
// failed delete gives false.
bool remove_export(qelix_ctx* ctx, const ExportFile& file) {
  if (!qelp_bkpfile_exists(ctx->backend_ctx, file.directory, file.name) ||
      qelp_delete_bkpfile(ctx->backend_ctx, file.directory, file.name) == QELIX_OK) {
    return true;
  }
  diag_trace(VUXSRV, 0, "th_upg_oper[%d]: Export file [%s] cannot be deleted.", QELIX_OP_EXPORT,
             file.path.c_str());
  return false;
}

uint32_t run_tool(const qelix_ctx* ctx, uint32_t operation,
                  const std::vector<std::string>& arguments) {
  const auto tool = path_compose(ctx->qelix_ctx_khome_loc + "/bin", "vuxconfig", "exe");
  if (!tool) return QELIX_ERR_INTERNAL;
  os_status status;
  ChildProcess child;
  if (uint32_t rc = os_child_spawn(status, *tool, arguments, ctx->qelix_ctx_khome_loc, child)) {
    diag_trace(VUXSRV, 0, "th_upg_oper[%d]: SHUX error [%d] in spawning process. rodi [%d]",
               operation, rc, status.error_number);
    return QELIX_ERR_OS;
  }
  // The output is read to its end before the wait, since a child whose output nobody reads can
  // block on a write and never exit.
  std::string output;
  uint32_t rc = OS_OK;
  while ((rc = os_child_read(status, child.get(), QELIX_PATH_SIZE, output)) == OS_OK) {
    diag_trace(VUXSRV, 0, "th_upg_oper[%d]: output from vuxconfig: [%s]", operation,
               output.c_str());
  }
  int exit_code = 0;
  // The read loop stops on any code but OS_OK, and only OS_END_OF_OUTPUT is a normal end. After
  // any other code the exit status is not asked for.
  if (rc != OS_END_OF_OUTPUT || os_child_wait(status, child.get(), exit_code) != OS_OK) {
    return QELIX_ERR_OS;
  }
  if (exit_code == 0) return QELIX_OK;
  diag_trace(VUXSRV, 0, "th_upg_oper[%d]: vuxconfig returned with error [%d].", operation,
             exit_code);
  return QELIX_ERR_INTERNAL;
}

uint32_t export_registry(qelix_ctx* ctx, const ExportFile& file) {
  // An old export has to go first, or the tool is not run at all. A file found after a successful
  // run then cannot be a leftover.
  if (!remove_export(ctx, file)) return QELIX_ERR_INTERNAL;
  const uint32_t rc = run_tool(ctx, QELIX_OP_EXPORT, {"-export", file.path, "-offline"});
  // A failed run may leave a partial file that a later import would accept as present. The tool's
  // error is returned whether or not this removal works.
  if (rc != QELIX_OK) remove_export(ctx, file);
  return rc;
}

uint32_t import_registry(qelix_ctx* ctx, const ExportFile& file, uint32_t registry_id) {
  if (!qelp_bkpfile_exists(ctx->backend_ctx, file.directory, file.name)) {
    diag_trace(VUXSRV, 0, "%sth_upg_oper[%d]: Import file [%s] does not exists.", MISSING_FILE_TAG,
               QELIX_OP_IMPORT, file.path.c_str());
    a_alert(ctx, qelix_alert::IMPORT_FILE_MISSING, {MISSING_FILE_TAG, ctx->qelix_ctx_logname});
    return QELIX_ERR_INTERNAL;
  }
  // The id is printed as a signed number, so 4000000000 reaches the tool as -294967296.
  return run_tool(ctx, QELIX_OP_IMPORT,
                  {"-import", file.path, "-online", "-vuxid",
                   std::to_string(static_cast<int32_t>(registry_id))});
}

}  // namespace

uint32_t th_upg_oper(qelix_ctx* ctx, uint32_t operation, uint32_t registry_id) {
  if (operation != QELIX_OP_EXPORT && operation != QELIX_OP_IMPORT) {
    diag_trace(VUXSRV, 0,
               "th_upg_oper: Invalid operation passed. Should be either EXPORT or IMPORT.");
    return QELIX_ERR_BAD_ARGUMENT;
  }
  // Only an import needs the id; an export ignores whatever is passed.
  if (operation == QELIX_OP_IMPORT && registry_id == 0) {
    diag_trace(VUXSRV, 0, "th_upg_oper: Invalid vuxid passed.");
    return QELIX_ERR_BAD_ARGUMENT;
  }
  const std::optional<ExportFile> file = export_file(ctx);
  if (!file) {
    diag_trace(VUXSRV, 0, "th_upg_oper[%d]: Failed to create backup location [%s] ", operation,
               ctx->qelix_ctx_khome_loc.c_str());
    return QELIX_ERR_INTERNAL;
  }
  return operation == QELIX_OP_EXPORT ? export_registry(ctx, *file)
                                      : import_registry(ctx, *file, registry_id);
}
