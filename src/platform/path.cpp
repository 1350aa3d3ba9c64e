/*
 * Joins path parts, adding a slash only where the directory lacks one; the length test leaves room
 * for a terminating null.
 */
#include "platform/path.h"

#include "qelix.h"

std::optional<std::string> path_compose(std::string_view directory, std::string_view name,
                                        std::string_view extension) {
  std::string path(directory);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += name;
  if (!extension.empty() && extension != "exe") path.append(".").append(extension);
  if (path.size() >= QELIX_PATH_SIZE) return std::nullopt;
  return path;
}
