/*
 * Answers questions about this node by loading the home's configuration anew for each call, so an
 * answer follows the file as it is now, at the price of a load. Without a configuration a call
 * gives nothing or falls back on a default.
 */
#include "platform/cluster_utils.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/durable_file.h"
#include "platform/node_config.h"
#include "platform/process.h"

namespace {

constexpr size_t BYTES_PER_LINE = 16;

std::optional<NodeConfig> config_of(const pkg_ctx* process) {
  std::string error;
  // The reason for a failed load is dropped here; callers just see that there is no configuration.
  return node_config_load(process->home, error);
}

std::string hex(size_t number, int digits) {
  // Two digits for each byte of a size_t and the closing zero, so no number is cut short; `digits`
  // is a minimum width.
  std::array<char, 2 * sizeof number + 1> text{};
  std::snprintf(text.data(), text.size(), "%0*zx", digits, number);
  return text.data();
}

}  // namespace

std::optional<std::string> cu_host_name(const pkg_ctx* process) {
  if (const auto config = config_of(process)) return config->self().host;
  std::array<char, QELIX_HOST_NAME_SIZE> name{};
  // The last byte is held back and stays zero, because gethostname need not terminate a name that
  // it cuts.
  if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  return name.data();
}

std::optional<std::string> cu_private_address(const pkg_ctx* process) {
  if (const auto config = config_of(process)) return config->self().address;
  return std::nullopt;
}

std::optional<std::string> cu_cluster_name(const pkg_ctx* process) {
  if (const auto config = config_of(process)) return config->cluster_name;
  return std::nullopt;
}

std::optional<uint32_t> cu_tcp_base_port(const pkg_ctx* process) {
  if (const auto config = config_of(process)) return config->tcp_base_port;
  return std::nullopt;
}

uint32_t cu_user_max_changed_keys(const pkg_ctx* process) {
  if (const auto config = config_of(process)) return config->user_max_changed_keys;
  return DEFAULT_USER_MAX_CHANGED_KEYS;
}

std::string cu_format_os_status(const os_status& status) {
  std::string text = status.operation.empty() ? "A system service" : status.operation;
  text += " failed with status " + std::to_string(status.category);
  if (!status.detail.empty()) text += ": " + status.detail;
  if (status.error_number != 0) text += ": " + error_number_text(status.error_number);
  return text;
}

void cu_hex_dump(std::span<const uint8_t> bytes,
                 const std::function<void(const char*)>& print_line) {
  // 20 bytes give two lines, "0000:" with 16 bytes and "0010:" with 4. The text passed to
  // `print_line` lasts only for that call.
  for (size_t offset = 0; offset < bytes.size(); offset += BYTES_PER_LINE) {
    std::string line = hex(offset, 4) + ":";
    const size_t count = std::min(BYTES_PER_LINE, bytes.size() - offset);
    for (const uint8_t byte : bytes.subspan(offset, count)) line += " " + hex(byte, 2);
    print_line(line.c_str());
  }
}
