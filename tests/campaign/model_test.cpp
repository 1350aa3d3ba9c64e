// Random operations of every kind through three nodes, compared with a map after each one.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/os.h"
#include "support/client.h"
#include "support/cluster.h"
#include "util/key_name.h"

namespace {

// A step moves many long values, which the sanitizers slow down severalfold.
constexpr int STEPS = std::string_view(QELIX_SANITIZERS).empty() ? 1500 : 300;
const std::string ROOT = "DATABASE";

// A new key starts with an empty value and no permission for others. Deleting a value is modelled
// as storing an empty one.
struct ModelKey {
  std::string value;
  uint32_t other_perm = 0;
};

// What the registry should hold. Each change gives the code that the registry should give.
class Model {
 public:
  [[nodiscard]] const ModelKey* find(const std::string& name) const {
    return keys_.contains(name) ? &keys_.at(name) : nullptr;
  }
  [[nodiscard]] Names subkeys(const std::string& name) const {
    Names names;
    for (const auto& [key, content] : keys_) {
      // Only direct children match: for DATABASE.p, the key DATABASE.p.x counts and DATABASE.p.x.y
      // does not. The sorted map gives the children in order of name.
      const KeyNameParts parts = qelu_get_keydepth(key);
      if (parts.prefix == name) names.emplace_back(parts.last);
    }
    return names;
  }
  [[nodiscard]] Names all() const {
    Names names;
    for (const auto& [key, content] : keys_) names.push_back(key);
    return names;
  }

  uint32_t create(const std::string& name, const std::string* value) {
    // Adds the key and its missing ancestors, and leaves existing ones untouched. For DATABASE.p.x
    // that is the key itself, then DATABASE.p. The walk ends only at ROOT, so the name must lie
    // below it.
    for (std::string_view at = name; at != ROOT; at = qelu_get_keydepth(at).prefix) {
      keys_.try_emplace(std::string(at));
    }
    // A null value means a plain create, which must not clear what an existing key holds.
    if (value != nullptr) keys_[name].value = *value;
    return QELIX_OK;
  }
  template <typename Field>
  uint32_t set(const std::string& name, Field ModelKey::*field, const Field& content) {
    if (find(name) == nullptr) return QELIX_ERR_NO_KEY;
    keys_[name].*field = content;
    return QELIX_OK;
  }
  uint32_t remove(const std::string& name, bool recursive) {
    if (find(name) == nullptr) return QELIX_ERR_NO_KEY;
    if (!recursive && !subkeys(name).empty()) return QELIX_ERR_HAS_SUBKEYS;
    std::erase_if(keys_, [&](const auto& key) { return within(name, key.first); });
    return QELIX_OK;
  }
  uint32_t move(const std::string& source, const std::string& target, bool over_tree) {
    // The target itself may be missing, but its parent must exist, as a move does not create
    // ancestors.
    if (find(source) == nullptr || find(std::string(qelu_get_keydepth(target).prefix)) == nullptr) {
      return QELIX_ERR_NO_KEY;
    }
    if (within(source, target)) return QELIX_ERR_BAD_ARGUMENT;
    // Replacing an ancestor's tree would remove the source with it. Without over_tree the next
    // check refuses this case, since such a target has at least one subkey.
    if (within(target, source) && over_tree) return QELIX_ERR_BAD_ARGUMENT;
    if (!over_tree && !subkeys(target).empty()) return QELIX_ERR_HAS_SUBKEYS;
    // The renamed tree is built aside, so that a refusal for depth leaves the model as it was.
    // Moving DATABASE.p to DATABASE.q turns DATABASE.p.x into DATABASE.q.x.
    std::map<std::string, ModelKey> moved;
    for (const auto& [key, content] : keys_) {
      if (within(source, key)) moved[target + key.substr(source.size())] = content;
    }
    for (const auto& [key, content] : moved) {
      if (u_get_depth(key) > QELIX_MAX_KEY_DEPTH) return QELIX_ERR_TOO_DEEP;
    }
    remove(source, true);
    // The old target must go before the merge, because std::map::merge keeps an entry that is
    // already there and would leave the old content in place.
    remove(target, true);
    keys_.merge(moved);
    return QELIX_OK;
  }

 private:
  static bool within(const std::string& top, const std::string& name) {
    return name == top || u_is_ancestor(top, name);
  }

  std::map<std::string, ModelKey> keys_{{ROOT, {}}};
};

class RandomOperations : public testing::TestWithParam<uint32_t> {
 protected:
  RandomOperations() {
    cluster_.start_all();
    for (uint32_t node = 1; node <= cluster_.size(); ++node) {
      clients_.push_back(std::make_unique<Client>(cluster_.home(node)));
    }
  }

