// The disk under the devices: an SQLite VFS that is the process's default while the object lives.
// It counts syncs, fails on demand and loses power. For one thread; stores must go before it does.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

class Disk {
 public:
  enum class Act { WRITE, TRUNCATE, SYNC, REMOVE };
  // Gives the SQLite result of a step on a device or its journal; unless it is 0, nothing is done.
  using Rule = std::function<int(Act, const std::string& path)>;

  Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  ~Disk();

  void follow(Rule rule) { rule_ = std::move(rule); }
  void heal() { rule_ = nullptr; }
  void break_devices(std::vector<std::string> devices, int result = SQLITE_IOERR_WRITE);

  // Lets `steps` steps pass; from then on nothing reaches the disk.
  void lose_power_after(int steps);
  [[nodiscard]] bool has_power() const { return has_power_; }
  // With every store closed: each write that was not synced has survived with this probability.
  void restart(double survival, std::mt19937& random);

 private:
  struct Write {
    size_t offset;
    std::optional<std::string> bytes;  // none: the file is cut to `offset`

    void apply_to(std::string& image) const;
  };
  struct Unsynced {
    std::string durable;
    std::vector<Write> writes;
  };

  static int open(sqlite3_vfs* vfs, const char* path, sqlite3_file* file, int flags, int* got);
  int step(Act act, const std::string& path, std::optional<Write> write = {});

  sqlite3_vfs* real_ = sqlite3_vfs_find(nullptr);
  sqlite3_vfs vfs_ = *real_;
  Rule rule_;
  bool has_power_ = true;
  std::map<std::string, Unsynced> unsynced_;
};
