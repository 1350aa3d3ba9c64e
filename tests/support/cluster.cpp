/*
 * Runs a cluster of server processes for a test: it has a set-up tool lay out the nodes' homes,
 * then starts and stops servers there and reads their logs. Processes sit in two maps keyed by
 * node, one for the cluster registry and one for node-local servers. An entry stays after its
 * process has ended, so the logs can still be read. They are found by process id, which ties them
 * to a node's present server.
 */
#include "support/cluster.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <regex>
#include <stdexcept>

namespace {

constexpr size_t SHOWN_LOG_BYTES = 6000;

void await_ready_line(Process& server) {
  if (!server.wait_for_output("ready\n")) {
    throw std::runtime_error("the server did not start: " + server.output());
  }
}

std::string tail_of(const std::string& text) {
  // The min keeps the subtraction from wrapping on a short text: 10000 bytes are cut to start at
  // 4000, while 100 bytes start at 0 and come whole.
  return text.substr(text.size() - std::min(text.size(), SHOWN_LOG_BYTES));
}

}  // namespace

Cluster::Cluster(ClusterOptions options) : options_(std::move(options)) {
  Arguments command = {program_path("vuxconfig"), "-setup", root()};
  command.insert(command.end(), {"-nodes", std::to_string(options_.nodes)});
  command.insert(command.end(), {"-devices", std::to_string(options_.devices)});
  command.insert(command.end(), {"-misscount", std::to_string(options_.misscount)});
  command.insert(command.end(), options_.setup.begin(), options_.setup.end());
  const Outcome setup = run(command);
  if (setup.status != 0) throw std::runtime_error("the set-up failed: " + setup.output);
}

Cluster::~Cluster() {
  // Members are destroyed after this body, so the processes and the directory are still there to
  // read. The exception count covers a test that is being left by a throw.
  if (testing::Test::HasFailure() || std::uncaught_exceptions() > 0) show_logs();
}

std::string Cluster::home(uint32_t node) const { return root() + "/node" + std::to_string(node); }

std::string Cluster::device(uint32_t number) const {
  return root() + "/shared/device" + std::to_string(number);
}

std::unique_ptr<Process> Cluster::spawn(uint32_t node, const Arguments& command,
                                        Environment environment) {
  // Neither insert nor emplace replaces a key that is present, so the launch's own variables win
  // over the cluster's, and both win over the default home.
  environment.insert(options_.environment.begin(), options_.environment.end());
  environment.emplace("KYTREL_HOME", home(node));
  return std::make_unique<Process>(command, environment);
}

Process& Cluster::launch(uint32_t node, const Launch& how) {
  servers_.erase(node);
  const Arguments command = how.command.empty() ? Arguments{program_path("yebd")} : how.command;
  // The right side is evaluated first, so a spawn that throws leaves no null entry for is_running
  // or show_logs to stumble on.
  return *(servers_[node] = spawn(node, command, how.environment));
}

Process& Cluster::start(uint32_t node, const Launch& how) {
  await_ready_line(launch(node, how));
  return server(node);
}

void Cluster::await_ready(uint32_t node) { await_ready_line(server(node)); }

void Cluster::start_all() {
  for (uint32_t node = 1; node <= size(); ++node) start(node);
}

void Cluster::stop_all() {
  // All are signalled before the first wait, so that the servers shut down side by side.
  for (auto& [node, process] : servers_) process->signal(SIGTERM);
  for (auto& [node, process] : servers_) {
    if (!process->wait())
      throw std::runtime_error("node " + std::to_string(node) + " did not stop");
  }
}

Process& Cluster::start_local(uint32_t node) {
  local_servers_.erase(node);
  local_servers_[node] = spawn(node, {program_path("yebd"), "-local"}, {});
  await_ready_line(local_server(node));
  return local_server(node);
}

bool Cluster::is_running(uint32_t node) {
  return servers_.contains(node) && server(node).running();
}

uint32_t Cluster::master() {
  uint32_t found = 0;
  const bool elected = wait_until([&] {
    for (auto& [node, process] : servers_) {
      // An ended master's log still holds the line, hence the check that the process runs. If
      // several match, the highest node number wins, as the map is walked upwards.
      if (process->running() && contains(log(node), "I AM THE NEW VUX MASTER")) found = node;
    }
    return found != 0;
  });
  if (!elected) throw std::runtime_error("no node is the master");
  return found;
}

std::string Cluster::log(uint32_t node) const { return log_of(node, *servers_.at(node)); }

std::string Cluster::log_directory(uint32_t node) const {
  return home(node) + "/log/node" + std::to_string(node) + "/server";
}

std::string Cluster::log_of(uint32_t node, const Process& process) const {
  const std::string prefix = "vux_" + std::to_string(process.pid()) + "_1";
  const std::string directory = log_directory(node);
  // Oldest first: a rotated log's name is the longer one. What others caused comes before.
  std::map<std::string, std::string, std::greater<>> files;
  std::error_code ignored;
  // Given an error code, a directory that is not there yet yields no entries, and so an empty log
  // instead of a throw.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(prefix)) files[name] = read_file(entry.path());
  }
  std::string text;
  for (const auto& [name, content] : files) text += content;
  return text;
}

std::string Cluster::alerts(uint32_t node) const {
  return read_file(home(node) + "/log/alert.log");
}

void Cluster::set_log_level(int level) {
  // The newline ties the match to the start of a line, which spares a longer key that ends in
  // `level`; the replacement puts it back.
  const std::regex setting("\nlevel *= *[0-9]");
  for (uint32_t node = 1; node <= size(); ++node) {
    const std::string path = home(node) + "/fesk/admin/vuxlog.ini";
    write_file(path,
               std::regex_replace(read_file(path), setting, "\nlevel = " + std::to_string(level)));
  }
}

void Cluster::show_logs() const {
  for (const auto* servers : {&servers_, &local_servers_}) {
    for (const auto& [node, process] : *servers) {
      std::cerr << "---- " << (servers == &servers_ ? "server" : "node-local server") << " of node "
                << node << (process->running() ? "" : " (ended)") << '\n'
                << tail_of(process->output()) << tail_of(log_of(node, *process));
    }
  }
}
