// The key operations, singly and in batches.
#include "platform/store/backend.h"
#include "records/batch.h"

using namespace store;

namespace {

KeyRecord fetch(Transaction& view, const StoreKey& key) {
  return view.record_of(view.require(name_of(key)));
}

qelp_key_info info_of(const KeyRecord& record) {
  return {record.security, static_cast<uint32_t>(record.value.size())};
}

void check_limits(std::string_view name) {
  if (name.size() > QELIX_MAX_KEY_NAME) {
    throw Failure(QELIX_ERR_BAD_ARGUMENT, "a key's full name would be too long");
  }
  if (depth_of(name) > QELIX_MAX_KEY_DEPTH) {
    throw Failure(QELIX_ERR_TOO_DEEP, "a key would lie too deep");
  }
}

// Both checks and changes: the size is tested before the record is touched, so a value that is too
// long leaves the record as it was.
void assign(KeyRecord& record, ValueView value) {
  if (value.size() > QELIX_MAX_VALUE_SIZE) {
    throw Failure(QELIX_ERR_VALUE_TOO_BIG, "the value is too long");
  }
  record.type = value.type;
  record.value = value.bytes;
}

// Gives what the key holds after the edit.
template <typename Edit>
qelp_key_info edit(Transaction& change, const Row& row, const Edit& edit_record) {
  // The row's whole record is read, changed in memory and written back, so an edit of the value
  // keeps the security and the other way round.
  KeyRecord record = change.record_of(row);
  edit_record(record);
  change.update(row, record);
  return info_of(record);
}

qelp_key_info set_value(Transaction& change, const Row& row, ValueView value) {
  return edit(change, row, [&](KeyRecord& record) { assign(record, value); });
}

qelp_key_info set_security(Transaction& change, const Row& row, const qelix_security& security) {
  return edit(change, row, [&](KeyRecord& record) { record.security = security; });
}

// Gives the disposition.
uint32_t create(Transaction& change, const StoreKey& ancestor, std::string_view name,
                const qelix_security& security, const std::optional<ValueView>& value) {
  // The loop that fills in the keys between climbs from the name to the ancestor, and this test is
  // what makes sure that it gets there.
  if (!is_below(name, name_of(ancestor))) {
    throw Failure(QELIX_ERR_BAD_ARGUMENT, "the new key does not lie below its parent");
  }
  check_limits(name);
  // A key that exists keeps its security; its value changes if one was given. The ancestor is not
  // looked up in this case.
  if (const std::optional<Row> existing = change.find(name)) {
    if (value) set_value(change, *existing, *value);
    return QELIX_KEY_EXISTED;
  }
  change.require(name_of(ancestor));
  KeyRecord record{std::string(name), security};
  if (value) assign(record, *value);
  change.insert(record);
  // Fills the gap between the new key and its ancestor, from below upwards, and stops at the first
  // key that exists. For a key three levels below its ancestor with nothing between, the parent is
  // inserted, then the grandparent, and then the climb meets the ancestor. The added keys get the
  // security of the new one. Their names are shorter and less deep than the one already checked,
  // so they need no check of limits.
  for (std::string_view above = parent_of(name); above != name_of(ancestor) && !change.find(above);
       above = parent_of(above)) {
    change.insert({std::string(above), security});
  }
  return QELIX_KEY_CREATED;
}

// Without `recursive`, a key that has subkeys is refused before anything is erased. With it, the
// descendants go first and the key itself last.
void erase(Transaction& change, const Row& row, bool recursive) {
  if (change.has_subkeys(row.name)) {
    if (!recursive) throw Failure(QELIX_ERR_HAS_SUBKEYS, row.name + " has subkeys");
    for (const Row& below : change.descendants(row.name)) change.erase(below);
  }
  change.erase(row);
}

StoreKey move(Transaction& change, const StoreKey& source, const StoreKey& target_parent,
              std::string_view leaf, bool over_tree) {
  const std::string_view from = name_of(source);
  const std::string to = child_of(name_of(target_parent), leaf);
  // The source's rows are erased before they are inserted under the new name, so a target inside
  // the source would lose the parent it is to hang from.
  if (to == from || is_below(to, from)) {
    throw Failure(QELIX_ERR_BAD_ARGUMENT, "a key cannot be moved into itself");
  }
  change.require(name_of(target_parent));
  std::vector<Row> rows = change.descendants(from);
  rows.push_back(change.require(from));

  std::vector<KeyRecord> records;
  for (const Row& row : rows) {
    // Records are copied out before their rows are erased, as they are inserted again further down
    // under their new names.
    KeyRecord& record = records.emplace_back(change.record_of(row));
    // Swaps the leading part of the name and keeps the tail: with `from` of 5 characters and `to`
    // of 9, a name of 12 characters becomes one of 16. Descendants can therefore outgrow the
    // limits though the moved key itself does not, which is why the check is made for each record.
    record.name.replace(0, from.size(), to);
    check_limits(record.name);
    change.erase(row);
  }
  // Looked up after the source's rows are gone, because the target may be a key above the source:
  // when a key is moved onto its own parent, it must not count as a subkey of the key being
  // replaced. A target without subkeys is replaced whatever over_tree says; one with subkeys needs
  // it.
  if (const std::optional<Row> replaced = change.find(to)) erase(change, *replaced, over_tree);
  for (const KeyRecord& record : records) change.insert(record);
  return make_key(to);
}

uint32_t create_key(qelp_ctx* backend, const StoreKey& ancestor, std::string_view name,
                    const qelix_security& security, StoreKey& key, uint32_t& disposition,
                    const std::optional<ValueView>& value) {
  // The handle is built aside and moved to the caller after the write has succeeded, so a failure
  // leaves the caller's `key` as it was.
  StoreKey created;
  const uint32_t rc = backend->writing([&](Transaction& change) {
    disposition = create(change, ancestor, name, security, value);
    created = make_key(name);
  });
  if (rc == QELIX_OK) key = std::move(created);
  return rc;
}

// What one operation of a batch hands back. An empty key or a disposition of 0 means that the
// matching result field is left alone.
struct Outcome {
  StoreKey key;
  uint32_t disposition = 0;
};

const StoreKey& named(const StoreKey& key) {
  if (!key) throw Failure(QELIX_ERR_BAD_HANDLE, "an operation of the batch has no key");
  return key;
}

// Runs one operation inside the batch's transaction. Creating and moving are dealt with first
// because they look up their keys themselves; the operations after them act on an existing key and
// share one lookup.
Outcome apply(Transaction& change, const QELIXOPR& operation) {
  const uint32_t type = operation.qelix_opr_type;
  const StoreKey& key = named(operation.qelix_opr_backend);
  if (is_create_op(type)) {
    const std::string name = child_of(name_of(key), operation.qelix_opr_name);
    std::optional<ValueView> value;
    // Stays empty for a plain create, so that a key which already exists keeps its value; an empty
    // ValueView would overwrite it.
    if (type == QELIX_OP_CREATE_N_SET_KEY) value = operation.value();
    return {make_key(name), create(change, key, name, operation.qelix_opr_security, value)};
  }
  if (is_move_op(type)) {
    // Of the move operations, QELIX_OP_MOVE_KEY alone may replace a target that has subkeys.
    return {move(change, key, named(operation.qelix_opr_backend_target_parent),
                 operation.qelix_opr_name, type == QELIX_OP_MOVE_KEY)};
  }
  const Row row = change.require(name_of(key));
  if (is_delete_key_op(type)) {
    erase(change, row, type == QELIX_OP_DELETE_KEY_RECURSE);
  } else if (type == QELIX_OP_SET_VALUE) {
    change.learn(key, set_value(change, row, operation.value()));
  } else if (type == QELIX_OP_DELETE_VALUE) {
    // Deleting a value stores a default one in its place; the key and its security remain.
    change.learn(key, set_value(change, row, {}));
  } else if (type == QELIX_OP_SET_SECURITY) {
    change.learn(key, set_security(change, row, operation.qelix_opr_security));
  } else {
    throw Failure(QELIX_ERR_UNKNOWN_OPERATION, "the batch holds an unknown operation");
  }
  return {};
}

}  // namespace

