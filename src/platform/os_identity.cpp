// Users and groups, from the system's name service.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/os.h"

// The owner is read once, when the context is made; a later change of owner shows only in a new
// context.
struct os_ctx {
  os_user_id home_owner;
};

namespace {

constexpr os_user_id ROOT = 0;
// look_up doubles the buffer from this size to the largest: 1024 bytes to 16 MiB makes at most 15
// tries.
constexpr size_t FIRST_BUFFER_SIZE = 1024;
constexpr size_t MAX_BUFFER_SIZE = size_t{1} << 24;
constexpr int FIRST_GROUP_COUNT = 32;

// An entry of the user or the group database, with the buffer that its texts lie in.
template <typename Entry>
struct Found {
  // Its text pointers lead into the buffer, so a copy of this record would still refer to the
  // original's buffer.
  Entry entry{};
  std::vector<char> buffer;
};

// Serves users and groups, by id or by name, since the four reentrant queries share one shape.
// ERANGE starts the loop and afterwards means that the texts did not fit.
template <typename Entry, typename Key>
uint32_t look_up(os_status& status, int (*query)(Key, Entry*, char*, size_t, Entry**), Key key,
                 const std::string& what, Found<Entry>& found) {
  Entry* result = nullptr;
  int error = ERANGE;
  for (size_t size = FIRST_BUFFER_SIZE; error == ERANGE && size <= MAX_BUFFER_SIZE; size *= 2) {
    found.buffer.resize(size);
    error = query(key, &found.entry, found.buffer.data(), size, &result);
  }
  if (result != nullptr) return OS_OK;
  // A null result with error 0 says that there is no such entry, but some name services give
  // ENOENT or ESRCH instead. ERANGE after the largest buffer counts as a failure.
  const bool unknown = error == 0 || error == ENOENT || error == ESRCH;
  status = unknown ? os_status{OS_NOT_FOUND, 0, "Looking up " + what, "it is not known here"}
                   : os_status{OS_FAILED, error, "Looking up " + what};
  return status.category;
}

uint32_t find_user(os_status& status, os_user_id user, Found<passwd>& found) {
  return look_up(status, getpwuid_r, user, "the user with id " + std::to_string(user), found);
}

uint32_t find_user(os_status& status, const char* name, Found<passwd>& found) {
  return look_up(status, getpwnam_r, name, std::string("the user ") + name, found);
}

// Empty when the name service cannot tell.
std::vector<gid_t> groups_of(const passwd& user) {
  std::vector<gid_t> groups(FIRST_GROUP_COUNT);
  int count = FIRST_GROUP_COUNT;
  // A negative return means that the list was too short, and count then holds the number needed: a
  // user in 40 groups fails with 32, and the next call has room for 40.
  while (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
    // Without a larger count the same call would fail again for ever.
    if (static_cast<size_t>(count) <= groups.size()) return {};
    groups.resize(count);
  }
  groups.resize(count);
  return groups;
}

// The primary group needs no list, so it is tested first. A list that cannot be had counts as no
// membership.
bool is_member(const passwd& user, os_group_id group) {
  if (user.pw_gid == group) return true;
  const std::vector<gid_t> groups = groups_of(user);
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

// Null when memory runs out. The functions that take the context accept null, and then only root
// is privileged.
os_ctx* os_context_init(const std::string& home) {
  struct stat status {};
  return new (std::nothrow) os_ctx{::stat(home.c_str(), &status) == 0 ? status.st_uid : ROOT};
}

void os_context_destroy(os_ctx* os) { delete os; }

bool os_user_is_privileged(const os_ctx* os, os_user_id user) {
  return user == ROOT || (os != nullptr && user == os->home_owner);
}

os_user_id os_home_owner(const os_ctx* os) { return os != nullptr ? os->home_owner : ROOT; }

os_user_id os_current_user_id() { return ::geteuid(); }

uint32_t os_current_user_name(os_status& status, std::string& name) {
  return os_user_name(status, os_current_user_id(), name);
}

// The user's, not the process's: a server can check only what the name service knows.
uint32_t os_current_primary_group(os_status& status, std::string& name) {
  Found<passwd> user;
  if (const uint32_t rc = find_user(status, os_current_user_id(), user)) return rc;
  const gid_t id = user.entry.pw_gid;
  Found<group> found;
  const uint32_t rc =
      look_up(status, getgrgid_r, id, "the group with id " + std::to_string(id), found);
  if (rc == OS_OK) name = found.entry.gr_name;
  return rc;
}

uint32_t os_user_name(os_status& status, os_user_id user, std::string& name) {
  Found<passwd> found;
  const uint32_t rc = find_user(status, user, found);
  if (rc == OS_OK) name = found.entry.pw_name;
  return rc;
}

uint32_t os_lookup_user_id(os_status& status, const char* name, os_user_id& user) {
  Found<passwd> found;
  const uint32_t rc = find_user(status, name, found);
  if (rc == OS_OK) user = found.entry.pw_uid;
  return rc;
}

uint32_t os_lookup_group_id(os_status& status, const char* name, os_group_id& group) {
  Found<struct group> found;
  const uint32_t rc = look_up(status, getgrnam_r, name, std::string("the group ") + name, found);
  if (rc == OS_OK) group = found.entry.gr_gid;
  return rc;
}

uint32_t os_user_in_group_by_id(os_status& status, os_user_id user, os_group_id group,
                                bool& member) {
  Found<passwd> found;
  const uint32_t rc = find_user(status, user, found);
  // Written on failure too, so the caller never finds a stale true.
  member = rc == OS_OK && is_member(found.entry, group);
  return rc;
}

uint32_t os_user_in_group_by_name(os_status& status, const char* user, const char* group,
                                  bool& member) {
  Found<passwd> found;
  os_group_id group_id = 0;
  // The group comes first, so when both names are unknown the status speaks of the group.
  uint32_t rc = os_lookup_group_id(status, group, group_id);
  if (rc == OS_OK) rc = find_user(status, user, found);
  member = rc == OS_OK && is_member(found.entry, group_id);
  return rc;
}

// An owner unknown to the name service keeps the home's group and no others.
uint32_t os_child_account(os_status& status, const std::string& home,
                          std::optional<os_account>& account) {
  account.reset();
  struct stat owned {};
  // Changing to another user takes root's rights, so any other process keeps its own.
  if (::geteuid() != ROOT) return OS_OK;
  if (::stat(home.c_str(), &owned) != 0) {
    status = {OS_FAILED, errno, "Finding the owner of " + home};
    return OS_FAILED;
  }
  if (owned.st_uid == ROOT) return OS_OK;
  // The home's own group stands in until the name service gives the owner's primary group.
  account = os_account{.user = owned.st_uid, .group = owned.st_gid};
  Found<passwd> found;
  const uint32_t rc = find_user(status, owned.st_uid, found);
  if (rc == OS_NOT_FOUND) return OS_OK;
  if (rc != OS_OK) return rc;
  account->group = found.entry.pw_gid;
  account->groups = groups_of(found.entry);
  // A successful list holds at least the primary group, so an empty one means that it could not be
  // read. The child is then refused rather than started without its groups.
  if (!account->groups.empty()) return OS_OK;
  status = {OS_FAILED, 0, std::string("Finding the groups of ") + found.entry.pw_name};
  return OS_FAILED;
}
