// Raw access to the blocks of one device, past the checksums and the mirrors.
#include <cctype>
#include <iomanip>
#include <sstream>

#include "platform/store/backend.h"
#include "platform/store/encoding.h"

using namespace store;

namespace {

Device& device_at(qelp_ctx& backend, const Transaction& transaction, uint32_t location) {
  // The block in use is the one on the first of the transaction's current devices. Any other
  // location is a slot number, and a slot whose mirror has no header is refused.
  if (location == QELIX_BLOCK_IN_USE) return *transaction.current().front()->device;
  const auto mirror = std::ranges::find(backend.mirrors.all, location, &Mirror::slot);
  if (mirror == backend.mirrors.all.end()) {
    throw Failure(QELIX_ERR_BAD_ARGUMENT, "no device is in slot " + std::to_string(location));
  }
  if (mirror->header) return *mirror->device;
  throw Failure(QELIX_ERR_STORAGE, mirror->path + " is out of use");
}

Row row_at(Device& device, const qelp_block_address& address) {
  // A key, when given, decides and the number is ignored; with a null key the number is looked up
  // as the row's id.
  std::optional<Row> row =
      address.key ? device.find(name_of(address.key)) : device.find(int64_t{address.number});
  if (!row) throw Failure(QELIX_ERR_NO_KEY, device.path() + " has no such block");
  return std::move(*row);
}

void write_escaped(std::ostream& out, std::string_view bytes) {
  for (const uint8_t byte : bytes) {
    // The backslash is escaped too, so that the text stays unambiguous: a newline becomes \x0a and
    // a backslash \x5c. The width lasts for one output only, while std::hex persists, hence the
    // return to std::dec before levels and sizes are printed.
    if (byte >= ' ' && byte <= '~' && byte != '\\') {
      out << byte;
    } else {
      out << "\\x" << std::hex << std::setw(2) << std::setfill('0') << int{byte} << std::dec;
    }
  }
}

std::string describe(uint32_t number, std::string_view block) {
  std::ostringstream out;
  out << "block " << number << ", " << block.size() << " bytes";
  const std::optional<KeyRecord> record = from_block(block);
  // Damage is a result here, not a failure: the caller gets a line that says so.
  if (!record) return out.str() + ": damaged\n";
  const auto line = [&](const char* label, std::string_view text) -> std::ostream& {
    write_escaped(out << '\n' << label << ": ", text);
    return out;
  };
  const qelix_security& security = record->security;
  line("key", record->name);
  line("user", security.user_name) << ", level " << security.user_perm;
  line("group", security.group_name) << ", level " << security.group_perm;
  out << "\nothers: level " << security.other_perm;
  out << "\ntype: " << record->type << ", " << record->value.size() << " bytes";
  line("value", record->value) << '\n';
  return out.str();
}

}  // namespace

uint32_t qelp_get_block(qelp_ctx* backend, const qelp_block_address& address, uint32_t& number,
                        void* buffer, uint32_t& size) {
  Row row;
  const uint32_t rc = backend->reading([&](Transaction& view) {
    row = row_at(device_at(*backend, view, address.location), address);
  });
  if (rc != QELIX_OK) return rc;
  number = static_cast<uint32_t>(row.id);
  // Number and size are set even if the buffer is too small, so a call with a null buffer learns
  // the size to provide.
  return hand_out(row.block, buffer, size);
}

uint32_t qelp_set_block(qelp_ctx* backend, const qelp_block_address& address,
                        std::string_view block) {
  return backend->writing([&](Transaction& change) {
    Device& device = device_at(*backend, change, address.location);
    Row row = row_at(device, address);
    row.block = block;
    // If the new block yields no record, the row keeps the checksum it was read with.
    if (row.record()) row.checksum = seal_of(block);
    // The row goes straight to the chosen device and is committed there; nothing here writes it to
    // the other mirrors.
    device.update(row);
    device.commit();
  });
}

uint32_t qelp_interpret_block(qelp_ctx* /*backend*/, uint32_t number, std::string_view block,
                              char* text, uint32_t& text_size) {
  std::string description;
  // The terminating NUL counts towards the size: a description of 100 characters needs 101 bytes.
  if (uint32_t rc = attempt([&] { description = describe(number, block) + '\0'; })) return rc;
  return hand_out(description, text, text_size);
}
