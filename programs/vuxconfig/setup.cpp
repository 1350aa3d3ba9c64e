/*
 * Creates a new cluster on disk from the options of -setup. All choices go into a Plan first, so
 * wrong options are refused before anything is written. Then the target directory is checked, the
 * homes are filled one by one, each with its configuration and local store, and the cluster store
 * is made last, through the first home. A Directories object spans all the writing and removes
 * what it made if an exception passes through.
 */
#include "setup.h"

#include <sys/random.h>

#include <cstdio>
#include <filesystem>

#include "open_store.h"
#include "options.h"
#include "platform/diag.h"
#include "platform/durable_file.h"
#include "platform/os.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/version.h"

namespace fs = std::filesystem;

namespace {

constexpr mode_t PUBLIC_DIRECTORY = 0755;
constexpr mode_t PRIVATE_DIRECTORY = 0700;
// The sticky bit lets every user add files, but a file can be removed or renamed only by its
// owner, the directory's owner or root.
constexpr mode_t EVERYONES_DIRECTORY = 01777;
constexpr mode_t PUBLIC_FILE = 0644;
constexpr mode_t PRIVATE_FILE = 0600;

using VersionKeys = std::map<std::string, std::string>;  // below SYSTEM.version

struct Plan {
  std::string directory;
  NodeConfig config;  // without what differs from node to node
  std::string active_version;
  uint32_t format = 0;
  // One key for the whole cluster: make_home writes the same bytes into each home.
  std::string cluster_key;

  [[nodiscard]] std::string shared() const { return directory + "/shared"; }
  [[nodiscard]] std::string home(const ClusterNode& node) const {
    return directory + "/" + node.host;
  }
};

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  // A short result counts as a failure too, since the rest of the string would still be zeros.
  if (::getrandom(bytes.data(), count, 0) != static_cast<ssize_t>(count)) {
    throw std::runtime_error("the system has no random numbers");
  }
  return bytes;
}

// Unique, so that clusters can share a disk group or an etcd.
std::string new_cluster_name() {
  // 26 to the power of 8 gives about 209 billion names, each 16 characters long with the prefix.
  constexpr size_t LETTERS = 8;
  constexpr uint8_t ALPHABET = 26;
  std::string name = "cluster-";
  // The byte is unsigned so that the remainder cannot be negative, as it could be with a signed
  // char. For example, 53 % 26 is 1, which gives 'b'.
  for (const uint8_t byte : random_bytes(LETTERS)) name += static_cast<char>('a' + byte % ALPHABET);
  return name;
}

std::vector<ClusterNode> plan_nodes(const Options& options) {
  // Node numbers start at 1 and must stay below QELIX_MAX_NODES to fit a NodeMap, hence at most
  // 511 nodes.
  const uint32_t count = options.number("-nodes", 1, QELIX_MAX_NODES - 1, 1);
  std::vector<std::string> addresses = options.list("-addresses");
  if (addresses.size() > count) throw UsageError("-addresses names more addresses than nodes");
  // Fills up only what is missing: with three nodes and one address, nodes 2 and 3 get 127.0.0.1.
  addresses.resize(count, "127.0.0.1");
  std::vector<ClusterNode> nodes;
  for (uint32_t number = 1; number <= count; ++number) {
    nodes.push_back({number, "node" + std::to_string(number), addresses[number - 1]});
  }
  return nodes;
}

// Reads the directory and the cluster name from the plan, so both must be set before the call.
MembershipConfig plan_membership(const Options& options, const Plan& plan) {
  MembershipConfig membership;
  membership.misscount =
      options.number("-misscount", 1, MembershipConfig::MAX_MISSCOUNT, membership.misscount);
  if (options.has("-etcd")) {
    membership.provider = MembershipConfig::Provider::ETCD;
    membership.endpoints = options.list("-etcd");
    membership.prefix = "/qelix/" + plan.config.cluster_name + "/";
  } else {
    membership.directory = plan.shared() + "/membership";
  }
  return membership;
}

std::string plan_active_version(const Options& options) {
  const uint32_t version =
      options.has("-activeversion") ? ver_from_text(options.text("-activeversion")) : ver_library;
  // 0 is refused like a version newer than this software, which could not serve it.
  if (version == 0 || version > ver_library) {
    throw UsageError("-activeversion takes five dotted numbers, up to " + ver_to_text(ver_library));
  }
  // Converted back from the number, so the registry holds the uniform spelling and not the user's
  // own.
  return ver_to_text(version);
}

