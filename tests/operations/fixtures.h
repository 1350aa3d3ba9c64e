// What the tests of operating a registry share.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "abstraction/backup_keys.h"
#include "platform/descriptor.h"
#include "platform/process.h"
#include "support/client.h"
#include "support/cluster.h"

using ProcessContext = std::unique_ptr<pkg_ctx, void (*)(pkg_ctx*)>;
ProcessContext process_context(const std::string& home);

// Every key at and below `name`, with its type, value and attribute as one text.
using Tree = std::map<std::string, std::string>;
Tree read_tree(const Client& client, const std::string& name);

// Keys of several types, sizes, depths and attributes, below DATABASE.
void plant_sample_keys(const Client& client);

BackupRecord read_record(const Client& client, const std::string& key);
std::string backup_location(const Client& client, uint32_t kind = QELIX_KIND_VUX);
std::set<std::string> files_in(const std::string& directory);

void add_disk_group(const std::string& home, const std::string& name, const std::string& directory);
// The occupied device slots of a home's configuration, in order.
Names configured_devices(const std::string& home);
qelix_status storage_status(const std::string& home);
// Flips a bit of the key's record on one device. No server may be running.
void damage_block(const std::string& home, const std::string& name, uint32_t slot);

// A node whose server runs inside hosted_server. Its clock starts at 2031/03/01 00:00:00.
class HostedServer {
 public:
  HostedServer(Cluster& cluster, uint32_t node);

  uint32_t order(const std::string& command);
  // On the master: returns once what falls due in that time has been done.
  void advance(std::chrono::minutes span);
  [[nodiscard]] Process& process() const { return *process_; }

 private:
  Descriptor commands_;
  Process* process_ = nullptr;
  int orders_ = 0;
  bool advanced_ = false;
};

// Makes one key after another below `parent` through a node, for as long as it lives.
class WriteLoad {
 public:
  WriteLoad(const std::string& home, std::string parent);
  ~WriteLoad() { stop(); }

  void await_more_writes() const;
  void stop();
  // After stop: no write has failed, and `reader` sees every one.
  void expect_nothing_lost(const Client& reader) const;

 private:
  [[nodiscard]] std::string key(int number) const;

  Client client_;
  std::string parent_;
  std::atomic<int> acknowledged_ = 0;
  std::atomic<uint32_t> failure_ = QELIX_OK;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};
