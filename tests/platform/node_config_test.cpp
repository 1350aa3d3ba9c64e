/*
 * Saves, loads, parses and updates the configuration of a node and checks that what is accepted
 * reads back unchanged and that what is refused is explained and leaves the stored file as it was.
 * The tests start from one sample, either saved in a temporary home or turned into text and then
 * altered. Updates are also run from several threads and as root.
 */
#include "platform/node_config.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "support/files.h"

namespace {

using testing::HasSubstr;

NodeConfig two_nodes() {
  NodeConfig config;
  config.cluster_name = "north";
  config.node_number = 7;
  // The nodes are not in the order of their numbers, and the empty second place leaves a gap: the
  // text has device1 and device3.
  config.nodes = {{7, "alder", "10.0.0.7"}, {2, "birch", "fe80::2"}};
  config.devices = {"/shared/one", "", "+DATA"};
  config.local_devices = {"/home/local"};
  config.disk_groups = {{"DATA", "/groups/data"}};
  config.membership.directory = "/shared/members";
  return config;
}

class NodeConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(home_ / "etc");
    ASSERT_TRUE(node_config_save(home_.path(), two_nodes(), error_)) << error_;
  }
  std::optional<NodeConfig> load() { return node_config_load(home_.path(), error_); }

  TempDir home_;
  std::string error_;
};

TEST_F(NodeConfigFile, EverySettingAndEveryPrintableByteReadsBack) {
  NodeConfig config = two_nodes();
  std::string path = "/a ;b #c = [d] \"\xc3\xa9\xa0\xff";
  for (char byte = ' '; byte <= '~'; ++byte) path += byte;
  // Fills the path up to the longest that is accepted. The padding also keeps it from ending in a
  // blank, which would be refused.
  path.resize(QELIX_PATH_SIZE - 1, 'x');
  config.devices[4] = path;
  config.tcp_base_port = 40000;
  config.user_max_changed_keys = 1234;
  config.membership = {MembershipConfig::Provider::ETCD,
                       9,
                       "",
                       {"https://a:1", "http://b:2"},
                       "/north/",
                       "/ca",
                       "/cert",
                       "/key"};
  ASSERT_TRUE(node_config_save(home_.path(), config, error_)) << error_;
  EXPECT_EQ(load(), config) << error_;
}

TEST_F(NodeConfigFile, WhatWouldNotReadBackIsNotSaved) {
  for (const std::string& location :
       {std::string("/ends in a blank "), std::string("/a\ndevice4 = /b"), std::string("/a\0b", 4),
        std::string(QELIX_PATH_SIZE, '/'), std::string(5000, '/'), std::string("/shared/one")}) {
    NodeConfig config = two_nodes();
    config.devices[1] = location;
    EXPECT_FALSE(node_config_save(home_.path(), config, error_)) << location;
    EXPECT_EQ(load(), two_nodes());
  }
}

TEST(NodeConfigText, AMistakeIsNamed) {
  const struct {
    const char* from;
    const char* to;
    const char* complaint;
  } mistakes[] = {
      {"cluster = north", "", "cluster is missing"},
      {"cluster = north", "cluster = ../north", "file name"},
      {"node = 7", "node = 3", "[node 3]"},
      {"node = 7", "node = 7x", "from 1 to 511"},
      {"[node 2]", "[node 512]", "from 1 to 511"},
      {"[node 2]", "[node 7]", "given twice"},
      {"host = birch", "host = alder", "two nodes have the host alder"},
      {"address = 10.0.0.7", "address = alder", "numeric"},
      {"address = 10.0.0.7", "", "needs a host and an address"},
      {"device3 =", "device6 =", "device6 is not a known setting"},
      {"device3 =", "device1 =", "device1 is given twice"},
      {"provider = embedded", "provider = etcd", "endpoint is missing"},
      {"misscount = 5", "misscount = 0", "misscount must be"},
      {"misscount = 5", "misscount", "is neither"},
      {"max_changed_keys = 8192", "max_changed_keys = 0", "max_changed_keys must be"},
  };
  for (const auto& [from, to, complaint] : mistakes) {
    std::string text = node_config_text(two_nodes());
    // Replaces the first match, so each text to be replaced must occur in the sample; otherwise
    // replace throws.
    text.replace(text.find(from), std::strlen(from), to);
    std::string error;
    EXPECT_FALSE(node_config_parse(text, error)) << to;
    EXPECT_THAT(error, HasSubstr(complaint));
  }
}

TEST_F(NodeConfigFile, NoConcurrentUpdateIsLost) {
  constexpr size_t WRITERS = 8;
  {
    std::vector<std::jthread> writers;
    for (size_t i = 0; i < WRITERS; ++i) {
      writers.emplace_back([&, i] {
        const auto add_group = [&](NodeConfig& config) {
          return config.disk_groups.emplace("G" + std::to_string(i), "/g").second;
        };
        // Each thread has its own error text, since error_ is shared by the whole fixture.
        std::string error;
        EXPECT_TRUE(node_config_update(home_.path(), add_group, error)) << error;
      });
    }
  }
  // The threads were joined at the end of the block above. The sample's one group and the eight
  // added make nine.
  EXPECT_EQ(load().value().disk_groups.size(), 1 + WRITERS);
}

TEST_F(NodeConfigFile, RootsUpdateLeavesTheFilesToTheirOwnerAndReadableByAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t OWNER = 4321;
  ASSERT_EQ(chown((home_ / "etc/node.ini").c_str(), OWNER, OWNER), 0);
  // Under this mask a new file would come out as 0600, so 0644 has to be set on purpose.
  const mode_t mask = umask(077);
  EXPECT_TRUE(node_config_update(
      home_.path(), [](NodeConfig&) { return true; }, error_));
  umask(mask);

  struct stat status {};
  for (const char* name : {"etc/node.lock", "etc/node.ini"}) {
    ASSERT_EQ(stat((home_ / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, OWNER) << name;
  }
  // The status is still that of the last name in the loop, etc/node.ini.
  EXPECT_EQ(status.st_mode & ACCESSPERMS, 0644U);
}

}  // namespace