uint32_t qelp_open(qelp_ctx* backend, std::string_view name, StoreKey& key) {
  bool found = false;  // a miss is too common to be thrown
  const uint32_t rc = backend->reading([&](Transaction& view) {
    const std::optional<Row> row = view.find(name);
    // A row whose name is not exactly the one asked for counts as a miss too.
    if (!row || row->name != name) return;
    const qelp_key_info info = info_of(view.record_of(*row));
    key = make_key(name);
    backend->key_memory.remember(*key.get(), info);
    found = true;
  });
  // A failed read keeps its own code. The missing key is reported here for a read that went well
  // but found nothing.
  return rc != QELIX_OK || found ? rc : report(QELIX_ERR_NO_KEY, "there is no such key");
}

uint32_t qelp_key_stat(qelp_ctx* backend, const StoreKey& key, qelp_key_info& info) {
  // What is remembered for the key answers without a read of the store; otherwise the read below
  // remembers its result for the next call. qelp_get_security goes through here and gains from it
  // as well.
  if (const std::optional<qelp_key_info> known = backend->key_memory.recall(*key.get())) {
    info = *known;
    return QELIX_OK;
  }
  return backend->reading([&](Transaction& view) {
    info = info_of(fetch(view, key));
    backend->key_memory.remember(*key.get(), info);
  });
}

