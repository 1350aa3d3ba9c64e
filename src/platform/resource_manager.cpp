/*
 * Writes the registered resources to an ini file and answers upgrade requests on a short-lived
 * thread. The two share no state: registration replaces the whole file in one step, while the
 * answer goes through the version group's private data.
 */
#include "platform/resource_manager.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/diag.h"
#include "platform/durable_file.h"
#include "platform/membership.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "records/published.h"

namespace {

constexpr mode_t FILE_MODE = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

uint32_t answer_request(cm_group* version_group) {
  std::string data;
  if (uint32_t rc = cm_group_get_private(version_group, data)) return rc;
  qelath_upgrade_rec record{};
  // Data of another size is no upgrade record, and is left alone without an error, as is a record
  // in any state but the requested one.
  if (data.size() != sizeof record) return CM_OK;
  std::memcpy(&record, data.data(), sizeof record);
  if (record.qelath_upgrade_rec_state != qelath_upgrade_state::RESOURCES_REQUESTED) return CM_OK;
  record.qelath_upgrade_rec_state = qelath_upgrade_state::RESOURCES_ENDED;
  std::memcpy(data.data(), &record, sizeof record);
  return cm_group_set_private(version_group, data);
}

}  // namespace

int res_register_list(const pkg_ctx* process, const std::vector<res_object>& resources) {
  std::string content = "; The resources of this node, as last registered by its server.\n";
  for (const res_object& resource : resources) {
    content.append("\n[").append(resource.name).append("]\n");
    // The map gives attributes in order of name, so the same resources in the same order give the
    // same file.
    for (const auto& [attribute, value] : resource.attributes) {
      content.append(attribute).append(" = ").append(value).append("\n");
    }
  }
  return replace_file_durably(res_file_path(process->home), content, FILE_MODE);
}

int res_answer_upgrade(thr_ctx* threads, cm_group* version_group) {
  // The thread holds only the pointer, so the group must outlive it. Its failure is logged, as the
  // caller learns only whether the thread started.
  const auto answer = [version_group] {
    if (uint32_t rc = answer_request(version_group)) {
      diag_trace(VUXSRV, 0, "res_answer_upgrade: Failed [%d] to answer the upgrade record.", rc);
    }
  };
  return thr_spawn(threads, "resources", answer, nullptr);
}
