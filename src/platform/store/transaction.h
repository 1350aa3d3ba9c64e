// One consistent view of a store across its mirrors, and the changes made to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store.h"
#include "platform/store/mirrors.h"

namespace store {

// How many of the configured devices must take part. Any half meets any majority.
enum class Quorum { ONE, HALF, MAJORITY };

class Transaction {
 public:
  // One row's fate, and what it takes to undo it.
  struct Change {
    int64_t id;
    std::string name;
    std::optional<Row> before;
  };

  Transaction(Mirrors& mirrors, Access access, Quorum quorum);

  [[nodiscard]] const Header& header() const { return header_; }
  // The devices that hold the newest commit; reads go to the first.
  [[nodiscard]] const std::vector<Mirror*>& current() const { return current_; }
  [[nodiscard]] bool is_degraded() const { return current_.size() < mirrors_.all.size(); }
  // The keys' reads throw `why` from here on; the header stays readable.
  void refuse_reads(const Failure& why) { refusal_ = why; }

  std::optional<Row> find(std::string_view name);
  Row require(std::string_view name);  // or QELIX_ERR_NO_KEY
  std::vector<std::string> subkeys(std::string_view name);
  bool has_subkeys(std::string_view name);
  std::vector<Row> descendants(std::string_view name);
  uint64_t count_descendants(std::string_view name, uint64_t limit);
  uint64_t weigh_descendants(std::string_view name, uint64_t limit);
  std::vector<Row> rows_after(int64_t id);
  // From a mirror when the row is damaged; QELIX_ERR_CORRUPT when it is on all of them.
  KeyRecord record_of(const Row& row);

  // Brings the devices that are behind or blank up to this view, each in a commit of its own. When
  // there were any it gives true, and the transaction must be begun anew.
  bool catch_up();
  // Makes `target`, which is in a transaction of its own, hold this view's keys.
  void copy_keys_to(Device& target);

  void insert(const KeyRecord& record);
  void update(const Row& row, const KeyRecord& record);
  void erase(const Row& row);
  Header& change_header();  // the one that the commit will write
  [[nodiscard]] const std::vector<Change>& changes() const { return changes_; }
  // What the last change left of the key that it was made through.
  void learn(const StoreKey& key, const qelp_key_info& info);
  struct Learned {
    StoreKey key;
    qelp_key_info info;
    size_t changes = 0;  // made up to then
  };
  // What was learned of the keys that no later change of this transaction touched.
  [[nodiscard]] std::vector<Learned> lasting() const;

  void commit_first(uint32_t slot);
  void commit();  // costs nothing when nothing was changed

 private:
  bool find_newest();
  // Whether more than half of the devices that `mirror`'s header names hold an older commit.
  static bool lacks_majority(const Mirror& mirror, const std::vector<Mirror*>& holders);
  void leave_out_strangers();
  [[nodiscard]] bool is_quorum(size_t devices) const;
  void require_quorum() const;
  std::optional<Row> sound_copy(const Row& row);
  void undo(const std::vector<Mirror*>& asked);
  void undo_on(Device& device);

  template <typename Read>
  auto read(const Read& read);
  template <typename Write>
  void on_each(const Write& write);

  Mirrors& mirrors_;
  MirrorsGuard guard_;
  Quorum quorum_;
  Header header_;
  std::optional<Header> next_header_;
  std::vector<Mirror*> current_;
  std::vector<Change> changes_;
  std::vector<Learned> learned_;
  std::optional<int64_t> last_id_;
  std::optional<Failure> refusal_;
};

}  // namespace store