uint32_t qelp_create_key(qelp_ctx* backend, const StoreKey& ancestor, std::string_view name,
                         const qelix_security& security, StoreKey& key, uint32_t& disposition) {
  return create_key(backend, ancestor, name, security, key, disposition, std::nullopt);
}

uint32_t qelp_create_n_set_key(qelp_ctx* backend, const StoreKey& ancestor, std::string_view name,
                               const qelix_security& security, StoreKey& key, uint32_t& disposition,
                               ValueView value) {
  return create_key(backend, ancestor, name, security, key, disposition, value);
}

uint32_t qelp_enum_subkey(qelp_ctx* backend, const StoreKey& key, SubkeyList& subkeys) {
  return backend->reading([&](Transaction& view) {
    view.require(name_of(key));
    // Emptied after the key has been found, so a missing key leaves the caller's list alone. The
    // names are then run together, each with a zero byte behind it: "ab" and "c" take five bytes
    // and give a count of 2.
    subkeys = {};
    for (const std::string& leaf : view.subkeys(name_of(key))) {
      subkeys.names.append(leaf).push_back('\0');
      ++subkeys.count;
    }
  });
}

uint32_t qelp_get_value(qelp_ctx* backend, const StoreKey& key, uint32_t& type, void* buffer,
                        uint32_t& size) {
  KeyRecord record;
  // The record is copied out during the read and handed over after it, so a failed read touches
  // neither the type nor the buffer.
  if (uint32_t rc = backend->reading([&](Transaction& view) { record = fetch(view, key); })) {
    return rc;
  }
  type = record.type;
  return hand_out(record.value, buffer, size);
}

uint32_t qelp_set_value(qelp_ctx* backend, const StoreKey& key, ValueView value) {
  return backend->writing([&](Transaction& change) {
    change.learn(key, set_value(change, change.require(name_of(key)), value));
  });
}

uint32_t qelp_delete_value(qelp_ctx* backend, const StoreKey& key) {
  return qelp_set_value(backend, key, {});
}

uint32_t qelp_get_security(qelp_ctx* backend, const StoreKey& key, qelix_security& security) {
  qelp_key_info info;
  const uint32_t rc = qelp_key_stat(backend, key, info);
  if (rc == QELIX_OK) security = info.security;
  return rc;
}

uint32_t qelp_set_security(qelp_ctx* backend, const StoreKey& key, const qelix_security& security) {
  return backend->writing([&](Transaction& change) {
    change.learn(key, set_security(change, change.require(name_of(key)), security));
  });
}

