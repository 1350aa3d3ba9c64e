/*
 * Runs random calls from several clients against a cluster of three nodes, breaks something in the
 * middle, and checks that nothing was lost or mixed up. A round lets the clients run, injects at
 * most one fault, heals the cluster and stops the clients, in that order. Only then are the
 * clients' answers compared with the store and the recorded calls given to the checkers, which are
 * kept from round to round. What goes wrong is gathered in one list, and a round returns its first
 * entry; a cluster that does not recover throws instead.
 */
#include "campaign/campaign.h"

#include <csignal>
#include <future>
#include <sstream>
#include <thread>

#include "platform/node_config.h"

namespace {

constexpr uint32_t NODES = 3;
constexpr uint32_t CLIENTS_PER_NODE = 2;
constexpr uint32_t MISSCOUNT = 2;
constexpr uint32_t SETTLE_MS = 60;
constexpr uint32_t FROM_STORE = 0;  // in place of a node's number

// A server may be killed, or leave by itself. It never crashes, and aborts only when it is to be
// the master after a device change of which its predecessor could no longer tell it.
bool is_expected_end(int status, const std::string& log) {
  // An abort passes only with one of these two messages in the log. Otherwise exit codes 0 and 1
  // and death by SIGKILL pass, and any other signal counts as a crash.
  if (status == ended_by(SIGABRT))
    return contains(log, "failed to open backend handle (36)") ||
           contains(log, "failed to open bckend handle 36");
  return status <= 1 || status == ended_by(SIGKILL);
}

}  // namespace

Campaign::Campaign(const Arguments& membership, Launch server, uint32_t seed)
    : cluster_({.nodes = NODES, .misscount = MISSCOUNT, .setup = membership}),
      server_(std::move(server)),
      random_(seed) {
  {
    // The keys are made straight in the store before any server starts, and the block ends this
    // client's life before the first one does.
    const Client store(cluster_.home(), QELIX_LEVEL_STORAGE);
    for (uint32_t pair = 0; pair < PAIRS; ++pair) store.create(pair_name(pair));
    store.create("DATABASE.doomed.batch");
  }
  for (uint32_t node = 1; node <= NODES; ++node) {
    cluster_.start(node, server_);
    for (uint32_t i = 0; i < CLIENTS_PER_NODE; ++i) {
      clients_.push_back(std::make_unique<RecordingClient>(cluster_.home(node), QELIX_LEVEL_CLIENT,
                                                           node, random_()));
    }
  }
}

std::optional<std::string> Campaign::run_round(bool with_fault) {
  {
    std::vector<std::jthread> threads;
    for (const auto& client : clients_) {
      threads.emplace_back([&client](const std::stop_token& stop) {
        while (!stop.stop_requested()) client->random_call();
      });
    }
    let_run(SETTLE_MS);
    if (with_fault) inject_fault();
    let_run(SETTLE_MS);
    heal();
    let_run(SETTLE_MS);
    // All are asked to stop first, as the end of the block joins them one after another. Past the
    // block no random call is under way, so the store holds still while it is compared.
    for (std::jthread& thread : threads) thread.request_stop();
  }
  compare_with_store();
  check_history();
  return findings_.empty() ? std::nullopt : std::optional(findings_.front());
}

std::string Campaign::summary() const {
  std::ostringstream out;
  out << calls_ << " calls, " << unanswered_changes_ << " changes of unknown outcome";
  for (const auto& [name, count] : faults_) out << "; " << name << ": " << count;
  return out.str();
}

uint32_t Campaign::victim() { return random_() % 2 == 0 ? cluster_.master() : any_node(); }

void Campaign::let_run(uint32_t at_most_ms) {
  // Counted in microseconds so that faults strike at many different points: 60 gives anything from
  // 0 to 59,999 microseconds.
  std::this_thread::sleep_for(std::chrono::microseconds(random_() % (at_most_ms * 1000)));
}

