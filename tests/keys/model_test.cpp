// Random changes, singly and in batches, against a map of names and values.
#include <map>
#include <random>

#include "keys/roads.h"
#include "util/key_name.h"

namespace {

// It answers to the same calls as a Client and a Batch.
class Model {
 public:
  // For "DATABASE.a.b" this adds "DATABASE", "DATABASE.a" and then the full name. try_emplace
  // leaves existing entries alone, so creating a key again succeeds and keeps its value.
  uint32_t create(const std::string& name) {
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      keys_.try_emplace(name.substr(0, dot));
    }
    keys_.try_emplace(name);
    return QELIX_OK;
  }
  uint32_t put(const std::string& name, const std::string& value) {
    create(name);
    return set(name, value);
  }
  uint32_t set(const std::string& name, const std::string& value) {
    if (!keys_.contains(name)) return QELIX_ERR_NO_KEY;
    keys_[name] = value;
    return QELIX_OK;
  }
  // A deleted value and an empty one are the same to the model.
  uint32_t delete_value(const std::string& name) { return set(name, ""); }
  // Security is not modelled; only whether the key exists decides the result.
  uint32_t set_security(const std::string& name, const qelix_security& /*security*/) {
    return get(name).code;
  }
  uint32_t remove(const std::string& name, bool recursive) {
    if (!keys_.contains(name)) return QELIX_ERR_NO_KEY;
    if (!recursive && !subkeys(name).data.empty()) return QELIX_ERR_HAS_SUBKEYS;
    std::erase_if(keys_, [&](const auto& key) { return within(name, key.first); });
    return QELIX_OK;
  }
  // The order of the checks decides which code is returned when several apply. Moving
  // "DATABASE.a.b" to "DATABASE.a" gives QELIX_ERR_HAS_SUBKEYS without over_tree and
  // QELIX_ERR_BAD_ARGUMENT with it.
  uint32_t move(const std::string& source, const std::string& target, uint32_t over_tree) {
    if (!keys_.contains(source) || !keys_.contains(target.substr(0, target.rfind('.')))) {
      return QELIX_ERR_NO_KEY;
    }
    if (within(source, target)) return QELIX_ERR_BAD_ARGUMENT;
    if (over_tree == 0 && !subkeys(target).data.empty()) return QELIX_ERR_HAS_SUBKEYS;
    if (within(target, source)) return QELIX_ERR_BAD_ARGUMENT;
    remove(target, true);
    // Loops over a copy because the body inserts into keys_. Moving "DATABASE.a" to "DATABASE.b"
    // turns "DATABASE.a.b" into "DATABASE.b" plus ".b".
    for (const auto& [name, value] : std::map(keys_)) {
      if (within(source, name)) keys_[target + name.substr(source.size())] = value;
    }
    return remove(source, true);
  }

  [[nodiscard]] Read<std::string> get(const std::string& name) const {
    if (!keys_.contains(name)) return {QELIX_ERR_NO_KEY};
    return {QELIX_OK, keys_.at(name)};
  }
  // The map is sorted, so the subkeys come out in name order.
  [[nodiscard]] Read<Names> subkeys(const std::string& name) const {
    Read<Names> read{get(name).code};
    for (const auto& [other, value] : keys_) {
      const KeyNameParts parts = qelu_get_keydepth(other);
      if (parts.prefix == name) read.data.emplace_back(parts.last);
    }
    return read;
  }

 private:
  static bool within(const std::string& top, const std::string& name) {
    return top == name || u_is_ancestor(top, name);
  }

  // Every key's ancestors are present too: create adds them, remove takes whole trees, and move
  // demands the target's parent.
  std::map<std::string, std::string> keys_{{"DATABASE", ""}};
};

struct Change {
  // KINDS is the number of kinds, used as the modulus in draw(), and not a change itself.
  enum Kind { CREATE, PUT, SET, DELETE_VALUE, SET_SECURITY, REMOVE, MOVE, KINDS };

