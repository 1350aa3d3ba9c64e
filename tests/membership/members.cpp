/*
 * Prepares the homes of five nodes in a temporary directory and gives tests two ways to act as a
 * member: a group_member process, or a handle in the test itself. Homes writes the configuration
 * files that both read. Node wraps the calls on its handle and group; a failed opening, join or
 * wait throws by way of require, while queries return their error as text. The describe functions
 * turn events into the short texts that tests compare, and a Node has to join before it can wait
 * for events.
 */
#include "membership/members.h"

#include <filesystem>
#include <stdexcept>

#include "platform/membership/cluster_state.h"
#include "platform/process.h"

namespace {

constexpr uint32_t DEADLINE_MS = std::chrono::milliseconds(DEADLINE).count();

// The status comes by reference and is read only here, after the call in the first argument has
// filled it in.
void require(uint32_t rc, const os_status& status) {
  if (rc != CM_OK) throw std::runtime_error("error " + std::to_string(rc) + ": " + status.detail);
}

std::string or_error(uint32_t rc, const std::string& text) {
  return rc == CM_OK ? text : "error " + std::to_string(rc);
}

}  // namespace

std::string describe(const NodeMap& nodes) {
  std::string text;
  // Goes upwards from 0, so the text does not depend on the order of joining: nodes 2 and 1 give
  // "1 2", and an empty map gives "".
  for (uint32_t node = 0; node < QELIX_MAX_NODES; ++node) {
    if (nodes.test(node)) text += (text.empty() ? "" : " ") + std::to_string(node);
  }
  return text;
}

std::string describe(const cm_event& event) {
  const std::string rest = describe(event.nodes) + ", master " + std::to_string(event.master);
  // There is no default case, so a compiler can warn of a kind that is not handled. With nodes 1
  // and 2 and master 1, a reconfiguration reads "members 1 2, master 1".
  switch (event.kind) {
    case cm_event_kind::NONE: return "nothing";
    case cm_event_kind::RECONFIGURATION: return "members " + rest;
    case cm_event_kind::MEMBER_DATA: return "data " + rest;
    case cm_event_kind::GROUP_PRIVATE_DATA: return "private data";
    case cm_event_kind::GROUP_PUBLIC_DATA: return "public data";
    case cm_event_kind::KILL_DONE: return "kill done";
    case cm_event_kind::KILL_FAILED: return "kill failed";
  }
  return "unknown";
}

NodeMap only(uint32_t node) {
  NodeMap map;
  map.set(node);
  return map;
}

Homes::Homes(MembershipConfig config, uint32_t misscount) : config_(std::move(config)) {
  config_.misscount = misscount;
  // All nodes share this one directory; it is set before the loop writes the configuration into
  // every home.
  if (config_.provider == MembershipConfig::Provider::EMBEDDED) {
    config_.directory = directory_ / "membership";
  }
  for (uint32_t node = 1; node <= NODES; ++node) configure(node, config_);
}

std::string Homes::home(uint32_t node) const {
  return directory_ / ("node" + std::to_string(node));
}

// Writes only the node's file and leaves config_ as it is, so a test can give one node different
// settings and still take config() as the common ones. Call it before the node is opened or
// launched.
void Homes::configure(uint32_t node, const MembershipConfig& config) const {
  NodeConfig whole{.cluster_name = "test", .node_number = node, .membership = config};
  for (uint32_t number = 1; number <= NODES; ++number) {
    const std::string digit = std::to_string(number);
    whole.nodes.push_back({number, "node" + digit, "127.0.0." + digit});
  }
  // Makes the home along with its etc directory. Directories that exist are no error, so a node
  // can be configured again.
  std::filesystem::create_directories(home(node) + "/etc");
  std::string error;
  if (!node_config_save(home(node), whole, error)) throw std::runtime_error(error);
}

