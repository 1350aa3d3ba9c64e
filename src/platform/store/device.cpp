#include "platform/store/device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/descriptor.h"
#include "platform/durable_file.h"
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

std::optional<Row> Device::find(std::string_view name) {
  return first_of(rows_of(database_.query(SELECT_ROWS "WHERE parent = ? AND leaf = ?",
                                          {parent_of(name), leaf_of(name)})));
}

std::optional<Row> Device::find(int64_t id) {
  return first_of(rows_of(database_.query(SELECT_ROWS "WHERE id = ?", {id})));
}

std::vector<std::string> Device::subkeys(std::string_view name) {
  Database::Cursor cursor =
      database_.query("SELECT leaf FROM keys WHERE parent = ? ORDER BY leaf", {name});
  std::vector<std::string> leaves;
  while (cursor.next()) leaves.emplace_back(cursor.bytes(0));
  return leaves;
}

bool Device::has_subkeys(std::string_view name) {
  return database_.query("SELECT 1 FROM keys WHERE parent = ? LIMIT 1", {name}).next();
}

std::vector<Row> Device::descendants(std::string_view name) {
  // '/' follows '.', so the range holds exactly the names that go on with a dot.
  const std::string first = std::string(name) + '.';
  const std::string beyond = std::string(name) + '/';
  return rows_of(database_.query(SELECT_ROWS "WHERE parent = ? UNION ALL " SELECT_ROWS
                                             "WHERE parent >= ? AND parent < ?",
                                 {name, first, beyond}));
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
