// The -setup of vuxconfig, until programs/vuxconfig/ exists.
#include <filesystem>
#include <fstream>

#include "platform/diag.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/store.h"
#include "util/text.h"

namespace fs = std::filesystem;
using std::string, std::to_string;

// An empty text gives no items, which main relies on when -addresses is not given.
static std::vector<string> split(const string& t) {
  std::vector<string> v;
  std::istringstream in(t);
  for (string s; getline(in, s, ',');) v.push_back(s);
  return v;
}

// Makes one store, then writes each entry of keys below SYSTEM.version. A failed setup ends the
// program with status 1.
static void fill(const string& home, uint32_t kind, uint32_t format,
                 const std::map<string, string>& keys) {
  qelix_security sec{63, 52, 0, "root", "root"};
  const pkg_ctx p{home};
  qelp_ctx* b = nullptr;
  if (qelp_setup(&b, &p, kind, 4, sec, format) != 0) exit(1);
  // The store was made with the first set of rights; from here the same struct serves the keys
  // with other ones.
  sec.group_perm = sec.other_perm = 3;
  StoreKey top, k;
  uint32_t d = 0;
  qelp_open(b, "SYSTEM", top);
  // The value's size includes the NUL, so "11.2.0.4.0" takes 11 bytes.
  for (auto& [n, v] : keys)
    qelp_create_n_set_key(b, top, "SYSTEM.version." + n, sec, k, d, {3, {v.c_str(), v.size() + 1}});
  qelp_terminate(b, 0);
}

int main(int argc, char** argv) {
  const string sv = "11.2.0.4.0";
  std::map<string, string> o{{"-nodes", "1"},
                             {"-devices", "1"},
                             {"-misscount", "5"},
                             {"-activeversion", sv},
                             {"-format", "3"}};
  // Reads the arguments in pairs over the defaults, so a name given twice keeps its last value. A
  // last argument without a partner is left out.
  for (int i = 1; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
  // at() throws if -setup is missing, as it is the one option without a default that the program
  // cannot do without.
  const string dir = fs::absolute(o.at("-setup"));
  // Makes the target and shared directories on the way, which the devices need even when
  // membership is in etcd.
  fs::create_directories(dir + "/shared/membership");
  uint32_t r = 0;
  rand_u32(r);
  NodeConfig c{.cluster_name = "c" + to_string(r)};
  const auto addresses = split(o["-addresses"]);
  std::map<string, string> keys{{"activeversion", o["-activeversion"]}};
  // With two addresses and three nodes, node 3 gets 127.0.0.1. Addresses beyond the node count are
  // not used.
  for (uint32_t n = 1; n <= std::stoul(o["-nodes"]); ++n) {
    c.nodes.push_back(
        {n, "node" + to_string(n), n <= addresses.size() ? addresses[n - 1] : "127.0.0.1"});
    keys["hostnames.node" + to_string(n)] = keys["node_numbers.node" + to_string(n)] = sv;
  }
  for (uint32_t d = 0; d < std::stoul(o["-devices"]); ++d)
    c.devices[d] = dir + "/shared/device" + to_string(d + 1);
  c.membership.misscount = std::stoul(o["-misscount"]);
  // Looking up an option that was not given adds an empty entry, so an absent -etcd selects the
  // shared directory.
  if (o["-etcd"].empty()) {
    c.membership.directory = dir + "/shared/membership";
  } else {
    c.membership.provider = MembershipConfig::Provider::ETCD;
    c.membership.endpoints = split(o["-etcd"]);
    c.membership.prefix = "/qelix/" + c.cluster_name + "/";
  }
  for (const ClusterNode& n : c.nodes) {
    const string home = dir + "/" + n.host;
    for (const string& d : std::vector<string>{"etc", "bin", "run", "fesk/admin", "fesk/auth",
                                               "log/fesk/admin", "log/" + n.host + "/client",
                                               "cdata/" + n.host, "cdata/" + c.cluster_name})
      fs::create_directories(home + "/" + d);
    // Set separately, because create_directories applies the umask and cannot set the sticky bit.
    fs::permissions(home + "/log/" + n.host + "/client", fs::perms{01777});
    std::ofstream(home + "/fesk/admin/vuxlog.ini") << diag_default_settings();
    std::ofstream(home + "/log/fesk/admin/vuxlog.ini") << diag_default_settings();
    std::ofstream(cluster_key_path(home)) << (c.cluster_name + string(32, 'k')).substr(0, 32);
    // The one configuration is reused: these two fields are overwritten for each node and saved
    // before the next turn.
    c.node_number = n.number;
    c.local_devices[0] = home + "/cdata/local.nax";
    if (string e; !node_config_save(home, c, e)) return puts(e.c_str()), 1;
    // Follows the saving of the configuration, because fill gets the home but no device path.
    fill(home, QELIX_KIND_NAX, 3, {{"activeversion", sv}, {"localhost", sv}});
  }
  // Runs once, after all homes are complete, and is the only place where -format takes effect.
  fill(dir + "/node1", QELIX_KIND_VUX, std::stoul(o["-format"]), keys);
}
