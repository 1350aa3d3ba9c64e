/*
 * Sets up a cluster of one node or three for each tested road and compares what the caller reads
 * with what an onlooker on every node reads. The RoadTest constructor starts servers and opens the
 * handles; value, subkeys and security then all go through agreed, which does the comparing. Batch
 * turns full names into the open handles that queued operations need, and keeps them until the
 * batch is terminated. The free functions at the end build names and values for tests at the
 * limits.
 */
#include "keys/roads.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr uint32_t CLUSTER_NODES = 3;

// Without a dot, find gives npos and substr the whole name: "DATABASE.a.b" and "DATABASE" both
// yield "DATABASE".
std::string top_level_key(const std::string& name) { return name.substr(0, name.find('.')); }
uint32_t size_of(const std::string& value) { return static_cast<uint32_t>(value.size()); }

}  // namespace

RoadTest::RoadTest() : cluster_({.nodes = GetParam().has_cluster() ? CLUSTER_NODES : 1}) {
  const TestedRoad& road = GetParam();
  const bool uses_server = road.level != QELIX_LEVEL_STORAGE;
  for (uint32_t node = 1; node <= cluster_.size(); ++node) {
    const bool is_own = node == road.node;
    // A caller at server level opens its own home itself, so no server is started there. On the
    // OtherNode road, nodes 1 and 3 get one here and node 2 does not.
    if (uses_server && !(is_own && road.level == QELIX_LEVEL_SERVER)) {
      road.node_local ? cluster_.start_local(node) : cluster_.start(node);
    }
    // The caller is opened before the onlooker of the same node: on a server road nothing else has
    // been started for that home, and the onlooker comes to it as a client.
    if (is_own) client_.emplace(cluster_.home(node), road.in_registry(road.level));
    onlookers_.emplace_back(
        cluster_.home(node),
        road.in_registry(uses_server ? QELIX_LEVEL_CLIENT : QELIX_LEVEL_STORAGE_READ));
  }
}

template <typename Look>
auto RoadTest::agreed(const std::string& name, const Look& look) const {
  auto seen = look(client());
  uint32_t node = 0;
  for (const Client& onlooker : onlookers_) {
    ++node;
    // EXPECT lets the loop go on, so one run names each node that differs. The caller's answer is
    // returned even then.
    EXPECT_EQ(look(onlooker), seen) << name << " on node " << node;
  }
  return seen;
}

Read<std::string> RoadTest::value(const std::string& name) const {
  return agreed(name, [&](const Client& reader) { return reader.get(name); });
}

Read<Names> RoadTest::subkeys(const std::string& name) const {
  return agreed(name, [&](const Client& reader) { return reader.subkeys(name); });
}

Read<std::string> RoadTest::security(const std::string& name) const {
  return agreed(name, [&](const Client& reader) {
    qelix_security found{};
    const uint32_t code = reader.get_security(name, found);
    // A failed read gives its code with an empty text; found is described only once it has been
    // filled in.
    return Read<std::string>{code, code == QELIX_OK ? describe(found) : ""};
  });
}

Batch::Batch(const Client& client) : client_(client) {
  // When this throws, the destructor does not run, so no batch is terminated that was never made.
  if (qelix_batch_init(client, &batch_, 0) != QELIX_OK) {
    throw std::runtime_error("no batch: " + client.last_error());
  }
}

Batch::~Batch() {
  // The flag covers the handles that queue_on has released to the batch. Members are destroyed
  // after this body, so target_parents_ outlive the termination. The client must outlive the
  // Batch, which holds only a reference to it.
  EXPECT_EQ(qelix_batch_terminate(client_, batch_, QELIX_FLAG_CLOSE_HANDLES), QELIX_OK);
}

// Opens the key at once, while the batch is still being filled, so a failure to open it is
// returned here and not by execute.
template <typename Queue>
uint32_t Batch::queue_on(const std::string& name, const Queue& queue) {
  QELIXKEY* opened = nullptr;
  if (const uint32_t code = qelix_open_key(client_, &opened, name.c_str())) return code;
  Client::Key key(client_, opened);
  const uint32_t code = queue(key);
  // Only a queued operation takes the handle over. After a failure it stays with `key`, which goes
  // at the end of this function.
  if (code == QELIX_OK) key.release();
  return code;
}

