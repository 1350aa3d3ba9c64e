/*
 * Runs SQL on one SQLite file and turns SQLite's result codes into exceptions. query() takes a
 * compiled statement from a cache, binds the arguments and hands out a Cursor, which steps the
 * statement and resets it when destroyed; run() and number() are built on that. Compiling and
 * stepping go through until_unlocked(), which shares pause() and gave_up_ with SQLite's busy
 * handler, so that one Patience governs both ways of waiting.
 */
#include "platform/store/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "platform/durable_file.h"
#include "platform/store/failure.h"

namespace store {
namespace {

// Pauses double with each try: 50, 100, 200 and so on up to 50 * 2^6 = 3200 microseconds, where
// they stay.
constexpr std::chrono::microseconds FIRST_PAUSE{50};
constexpr int PAUSE_DOUBLINGS = 6;

uint32_t code_of(int result) {
  switch (result) {
    case SQLITE_FULL: return QELIX_ERR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CONSTRAINT:  // the mirrors disagree on which keys exist
      return QELIX_ERR_CORRUPT;
    default: return QELIX_ERR_STORAGE;
  }
}

int bind(sqlite3_stmt* statement, int position, const Database::Argument& argument) {
  if (const auto* number = std::get_if<int64_t>(&argument)) {
    return sqlite3_bind_int64(statement, position, *number);
  }
  const auto bytes = std::get<std::string_view>(argument);
  // A null pointer would bind NULL rather than no bytes.
  return sqlite3_bind_blob64(statement, position, bytes.empty() ? "" : bytes.data(), bytes.size(),
                             SQLITE_STATIC);
}

}  // namespace

void Database::Closer::operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
void Database::Closer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Database::Database(std::string path, Patience patience)
    : path_(std::move(path)), patience_(patience) {
  sqlite3* opened = nullptr;
  const int result =
      sqlite3_open_v2(path_.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite may hand out a connection even when opening fails. Owning it before the check gets it
  // closed and lets fail() read the error text from it.
  connection_.reset(opened);
  if (result != SQLITE_OK) fail(result);
  sqlite3_busy_handler(
      opened,
      [](void* self, int pauses) { return static_cast<Database*>(self)->pause(pauses) ? 1 : 0; },
      this);
}

Database::~Database() = default;

bool Database::pause(int pauses_so_far) {
  const auto now = std::chrono::steady_clock::now();
  // Each new wait counts from 0, whether SQLite or until_unlocked() does the counting, so 0 starts
  // the clock.
  if (pauses_so_far == 0) waiting_since_ = now;
  gave_up_ = (patience_.limit && now - waiting_since_ > *patience_.limit) ||
             (patience_.cancelled != nullptr && *patience_.cancelled);
  if (gave_up_) return false;
  std::this_thread::sleep_for(FIRST_PAUSE * (1 << std::min(pauses_so_far, PAUSE_DOUBLINGS)));
  return true;
}

// SQLite waits for most locks through pause(), but gives up at once on some.
template <typename Call>
int Database::until_unlocked(const Call& call) {
  gave_up_ = false;
  for (int pauses = 0;; ++pauses) {
    const int result = call();
    // gave_up_ tells two kinds of SQLITE_BUSY apart. If pause() has refused SQLite, the patience
    // is spent and the result stands; otherwise SQLite did not wait for this lock to the end, and
    // the call is tried again after a pause.
    if (result != SQLITE_BUSY || gave_up_ || !pause(pauses)) return result;
  }
}

void Database::fail(int result) const {
  if (result == SQLITE_NOMEM) throw std::bad_alloc();
  if (result == SQLITE_BUSY) {
    throw Failure(QELIX_ERR_STORAGE, path_ + ": another process keeps it locked");
  }
  std::string reason = path_ + ": " + sqlite3_errmsg(connection_.get());
  if (const int error = sqlite3_system_errno(connection_.get());
      error != 0 && (result == SQLITE_IOERR || result == SQLITE_CANTOPEN)) {
    reason += " (" + error_number_text(error) + ")";
  }
  throw DeviceFailure(code_of(result), reason);
}

sqlite3_stmt* Database::prepare(const char* sql) {
  // The slot exists before its statement does. If compiling fails it stays null, and the next call
  // compiles again.
  auto& statement = statements_[sql];
  if (statement) return statement.get();
  const LitFuse fuse;  // compiling may read the schema
  sqlite3_stmt* compiled = nullptr;
  const int result = until_unlocked([&] {
    return sqlite3_prepare_v3(connection_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &compiled,
                              nullptr);
  });
  if (result != SQLITE_OK) fail(result);
  statement.reset(compiled);
  return compiled;
}

Database::Cursor Database::query(const char* sql, std::initializer_list<Argument> arguments) {
  sqlite3_stmt* statement = prepare(sql);
  int position = 0;
  for (const Argument& argument : arguments) {
    // SQLite numbers parameters from 1. It refuses new values for a statement that is still
    // running, so only one Cursor for the same literal may be live at a time.
    if (const int result = bind(statement, ++position, argument); result != SQLITE_OK) fail(result);
  }
  return {*this, statement};
}

void Database::run(const char* sql, std::initializer_list<Argument> arguments) {
  Cursor cursor = query(sql, arguments);
  while (cursor.next()) {
  }
}

int64_t Database::number(const char* sql) {
  Cursor cursor = query(sql);
  // No row and an SQL NULL both give 0, as with max(id) of an empty table.
  return cursor.next() ? cursor.number(0) : 0;
}

bool Database::roll_back() noexcept {
  const auto is_open = [&] { return sqlite3_get_autocommit(connection_.get()) == 0; };
  // SQLite ends a transaction by itself after some errors, and ROLLBACK would then fail. So the
  // state is asked for beforehand, and again afterwards for the result.
  if (is_open()) attempt([&] { run("ROLLBACK"); });
  return !is_open();
}

bool Database::has_moved() const {
  int moved = 0;
  sqlite3_file_control(connection_.get(), nullptr, SQLITE_FCNTL_HAS_MOVED, &moved);
  return moved != 0;
}

void Database::forget_cached_pages() { sqlite3_db_release_memory(connection_.get()); }

Database::Cursor::Cursor(Database& database, sqlite3_stmt* statement)
    : database_(database), statement_(statement) {}

Database::Cursor::~Cursor() {
  sqlite3_reset(statement_);
  // This runs before the member fuse_ is destroyed, so when a transaction stays open its own fuse
  // is in place before the statement's goes.
  if (sqlite3_get_autocommit(database_.connection_.get()) != 0) {
    database_.transaction_fuse_.reset();
  } else if (!database_.transaction_fuse_) {
    database_.transaction_fuse_.emplace();
  }
}

bool Database::Cursor::next() {
  const int result = database_.until_unlocked([&] { return sqlite3_step(statement_); });
  if (result != SQLITE_ROW && result != SQLITE_DONE) database_.fail(result);
  // After false the caller must stop: another step would run the statement from its start.
  return result == SQLITE_ROW;
}

int64_t Database::Cursor::number(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::string_view Database::Cursor::bytes(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  // SQLite gives a null pointer for an empty blob as well as for NULL; both come out as no bytes.
  if (data == nullptr) return {};
  return {data, static_cast<size_t>(sqlite3_column_bytes(statement_, column))};
}

}  // namespace store