void Campaign::inject_fault() {
  // Every entry is equally likely. A single kill is listed twice and so comes up in 2 of 11 draws.
  const std::pair<const char*, std::function<void()>> faults[] = {
      {"node killed", [this] { kill_node(); }},
      {"node killed", [this] { kill_node(); }},
      {"two nodes killed", [this] { kill_two_nodes(); }},
      {"node stopped", [this] { stop_node(); }},
      {"node paused", [this] { pause_briefly(); }},
      {"node paused past its time", [this] { pause_past_misscount(); }},
      {"node killed during another's start", [this] { kill_during_start(); }},
      {"clients killed", [this] { kill_clients(); }},
      {"backup", [this] { back_up(random_() % 2 == 0); }},
      {"device change", [this] { change_devices(false); }},
      {"device change with a node killed", [this] { change_devices(true); }},
  };
  const auto& [name, inject] = faults[random_() % std::size(faults)];
  ++faults_[name];
  // Set before the fault is injected, because some faults heal the cluster themselves, and a
  // failure there names this one.
  last_fault_ = name;
  inject();
}

void Campaign::kill_node() { cluster_.server(victim()).kill(); }

void Campaign::kill_two_nodes() {
  const uint32_t first = victim();
  cluster_.server(first).kill();
  let_run(10);
  // Picks one of the other two nodes, never the first again: for node 3, (3 + 0) % 3 gives node 1
  // and (3 + 1) % 3 gives node 2.
  cluster_.server(1 + (first + random_() % (NODES - 1)) % NODES).kill();
}

void Campaign::stop_node() {
  Process& server = cluster_.server(victim());
  server.signal(SIGTERM);
  if (!server.wait()) findings_.emplace_back("a server did not stop");
}

void Campaign::pause_briefly() {
  Process& server = cluster_.server(victim());
  server.pause();
  // At most a quarter of the misscount, 500 ms of 2 seconds, so the pause alone should not get the
  // node evicted.
  let_run(MISSCOUNT * 1000 / 4);
  server.resume();
}

void Campaign::pause_past_misscount() {
  Process& server = cluster_.server(victim());
  server.pause();
  if (!server.wait(std::chrono::seconds(2 * MISSCOUNT))) server.resume();  // else it was evicted
}

void Campaign::kill_during_start() {
  const uint32_t starter = any_node();
  cluster_.server(starter).kill();
  cluster_.launch(starter, server_);
  let_run(40);
  cluster_.server(any_node()).kill();
}

void Campaign::kill_clients() {
  for (int i = 0; i < 5; ++i) {
    Process client({program_path("doomed_client"), cluster_.home(any_node())});
    if (client.wait_for_output("busy")) let_run(20);
  }
}

// The request runs beside the kill. It may wait for its node, so the cluster is healed meanwhile.
void Campaign::administer(bool and_kill, const std::function<uint32_t(const Client&)>& request) {
  const Client client(cluster_.home(any_node()));
  // Chosen before the request starts, so the choice does not depend on how far the request has
  // come.
  const uint32_t target = victim();
  std::future<uint32_t> answer = std::async(std::launch::async, [&] { return request(client); });
  if (and_kill) {
    let_run(15);
    cluster_.server(target).kill();
    heal();
  }
  // A refusal is a finding only when no node was killed. With a kill the request may fail for that
  // reason, so its code is ignored.
  if (const uint32_t code = answer.get(); code != QELIX_OK && !and_kill) {
    findings_.push_back("refused: " + client.last_error());
  }
}

void Campaign::back_up(bool and_kill) {
  administer(and_kill, [](const Client& client) { return qelix_backup(client); });
}

void Campaign::change_devices(bool and_kill) {
  std::string error;
  std::vector<std::string> devices;
  const NodeConfig config = node_config_load(current_home(), error).value();
  for (const std::string& device : config.devices) {
    if (!device.empty()) devices.push_back(device);
  }
  std::string old_device = devices[random_() % devices.size()];
  std::string new_device = cluster_.scratch() / ("mirror" + std::to_string(++devices_made_));
  // 0 adds a mirror while there are fewer than 3 devices, 1 drops a device while more than one is
  // left, and anything else replaces one. With a single device, 1 therefore replaces it, so the
  // store is never left without any.
  const uint32_t choice = random_() % 3;
  if (choice == 0 && devices.size() < 3) old_device.clear();
  if (choice == 1 && devices.size() > 1) new_device.clear();
  administer(and_kill, [&](const Client& client) {
    return qelix_replace_dev(client, old_device.c_str(), new_device.c_str(), 0);
  });
}