uint32_t Batch::create(const std::string& name, const qelix_security& security) {
  // The key to be made need not exist yet, so the handle is that of its top-level key, and the
  // full name goes along with it.
  return queue_on(top_level_key(name), [&](QELIXKEY* top) {
    return qelix_create_key_ext(client_, batch_, top, name.c_str(), security, &unused_key_,
                                &unused_disposition_, 0);
  });
}

uint32_t Batch::put(const std::string& name, const std::string& value,
                    const qelix_security& security) {
  return queue_on(top_level_key(name), [&](QELIXKEY* top) {
    return qelix_create_n_set_key_ext(client_, batch_, top, name.c_str(), security, &unused_key_,
                                      &unused_disposition_, QELIX_TYPE_BYTES, value.data(),
                                      size_of(value), 0);
  });
}

uint32_t Batch::set(const std::string& name, const std::string& value) {
  return queue_on(name, [&](QELIXKEY* key) {
    return qelix_set_value_ext(client_, batch_, key, QELIX_TYPE_BYTES, value.data(), size_of(value),
                               0);
  });
}

uint32_t Batch::set_security(const std::string& name, const qelix_security& security) {
  return queue_on(name, [&](QELIXKEY* key) {
    return qelix_set_key_security_ext(client_, batch_, key, security, 0);
  });
}

uint32_t Batch::delete_value(const std::string& name) {
  return queue_on(name,
                  [&](QELIXKEY* key) { return qelix_delete_value_ext(client_, batch_, key, 0); });
}

uint32_t Batch::remove(const std::string& name, bool recursive) {
  return queue_on(name, [&](QELIXKEY* key) {
    return qelix_delete_key_ext(client_, batch_, key, recursive ? 1 : 0, 0);
  });
}

uint32_t Batch::move(const std::string& source, const std::string& target, uint32_t flags) {
  // Splits the target at its last dot: "DATABASE.a.b" becomes the parent "DATABASE.a" and the new
  // name "b". The target needs at least one dot.
  const size_t dot = target.rfind('.');
  return queue_on(source, [&](QELIXKEY* key) {
    QELIXKEY* parent = nullptr;
    if (const uint32_t code = qelix_open_key(client_, &parent, target.substr(0, dot).c_str())) {
      return code;
    }
    // The parent is a second handle beside the one queue_on looks after. It is stored before the
    // move is queued, so it has an owner whether or not that succeeds.
    target_parents_.emplace_back(client_, parent);
    return qelix_move_key_ext(client_, batch_, key, parent, target.c_str() + dot + 1, &unused_key_,
                              flags);
  });
}

std::string describe(const qelix_security& security) {
  return std::string(security.user_name) + ":" + security.group_name + " " +
         std::to_string(security.user_perm) + " " + std::to_string(security.group_perm) + " " +
         std::to_string(security.other_perm);
}

// Goes by the effective ids, not the real ones. Both need an entry in the user and group
// databases.
std::string own_names() {
  const std::string user = getpwuid(geteuid())->pw_name;
  return user + ":" + getgrgid(getegid())->gr_name;
}

std::string name_of_depth(uint32_t depth, const std::string& component) {
  // DATABASE counts as the first component, so depth 3 gives "DATABASE.x.x", and depths 0 and 1
  // both give "DATABASE".
  std::string name = "DATABASE";
  for (uint32_t i = 1; i < depth; ++i) name += "." + component;
  return name;
}

std::string name_of_length(std::string prefix, size_t length) {
  // Each round adds 201 characters, the dot included. STEP must stay at least 2 below
  // QELIX_MAX_COMPONENT, so that the last round leaves room for a dot and a character.
  constexpr size_t STEP = 200;
  while (length - prefix.size() > QELIX_MAX_COMPONENT) prefix += "." + std::string(STEP, 'n');
  // The length must exceed the prefix by at least 2, as the unsigned subtraction would wrap.
  // "DATABASE" and 20 give a dot and 11 letters: 8 + 1 + 11.
  return prefix + "." + std::string(length - prefix.size() - 1, 'n');
}

std::string pattern(size_t size) {
  constexpr size_t PERIOD = 251;
  std::string bytes(size, '\0');
  // Adding the size makes values of different sizes start differently: size 3 gives 3, 4, 5 and
  // size 4 gives 4, 5, 6, 7. From size 126 on, a NUL is among the bytes. The period is no power of
  // two, so data shifted by 256 bytes does not match.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + size) % PERIOD);
  return bytes;
}
