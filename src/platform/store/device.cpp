#include "platform/store/device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "platform/descriptor.h"
#include "platform/durable_file.h"
#include "platform/store.h"
#include "platform/store/encoding.h"
#include "platform/store/failure.h"

namespace store {
namespace {

constexpr int64_t APPLICATION_ID = 1363496024;  // "QELX"
constexpr const char* SCHEMA[] = {
    "PRAGMA application_id = 1363496024",
    "CREATE TABLE header (id INTEGER PRIMARY KEY, bytes BLOB NOT NULL)",
    ("CREATE TABLE keys (id INTEGER PRIMARY KEY, parent BLOB NOT NULL, leaf BLOB NOT NULL,"
     " checksum INTEGER NOT NULL, block BLOB NOT NULL, UNIQUE (parent, leaf))"),
};

#define SELECT_ROWS "SELECT id, parent, leaf, checksum, block FROM keys "
enum Column { ID, PARENT, LEAF, CHECKSUM, BLOCK };

// These read the index alone, which no checksum covers.
#define SELECT_ENTRIES "SELECT parent, leaf, id FROM keys "
enum EntryColumn { ENTRY_PARENT, ENTRY_LEAF, ENTRY_ID };

std::vector<Row> rows_of(Database::Cursor cursor) {
  std::vector<Row> rows;
  while (cursor.next()) {
    rows.push_back({cursor.number(ID), child_of(cursor.bytes(PARENT), cursor.bytes(LEAF)),
                    static_cast<uint64_t>(cursor.number(CHECKSUM)),
                    std::string(cursor.bytes(BLOCK))});
  }
  return rows;
}

std::optional<Row> first_of(std::vector<Row> rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

bool is_missing(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    throw file_failure(path, errno);
  }
  if (!S_ISREG(status.st_mode)) throw DeviceFailure(QELIX_ERR_STORAGE, path + ": not a plain file");
  return false;
}

const std::string& existing(const std::string& path) {
  if (is_missing(path)) throw DeviceFailure(QELIX_ERR_NOT_SET_UP, path + ": no such file");
  return path;
}

}  // namespace

Row Row::of(int64_t id, const KeyRecord& record) {
  std::string block = to_block(record);
  return {id, record.name, seal_of(block), std::move(block)};
}

std::optional<KeyRecord> Row::record() const {
  std::optional<KeyRecord> decoded = from_block(block);
  if (decoded && decoded->name != name) decoded.reset();
  return decoded;
}

// A file that exists is never opened here: closing it would drop the process's locks on it.
void Device::create(const std::string& path) {
  const std::string directory = parent_directory(path);
  const Descriptor among_creators(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!among_creators) throw file_failure(directory, errno);
  ::flock(among_creators.get(), LOCK_EX);
  if (!is_missing(path)) return;

  // What a former file of this name left behind must not be taken for the new one's.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
  const Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
  int error = file ? inherit_owner(file.get(), directory) : errno;
  if (error == 0) error = sync_parent_directory(path);
  if (error != 0) throw file_failure(path, error);
}

void Device::destroy(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw file_failure(path, errno);
}

Device::Device(const std::string& path, const DeviceOptions& options)
    : database_(existing(path), options.patience) {
  database_.run("PRAGMA synchronous = FULL");
  database_.run("PRAGMA temp_store = MEMORY");
  if (options.large_page_cache) database_.run("PRAGMA cache_size = -65536");
  database_.run("BEGIN");
  has_tables();  // somebody else's database is refused before anything is done to it
  commit();
  choose_journal(options.journal);
}

void Device::choose_journal(Journal journal) {
  if (journal == Journal::AS_FOUND) return;
  // Both kinds are kept short and written over, as a file that does not grow is synced faster.
  database_.run("PRAGMA wal_autocheckpoint = 400");
  database_.run("PRAGMA journal_size_limit = 4194304");
  const bool ahead = journal == Journal::WRITE_AHEAD;
  Database::Cursor mode =
      database_.query(ahead ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = PERSIST");
  if (!mode.next() || mode.bytes(0) != (ahead ? "wal" : "persist") || mode.next()) {
    throw DeviceFailure(QELIX_ERR_STORAGE, path() + ": its file system cannot keep the journal");
  }
}

bool Device::has_tables() {
  const int64_t application = database_.number("PRAGMA application_id");
  if (application == APPLICATION_ID) return true;
  if (application == 0 && database_.number("SELECT count(*) FROM sqlite_schema") == 0) return false;
  throw DeviceFailure(QELIX_ERR_CORRUPT, path() + ": not a device of a registry");
}

std::optional<Header> Device::begin(Access access) {
  if (database_.has_moved()) {
    throw DeviceFailure(QELIX_ERR_STORAGE, path() + ": the file was removed or replaced");
  }
  database_.run(access == Access::WRITE ? "BEGIN EXCLUSIVE" : "BEGIN");
  tables_seen_ = tables_seen_ || has_tables();
  if (!tables_seen_) return std::nullopt;
  Database::Cursor stored = database_.query("SELECT bytes FROM header WHERE id = 1");
  std::optional<Header> header = header_from_bytes(stored.next() ? stored.bytes(0) : "");
  if (!header) throw DeviceFailure(QELIX_ERR_CORRUPT, path() + ": the header is damaged");
  return header;
}

// A damaged entry of the index may name another key than its row, or sort out of its place and so
// hide from a search. Each entry that a search meets is checked against the block that it leads to,
// and so are those on either side of the run that it finds: a search for a name lands next to the
// entry that once held it, as all the others are in order.
Row Device::checked_entry(std::string_view name, int64_t id) {
  std::optional<Row> row = find(id);
  if (!row || !may_be_record_of(row->block, name)) {
    throw DeviceFailure(QELIX_ERR_CORRUPT, path() + ": its index is damaged");
  }
  row->name = name;
  return std::move(*row);
}

Row Device::checked_entry(Database::Cursor& entry) {
  return checked_entry(child_of(entry.bytes(ENTRY_PARENT), entry.bytes(ENTRY_LEAF)),
                       entry.number(ENTRY_ID));
}

std::vector<Row> Device::indexed(const IndexKey& low, const IndexKey& high, size_t limit) {
  std::vector<Row> run;
  each_indexed(low, high, limit, [&](Row&& row) { run.push_back(std::move(row)); });
  return run;
}

void Device::each_indexed(const IndexKey& low, const IndexKey& high, size_t limit,
                          const std::function<void(Row&&)>& visit) {
  size_t visited = 0;
  {
    Database::Cursor entry = entries_from(low);
    while (visited < limit && entry.next()) {
      const IndexKey at{std::string(entry.bytes(ENTRY_PARENT)),
                        std::string(entry.bytes(ENTRY_LEAF))};
      Row row = checked_entry(entry);
      if (at >= high) break;
      visit(std::move(row));
      ++visited;
    }
  }
  if (visited == limit) return;
  Database::Cursor before = entries_before(low);
  if (before.next()) checked_entry(before);
}

// SQLite checks a bound on both columns against every entry, and so passes over one that is out
// of place; a bound on the parent alone only leads it to where it starts.
Database::Cursor Device::entries_from(const IndexKey& low) {
  if (low.leaf.empty()) {
    return database_.query(SELECT_ENTRIES "WHERE parent >= ? ORDER BY parent, leaf", {low.parent});
  }
  return database_.query(SELECT_ENTRIES "WHERE (parent, leaf) >= (?, ?) ORDER BY parent, leaf",
                         {low.parent, low.leaf});
}

Database::Cursor Device::entries_before(const IndexKey& low) {
  if (low.leaf.empty()) {
    return database_.query(
        SELECT_ENTRIES "WHERE parent < ? ORDER BY parent DESC, leaf DESC LIMIT 1", {low.parent});
  }
  return database_.query(SELECT_ENTRIES
                         "WHERE (parent, leaf) < (?, ?) ORDER BY parent DESC, leaf DESC LIMIT 1",
                         {low.parent, low.leaf});
}

std::vector<Row> Device::children(std::string_view name, size_t limit) {
  std::vector<Row> rows;
  each_child(name, limit, [&](Row&& row) { rows.push_back(std::move(row)); });
  return rows;
}

void Device::each_child(std::string_view name, size_t limit,
                        const std::function<void(Row&&)>& visit) {
  // A blob that goes on with a zero byte is the next after it.
  each_indexed({std::string(name), ""}, {std::string(name) + '\0', ""}, limit, visit);
}

std::optional<Row> Device::find(std::string_view name) {
  const std::string parent(parent_of(name));
  const std::string leaf(leaf_of(name));
  return first_of(indexed({parent, leaf}, {parent, leaf + '\0'}, 1));
}

std::optional<Row> Device::find(int64_t id) {
  return first_of(rows_of(database_.query(SELECT_ROWS "WHERE id = ?", {id})));
}

std::vector<std::string> Device::subkeys(std::string_view name) {
  // Each record is checked and let go: the values of a large tree never sit in memory together.
  std::vector<std::string> leaves;
  each_child(name, SIZE_MAX, [&](Row&& row) { leaves.emplace_back(leaf_of(row.name)); });
  return leaves;
}

bool Device::has_subkeys(std::string_view name) { return !children(name, 1).empty(); }

std::vector<Row> Device::descendants(std::string_view name) {
  // '/' follows '.', so the range holds exactly the names that go on with a dot.
  std::vector<Row> rows = children(name);
  std::ranges::move(indexed({std::string(name) + '.', ""}, {std::string(name) + '/', ""}),
                    std::back_inserter(rows));
  return rows;
}

uint64_t Device::count_descendants(std::string_view name, uint64_t limit) {
  const auto counted = [](Database::Cursor cursor) {
    return cursor.next() ? static_cast<uint64_t>(cursor.number(0)) : 0;
  };
  const auto most = static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX));
  const uint64_t children = counted(database_.query(
      "SELECT count(*) FROM (SELECT 1 FROM keys WHERE parent = ? LIMIT ?)", {name, most}));
  if (children == 0 || children >= limit) return children;
  // As in descendants(): the names that go on with a dot.
  const std::string low = std::string(name) + '.';
  const std::string high = std::string(name) + '/';
  const auto rest = static_cast<int64_t>(limit - children);
  return children + counted(database_.query("SELECT count(*) FROM (SELECT 1 FROM keys WHERE "
                                            "parent >= ? AND parent < ? LIMIT ?)",
                                            {low, high, rest}));
}

