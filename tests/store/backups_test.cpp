// Backup files, and the two ways back from them.
#include <gmock/gmock.h>

#include <filesystem>

#include "store/test_store.h"

namespace {

// The store is left with a later value than the backup's, so what a test reads tells which of the
// two it got.
class Backups : public testing::Test {
 protected:
  void SetUp() override {
    const TestStore store(cluster);
    ASSERT_EQ(store.set("key", "backed up"), QELIX_OK);
    ASSERT_EQ(qelp_bkup(store.get(), backup), QELIX_OK);
    ASSERT_EQ(store.set("key", "later"), QELIX_OK);
  }

  Cluster cluster{{.devices = 3}};
  const std::string backup = cluster.scratch() / "backup";
  const Values backed_up{{"key", "backed up"}};
  const Values later{{"key", "later"}};
};

TEST_F(Backups, NamesAndValuesComeBackWhateverBytesTheyHold) {
  Values values = later;
  std::string every_byte(1, '\0');
  // An int, since a uint8_t would never pass UINT8_MAX. The key named by a byte holds all bytes
  // from 0 up to it, so the one named A holds 66.
  for (int byte = 1; byte <= UINT8_MAX; ++byte) {
    every_byte += static_cast<char>(byte);
    // The dot separates the parts of a key's name, so it stands in the values only.
    if (byte != '.') values[std::string(1, static_cast<char>(byte))] = every_byte;
  }
  values["'); DROP TABLE keys; --"] = "";
  ASSERT_EQ(TestStore(cluster).set_in_batch(values), QELIX_OK);
  ASSERT_EQ(qelp_bkup(TestStore(cluster).get(), backup), QELIX_OK);

  // Overwritten, cut in half and removed: no device is left whole, so the values can come from the
  // backup alone.
  write_file(cluster.device(1), "no database any more");
  std::filesystem::resize_file(cluster.device(2),
                               std::filesystem::file_size(cluster.device(2)) / 2);
  std::filesystem::remove(cluster.device(3));
  ASSERT_EQ(restore(cluster, backup), QELIX_OK) << qelp_last_error();
  EXPECT_EQ(TestStore(cluster).values(), values);
  EXPECT_THAT(TestStore(cluster).states(), testing::Each(QELIX_DEVICE_SOUND));
}

TEST_F(Backups, AFileThatIsCutOrAlteredAnywhereIsRefused) {
  const std::string whole = read_file(backup);
  const TestStore store(cluster);
  // Each position gives two bad files: one with its lowest bit flipped there, and one that ends
  // just before it, which at 0 is empty.
  for (size_t at = 0; at < whole.size(); ++at) {
    std::string altered = whole;
    altered[at] ^= 1;
    for (const std::string& bytes : {altered, whole.substr(0, at)}) {
      std::filesystem::remove(backup);
      write_file(backup, bytes);
      ASSERT_EQ(qelp_import(store.get(), backup, store.id()), QELIX_ERR_BAD_FILE) << at;
    }
  }
  // The file left by the last round lacks just its final byte.
  EXPECT_EQ(restore(cluster, backup), QELIX_ERR_BAD_FILE);
  EXPECT_EQ(store.values(), later);
}

TEST_F(Backups, AFileOfAnotherKindOrRegistryIsRefused) {
  const pkg_ctx process{cluster.home()};
  EXPECT_EQ(qelp_recover_media(&process, backup, QELIX_KIND_NAX), QELIX_ERR_BAD_FILE);
  const Cluster other;
  const TestStore store(other);
  // First the given id is the store's but not the file's, then the file's but not the store's;
  // either mismatch is enough.
  EXPECT_EQ(qelp_import(store.get(), backup, store.id()), QELIX_ERR_ID_MISMATCH);
  EXPECT_EQ(qelp_import(store.get(), backup, TestStore(cluster).id()), QELIX_ERR_ID_MISMATCH);
}

TEST_F(Backups, NoneIsWrittenOverADevice) {
  const TestStore store(cluster);
  EXPECT_EQ(qelp_bkup(store.get(), cluster.device(2)), QELIX_ERR_BACKUP_LOCATION);
  // The refused backup must leave the device as it was.
  EXPECT_THAT(store.states(), testing::Each(QELIX_DEVICE_SOUND));
}

TEST_F(Backups, UnderAServerOnlyTheImportOfAnUpgradeIsAllowed) {
  const TestStore server(cluster, QELIX_LEVEL_SERVER);
  ASSERT_EQ(qelp_reinit(server.get()), QELIX_OK);
  const TestStore tool(cluster);
  // While the server's store is open, both ways back are refused and its values stay.
  EXPECT_EQ(restore(cluster, backup), QELIX_ERR_STORE_IN_USE);
  EXPECT_EQ(qelp_import(tool.get(), backup, tool.id()), QELIX_ERR_STORE_IN_USE);
  EXPECT_EQ(server.values(), later);

  // This state is what admits the import, which then leaves it in place.
  ASSERT_EQ(qelp_set_state(server.get(), qelix_state::IMPORTING, 0), QELIX_OK);
  ASSERT_EQ(qelp_import(tool.get(), backup, tool.id()), QELIX_OK);
  EXPECT_EQ(server.values(), backed_up);
  qelix_state state{};
  ASSERT_EQ(qelp_get_state(server.get(), state), QELIX_OK);
  EXPECT_EQ(state, qelix_state::IMPORTING);
  EXPECT_EQ(server.set("key", "the epoch is the same"), QELIX_OK);
}

}  // namespace