  template <typename Registry>
  uint32_t apply_to(Registry& registry) const {
    switch (kind) {
      case CREATE: return registry.create(name);
      case PUT: return registry.put(name, value);
      case SET: return registry.set(name, value);
      case DELETE_VALUE: return registry.delete_value(name);
      case SET_SECURITY: return registry.set_security(name, {});
      case REMOVE: return registry.remove(name, whole_tree);
      default: return registry.move(name, target, whole_tree ? QELIX_FLAG_MOVE_OVER_TREE : 0);
    }
  }

  Kind kind;
  std::string name;
  std::string target;
  std::string value;
  bool whole_tree;
};

class RandomChanges : public RoadTest {
 protected:
  RandomChanges() {
    // Grows the tree level by level while reading from its own front: 1 + 2 + 4 + 8 names make 15.
    for (size_t i = 0; names_.size() < NAMES; ++i) {
      for (const char* last : {".a", ".b"}) names_.push_back(names_[i] + last);
    }
  }

  Change draw() {
    // Picks an index from 1 to 14, so the root is never changed.
    const auto name = [&] { return names_[1 + random_() % (NAMES - 1)]; };
    // Braced initializers run left to right, so a seed always yields the same change.
    Change change{static_cast<Change::Kind>(random_() % Change::KINDS), name(), name(),
                  std::to_string(random_()), random_() % 2 == 0};
    history_ += std::to_string(change.kind) + " " + change.name + " " + change.target + " " +
                std::to_string(change.whole_tree) + "\n";
    return change;
  }

  void change_once() {
    history_ = "alone:\n";
    const Change change = draw();
    // Failures count as well: both sides must return the same code.
    EXPECT_EQ(change.apply_to(client()), change.apply_to(model_)) << history_;
  }

  // Every change is one that could be made before the batch as well as at its place in it.
  void change_in_batch() {
    history_ = "in a batch:\n";
    Batch batch(client());
    // model_ keeps the state before the batch, while after gathers the effects of the changes
    // queued so far.
    Model after = model_;
    uint32_t expected = QELIX_ERR_BATCH_EMPTY;
    for (int i = 0; i < BATCH_DRAWS; ++i) {
      const Change change = draw();
      Model alone = model_;
      Model next = after;
      // The batch is asked last and may still refuse: removing "DATABASE.a" and then creating
      // "DATABASE.a.b" suits both models, but the two keys do not lie apart. A change refused
      // anywhere is left out of after.
      if (change.apply_to(alone) == QELIX_OK && change.apply_to(next) == QELIX_OK &&
          change.apply_to(batch) == QELIX_OK) {
        after = next;
        expected = QELIX_OK;
        history_ += "  (queued)\n";
      }
    }
    EXPECT_EQ(batch.execute(), expected) << history_;
    model_ = after;
  }

  void compare() {
    // Names that do not exist are compared too, and must fail alike.
    for (const std::string& name : names_) {
      EXPECT_EQ(value(name), model_.get(name)) << name << " after " << history_;
      EXPECT_EQ(subkeys(name), model_.subkeys(name)) << name << " after " << history_;
    }
  }

 private:
  static constexpr size_t NAMES = 15;  // a full binary tree
  static constexpr int BATCH_DRAWS = 6;

  Names names_{"DATABASE"};
  Model model_;
  std::mt19937 random_{static_cast<uint32_t>(testing::GTEST_FLAG(random_seed))};
  std::string history_;
};
ON_ALL_ROADS(RandomChanges);

// --gtest_random_seed gives other changes.
TEST_P(RandomChanges, EveryNodeAgreesWithTheModelAfterEach) {
  constexpr int STEPS = 60;
  // Stops at the first failure, so that history_ still describes the step that caused it.
  for (int step = 0; step < STEPS && !HasFailure(); ++step) {
    // Two single changes are followed by one batch, which makes 20 batches in 60 steps.
    step % 3 == 2 ? change_in_batch() : change_once();
    compare();
  }
}

}  // namespace
