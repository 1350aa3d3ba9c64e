/*
 * Checks the settings read from environment variables, which count in developer mode only. A table
 * pairs each variable with the function that reads it and the answers expected for sample values,
 * and one loop runs through them all. A second test covers the local address, whose key depends on
 * the mode, the cluster name and the home.
 */
#include "util/switches.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/variable.h"

namespace {

struct Switch {
  const char* variable;
  // Takes the developer mode; the lambdas in the table fix the other arguments, so that functions
  // with different parameters fit one type.
  std::function<uint32_t(bool)> read;
  std::vector<std::pair<const char*, uint32_t>> answers;  // in developer mode
};

TEST(Switches, TakeTheirOwnValuesAndOnlyInDeveloperMode) {
  const ScopedVariable emulation("KYT_NODE_EMULATION", "True");
  const Switch switches[] = {
      {"VUX_BACKUP_TEST", udp_backup_env_set, {{"TRUE", 1}, {"true", 1}, {"True", 0}}},
      {"VUX_VERSION_TEST", udp_version_env_set, {{"true", 1}, {"1", 0}}},
      {"VUX_FAILING_MAS_CONN", udp_failing_mas_conn_env_set, {{"tRuE", 1}, {"truer", 0}}},
      {"VUX_SRV_DELAY_REQ_OP_ID", udp_delay_req_env_set, {{"12", 12}, {"-3", 0}, {"12x", 0}}},
      {"JAT_NODENUM", udp_node_emulation, {{"3", 3}, {"three", 0}}},
      {"VUX_SUPERUSER", [](bool dev) { return udp_superuser_env_set(dev, false); }, {{"TRUE", 1}}},
      {"VUX_UPGRADE_TEST",
       [](bool dev) { return udp_upgrade_env_set(dev, "a"); },
       {{"a", 1}, {"ab", 0}}},
      {"VUX_UPGRADEINTG_TEST",
       [](bool dev) { return udp_upgradeintg_env_set(dev, nullptr); },
       {{"anything", 1}, {"", 0}}},
      {"VUX_RECOVER", [](bool dev) { return udp_recover_env_set(dev, nullptr); }, {{"a", 0}}},
      {"VUX_DEVICE_TEST",
       [](bool dev) { return udp_device_env_set(dev, 1); },
       {{"qelix_VUX_MIRROR", 1}, {"qelix_VUX", 0}}},
      {"VUX_QIM_CACHE_SIZE",
       [](bool dev) { return udp_qim_cache_size_env(dev).value_or(0); },
       {{"100", 100}, {"101", 0}}},
  };
  for (const Switch& each : switches) {
    // Asked before the variable is set, so the test needs an environment that does not already
    // turn the switch on.
    EXPECT_EQ(each.read(true), 0U) << each.variable;
    for (const auto& [value, answer] : each.answers) {
      const ScopedVariable variable(each.variable, value);
      EXPECT_EQ(each.read(true), answer) << each.variable << "=" << value;
      EXPECT_EQ(each.read(false), 0U) << each.variable << "=" << value;
    }
  }
  // The second argument turns this one on even outside developer mode.
  EXPECT_TRUE(udp_superuser_env_set(false, true));
}

TEST(Switches, InDeveloperModeTheLocalAddressComesFromTheClusterNameOrTheHome) {
  // The key is this path backwards, with O for each slash, and ends after 22 characters, at the s
  // of "apps".
  constexpr const char* HOME = "/srv/apps/cluster/release/home";
  EXPECT_EQ(udp_local_ipc_addr(true, "_0", HOME),
            "(ADDRESS=(PROTOCOL=ipc)(KEY=emohOesaelerOretsulcOs_0))");
  const ScopedVariable name("JAT_CLUSTERNAME", "north");
  EXPECT_EQ(udp_local_ipc_addr(true, "_0", HOME), "(ADDRESS=(PROTOCOL=ipc)(KEY=north_0))");
  // The cluster name is still set here, yet outside developer mode neither it nor the home counts.
  EXPECT_EQ(udp_local_ipc_addr(false, "_0", HOME),
            "(ADDRESS=(PROTOCOL=ipc)(KEY=qelix_local_conn_0))");
}

}  // namespace
