// Small questions about this node, and formatting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/os.h"
#include "qelix.h"

// From the home's configuration; for a home without one, the machine's own host name.
std::optional<std::string> cu_host_name(const pkg_ctx* process);
std::optional<std::string> cu_private_address(const pkg_ctx* process);
std::optional<std::string> cu_cluster_name(const pkg_ctx* process);
// Nothing when local clients connect through the home's socket.
std::optional<uint32_t> cu_tcp_base_port(const pkg_ctx* process);
// What one request of a user other than root and the home's owner may move or delete; the default
// for a home without a configuration.
uint32_t cu_user_max_changed_keys(const pkg_ctx* process);

std::string cu_format_os_status(const os_status& status);
void cu_hex_dump(std::span<const uint8_t> bytes,
                 const std::function<void(const char*)>& print_line);
