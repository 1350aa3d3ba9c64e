// One device: a database that holds a whole copy of the registry.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/store/database.h"
#include "platform/store/record.h"

namespace store {

// A key as a device holds it. Its id is the same on every mirror.
struct Row {
  int64_t id = 0;
  std::string name;
  uint64_t checksum = 0;  // that the block should have; it outlasts damage to the block
  std::string block;

  static Row of(int64_t id, const KeyRecord& record);
  [[nodiscard]] std::optional<KeyRecord> record() const;  // nothing when the block is damaged
};

enum class Journal {
  AS_FOUND,
  WRITE_AHEAD,  // faster, but its users must share memory
  ROLLBACK,
};

inline constexpr std::chrono::seconds TOOL_PATIENCE{60};

struct DeviceOptions {
  Journal journal = Journal::AS_FOUND;
  bool large_page_cache = false;
  Patience patience{TOOL_PATIENCE};
};

enum class Access { READ, WRITE };

// Calls throw DeviceFailure. All but the first three belong between begin and the transaction's
// end.
class Device {
 public:
  // Makes an empty file unless one is there.
  static void create(const std::string& path);
  static void destroy(const std::string& path);
  // QELIX_ERR_NOT_SET_UP when there is no file; QELIX_ERR_CORRUPT when it is no device.
  Device(const std::string& path, const DeviceOptions& options);

  // Gives the header; a blank device has none. Writers exclude each other.
  std::optional<Header> begin(Access access);
  void commit() { database_.run("COMMIT"); }
  bool roll_back() noexcept { return database_.roll_back(); }

  std::optional<Row> find(std::string_view name);
  std::optional<Row> find(int64_t id);
  std::vector<std::string> subkeys(std::string_view name);  // last components, in byte order
  bool has_subkeys(std::string_view name);
  std::vector<Row> descendants(std::string_view name);
  // Each stops once it reaches `limit`. The count reads the index alone; the weight, for
  // qelp_weigh_tree, reads every row.
  uint64_t count_descendants(std::string_view name, uint64_t limit);
  uint64_t weigh_descendants(std::string_view name, uint64_t limit);
  std::vector<Row> rows_after(int64_t id);  // the next few, by id; none at the end
  int64_t last_id();

  void make_tables();  // unless it has them
  void put(const Header& header);
  void insert(const Row& row);
  void update(const Row& row);  // its name stays
  void erase(int64_t id);
  void erase_all();

  // Each reads from the file, not from memory.
  bool is_well_formed();
  bool has_sound_records();

  [[nodiscard]] const std::string& path() const { return database_.path(); }

 private:
  // A place in the index, which orders the keys by parent, then leaf, each byte for byte.
  struct IndexKey {
    std::string parent;
    std::string leaf;
    auto operator<=>(const IndexKey& other) const {
      return std::tie(parent, leaf) <=> std::tie(other.parent, other.leaf);
    }
  };

  // The rows of the index's entries from `low` up to `high`, at most `limit` of them; a damaged
  // entry throws.
  std::vector<Row> indexed(const IndexKey& low, const IndexKey& high, size_t limit = SIZE_MAX);
  // Each of those rows in turn, which `visit` may take: a long run is never held whole.
  void each_indexed(const IndexKey& low, const IndexKey& high, size_t limit,
                    const std::function<void(Row&&)>& visit);
  Database::Cursor entries_from(const IndexKey& low);
  Database::Cursor entries_before(const IndexKey& low);
  std::vector<Row> children(std::string_view name, size_t limit = SIZE_MAX);
  void each_child(std::string_view name, size_t limit, const std::function<void(Row&&)>& visit);
  Row checked_entry(std::string_view name, int64_t id);
  Row checked_entry(Database::Cursor& entry);
  bool has_tables();
  void choose_journal(Journal journal);

  Database database_;
  bool tables_seen_ = false;
};

// Hands `visit` every row of `source`, a device or a transaction, in the order of the ids.
template <typename Source, typename Visit>
void for_each_row(Source& source, const Visit& visit) {
  for (auto rows = source.rows_after(0); !rows.empty(); rows = source.rows_after(rows.back().id)) {
    for (const Row& row : rows) visit(row);
  }
}

// The header of the device at `path`, outside any store; nothing for a blank one.
std::optional<Header> peek_header(const std::string& path);

}  // namespace store
