#include "util/switches.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "platform/diag.h"
#include "platform/process.h"

namespace {

using Value = std::optional<std::string>;

// The most characters that a variable may have; a longer one is not set.
constexpr size_t DEVELOPER_LENGTH = 15;
constexpr size_t SWITCH_LENGTH = 31;
constexpr size_t EMULATION_LENGTH = 7;
constexpr size_t NUMBER_LENGTH = 9;
constexpr size_t IPC_KEY_LENGTH = 22;

constexpr int32_t MAX_QIM_CACHE_SIZE = 100;
constexpr const char* DEVICE_VALUES[] = {"qelix_VUX", "qelix_VUX_MIRROR"};

Value read_switch(bool dev, const char* variable, size_t max_length = SWITCH_LENGTH) {
  return dev ? env_get(variable, max_length) : std::nullopt;
}

bool is_exactly_true(const Value& value) { return value == "TRUE" || value == "true"; }

bool is_true_in_any_case(const Value& value) {
  constexpr std::string_view WORD = "true";
  return value && std::equal(value->begin(), value->end(), WORD.begin(), WORD.end(),
                             [](char given, char lower) {
                               return given == lower || given == lower - 'a' + 'A';
                             });
}

std::optional<int32_t> as_number(const Value& value) {
  if (!value) return std::nullopt;
  int32_t number = 0;
  const char* end = value->data() + value->size();
  const auto result = std::from_chars(value->data(), end, number);
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return number;
}

bool exact_switch(bool dev, const char* variable) {
  if (!dev) return false;
  const bool set = is_exactly_true(read_switch(dev, variable));
  diag_trace(NO_COMP, 2, "udp: %s environment is %s", variable, set ? "set" : "NOT set");
  return set;
}

bool matching_switch(bool dev, const char* reader, const char* variable, const char* wanted) {
  if (!dev) return false;
  const Value value = read_switch(dev, variable);
  if (!value) {
    diag_trace(NO_COMP, 2, "%s: %s environment is NOT set", reader, variable);
    return false;
  }
  if (wanted != nullptr && *value != wanted) {
    diag_trace(NO_COMP, 2, "%s: %s environment [%s] isn't [%s]", reader, variable, value->c_str(),
               wanted);
    return false;
  }
  diag_trace(NO_COMP, 2, "%s: %s environment is set to [%s]%s", reader, variable, value->c_str(),
             wanted == nullptr ? " with NULL matching value" : "");
  return true;
}

void log_not_set(const char* variable) {
  diag_trace(NO_COMP, 2, "udp: Environment var [%s] is NOT set", variable);
}

std::string local_ipc_key(bool dev, std::string_view home) {
  if (!dev) return "qelix_local_conn";
  if (const Value cluster = read_switch(dev, "JAT_CLUSTERNAME", IPC_KEY_LENGTH)) return *cluster;
  std::string key(home.rbegin(), home.rend());
  key.resize(std::min(key.size(), IPC_KEY_LENGTH));
  std::replace_if(
      key.begin(), key.end(), [](char each) { return each == '/' || each == '\\'; }, 'O');
  return key;
}

}  // namespace

bool udp_developer_env_set() {
  return is_exactly_true(env_get("VUX_DEVELOPER_ENV", DEVELOPER_LENGTH));
}

void udp_print_banner(bool dev) {
  if (!dev) return;
  constexpr size_t ROW_LENGTH = 61;
  const std::string row(ROW_LENGTH, '*');
  diag_trace(NO_COMP, 2, "%s", row.c_str());
  diag_trace(NO_COMP, 2,
             "THIS IS THE DEVELOPER VERSION OF VUX LIBRARY. THIS LINE SHOULD NEVER BE SEEN IN A "
             "RELEASE OR PRODUCTION");
  diag_trace(NO_COMP, 2, "%s", row.c_str());
}

std::string udp_local_ipc_addr(bool dev, std::string_view suffix, std::string_view home) {
  return "(ADDRESS=(PROTOCOL=ipc)(KEY=" + local_ipc_key(dev, home).append(suffix) + "))";
}