uint32_t qelp_delete_key(qelp_ctx* backend, const StoreKey& key, bool recursive) {
  return backend->writing(
      [&](Transaction& change) { erase(change, change.require(name_of(key)), recursive); });
}

uint32_t qelp_move_key(qelp_ctx* backend, const StoreKey& source, const StoreKey& target_parent,
                       std::string_view name, StoreKey& moved, uint32_t flags) {
  StoreKey target;
  const uint32_t rc = backend->writing([&](Transaction& change) {
    target = move(change, source, target_parent, name, (flags & QELIX_FLAG_MOVE_OVER_TREE) != 0);
  });
  if (rc == QELIX_OK) moved = std::move(target);
  return rc;
}

uint32_t qelp_weigh_tree(qelp_ctx* backend, const StoreKey& key, uint64_t limit, uint64_t& weight) {
  return backend->reading([&](Transaction& view) {
    const std::string_view name = name_of(key);
    // The division rounds down and the 1 is added to it, so a block smaller than one unit weighs 1
    // and a block of two and a half units weighs 3.
    weight = 1 + view.require(name).block.size() / QELP_WEIGHED_BYTES;
    // Must come before the subtractions below: the numbers are unsigned, and limit - weight would
    // wrap round to a huge allowance if the key alone weighed more than the limit.
    if (weight >= limit) return;
    // Every key weighs one at least, and the index alone counts them faster than their rows weigh.
    const uint64_t below = view.count_descendants(name, limit - weight);
    // Stops when the count settles the matter. With a limit of 10 and a key that weighs 3, seven
    // keys below reach the limit whatever their size. The weight given is then a lower bound, good
    // for comparing with the limit but not the exact weight of the tree.
    if (below == 0 || weight + below >= limit) {
      weight += below;
      return;
    }
    weight += view.weigh_descendants(name, limit - weight);
  });
}

uint64_t qelp_weigh_new_key(std::string_view name, const qelix_security& security,
                            size_t value_size) {
  // Uses the formula of qelp_weigh_tree, so the weight of a key still to be made can be set
  // against that of an existing tree.
  return 1 + block_size(name, security, value_size) / QELP_WEIGHED_BYTES;
}

uint32_t qelp_check_perm_recurse(qelp_ctx* backend, const StoreKey& key,
                                 const std::function<bool(const qelix_security&)>& permits) {
  // Gathered first: judging them may ask a directory service, and must not hold the store up.
  std::vector<qelix_security> attributes;
  const uint32_t rc = backend->reading([&](Transaction& view) {
    attributes.push_back(fetch(view, key).security);
    for (const Row& row : view.descendants(name_of(key))) {
      attributes.push_back(view.record_of(row).security);
    }
  });
  // The judging stops at the first refusal, and the key's own attributes come before those of its
  // descendants.
  if (rc != QELIX_OK || std::ranges::all_of(attributes, permits)) return rc;
  return report(QELIX_ERR_PERMISSION, "the key, or one below it, does not allow it");
}

uint32_t qelp_batch_execute(qelp_ctx* backend, QELIXBAT* batch) {
  std::vector<Outcome> outcomes;
  // The operations share one transaction, and later ones work on what earlier ones did. Their
  // outcomes are kept aside until it has succeeded, so a failed batch leaves the results
  // untouched.
  const uint32_t rc = backend->writing([&](Transaction& change) {
    for (const QELIXOPR& operation : batch->qelix_bat_ops) {
      outcomes.push_back(apply(change, operation));
    }
  });
  if (rc != QELIX_OK) return rc;
  // Results are matched to operations by position, so the batch must come with at least as many
  // results as operations. The step forward is taken even where an outcome has nothing to copy.
  auto result = batch->qelix_bat_results.begin();
  for (Outcome& outcome : outcomes) {
    if (outcome.key) result->qelix_res_backend = std::move(outcome.key);
    if (outcome.disposition != 0) result->qelix_res_disposition = outcome.disposition;
    ++result;
  }
  return QELIX_OK;
}
