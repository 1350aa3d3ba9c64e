/*
 * Drives the storage backend directly through the qelp calls, and treats the devices under it as
 * plain files that can be saved, put back or moved aside. A TestStore holds one backend with its
 * DATABASE key open, and the names given to its methods start below that key. Setting and reading
 * return the backend's code for a test to compare, while the other calls go through require_ok and
 * throw.
 */
#include "store/test_store.h"

#include <deque>
#include <filesystem>
#include <stdexcept>

#include "records/batch.h"

namespace fs = std::filesystem;

namespace {

void require_ok(uint32_t rc) {
  if (rc != QELIX_OK) throw std::runtime_error(std::to_string(rc) + ": " + qelp_last_error());
}

}  // namespace

TestStore::TestStore(const Cluster& cluster, uint32_t level, uint32_t node) {
  const pkg_ctx process{cluster.home(node)};
  require_ok(qelp_init(&backend_, &process, QELIX_KIND_VUX, level));
  require_ok(qelp_open(backend_, "DATABASE", database_));
}

StoreKey TestStore::key(const std::string& name) const {
  StoreKey opened;
  require_ok(qelp_open(backend_, "DATABASE." + name, opened));
  return opened;
}

// The new key and the disposition are dropped, so a caller cannot tell a key that was made from
// one that was there.
uint32_t TestStore::set(const std::string& name, std::string_view value) const {
  StoreKey made;
  uint32_t disposition = 0;
  return qelp_create_n_set_key(backend_, database_, "DATABASE." + name, {}, made, disposition,
                               {QELIX_TYPE_BYTES, value});
}

uint32_t TestStore::set_in_batch(const Values& values) const {
  // The batch keeps pointers to these elements. A deque leaves its elements in place as it grows
  // at the end, where a vector could move them and leave the pointers dangling.
  std::deque<QELIXOPR> operations;
  std::deque<QELIXRES> results;
  QELIXBAT batch;
  for (const auto& [name, value] : values) {
    QELIXOPR& operation = operations.emplace_back();
    operation.qelix_opr_type = QELIX_OP_CREATE_N_SET_KEY;
    operation.qelix_opr_backend = database_;
    // The name goes in without "DATABASE.", since the operation names database_ as its key. The
    // copy writes no terminating NUL and stops at the limit.
    name.copy(operation.qelix_opr_name, QELIX_MAX_KEY_NAME);
    operation.qelix_opr_value_type = QELIX_TYPE_BYTES;
    // The copy returns how many bytes it wrote, so the size matches the buffer even when the value
    // is longer than the limit.
    operation.qelix_opr_value_size =
        static_cast<uint32_t>(value.copy(operation.qelix_opr_value, QELIX_MAX_BATCH_VALUE_SIZE));
    batch.qelix_bat_ops.push_back(&operation);
    batch.qelix_bat_results.push_back(&results.emplace_back());
  }
  // This is the code of the whole batch. The results of the single operations are gone once it
  // returns.
  return qelp_batch_execute(backend_, &batch);
}

uint32_t TestStore::read(const StoreKey& key, std::string& value) const {
  uint32_t type = 0;
  // Goes in as the room in the buffer and comes back as the value's length, to which the string is
  // then cut. After a failure the string is empty.
  uint32_t size = QELIX_MAX_VALUE_SIZE;
  value.resize(size);
  const uint32_t rc = qelp_get_value(backend_, key, type, value.data(), size);
  value.resize(rc == QELIX_OK ? size : 0);
  return rc;
}

Values TestStore::values() const {
  SubkeyList subkeys;
  require_ok(qelp_enum_subkey(backend_, database_, subkeys));
  Values found;
  // The names lie in one string, each ended by a NUL. With "a", NUL, "bc", NUL, the loop starts at
  // 0 and 2 and ends at 5, the size. The last NUL has to be there: without it find gives npos, and
  // adding 1 leads back to 0.
  for (size_t at = 0; at < subkeys.names.size(); at = subkeys.names.find('\0', at) + 1) {
    const std::string name = &subkeys.names[at];
    require_ok(read(key(name), found[name]));
  }
  return found;
}

States TestStore::states() const {
  qelix_status status;
  require_ok(qelp_get_status(backend_, status));
  States states(std::begin(status.device_states), std::end(status.device_states));
  // Leaves no gaps, so a position in the result is not a slot's number when an earlier slot is
  // unused.
  std::erase(states, QELIX_DEVICE_UNUSED);
  return states;
}

uint32_t TestStore::id() const {
  uint32_t id = 0;
  require_ok(qelp_get_id(backend_, &id, nullptr, nullptr));
  return id;
}

uint32_t open_code(const Cluster& cluster, uint32_t node) {
  const pkg_ctx process{cluster.home(node)};
  qelp_ctx* backend = nullptr;
  const uint32_t rc = qelp_init(&backend, &process, QELIX_KIND_VUX, QELIX_LEVEL_STORAGE);
  qelp_terminate(backend, 0);
  return rc;
}

uint32_t restore(const Cluster& cluster, const std::string& backup) {
  const pkg_ctx process{cluster.home()};
  return qelp_recover_media(&process, backup, QELIX_KIND_VUX);
}

SavedDevices::SavedDevices(const Cluster& cluster) : directory_(cluster.root() + "/shared") {
  for (const auto& entry : fs::directory_iterator(directory_)) {
    if (entry.is_regular_file()) files_[entry.path()] = read_file(entry.path());
  }
  // The node's configuration is added by its own path, as the loop takes just the files directly
  // in the shared directory.
  const std::string config = node_config_path(cluster.home());
  files_[config] = read_file(config);
}

void SavedDevices::put_back() const {
  // Files made since the save have to go first, or they would stay beside the older devices that
  // are written back.
  for (const auto& entry : fs::directory_iterator(directory_)) {
    if (entry.is_regular_file()) fs::remove(entry.path());
  }
  for (const auto& [path, content] : files_) write_file(path, content);
}

// A directory stands in its place, as a recovery would make a new device where there is nothing.
Away::Away(std::string device) : device_(std::move(device)) {
  fs::rename(device_, device_ + ".away");
  fs::create_directory(device_);
}

// The directory that stands in must go before the rename, as a file cannot be renamed onto a
// directory. Errors are dropped because an exception that leaves a destructor ends the program.
Away::~Away() {
  std::error_code ignored;
  fs::remove(device_, ignored);
  fs::rename(device_ + ".away", device_, ignored);
}

ClusterOptions Layout::options() const {
  // The membership chooses the journal. The store never speaks to etcd.
  return {.devices = devices,
          .setup = rollback_journal ? Arguments{"-etcd", "http://127.0.0.1:1"} : Arguments{}};
}

// Layout{3, true} prints as 3_rollback, with just the letters, digits and underscores that
// GoogleTest allows in a parameterized test's name.
std::ostream& operator<<(std::ostream& out, const Layout& layout) {
  return out << layout.devices << (layout.rollback_journal ? "_rollback" : "_wal");
}
