// A store of one device without mirrors, backups or blocks. It is built only until
// src/platform/store/ exists, so that the layers above can run meanwhile.
#include "platform/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/os.h"
#include "platform/process.h"
#include "records/batch.h"
#include "util/hash.h"
#include "util/key_name.h"
#include "util/text.h"

// A key handle is a counted name and nothing more. It pins no row, so operations look the row up
// again and may find it gone. key_of starts the count at one, and the qelp_close that brings it to
// zero deletes the handle.
struct qelp_key {
  std::atomic<int> refs;
  std::string name;
};
// The mutex is recursive because change() holds it while its body calls sql(), which locks it
// again. `statements` maps an SQL text to its prepared statement, kept until qelp_terminate.
struct qelp_ctx {
  std::recursive_mutex mx;
  sqlite3* db = nullptr;
  DeviceLocations devices;
  std::map<std::string, sqlite3_stmt*> statements;
};
using Lock = std::lock_guard<std::recursive_mutex>;
using Rows = std::vector<std::vector<std::string>>;
using SV = std::string_view;

void qelp_retain(qelp_key* k) { ++k->refs; }
void qelp_close(qelp_key* k) {
  if (--k->refs == 0) delete k;
}
const char* qelp_key_name(const qelp_key* k) { return k->name.c_str(); }
uint32_t qelp_key_depth(const qelp_key* k) { return u_get_depth(k->name); }

namespace {
// Runs one statement and returns its rows as copies, so callers may change the table while they
// walk through the result.
Rows sql(qelp_ctx* b, const char* text, std::initializer_list<SV> args = {}) {
  const Lock lock(b->mx);
  sqlite3_stmt*& s = b->statements[text];
  if (s == nullptr) sqlite3_prepare_v2(b->db, text, -1, &s, nullptr);
  Rows rows;
  if (s == nullptr) return rows;
  int i = 0;
  // Everything is bound as a blob, so names compare byte by byte. A null pointer would bind NULL
  // instead of an empty blob, hence the "". SQLITE_STATIC copies nothing: the arguments must last
  // until the stepping ends.
  for (SV a : args) sqlite3_bind_blob(s, ++i, a.empty() ? "" : a.data(), a.size(), SQLITE_STATIC);
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
      row.emplace_back(p != nullptr ? p : "", sqlite3_column_bytes(s, c));
    }
  }
  // Without the reset, the next call could not bind new arguments to this cached statement.
  sqlite3_reset(s);
  return rows;
}
StoreKey key_of(SV name) { return StoreKey(new qelp_key{1, std::string(name)}); }
Rows row(qelp_ctx* b, SV n) { return sql(b, "select sec,type,value from k where name=?", {n}); }
// '/' is the byte after '.', so the range holds the names below n: for "A.B" it takes "A.B.C" but
// not "A.BC". With the name in column 0, sec, type and value sit one place further right than in
// row().
Rows tree(qelp_ctx* b, const std::string& n) {
  return sql(b, "select name,sec,type,value from k where name=? or (name>? and name<?)",
             {n, n + ".", n + "/"});
}
bool has_subkeys(qelp_ctx* b, SV n) {
  return !sql(b, "select 1 from k where parent=? limit 1", {n}).empty();
}
// The parent's name is stored as well, so that direct subkeys can be found by equality through the
// index on that column.
void insert(qelp_ctx* b, SV n, SV sec, SV type, SV value) {
  sql(b, "insert into k values(?,?,?,?,?)", {n, qelu_get_keydepth(n).prefix, sec, type, value});
}
// Runs the body in a transaction that commits on 0 and rolls back on any other result. The lock is
// held throughout, so no other thread can slip a statement into it.
uint32_t change(qelp_ctx* b, const std::function<uint32_t()>& body) {
  const Lock lock(b->mx);
  // A transaction is already open, so this is a nested call: the body joins it, and the outermost
  // change() alone decides. An outer body must therefore pass on an inner failure that is to undo
  // the work.
  if (sqlite3_get_autocommit(b->db) == 0) return body();
  sql(b, "begin immediate");
  const uint32_t rc = body();
  sql(b, rc == 0 ? "commit" : "rollback");
  return rc;
}
uint32_t change(qelp_ctx* b, const StoreKey& k, const std::function<uint32_t()>& body) {
  // The lookup runs inside the transaction, so the key cannot vanish between the check and the
  // body. An update of a missing row would otherwise change nothing and still look like success.
  return change(b, [&] { return row(b, k.name()).empty() ? QELIX_ERR_NO_KEY : body(); });
}
uint32_t meta(qelp_ctx* b, SV name) {
  const Rows r = sql(b, "select value from m where name=?", {name});
  return r.empty() ? 0 : record_from<uint32_t>(r[0][0]);
}
void set_meta(qelp_ctx* b, SV name, uint32_t v) {
  sql(b, "replace into m values(?,?)", {name, bytes_of(v)});
}
DeviceIds ids_of(const DeviceLocations& d) {
  DeviceIds ids{};
  // Zero marks an empty slot. Setting the lowest bit keeps a used slot's id from being zero: a
  // hash of 0 becomes 1, and 0x40 becomes 0x41.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = d[i].empty() ? 0 : u_lookup2(d[i], 1) | 1;
  return ids;
}
uint32_t open_store(qelp_ctx** out, const pkg_ctx* p, uint32_t kind, int flags) {
  qelp_conf conf;
  std::string error;
  qelp_get_conf(p, kind, conf, error);
  if (!conf.configured) return QELIX_ERR_NOT_CONFIGURED;
  // A context that is already open is kept as it is and counts as success.
  if (*out != nullptr) return 0;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE, which only qelp_setup passes, a missing file is an error. SQLite
  // usually hands back a handle even when the open fails, so it has to be closed.
  if (sqlite3_open_v2(conf.devices[0].c_str(), &db, SQLITE_OPEN_READWRITE | flags, nullptr) != 0) {
    sqlite3_close(db);
    return QELIX_ERR_NOT_SET_UP;
  }
  *out = new qelp_ctx{.db = db, .devices = conf.devices};
  sqlite3_busy_timeout(db, 60000);
  sql(*out, "pragma journal_mode=wal");
  return 0;
}
}  // namespace

