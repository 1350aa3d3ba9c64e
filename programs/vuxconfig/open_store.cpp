/*
 * Opens the cluster registry for vuxconfig and turns store codes other than QELIX_OK into
 * exceptions that carry the store's last error text.
 */
#include "open_store.h"

#include <stdexcept>

#include "platform/process.h"

void require_success(uint32_t store_code, const std::string& deed) {
  if (store_code == QELIX_OK) return;
  throw std::runtime_error("cannot " + deed + ": " + qelp_last_error() + " (error " +
                           std::to_string(store_code) + ")");
}

OpenStore open_cluster_store() {
  const std::optional<std::string> home = env_get(HOME_VARIABLE, QELIX_PATH_SIZE - 1);
  if (!home) throw std::runtime_error(std::string(HOME_VARIABLE) + " must name a node's home");
  const pkg_ctx process{*home};
  qelp_ctx* backend = nullptr;
  // The handle gets its owner only after this check, so a failed qelp_init throws without a call
  // of qelp_terminate.
  require_success(qelp_init(&backend, &process, QELIX_KIND_VUX, QELIX_LEVEL_UNCHECKED_WRITE),
                  "open the registry");
  return OpenStore(backend);
}