  // The limit must not be 0, as it is the divisor.
  size_t below(size_t limit) { return random_() % limit; }

  // Few enough names to meet again; among them two that collide in the cache, and some that lie
  // on both sides of the depth that it reaches.
  std::string any_name() {
    static const Names FIRST = {"p", "q", "n48751", "n51494"};
    static const Names LATER = {"x", "y", "DATABASE"};
    std::string name = ROOT + "." + FIRST[below(FIRST.size())];
    // One name in eight lies 30 levels below ROOT, and the loop after this adds up to two more.
    // Creating one also puts its chain of ancestors into the model, where likely_existing_name can
    // pick them.
    if (below(8) == 0) {
      for (int i = 0; i < 29; ++i) name += ".d";
    }
    for (size_t more = below(3); more > 0; --more) name += "." + LATER[below(LATER.size())];
    return name;
  }
  std::string likely_existing_name() {
    const Names names = model_.all();
    const std::string& name = names[below(names.size())];
    // ROOT is replaced, so that no step removes or moves it; that also keeps the list of names
    // from ever being empty. One pick in eight is a fresh name that may not exist, which exercises
    // the error codes.
    return name == ROOT || below(8) == 0 ? any_name() : name;
  }
  std::string any_value(size_t limit = QELIX_MAX_VALUE_SIZE) {
    static constexpr size_t SIZES[] = {0, 1, 9, 9, 9, 100, 4096, 4097, 12289, QELIX_MAX_VALUE_SIZE};
    std::string value(std::min(limit, SIZES[below(std::size(SIZES))]), '\0');
    for (char& byte : value) byte = static_cast<char>(random_());
    return value;
  }
  // The current user keeps all permissions, so that later steps still have access, and only the
  // part for others varies. That part is what the model stores.
  static qelix_security granting(uint32_t other_perm) {
    std::string user;
    os_status status;
    os_current_user_name(status, user);
    return attribute(user.c_str(), "", QELIX_PERM_ALL, 0, other_perm);
  }

  void change(const Client& client, const std::string& name, const std::string& other) {
    const std::string value = any_value();
    const bool flag = below(2) == 0;
    const auto level = static_cast<uint32_t>(below(QELIX_PERM_ALL));
    // In each comparison the model call both applies the change and gives the expected code. When
    // both sides refuse, both stay as they were. One step in ten falls through to a batch.
    switch (below(10)) {
      case 0: ASSERT_EQ(client.create(other), model_.create(other, nullptr)); break;
      case 1: ASSERT_EQ(client.put(other, value), model_.create(other, &value)); break;
      case 2: ASSERT_EQ(client.put(name, value), model_.create(name, &value)); break;
      case 3:
      case 4: ASSERT_EQ(client.set(name, value), model_.set(name, &ModelKey::value, value)); break;
      case 5: ASSERT_EQ(client.delete_value(name), model_.set(name, &ModelKey::value, {})); break;
      case 6:
        ASSERT_EQ(client.set_security(name, granting(level)),
                  model_.set(name, &ModelKey::other_perm, level));
        break;
      case 7: ASSERT_EQ(client.remove(name, flag), model_.remove(name, flag)); break;
      case 8:
        ASSERT_EQ(client.move(name, other, flag ? QELIX_FLAG_MOVE_OVER_TREE : 0),
                  model_.move(name, other, flag));
        break;
      default: run_batch(client);
    }
  }

  // Whatever the batch accepts is applied in order, and all of it or none.
  void run_batch(const Client& client) {
    QELIXBAT* batch = nullptr;
    ASSERT_EQ(qelix_batch_init(client, &batch, 0), QELIX_OK);
    // The batch is played on a copy, which replaces the model only if the execution succeeds. That
    // is what makes a partly applied batch show up in the comparison.
    Model after = model_;
    bool succeeds = true;
    // Holds the parent handles of queued moves until the batch has been executed, beyond the
    // return from queue.
    std::vector<Client::Key> parents;
    for (size_t count = 1 + below(5); count > 0; --count) {
      const std::string name = likely_existing_name();
      // Queueing needs an open handle, so names that do not exist before the batch are skipped.
      if (model_.find(name) == nullptr) continue;
      touched_.push_back(name);
      succeeds &= queue(client, batch, name, after, parents) == QELIX_OK;
    }
    const uint32_t code = qelix_batch_execute(client, batch, 0);
    qelix_batch_terminate(client, batch, QELIX_FLAG_CLOSE_HANDLES);
    if (code == QELIX_OK) model_ = after;
    // A batch is also checked against the keys as they stand before it, which can refuse more.
    ASSERT_TRUE(succeeds || code != QELIX_OK);
    batches_applied_ += code == QELIX_OK ? 1 : 0;
  }