std::unique_ptr<Process> Homes::launch(uint32_t node, const Arguments& steps,
                                       const Environment& environment) const {
  // launch(1, {"join", "churn"}) runs group_member with the home of node 1, then "join" and
  // "churn", and returns without waiting for either.
  Arguments command = {program_path("group_member"), home(node)};
  command.insert(command.end(), steps.begin(), steps.end());
  return std::make_unique<Process>(command, environment);
}

std::unique_ptr<Process> Homes::start(uint32_t node, const Arguments& steps) const {
  std::unique_ptr<Process> member = launch(node, steps);
  // The steps must not be empty, since the last one names the output to wait for: {"join",
  // "light"} waits for "light done".
  if (!member->wait_for_output(steps.back() + " done")) throw std::runtime_error(member->output());
  return member;
}

Node::Node(const Homes& homes, uint32_t number) {
  const pkg_ctx process{homes.home(number)};
  // If this throws, the destructor does not run, so cm_term is not called for a handle that failed
  // to open.
  require(cm_init(status, &process, &handle), status);
}

uint32_t Node::try_join(const std::string& data, cm_join mode) {
  uint32_t number = cm_local_node_number(handle);
  return cm_group_join(status, handle, &group, "g", number, data, mode);
}

std::string Node::join(const std::string& data, cm_join mode) {
  require(try_join(data, mode), status);
  cm_event event;
  // Takes the event of the join itself out of the queue, so that next() begins with what happens
  // afterwards.
  require(cm_group_wait_event(status, group, 0, event), status);
  return describe(event);
}

cm_event Node::next_event() {
  cm_event event;
  require(cm_group_wait_event(status, group, DEADLINE_MS, event), status);
  // Silence until the deadline becomes an exception, so next() does not return "nothing".
  if (event.kind == cm_event_kind::NONE) throw std::runtime_error("no event came");
  return event;
}

// Takes exactly `count` events and leaves later ones queued. Each has a deadline of its own.
Events Node::next(size_t count) {
  Events events;
  while (events.size() < count) events.push_back(next());
  return events;
}

uint32_t Node::next_failure() {
  for (cm_event event;;) {
    os_status own;  // this may run beside another call
    const uint32_t rc = cm_group_wait_event(own, group, DEADLINE_MS, event);
    // CM_OK comes back when no event arrives within the deadline, so a test that expects an error
    // fails instead of hanging. Each event passed over starts the deadline anew.
    if (rc != CM_OK || event.kind == cm_event_kind::NONE) return rc;
  }
}

std::string Node::members() {
  NodeMap map;
  // The query needs a statement of its own: describe(map) makes its text while the arguments are
  // evaluated, perhaps before the map is filled. The queries below can pass `data` directly, as
  // or_error takes it by reference.
  const uint32_t rc = cm_group_query_members(status, handle, "g", map);
  return or_error(rc, describe(map));
}

std::string Node::data_of(uint32_t member) {
  std::string data;
  return or_error(cm_member_get_public(status, handle, "g", member, data), data);
}

std::string Node::public_data() {
  std::string data;
  return or_error(cm_group_get_public(handle, "g", data), data);
}

std::string Node::private_data() {
  std::string data;
  return or_error(cm_group_get_private(group, data), data);
}

size_t lock_requests(const Homes& homes) {
  os_status status;
  std::unique_ptr<membership::Provider> provider;
  // Reads the stored state through a provider of its own, so no Node has to be open or joined.
  require(homes.config().provider == MembershipConfig::Provider::ETCD
              ? open_etcd_provider(status, homes.config(), std::make_shared<Lease>(), provider)
              : open_embedded_provider(status, homes.config(), provider),
          status);
  membership::Snapshot snapshot;
  require(provider->read(status, snapshot), status);
  // A record that cannot be decoded throws here. If nobody asks for "l", the lookup adds an empty
  // entry to the decoded copy alone and the result is 0.
  return membership::decode_state(snapshot.record).value().locks["l"].size();
}
