// Switches for tests and development, read from the environment on every call. Outside developer
// mode (`dev` false) each answers that it is not set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

bool udp_developer_env_set();
void udp_print_banner(bool dev);

// The address of the local server: a key, which developer mode derives from the home, and `suffix`.
std::string udp_local_ipc_addr(bool dev, std::string_view suffix, std::string_view home);

uint32_t udp_delay_req_env_set(bool dev);  // the operation to delay, or 0
bool udp_backup_env_set(bool dev);
bool udp_failing_mas_conn_env_set(bool dev);
bool udp_version_env_set(bool dev);
bool udp_superuser_env_set(bool dev, bool privileged);  // whether the caller counts as privileged
uint32_t udp_node_emulation(bool dev);                  // the emulated node's number, or 0

// Whether the switch holds `value`. A null `value` matches any, but none for the recovery switch.
bool udp_upgrade_env_set(bool dev, const char* value);
bool udp_upgradeintg_env_set(bool dev, const char* value);
bool udp_vote_env_set(bool dev, const char* value);
bool udp_recover_env_set(bool dev, const char* value);

bool udp_device_env_set(bool dev, uint32_t index);
std::optional<std::string> udp_get_vux_loc(bool dev);
std::optional<std::string> udp_get_nax_loc(bool dev);
std::optional<std::string> udp_get_vux9_loc(bool dev);
std::optional<int32_t> udp_qim_cache_size_env(bool dev);