uint32_t udp_delay_req_env_set(bool dev) {
  if (!dev) return 0;
  constexpr const char* VARIABLE = "VUX_SRV_DELAY_REQ_OP_ID";
  const Value value = read_switch(dev, VARIABLE);
  if (!value) {
    log_not_set(VARIABLE);
    return 0;
  }
  diag_trace(NO_COMP, 2, "udp: Environment var [%s]=[%s].", VARIABLE, value->c_str());
  const std::optional<int32_t> op_id = as_number(value);
  if (!op_id) {
    diag_trace(NO_COMP, 0, "udp: Error retrieving req delay op_id str [%s].", value->c_str());
    return 0;
  }
  if (*op_id <= 0) {
    diag_trace(NO_COMP, 0, "udp: Invalid op_id [%d].", *op_id);
    return 0;
  }
  diag_trace(NO_COMP, 2, "udp: Environment var [%s]=[%s]. req delay op_id [%d]", VARIABLE,
             value->c_str(), *op_id);
  return *op_id;
}

bool udp_backup_env_set(bool dev) { return exact_switch(dev, "VUX_BACKUP_TEST"); }

bool udp_version_env_set(bool dev) { return exact_switch(dev, "VUX_VERSION_TEST"); }

bool udp_superuser_env_set(bool dev, bool privileged) {
  return exact_switch(dev, "VUX_SUPERUSER") || privileged;
}

bool udp_failing_mas_conn_env_set(bool dev) {
  if (!dev) return false;
  constexpr const char* VARIABLE = "VUX_FAILING_MAS_CONN";
  if (!is_true_in_any_case(read_switch(dev, VARIABLE))) {
    log_not_set(VARIABLE);
    return false;
  }
  diag_trace(NO_COMP, 2, "udp: The environment var [%s] is set to true.", VARIABLE);
  return true;
}

uint32_t udp_node_emulation(bool dev) {
  if (!is_true_in_any_case(read_switch(dev, "KYT_NODE_EMULATION", EMULATION_LENGTH))) return 0;
  return std::max(0, as_number(read_switch(dev, "JAT_NODENUM", NUMBER_LENGTH)).value_or(0));
}

bool udp_upgrade_env_set(bool dev, const char* value) {
  return matching_switch(dev, __func__, "VUX_UPGRADE_TEST", value);
}

bool udp_upgradeintg_env_set(bool dev, const char* value) {
  return matching_switch(dev, __func__, "VUX_UPGRADEINTG_TEST", value);
}

bool udp_vote_env_set(bool dev, const char* value) {
  return matching_switch(dev, __func__, "VUX_VOTE_TEST", value);
}

bool udp_recover_env_set(bool dev, const char* value) {
  if (value != nullptr) return matching_switch(dev, "udp", "VUX_RECOVER", value);
  if (dev) diag_trace(NO_COMP, 2, "udp: VUX_RECOVER environment value passed was null");
  return false;
}

bool udp_device_env_set(bool dev, uint32_t index) {
  if (index < std::size(DEVICE_VALUES)) {
    return read_switch(dev, "VUX_DEVICE_TEST") == DEVICE_VALUES[index];
  }
  if (dev) diag_trace(NO_COMP, 2, "udp_device_env_set: invalid i (%d)", static_cast<int>(index));
  return false;
}

Value udp_get_vux_loc(bool dev) { return read_switch(dev, "VUX_LOC", QELIX_PATH_SIZE - 1); }
Value udp_get_nax_loc(bool dev) { return read_switch(dev, "NAX_LOC", QELIX_PATH_SIZE - 1); }
Value udp_get_vux9_loc(bool dev) { return read_switch(dev, "VUX9_LOC", QELIX_PATH_SIZE - 1); }

std::optional<int32_t> udp_qim_cache_size_env(bool dev) {
  const auto size = as_number(read_switch(dev, "VUX_QIM_CACHE_SIZE", NUMBER_LENGTH));
  return size && *size <= MAX_QIM_CACHE_SIZE ? size : std::nullopt;
}