uint32_t qelp_init(qelp_ctx** b, const pkg_ctx* p, uint32_t kind, uint32_t) {
  return open_store(b, p, kind, 0);
}
uint32_t qelp_setup(qelp_ctx** out, const pkg_ctx* p, uint32_t kind, uint32_t,
                    const qelix_security& root, uint32_t format) {
  if (uint32_t rc = open_store(out, p, kind, SQLITE_OPEN_CREATE)) return rc;
  qelp_ctx* b = *out;
  // This erases whatever the store held. sqlite3_exec runs the whole series, whereas sql() would
  // prepare only its first statement.
  sqlite3_exec(b->db,
               "drop table if exists k; drop table if exists m; create table k(name primary "
               "key,parent,sec,type,value) without rowid;"
               "create index p on k(parent); create table m(name primary key,value)",
               nullptr, nullptr, nullptr);
  uint32_t id = 0;
  rand_u32(id);
  // Halving keeps the id below 2^31 and the set bit keeps it from being zero: 8 gives 4 and then
  // 5, and 0 gives 1.
  set_meta(b, "id", id / 2 | 1);
  set_meta(b, "format", format);
  // Top-level keys are made here because qelp_create_key needs an existing key above and adds none
  // at depth 1.
  for (const char* n : QELIX_TOP_LEVEL_KEYS) insert(b, n, bytes_of(root), "", "");
  return 0;
}
void qelp_terminate(qelp_ctx* b, uint32_t flags) {
  if (b == nullptr || flags != 0) return;
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  for (auto& [t, s] : b->statements) sqlite3_finalize(s);
  sqlite3_close(b->db);
  delete b;
}
uint32_t qelp_init_reboot(qelp_ctx*) { return 0; }
uint32_t qelp_reinit(qelp_ctx*) { return 0; }
uint32_t qelp_recover(qelp_ctx*) { return 0; }
uint32_t qelp_recover_numpage(qelp_ctx*) { return 0; }
void qelp_dump_ctx(qelp_ctx*) {}
uint32_t qelp_open(qelp_ctx* b, SV name, StoreKey& key) {
  if (row(b, name).empty()) return QELIX_ERR_NO_KEY;
  key = key_of(name);
  return 0;
}
uint32_t qelp_key_stat(qelp_ctx* b, const StoreKey& k, qelp_key_info& info) {
  const Rows r = row(b, k.name());
  if (r.empty()) return QELIX_ERR_NO_KEY;
  info = {record_from<qelix_security>(r[0][0]), static_cast<uint32_t>(r[0][2].size())};
  return 0;
}
uint32_t qelp_create_key(qelp_ctx* b, const StoreKey& above, SV name, const qelix_security& sec,
                         StoreKey& key, uint32_t& disposition) {
  return change(b, above, [&] {
    // This has to be read before the loop below inserts the row. An existing key is a success too
    // and keeps its security.
    disposition = row(b, name).empty() ? QELIX_KEY_CREATED : QELIX_KEY_EXISTED;
    // Works upwards from the new key to the first ancestor that exists. With only "A" present,
    // creating "A.B.C" inserts "A.B.C" and then "A.B", both with the same security.
    for (SV n = name; u_get_depth(n) > 1 && row(b, n).empty(); n = qelu_get_keydepth(n).prefix)
      insert(b, n, bytes_of(sec), "", "");
    key = key_of(name);
    return 0U;
  });
}
uint32_t qelp_create_n_set_key(qelp_ctx* b, const StoreKey& above, SV name,
                               const qelix_security& sec, StoreKey& key, uint32_t& disposition,
                               ValueView v) {
  // The outer transaction joins both steps, so a value that cannot be set also takes back the key.
  return change(b, [&] {
    const uint32_t rc = qelp_create_key(b, above, name, sec, key, disposition);
    return rc != 0 ? rc : qelp_set_value(b, key, v);
  });
}
uint32_t qelp_enum_subkey(qelp_ctx* b, const StoreKey& k, SubkeyList& list) {
  list = {};
  if (row(b, k.name()).empty()) return QELIX_ERR_NO_KEY;
  // Names are packed one after another, each ended by a zero byte: "A.B" and "A.C" below "A" give
  // B, zero, C, zero and a count of 2.
  for (auto& r : sql(b, "select name from k where parent=? order by name", {k.name()})) {
    list.names.append(qelu_get_keydepth(r[0]).last).push_back('\0');
    ++list.count;
  }
  return 0;
}
uint32_t qelp_get_value(qelp_ctx* b, const StoreKey& k, uint32_t& type, void* buffer,
                        uint32_t& size) {
  const Rows r = row(b, k.name());
  if (r.empty()) return QELIX_ERR_NO_KEY;
  type = record_from<uint32_t>(r[0][1]);
  // `size` goes in as the capacity and comes out as the value's length, also on failure. A
  // capacity of 4 for 10 bytes gives QELIX_ERR_BUF_TOO_SMALL with `size` 10 and the buffer
  // untouched.
  if (std::exchange(size, r[0][2].size()) < r[0][2].size()) return QELIX_ERR_BUF_TOO_SMALL;
  std::copy_n(r[0][2].data(), size, static_cast<char*>(buffer));
  return 0;
}
uint32_t qelp_set_value(qelp_ctx* b, const StoreKey& k, ValueView v) {
  return change(b, k, [&] {
    sql(b, "update k set type=?,value=? where name=?", {bytes_of(v.type), v.bytes, k.name()});
    return 0U;
  });
}
// The row stays, with its security and subkeys; only type and value are overwritten with those of
// a default view.
uint32_t qelp_delete_value(qelp_ctx* b, const StoreKey& k) { return qelp_set_value(b, k, {}); }
uint32_t qelp_get_security(qelp_ctx* b, const StoreKey& k, qelix_security& sec) {
  qelp_key_info info;
  const uint32_t rc = qelp_key_stat(b, k, info);
  if (rc == 0) sec = info.security;
  return rc;
}
uint32_t qelp_set_security(qelp_ctx* b, const StoreKey& k, const qelix_security& sec) {
  return change(b, k, [&] {
    sql(b, "update k set sec=? where name=?", {bytes_of(sec), k.name()});
    return 0U;
  });
}
uint32_t qelp_delete_key(qelp_ctx* b, const StoreKey& k, bool recursive) {
  return change(b, k, [&] {
    if (!recursive && has_subkeys(b, k.name())) return QELIX_ERR_HAS_SUBKEYS;
    for (auto& r : tree(b, k.name())) sql(b, "delete from k where name=?", {r[0]});
    return 0U;
  });
}
uint32_t qelp_move_key(qelp_ctx* b, const StoreKey& from, const StoreKey& parent, SV name,
                       StoreKey& moved, uint32_t flags) {
  return change(b, parent, [&] {
    const StoreKey to = key_of(u_join_names(parent.name(), name));
    // The rows are read before the deletion, since they are the only copy from which the tree is
    // rebuilt.
    const Rows rows = tree(b, from.name());
    if (uint32_t rc = qelp_delete_key(b, from, true)) return rc;
    // A missing target is the normal case, so QELIX_ERR_NO_KEY is ignored. Bit 0 of `flags` lets a
    // target with subkeys be replaced; one without subkeys is replaced either way.
    if (qelp_delete_key(b, to, (flags & 1) != 0) == QELIX_ERR_HAS_SUBKEYS)
      return QELIX_ERR_HAS_SUBKEYS;
    for (auto& r : rows) {
      // The old prefix is exchanged for the new one: moving "A.B" to "A.X" turns "A.B.C" into
      // "A.X" + ".C".
      const std::string n = to.name() + r[0].substr(strlen(from.name()));
      // The limits are checked for each row, because a subkey can exceed them where the moved key
      // itself does not. The error rolls back the deletions above.
      if (n.size() > QELIX_MAX_KEY_NAME) return QELIX_ERR_BAD_ARGUMENT;
      if (u_get_depth(n) > QELIX_MAX_KEY_DEPTH) return QELIX_ERR_TOO_DEEP;
      insert(b, n, r[1], r[2], r[3]);
    }
    moved = to;
    return 0U;
  });
}
uint32_t qelp_check_perm_recurse(qelp_ctx* b, const StoreKey& k,
                                 const std::function<bool(const qelix_security&)>& permits) {
  const Rows rows = tree(b, k.name());
  for (auto& r : rows)
    if (!permits(record_from<qelix_security>(r[1]))) return QELIX_ERR_PERMISSION;
  // The tree includes the key itself, so no rows means that the key does not exist.
  return rows.empty() ? QELIX_ERR_NO_KEY : 0;
}
uint32_t qelp_batch_execute(qelp_ctx* b, QELIXBAT* batch) {
  // All operations share one transaction, and the first failure undoes those before it.
  return change(b, [&] {
    // Results run in step with the operations, so the batch must bring at least one for each.
    auto res = batch->qelix_bat_results.begin();
    for (QELIXOPR& o : batch->qelix_bat_ops) {
      const uint32_t t = o.qelix_opr_type;
      const StoreKey& k = o.qelix_opr_backend;
      uint32_t rc = 0;
      if (is_create_op(t))
        rc = qelp_create_key(b, k, u_join_names(k.name(), o.qelix_opr_name), o.qelix_opr_security,
                             res->qelix_res_backend, res->qelix_res_disposition);
      if (rc == 0 && t == QELIX_OP_CREATE_N_SET_KEY)
        rc = qelp_set_value(b, res->qelix_res_backend, o.value());
      // The comparison becomes the flags argument: QELIX_OP_MOVE_KEY passes 1 and may replace a
      // whole tree, another move operation passes 0.
      if (is_move_op(t))
        rc = qelp_move_key(b, k, o.qelix_opr_backend_target_parent, o.qelix_opr_name,
                           res->qelix_res_backend, t == QELIX_OP_MOVE_KEY);
      if (is_delete_key_op(t)) rc = qelp_delete_key(b, k, t == QELIX_OP_DELETE_KEY_RECURSE);
      if (t == QELIX_OP_SET_VALUE) rc = qelp_set_value(b, k, o.value());
      if (t == QELIX_OP_DELETE_VALUE) rc = qelp_delete_value(b, k);
      if (t == QELIX_OP_SET_SECURITY) rc = qelp_set_security(b, k, o.qelix_opr_security);
      if (rc != 0) return rc;
      ++res;
    }
    return 0U;
  });
}
uint32_t qelp_get_id(qelp_ctx* b, uint32_t* id, DeviceIds* ids, uint32_t* count) {
  if (id != nullptr) *id = meta(b, "id");
  if (ids != nullptr) *ids = ids_of(b->devices);
  if (count != nullptr)
    *count = QELIX_MAX_DEVICES - std::count(b->devices.begin(), b->devices.end(), "");
  return 0;
}
uint32_t qelp_get_status(qelp_ctx* b, qelix_status& s) {
  s = {};
  copy_text(s.devices[0], b->devices[0]);
  s.device_states[0] = QELIX_DEVICE_SOUND;
  copy_text(s.format_version, std::to_string(meta(b, "format")));
  return 0;
}
uint32_t qelp_get_state(qelp_ctx* b, qelix_state& s) {
  // Until a state has been set, meta() finds no row and this reads as 0.
  s = qelix_state{meta(b, "state")};
  return 0;
}
uint32_t qelp_set_state(qelp_ctx* b, qelix_state s, uint32_t flags) {
  if (flags == 0) set_meta(b, "state", static_cast<uint32_t>(s));
  return 0;
}
uint32_t qelp_get_conf(const pkg_ctx* p, uint32_t kind, qelp_conf& conf, std::string& error) {
  // When the configuration cannot be loaded, `conf` stays as it came in and the result is still 0.
  // Callers have to test conf.configured, as open_store does.
  if (auto c = node_config_load(p->home, error))
    conf = {true, false, (kind & QELIX_KIND_NAX) != 0 ? c->local_devices : c->devices, p->home};
  return 0;
}
uint32_t qelp_get_dev(const pkg_ctx* p, uint32_t kind, DeviceIds& ids, std::string& error) {
  qelp_conf conf;
  qelp_get_conf(p, kind, conf, error);
  // The ids come from the configuration alone, so no open store is needed. Using ids_of here as
  // well makes them agree with qelp_get_id for the same devices.
  ids = ids_of(conf.devices);
  return 0;
}
std::string qelp_last_error() { return {}; }