// SQLite takes the length of a blob from its row, without the pages that hold the rest of it.
#define ROW_WEIGHT "1 + length(block) / " QELP_WEIGHED_BYTES_TEXT

constexpr uint32_t number_of(const char* digits) {
  uint32_t number = 0;
  for (; *digits != '\0'; ++digits) number = number * 10 + static_cast<uint32_t>(*digits - '0');
  return number;
}
static_assert(number_of(QELP_WEIGHED_BYTES_TEXT) == QELP_WEIGHED_BYTES);

uint64_t Device::weigh_descendants(std::string_view name, uint64_t limit) {
  uint64_t weight = 0;
  // Row by row, so that no row is read once the limit is reached.
  const auto add = [&](Database::Cursor cursor) {
    while (weight < limit && cursor.next()) weight += static_cast<uint64_t>(cursor.number(0));
  };
  add(database_.query("SELECT " ROW_WEIGHT " FROM keys WHERE parent = ?", {name}));
  if (weight == 0 || weight >= limit) return weight;
  const std::string low = std::string(name) + '.';
  const std::string high = std::string(name) + '/';
  add(database_.query("SELECT " ROW_WEIGHT " FROM keys WHERE parent >= ? AND parent < ?",
                      {low, high}));
  return weight;
}

std::vector<Row> Device::rows_after(int64_t id) {
  return rows_of(database_.query(SELECT_ROWS "WHERE id > ? ORDER BY id LIMIT 128", {id}));
}

