// Users and groups, process ids, child processes, the descriptor limit and the end of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Why a call of the cluster stack failed.
struct os_status {
  uint32_t category = 0;  // the code that the call returned
  int error_number = 0;   // the system's, or 0
  std::string operation;
  std::string detail;
};

inline constexpr uint32_t OS_OK = 0;
inline constexpr uint32_t OS_FAILED = 1;
inline constexpr uint32_t OS_NOT_FOUND = 3;
inline constexpr uint32_t OS_END_OF_OUTPUT = 4;

using os_user_id = uint32_t;
using os_group_id = uint32_t;

inline constexpr os_user_id OS_ROOT = 0;

// Knows who is privileged: root, and the owner of the home.
struct os_ctx;
os_ctx* os_context_init(const std::string& home);
void os_context_destroy(os_ctx* os);

os_user_id os_current_user_id();
uint32_t os_current_user_name(os_status& status, std::string& name);
uint32_t os_current_primary_group(os_status& status, std::string& name);
uint32_t os_user_name(os_status& status, os_user_id user, std::string& name);
uint32_t os_lookup_user_id(os_status& status, const char* name, os_user_id& user);
uint32_t os_lookup_group_id(os_status& status, const char* name, os_group_id& group);
uint32_t os_user_in_group_by_id(os_status& status, os_user_id user, os_group_id group,
                                bool& member);
uint32_t os_user_in_group_by_name(os_status& status, const char* user, const char* group,
                                  bool& member);
bool os_user_is_privileged(const os_ctx* os, os_user_id user);
os_user_id os_home_owner(const os_ctx* os);  // root when the home could not be found

uint32_t os_pid_self();

// Raises the soft limit of open descriptors to the hard one, and gives the soft limit now in force;
// 0 when even that cannot be read. A failure is logged.
uint64_t os_raise_descriptor_limit();

[[noreturn]] void os_exit_now(int exit_status);  // runs no handlers and no destructors

// A child whose output and errors come through one pipe. It does not outlive the thread that
// started it, and is killed when it is dropped before os_child_wait.
struct os_child;
struct os_child_deleter {
  void operator()(os_child* child) const;
};
using ChildProcess = std::unique_ptr<os_child, os_child_deleter>;

// Whom a child that a root process runs for a home of another user's runs as: that user, with its
// groups. The owner may replace the programs of its home, and must gain no rights by them.
struct os_account {
  os_user_id user = 0;
  os_group_id group = 0;
  std::vector<os_group_id> groups;
};
// Leaves `account` empty when the child keeps the process's own rights.
uint32_t os_child_account(os_status& status, const std::string& home,
                          std::optional<os_account>& account);

// Runs `program` without a shell, with `home` as its home, and as os_child_account gives.
uint32_t os_child_spawn(os_status& status, const std::string& program,
                        const std::vector<std::string>& arguments, const std::string& home,
                        ChildProcess& child);
// Waits for up to `max_size` bytes of output; OS_END_OF_OUTPUT after the last.
uint32_t os_child_read(os_status& status, os_child* child, size_t max_size, std::string& output);
// A child that a signal ended has a non-zero exit code.
uint32_t os_child_wait(os_status& status, os_child* child, int& exit_code);

// False when the system has no randomness to give.
bool rand_u32(uint32_t& number);
