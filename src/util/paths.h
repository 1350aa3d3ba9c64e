// Places below the home. Developer mode keeps them all below its log directory. Each gives
// nothing when the path would be too long.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::optional<std::string> udp_get_log_loc(bool dev, std::string_view home);
std::optional<std::string> udp_get_auth_loc(bool dev, std::string_view directory);
// `name` is the cluster's, or for the node-local registry the host's.
std::optional<std::string> udp_get_backup_loc(bool dev, std::string_view home,
                                              std::string_view name);