int64_t Device::last_id() { return database_.number("SELECT max(id) FROM keys"); }

void Device::make_tables() {
  if (has_tables()) return;
  for (const char* statement : SCHEMA) database_.run(statement);
}

void Device::put(const Header& header) {
  database_.run("REPLACE INTO header VALUES (1, ?)", {to_bytes(header)});
}

void Device::insert(const Row& row) {
  database_.run("INSERT INTO keys VALUES (?, ?, ?, ?, ?)",
                {row.id, parent_of(row.name), leaf_of(row.name), static_cast<int64_t>(row.checksum),
                 row.block});
}

void Device::update(const Row& row) {
  database_.run("UPDATE keys SET checksum = ?, block = ? WHERE id = ?",
                {static_cast<int64_t>(row.checksum), row.block, row.id});
}

void Device::erase(int64_t id) { database_.run("DELETE FROM keys WHERE id = ?", {id}); }

void Device::erase_all() { database_.run("DELETE FROM keys"); }

bool Device::is_well_formed() {
  database_.forget_cached_pages();
  Database::Cursor verdict = database_.query("PRAGMA integrity_check(1)");
  return verdict.next() && verdict.bytes(0) == "ok";
}

bool Device::has_sound_records() {
  database_.forget_cached_pages();
  bool sound = true;
  for_each_row(*this, [&](const Row& row) { sound = sound && row.record().has_value(); });
  return sound;
}

std::optional<Header> peek_header(const std::string& path) {
  return Device(path, {}).begin(Access::READ);
}

}  // namespace store