using S = const std::string&;
// Defines a function that ignores its arguments, leaves its out parameters unwritten and fails.
// qela_get_block, for one, ends in such a function after its own checks have passed.
#define LATER(name, ...) \
  uint32_t name(__VA_ARGS__) { return QELIX_ERR_UNKNOWN_OPERATION; }
LATER(qelp_get_block, qelp_ctx*, const qelp_block_address&, uint32_t&, void*, uint32_t&)
LATER(qelp_set_block, qelp_ctx*, const qelp_block_address&, SV)
LATER(qelp_interpret_block, qelp_ctx*, uint32_t, SV, char*, uint32_t&)
LATER(qelp_get_devid, const pkg_ctx*, S, uint32_t&)
LATER(qelp_compare_dev, const pkg_ctx*, S, S, std::string&)
LATER(qelp_check_storage, const pkg_ctx*, S, std::string&, uint32_t)
LATER(qelp_repair_conf, const pkg_ctx*, uint32_t, S, uint32_t)
LATER(qelp_overwrite_conf, const pkg_ctx*)
LATER(qelp_autorepair_conf, qelp_ctx*, SV)
LATER(qelp_check_dev, qelp_ctx*, uint32_t, S)
LATER(qelp_replace_dev, qelp_ctx*, uint32_t, S, bool)
LATER(qelp_bkup, qelp_ctx*, S)
LATER(qelp_recover_media, const pkg_ctx*, S, uint32_t)
LATER(qelp_copy_bkpfile, qelp_ctx*, S, S, S, S)
LATER(qelp_rename_bkpfile, qelp_ctx*, S, S, S)
LATER(qelp_delete_bkpfile, qelp_ctx*, S, S)
bool qelp_bkpfile_exists(qelp_ctx*, S, S) { return false; }
