// An open storage backend, and a cluster's devices as files.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/store.h"
#include "support/cluster.h"

using Values = std::map<std::string, std::string>;  // by the name below DATABASE
using States = std::vector<uint32_t>;               // of the slots that are in use

// What cannot be done, and gives no code, throws.
class TestStore {
 public:
  explicit TestStore(const Cluster& cluster, uint32_t level = QELIX_LEVEL_STORAGE,
                     uint32_t node = 1);
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;
  ~TestStore() { qelp_terminate(backend_, 0); }

  [[nodiscard]] qelp_ctx* get() const { return backend_; }
  [[nodiscard]] StoreKey key(const std::string& name) const;
  uint32_t set(const std::string& name, std::string_view value) const;
  uint32_t set_in_batch(const Values& values) const;
  uint32_t read(const StoreKey& key, std::string& value) const;
  [[nodiscard]] Values values() const;
  [[nodiscard]] States states() const;
  [[nodiscard]] uint32_t id() const;

 private:
  qelp_ctx* backend_ = nullptr;
  StoreKey database_;
};

uint32_t open_code(const Cluster& cluster, uint32_t node = 1);
uint32_t restore(const Cluster& cluster, const std::string& backup);

// With every store closed, puts the devices back as they were when the object was made.
class SavedDevices {
 public:
  explicit SavedDevices(const Cluster& cluster);
  void put_back() const;

 private:
  std::string directory_;
  std::map<std::string, std::string> files_;
};

// Takes a device out of reach for as long as the object lives.
class Away {
 public:
  explicit Away(std::string device);
  Away(const Away&) = delete;
  Away& operator=(const Away&) = delete;
  ~Away();

 private:
  std::string device_;
};

struct Layout {
  uint32_t devices;
  bool rollback_journal;

  [[nodiscard]] ClusterOptions options() const;
};
std::ostream& operator<<(std::ostream& out, const Layout& layout);

inline auto every_layout() {
  return testing::Values(Layout{1, false}, Layout{3, false}, Layout{1, true}, Layout{3, true});
}
