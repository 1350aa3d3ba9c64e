// The shared record as bytes: a format number, then the fields in the order of `fields`. A number
// is seven bits to the byte, lowest first; a text or a collection follows its length.
#include <algorithm>
#include <concepts>
#include <type_traits>

#include "platform/membership/cluster_state.h"

namespace membership {
namespace {

// The bytes carry no field names, so a change to a field list below needs a new number here:
// decode_state gives nothing for a record that begins with another.
constexpr uint32_t FORMAT = 1;
constexpr unsigned DIGIT_BITS = 7;
constexpr uint8_t MORE_DIGITS = 1U << DIGIT_BITS;

template <typename T>
concept Number = std::is_integral_v<T> || std::is_enum_v<T>;

// Said once for both directions: `Record` is const for the writer.
template <typename Codec, typename Record>
void fields(Codec& codec, Record& r) {
  using Type = std::remove_const_t<Record>;
  if constexpr (std::same_as<Type, Ticket>) {
    codec.all(r.session, r.serial);
  } else if constexpr (std::same_as<Type, Member>) {
    codec.all(r.ticket, r.number, r.node, r.first_event, r.data);
  } else if constexpr (std::same_as<Type, cm_event>) {
    codec.all(r.kind, r.incarnation, r.master, r.nodes);
  } else if constexpr (std::same_as<Type, Group>) {
    codec.all(r.incarnation, r.members, r.public_data, r.private_data, r.dropped_events, r.events);
  } else if constexpr (std::same_as<Type, LockRequest>) {
    codec.all(r.ticket, r.exclusive);
  } else if constexpr (std::same_as<Type, ClusterState>) {
    codec.all(r.groups, r.locks, r.last_serials, r.retired_incarnation, r.active_version);
  } else {
    codec.all(r.first, r.second);
  }
}

class Writer {
 public:
  void all(const auto&... values) { (put(values), ...); }
  std::string take() { return std::move(bytes_); }

 private:
  template <typename T>
  void put(const T& value) {
    if constexpr (Number<T>) {
      auto rest = static_cast<uint64_t>(value);
      // 300 is not below 128, so its low seven bits go out with the top bit set, as 0xAC, and the
      // 2 that is left follows as 0x02. Reader::number gives 44 + (2 << 7) = 300 again.
      for (; rest >= MORE_DIGITS; rest >>= DIGIT_BITS) {
        bytes_ += static_cast<char>(rest | MORE_DIGITS);
      }
      bytes_ += static_cast<char>(rest);
    } else if constexpr (requires { value.size(); }) {
      put(value.size());
      for (const auto& item : value) put(item);
    } else {
      fields(*this, value);
    }
  }
  void put(std::string_view text) {
    put(text.size());
    bytes_ += text;
  }
  // Without this overload the template would be the better match for a std::string and would write
  // each character as a number, which takes more than one byte outside ASCII.
  void put(const std::string& text) { put(std::string_view(text)); }
  void put(const NodeMap& map) {
    const std::string_view bits(reinterpret_cast<const char*>(map.bytes.data()), map.bytes.size());
    // Trailing zero bytes are cut off. With no bit set find_last_not_of gives npos, and npos + 1
    // is 0, so the text is empty and only its length is written.
    put(bits.substr(0, bits.find_last_not_of('\0') + 1));
  }

  std::string bytes_;
};

// A fault is kept in sound_, which is not set back: later lengths then count as 0, so reading ends
// soon, and the values mean nothing until read_exactly has agreed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  void all(auto&... values) { (get(values), ...); }
  [[nodiscard]] bool read_exactly() const { return sound_ && rest_.empty(); }

 private:
  uint64_t number() {
    uint64_t value = 0;
    // At most ten digits, at shifts 0 to 63. Running out of bytes first, or a tenth digit that
    // announces another, makes the whole record unsound.
    for (unsigned shift = 0; shift < 64 && !rest_.empty(); shift += DIGIT_BITS) {
      const auto digit = static_cast<uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      value |= static_cast<uint64_t>(digit % MORE_DIGITS) << shift;
      if (digit < MORE_DIGITS) return value;
    }
    sound_ = false;
    return 0;
  }
  // Every item takes a byte at least, which bounds what a damaged length can ask for.
  size_t length() {
    const uint64_t count = number();
    sound_ = sound_ && count <= rest_.size();
    return sound_ ? count : 0;
  }
  std::string_view text() {
    const size_t size = length();
    const std::string_view taken = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return taken;
  }

  template <typename T>
  void get(T& value) {
    if constexpr (Number<T>) {
      value = static_cast<T>(number());
    } else if constexpr (requires { typename T::mapped_type; }) {
      // The keys inside a map are const and cannot be read into, so its entries are read as a
      // vector first, whose bytes have the same form. Of two equal keys insert keeps the first.
      std::vector<std::pair<typename T::key_type, typename T::mapped_type>> entries;
      get(entries);
      for (auto& entry : entries) value.insert(std::move(entry));
    } else if constexpr (requires { value.size(); }) {
      value.resize(length());
      for (auto& item : value) get(item);
    } else {
      fields(*this, value);
    }
  }
  void get(std::string& value) { value = text(); }
  void get(NodeMap& map) {
    const std::string_view bits = text();
    // A text longer than the map is refused instead of copied past its end; a shorter one leaves
    // the remaining bytes as they were.
    sound_ = sound_ && bits.size() <= map.bytes.size();
    if (sound_) std::ranges::copy(bits, map.bytes.begin());
  }

  std::string_view rest_;
  bool sound_ = true;
};

}  // namespace

std::string encode_state(const ClusterState& state) {
  Writer writer;
  writer.all(FORMAT, state);
  return writer.take();
}

std::optional<ClusterState> decode_state(std::string_view record) {
  ClusterState state;
  // An empty record is no fault: it gives the default state.
  if (record.empty()) return state;
  Reader reader(record);
  uint32_t format = 0;
  reader.all(format);
  if (format != FORMAT) return std::nullopt;
  reader.all(state);
  if (!reader.read_exactly()) return std::nullopt;
  return state;
}

}  // namespace membership