Plan make_plan(const Options& options) {
  Plan plan;
  // The appended "" adds a trailing slash, which parent_path then takes off. In /srv, "x/../c1"
  // becomes "/srv/x/../c1/", then "/srv/c1/", then "/srv/c1". Without the slash, parent_path would
  // cut off c1 itself.
  plan.directory = (fs::absolute(options.text("-setup")) / "").lexically_normal().parent_path();
  plan.config.cluster_name = new_cluster_name();
  plan.config.nodes = plan_nodes(options);
  plan.config.membership = plan_membership(options, plan);
  const uint32_t devices = options.number("-devices", 1, QELIX_MAX_DEVICES, 1);
  // Slots count from 0 and file names from 1, so slot 0 holds device1.
  for (uint32_t slot = 0; slot < devices; ++slot) {
    plan.config.devices[slot] = plan.shared() + "/device" + std::to_string(slot + 1);
  }
  plan.active_version = plan_active_version(options);
  plan.format =
      options.number("-format", QELP_FORMAT_OLD, QELP_FORMAT_CURRENT, QELP_FORMAT_CURRENT);
  plan.cluster_key = random_bytes(CLUSTER_KEY_SIZE);
  return plan;
}

// Root's programs go wherever the homes' paths lead: nobody else may be able to change those.
void refuse_untrusted_directory(const Plan& plan) {
  if (os_current_user_id() != OS_ROOT) return;
  if (const std::optional<std::string> doubtful =
          path_untrusted_directory(plan.directory, OS_ROOT)) {
    throw std::runtime_error("will not set up in " + plan.directory + ": " + *doubtful +
                             " belongs to another user than root, or another user may write it");
  }
}

// One device or one node configuration is enough to refuse, so the remains of a partly removed
// cluster are not overwritten. This must run before make_home, which writes those configurations.
void refuse_existing_registry(const Plan& plan) {
  std::vector<std::string> signs(plan.config.devices.begin(), plan.config.devices.end());
  for (const ClusterNode& node : plan.config.nodes) {
    signs.push_back(node_config_path(plan.home(node)));
  }
  for (const std::string& sign : signs) {
    if (fs::exists(sign)) throw std::runtime_error(plan.directory + " already holds a registry");
  }
}

// Makes directories, whatever the umask, and takes them away again unless they are kept.
class Directories {
 public:
  Directories() = default;
  // A copy would remove the same directories at its own end, even after keep() on the original.
  Directories(const Directories&) = delete;
  Directories& operator=(const Directories&) = delete;
  // Takes the error_code form because an exception thrown during unwinding would end the process.
  // Removing a parent takes its whole tree along, files included; its children, later in the list,
  // are then simply not found.
  ~Directories() {
    std::error_code ignored;
    for (const fs::path& path : made_) fs::remove_all(path, ignored);
  }

  void make(const fs::path& path, mode_t mode = PUBLIC_DIRECTORY) {
    fs::path partial;
    // Walks down from the root, so that each missing parent is made and recorded too. Only the
    // last component gets the wanted mode: for fesk/auth, fesk becomes 0755 and auth 0700.
    for (const fs::path& component : path) {
      partial /= component;
      // A directory that is already there, even one that appears between the two calls, keeps its
      // mode and is not recorded, so a failure does not remove it.
      if (fs::is_directory(partial) || !fs::create_directory(partial)) continue;
      // Recorded before the steps that may throw, so that a failure in them still removes it.
      made_.push_back(partial);
      fs::permissions(partial, static_cast<fs::perms>(partial == path ? mode : PUBLIC_DIRECTORY));
      sync_parent_directory(partial);
    }
  }
  void keep() { made_.clear(); }

 private:
  std::vector<fs::path> made_;
};

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  if (const int error = replace_file_durably(path, content, mode)) {
    throw std::runtime_error("cannot write " + path + ": " + error_number_text(error));
  }
}

qelix_security owned_attribute(uint32_t group_perm, uint32_t other_perm) {
  os_status status;
  std::string user;
  std::string group;
  if (os_current_user_name(status, user) != OS_OK ||
      os_current_primary_group(status, group) != OS_OK) {
    throw std::runtime_error("the present user or the user's group has no name");
  }
  qelix_security security{QELIX_PERM_ALL, group_perm, other_perm};
  // copy writes no NUL. The struct starts out zeroed and the last byte is left alone, so the name
  // stays terminated; a longer name is cut.
  user.copy(security.user_name, sizeof security.user_name - 1);
  group.copy(security.group_name, sizeof security.group_name - 1);
  return security;
}

