#include "util/paths.h"

#include "platform/diag.h"
#include "platform/path.h"

namespace {

std::optional<std::string> backup_step(std::string_view directory, std::string_view name,
                                       const char* complaint) {
  std::optional<std::string> path = path_compose(directory, name);
  if (!path) diag_trace(NO_COMP, 1, "%s", complaint);
  return path;
}

}  // namespace

std::optional<std::string> udp_get_log_loc(bool dev, std::string_view home) {
  return dev ? path_compose(home, "log") : std::string(home);
}

std::optional<std::string> udp_get_auth_loc(bool dev, std::string_view directory) {
  std::optional<std::string> path = path_compose(directory, dev ? "auth/auth" : "auth");
  if (!path) diag_trace(NO_COMP, 0, "a_init: AUTH LOC failed. Exiting");
  return path;
}

std::optional<std::string> udp_get_backup_loc(bool dev, std::string_view home,
                                              std::string_view name) {
  if (dev) {
    const auto log = backup_step(home, "log", "udp:1:failed to create backup location");
    return log ? backup_step(*log, "fesk", "udp:2:failed to create location") : std::nullopt;
  }
  const auto data = backup_step(home, "cdata", "udp:1:failed to create location");
  return data ? backup_step(*data, name, "udp:6:failed to create location") : std::nullopt;
}