  uint32_t queue(const Client& client, QELIXBAT* batch, const std::string& name, Model& after,
                 std::vector<Client::Key>& parents) {
    const std::string value = any_value(QELIX_MAX_BATCH_VALUE_SIZE);
    const auto size = static_cast<uint32_t>(value.size());
    const std::string child = name + ".x.y";
    const std::string target = ROOT + ".q";
    Client::Key key = client.open(name);
    QELIXKEY* unused = nullptr;
    uint32_t disposition = 0;
    // Gives up the handle only when the operation was accepted; ending the batch with
    // QELIX_FLAG_CLOSE_HANDLES then closes it. After a refusal the wrapper still owns it.
    const auto queued = [&](uint32_t code) { return code == QELIX_OK && key.release() != nullptr; };
    switch (below(6)) {
      case 0:
        // An operation refused here is not part of the batch, so the copy stays unchanged and the
        // refusal does not count as an expected failure.
        if (!queued(qelix_delete_key_ext(client, batch, key, 1, 0))) return QELIX_OK;
        return after.remove(name, true);
      case 1:
        parents.push_back(client.open(ROOT));
        if (!queued(qelix_move_key_ext(client, batch, key, parents.back(), "q", &unused,
                                       QELIX_FLAG_MOVE_OVER_TREE))) {
          return QELIX_OK;
        }
        touched_.push_back(target);
        return after.move(name, target, true);
      case 2:
        if (!queued(qelix_create_n_set_key_ext(client, batch, key, "x.y", {}, &unused, &disposition,
                                               QELIX_TYPE_BYTES, value.data(), size, 0))) {
          return QELIX_OK;
        }
        touched_.push_back(child);
        // An earlier operation of the same batch may have removed or moved the key. Without this
        // check the model's create would bring it back as a missing ancestor.
        return after.find(name) == nullptr ? QELIX_ERR_NO_KEY : after.create(child, &value);
      case 3:
        queued(qelix_set_key_security_ext(client, batch, key, granting(size % QELIX_PERM_ALL), 0));
        return after.set(name, &ModelKey::other_perm, size % QELIX_PERM_ALL);
      default:
        queued(qelix_set_value_ext(client, batch, key, QELIX_TYPE_BYTES, value.data(), size, 0));
        return after.set(name, &ModelKey::value, value);
    }
  }

  void compare(const Client& client, const std::string& name) {
    SCOPED_TRACE(name);
    const ModelKey* expected = model_.find(name);
    // For a missing key the error code is all there is to compare.
    if (expected == nullptr) {
      ASSERT_EQ(client.get(name).code, QELIX_ERR_NO_KEY);
      return;
    }
    qelix_security security{};
    ASSERT_EQ(client.get(name), expected->value);
    ASSERT_EQ(client.subkeys(name), model_.subkeys(name));
    ASSERT_EQ(client.get_security(name, security), QELIX_OK);
    ASSERT_EQ(security.other_perm, expected->other_perm);
  }

  Cluster cluster_{{.nodes = 3}};
  std::vector<std::unique_ptr<Client>> clients_;
  std::mt19937 random_{GetParam()};
  Model model_;
  Names touched_;
  int batches_applied_ = 0;
};

TEST_P(RandomOperations, LeaveEveryNodeAnsweringAsTheModelDoes) {
  // A fatal assertion in a helper returns only from that helper, so the loop has to look for the
  // failure itself.
  for (int step = 0; step < STEPS && !HasFatalFailure(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string name = likely_existing_name();
    const std::string other = any_name();
    // The parents are compared because a change can alter their lists of subkeys. This must be set
    // before the change, since a batch appends the names that it touches.
    touched_ = {name, other, likely_existing_name(), std::string(qelu_get_keydepth(name).prefix),
                std::string(qelu_get_keydepth(other).prefix)};
    change(*clients_[below(clients_.size())], name, other);
    // Not every node reads every time, so that the sharing maps differ from key to key.
    for (const std::string& key : touched_) {
      for (const auto& client : clients_) {
        if (!HasFatalFailure() && below(3) != 0) compare(*client, key);
      }
    }
  }
  clients_.push_back(std::make_unique<Client>(cluster_.home(), QELIX_LEVEL_STORAGE_READ));
  // Keys that should be gone are not looked up by name, but one left behind would show as an extra
  // subkey of its parent.
  for (const std::string& name : model_.all()) {
    for (const auto& client : clients_) ASSERT_NO_FATAL_FAILURE(compare(*client, name));
  }
  // Guards against batches that are nearly all refused, which the one-sided check in run_batch
  // would accept. Of 1500 steps about 150 are batches, and more than 50 must have been applied.
  EXPECT_GT(batches_applied_, STEPS / 30);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomOperations, testing::Values(1, 2));

}  // namespace
