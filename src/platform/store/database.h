// A connection to one SQLite file. One thread uses it at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/fuse.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// How long to wait for a lock that another connection holds.
struct Patience {
  std::optional<std::chrono::seconds> limit;     // none: for as long as it takes
  const std::atomic<bool>* cancelled = nullptr;  // ends the wait when it is set
};

// Faults of the file are thrown as DeviceFailure; a lock that did not come free is a plain Failure.
class Database {
 public:
  using Argument = std::variant<int64_t, std::string_view>;

  // A statement that is running. Its arguments must outlive it.
  class Cursor {
   public:
    Cursor(Database& database, sqlite3_stmt* statement);
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor();

    bool next();
    [[nodiscard]] int64_t number(int column) const;
    [[nodiscard]] std::string_view bytes(int column) const;  // until the next step

   private:
    Database& database_;
    sqlite3_stmt* statement_;
    LitFuse fuse_;
  };

  Database(std::string path, Patience patience);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // `sql` is a literal: it is compiled once, and remembered by its address.
  Cursor query(const char* sql, std::initializer_list<Argument> arguments = {});
  void run(const char* sql, std::initializer_list<Argument> arguments = {});
  int64_t number(const char* sql);

  // False when the transaction is still open afterwards.
  bool roll_back() noexcept;
  [[nodiscard]] bool has_moved() const;  // the path no longer leads to the open file
  void forget_cached_pages();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(sqlite3* connection) const;
    void operator()(sqlite3_stmt* statement) const;
  };

  template <typename Call>
  int until_unlocked(const Call& call);
  bool pause(int pauses_so_far);
  sqlite3_stmt* prepare(const char* sql);
  [[noreturn]] void fail(int result) const;

  std::string path_;
  Patience patience_;
  std::chrono::steady_clock::time_point waiting_since_;
  bool gave_up_ = false;
  std::optional<LitFuse> transaction_fuse_;  // locks outlast a statement only in a transaction
  std::unique_ptr<sqlite3, Closer> connection_;
  std::unordered_map<const char*, std::unique_ptr<sqlite3_stmt, Closer>> statements_;
};

}  // namespace store