void make_store(const std::string& home, uint32_t kind, uint32_t format, const VersionKeys& keys) {
  const pkg_ctx process{home};
  qelp_ctx* backend = nullptr;
  require_success(qelp_setup(&backend, &process, kind, QELIX_LEVEL_STORAGE,
                             owned_attribute(QELIX_PERM_MOVE, QELIX_PERM_NONE), format),
                  "set up the store");
  // Takes the handle over only after a successful setup, and from here closes it on every way out.
  const OpenStore store(backend);
  StoreKey system;
  require_success(qelp_open(backend, "SYSTEM", system), "open SYSTEM");
  // The version keys can be browsed by group and others, unlike the store itself, which gives
  // others no rights.
  const qelix_security security = owned_attribute(QELIX_PERM_BROWSE, QELIX_PERM_BROWSE);
  for (const auto& [name, version] : keys) {
    StoreKey key;
    uint32_t disposition = 0;
    // The size counts the NUL: a version of 10 characters is stored as 11 bytes.
    const ValueView value{QELIX_TYPE_TEXT, {version.c_str(), version.size() + 1}};
    require_success(qelp_create_n_set_key(backend, system, "SYSTEM.version." + name, security, key,
                                          disposition, value),
                    "record the versions");
  }
}

void make_home(const Plan& plan, const ClusterNode& node, Directories& directories) {
  const std::string home = plan.home(node);
  const std::string& cluster = plan.config.cluster_name;
  for (const char* name : {"/etc", "/bin", "/run"}) directories.make(home + name);
  directories.make(home + "/fesk/auth", PRIVATE_DIRECTORY);
  directories.make(home + "/log/" + node.host + "/client", EVERYONES_DIRECTORY);
  directories.make(home + "/log/" + node.host + "/server");  // the servers' logs: no other user's
  directories.make(home + "/cdata/" + cluster);
  directories.make(home + "/cdata/" + node.host);
  // Developer mode looks for the settings below log/.
  for (const char* admin : {"/fesk/admin", "/log/fesk/admin"}) {
    directories.make(home + admin);
    write_file(home + admin + "/vuxlog.ini", diag_default_settings(), PUBLIC_FILE);
  }
  write_file(cluster_key_path(home), plan.cluster_key, PRIVATE_FILE);
  // Links to the running program instead of copying it, so the link breaks if that program is
  // moved.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), home + "/bin/vuxconfig");

  // A copy, because the plan is shared by all nodes and must stay free of one node's number and
  // local device.
  NodeConfig config = plan.config;
  config.node_number = node.number;
  config.local_devices[0] = home + "/cdata/local.nax";
  // Must come before make_store, which passes on the home but no device path.
  if (std::string error; !node_config_save(home, config, error)) throw std::runtime_error(error);
  const std::string software = ver_to_text(ver_library);
  // The local store takes the current format whatever -format says; that option applies to the
  // cluster store alone.
  make_store(home, QELIX_KIND_NAX, QELP_FORMAT_CURRENT,
             {{"activeversion", software}, {"localhost", software}});
}

// Node 2, for example, gets hostnames.node2 and node_numbers.node2, both with this software's
// version, while activeversion may be an older one.
void make_cluster_store(const Plan& plan) {
  VersionKeys keys{{"activeversion", plan.active_version}};
  for (const ClusterNode& node : plan.config.nodes) {
    keys["hostnames." + node.host] = ver_to_text(ver_library);
    keys["node_numbers.node" + std::to_string(node.number)] = ver_to_text(ver_library);
  }
  // Made once, since every home's configuration names the same shared devices.
  make_store(plan.home(plan.config.nodes.front()), QELIX_KIND_VUX, plan.format, keys);
}

}  // namespace

void set_up_cluster(std::span<char*> arguments) {
  const Plan plan = make_plan(Options(arguments,
                                      {"-setup", "-nodes", "-devices", "-misscount",
                                       "-activeversion", "-format", "-etcd", "-addresses"},
                                      {}));
  refuse_untrusted_directory(plan);
  refuse_existing_registry(plan);
  Directories directories;
  directories.make(plan.shared());
  // Another user may have made a missing directory first, in one that all may write such as /tmp.
  refuse_untrusted_directory(plan);
  if (const std::string& membership = plan.config.membership.directory; !membership.empty()) {
    directories.make(membership, PRIVATE_DIRECTORY);
  }
  for (const ClusterNode& node : plan.config.nodes) make_home(plan, node, directories);
  make_cluster_store(plan);
  // Must follow the last step that can fail in the setup, because nothing is removed after it.
  directories.keep();
  std::printf("Set up %s in %s.\n", plan.config.cluster_name.c_str(), plan.directory.c_str());
}