// A deep key is never cached, so the answer shows that the node reaches a working master.
bool Campaign::serves(uint32_t node) try {
  // The output is looked at first, so no client is opened on a server that is still starting.
  if (!contains(cluster_.server(node).output(), "ready\n")) return false;
  Client client(cluster_.home(node));
  client.flags = QELIX_FLAG_FAIL_FAST;
  return client.get(pair_name(PAIRS - 1) + ".absent").code == QELIX_ERR_NO_KEY;
} catch (const std::runtime_error&) {
  return false;
}

// Restarts the nodes that have ended until all serve. One that missed a device change ends once
// more, after it has repaired its configuration.
void Campaign::heal() {
  const bool healed = wait_until([&] {
    for (uint32_t node = 1; node <= NODES; ++node) {
      Process& server = cluster_.server(node);
      if (server.running()) continue;
      // The process has ended, so this does not block. The end is judged before the relaunch, and
      // a bad one is recorded without keeping the node from being started again.
      if (const int status = server.wait().value(); !is_expected_end(status, cluster_.log(node))) {
        findings_.push_back("node " + std::to_string(node) + " ended with " +
                            std::to_string(status) + ":\n" + cluster_.log(node));
      }
      cluster_.launch(node, server_);
    }
    return serves(1) && serves(2) && serves(3);
  });
  if (!healed) throw std::runtime_error("the cluster did not recover from: " + last_fault_);
}

// A node that stays up while a device change is cut short by the death of the master may miss it,
// and keeps its old list of devices until it starts again; a tool on its home is refused. The store
// is read through a home whose list is current.
std::string Campaign::current_home() {
  for (uint32_t node = 1; node <= NODES; ++node) {
    const Client store(cluster_.home(node), QELIX_LEVEL_STORAGE_READ);
    if (store.get(pair_name(0)).code != QELIX_ERR_STALE_CONFIG) return cluster_.home(node);
  }
  throw std::runtime_error("no node has the store's list of devices");
}

void Campaign::compare_with_store() {
  const std::string home = current_home();
  RecordingClient store(home, QELIX_LEVEL_STORAGE_READ, FROM_STORE, 0);
  for (uint32_t pair = 0; pair < PAIRS; ++pair) {
    const std::optional<PairState> stored = store.read_pair(pair);
    for (const auto& client : clients_) {
      std::optional<PairState> answered;
      // The first call after a restart finds its connection gone.
      while (!(answered = client->read_pair(pair))) heal();
      // `answered` holds a pair by now. So a store that could not be read, which leaves `stored`
      // empty, counts as a difference too.
      if (answered != stored)
        findings_.push_back("a node and the store differ on " + pair_name(pair));
    }
  }
  check_doomed_keys(Client(home, QELIX_LEVEL_STORAGE_READ));
}

void Campaign::check_doomed_keys(const Client& store) {
  const std::string value = store.get("DATABASE.doomed.long").data;
  // An intact value has the full length and repeats a single character, so its first one is enough
  // to rebuild it. An empty value passes, and is tested first because front() needs a character.
  if (!value.empty() && value != std::string(QELIX_MAX_VALUE_SIZE, value.front())) {
    findings_.emplace_back("a killed client's value is torn");
  }
  const Names names = store.subkeys("DATABASE.doomed.batch").data;
  for (const std::string& name : names) {
    // The keys of a batch must all read the same, so key 0 serves as the measure. If it is missing
    // while others exist, they differ from it and are reported.
    if (store.get("DATABASE.doomed.batch." + name) != store.get("DATABASE.doomed.batch.0")) {
      findings_.emplace_back("a killed client's batch is half applied");
    }
  }
}

void Campaign::check_history() {
  for (uint32_t pair = 0; pair < PAIRS; ++pair) {
    std::vector<Call> calls;
    for (const auto& client : clients_) {
      for (const Call& call : client->take_calls(pair)) {
        calls.push_back(call);
        // A change without a result may or may not have taken effect. It still goes to the checker
        // with the other calls, and is counted for the summary.
        if (call.changes() && !call.result) ++unanswered_changes_;
      }
    }
    calls_ += calls.size();
    if (const std::optional<std::string> reason = checkers_[pair].check_round(calls)) {
      // Put in front of what was found before, as run_round returns only the first entry: a broken
      // history is reported ahead of a mere difference from the store.
      findings_.insert(findings_.begin(), "not linearizable: " + pair_name(pair) + ": " + *reason);
    }
  }
  for (const auto& client : clients_) {
    findings_.insert(findings_.end(), client->complaints().begin(), client->complaints().end());
  }
}
