#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/files.h"
#include "support/process.h"

struct ClusterOptions {
  uint32_t nodes = 1;
  uint32_t devices = 1;
  uint32_t misscount = 20;  // long, so that a busy machine evicts nobody; lower it to see evictions
  Arguments setup;          // further options of `vuxconfig -setup`
  Environment environment;  // of every server
};

// How to start a server other than as usual.
struct Launch {
  Environment environment;
  Arguments command;  // in place of yebd; it prints "ready" as yebd does
};

// Homes made by the real set-up tool in a temporary directory, and their servers. Nodes count from
// 1. What cannot be done throws, which fails the test; a test that failed shows the servers' logs.
class Cluster {
 public:
  explicit Cluster(ClusterOptions options = {});
  ~Cluster();

  [[nodiscard]] uint32_t size() const { return options_.nodes; }
  [[nodiscard]] const TempDir& scratch() const { return directory_; }  // room for other files
  [[nodiscard]] std::string root() const { return directory_ / "cluster"; }
  [[nodiscard]] std::string home(uint32_t node = 1) const;
  [[nodiscard]] std::string device(uint32_t number = 1) const;

  // Starts the node's server of the cluster registry, in place of its last. Only `start` waits.
  Process& launch(uint32_t node, const Launch& how = {});
  Process& start(uint32_t node, const Launch& how = {});
  void await_ready(uint32_t node);
  void start_all();  // one after another, so that node 1 is the master
  void stop_all();   // by SIGTERM

  Process& start_local(uint32_t node = 1);  // the server of the node-local registry

  Process& server(uint32_t node) { return *servers_.at(node); }
  Process& local_server(uint32_t node = 1) { return *local_servers_.at(node); }
  bool is_running(uint32_t node);

  // The running node that has taken the master's duties; waits until there is one.
  uint32_t master();

  // Of the node's present server, with what others caused it to log.
  [[nodiscard]] std::string log(uint32_t node) const;
  [[nodiscard]] std::string log_directory(uint32_t node) const;  // of the node's servers
  [[nodiscard]] std::string alerts(uint32_t node) const;
  // For the servers that are started afterwards.
  void set_log_level(int level);

 private:
  std::unique_ptr<Process> spawn(uint32_t node, const Arguments& command, Environment environment);
  [[nodiscard]] std::string log_of(uint32_t node, const Process& process) const;
  void show_logs() const;

  ClusterOptions options_;
  TempDir directory_;
  std::map<uint32_t, std::unique_ptr<Process>> servers_;
  std::map<uint32_t, std::unique_ptr<Process>> local_servers_;
};
