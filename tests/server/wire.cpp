/*
 * Builds protocol messages as byte strings and exchanges them with the server over a Unix socket
 * that keeps message boundaries. A message starts as a zeroed record with its header, and chained
 * calls return copies with bytes overwritten at fixed offsets. A client sends one, then reads the
 * answer by offset. Long values and batches take several turns: the first request, its go-ahead,
 * the parts with an acknowledgement each, then the first request again for the result.
 */
#include "server/wire.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/ipc.h"
#include "support/wait.h"

namespace wire {

namespace {

Message blank(size_t size, uint32_t kind) {
  constexpr size_t LENGTH = 0, KIND = 4, VERSION = 8;
  return Message{std::string(size, '\0')}
      .with(LENGTH, size)
      .with(KIND, kind)
      .with(VERSION, "\x0b\x02\x01");
}

}  // namespace

// Little-endian, built from the highest byte down: 34 12 00 00 gives 0x1234. The cast keeps a byte
// above 127 from being sign-extended over the others.
uint32_t Message::number(size_t offset) const {
  uint32_t number = 0;
  for (size_t i = 4; i-- > 0;) number = number << 8 | static_cast<uint8_t>(bytes.at(offset + i));
  return number;
}

std::string Message::text(size_t offset) const { return bytes.substr(offset).c_str(); }

Message Message::with(size_t offset, uint32_t number) const {
  std::string encoded;
  for (size_t i = 0; i < 4; ++i) encoded += static_cast<char>(number >> (8 * i));
  return with(offset, encoded);
}

// Overwrites as many bytes as it is given, so the size stays the same while the data fits. No NUL
// is added: a text ends at the zeros already there.
Message Message::with(size_t offset, std::string_view data) const {
  return {std::string(bytes).replace(offset, data.size(), data)};
}

Message Message::with(size_t offset, const qelix_security& attribute) const {
  return with(offset, attribute.user_perm)
      .with(offset + 4, attribute.group_perm)
      .with(offset + 8, attribute.other_perm)
      .with(offset + attr::USER, attribute.user_name)
      .with(offset + attr::GROUP, attribute.group_name);
}

// The size is the whole value's, though at most 4096 bytes travel here: 20480 bytes leave 16384,
// announced as 2 chunks.
Message Message::with_value(std::string_view value, uint32_t type) const {
  return with(req::VALUE, value.substr(0, INLINE_BYTES))
      .with(req::VALUE_TYPE, type)
      .with(req::VALUE_SIZE, value.size())
      .with(req::COUNT, chunk_count(value.size()));
}

Message request(uint32_t op, std::string_view key, std::string_view subkey) {
  return blank(req::SIZE, 2)
      .with(req::TYPE, 2)
      .with(req::OP, op)
      .with(req::KEY, key)
      .with(req::SUBKEY, subkey);
}

Message reply() { return blank(res::SIZE, 3); }

// Chunk 0 starts at byte 4096, chunk 1 at 12288. The last may be shorter, with zeros after it; an
// index that starts past the end throws.
Message chunk(std::string_view whole, size_t index) {
  return blank(bulk::SIZE, 1)
      .with(bulk::CODE, CONTINUE)
      .with(bulk::DATA, whole.substr(INLINE_BYTES + index * CHUNK_BYTES, CHUNK_BYTES));
}

Message acknowledgement(uint32_t code) { return blank(ack::SIZE, 4).with(ack::CODE, code); }

// COUNT carries the mark here, over any chunk count that with_value put there.
Message as_operation(const Message& request) {
  return request.with(req::TYPE, 0U).with(req::COUNT, CONTINUE);
}

size_t chunk_count(size_t size) {
  // Rounded up: 4097 gives 1, 12289 gives 2. The first case also keeps the unsigned subtraction
  // from wrapping.
  return size <= INLINE_BYTES ? 0 : (size - INLINE_BYTES + CHUNK_BYTES - 1) / CHUNK_BYTES;
}

std::string long_value(size_t size, char seed) {
  // Each piece holds the position it starts at, as in a0a2a4a6a8a10a13, so no two pieces are the
  // same.
  std::string value;
  while (value.size() < size) value += seed + std::to_string(value.size());
  return value.substr(0, size);
}

}  // namespace wire

namespace {

struct Account {
  std::string name;
  uid_t id;
};

// The entry points into room, so the name is copied out before that goes. A failed lookup leaves
// found null, as an unknown user does.
Account account_of(const std::string& user) {
  passwd entry{};
  passwd* found = nullptr;
  char room[4096];
  if (user.empty()) {
    getpwuid_r(geteuid(), &entry, room, sizeof room, &found);
  } else {
    getpwnam_r(user.c_str(), &entry, room, sizeof room, &found);
  }
  if (found == nullptr) throw std::runtime_error("no such user: " + user);
  return {entry.pw_name, entry.pw_uid};
}

// The bare system call changes the calling thread alone.
void act_as(uid_t user) {
  // Only the effective id changes; the real and saved ones stay, which lets root switch back.
  if (syscall(SYS_setresuid, -1, user, -1) != 0) throw std::runtime_error("cannot change user");
}

}  // namespace

sockaddr_un server_address(const std::string& home) {
  sockaddr_un address{.sun_family = AF_UNIX};
  for (const auto& entry : std::filesystem::directory_iterator(home + "/run")) {
    if (entry.path().native().ends_with("_QELC")) {
      entry.path().native().copy(address.sun_path, sizeof address.sun_path - 1);
    }
  }
  return address;
}

sockaddr_un owners_address(const std::string& home) {
  sockaddr_un address = server_address(home);
  const size_t used = std::strlen(address.sun_path);
  IPC_OWNERS_SOCKET.copy(address.sun_path + used, sizeof address.sun_path - 1 - used);
  return address;
}

RawClient::RawClient(const std::string& home, const std::string& user)
    : socket_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
  const Account account = account_of(user);
  user_ = account.name;
  const timeval limit{.tv_sec = DEADLINE.count()};
  setsockopt(socket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const sockaddr_un address = server_address(home);
  const uid_t own = geteuid();
  // The kernel notes the peer's credentials at connect, so the switch need last no longer. It is
  // undone before the result is looked at, so that a throw leaves the thread as it was.
  act_as(account.id);
  const int result = connect(socket(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  act_as(own);
  if (result != 0) throw std::runtime_error("no server in " + home);
}

void RawClient::send(wire::Message message) {
  if (message.bytes.size() == wire::req::SIZE && message.bytes[wire::req::USER] == '\0') {
    message = message.with(wire::req::USER, user_);
  }
  // A failure shows as the answer that does not come.
  ::send(socket(), message.bytes.data(), message.bytes.size(), MSG_NOSIGNAL);
}

wire::Message RawClient::receive() {
  // Twice the size of a reply, so that one that is too long shows its excess instead of being cut
  // to the right size.
  std::string bytes(2 * wire::res::SIZE, '\0');
  ssize_t size = 0;
  // A server that closes with a request unread resets the connection, ahead of what it sent.
  do {
    // Reading the reset clears it, and the next recv gets what was queued.
    size = TEMP_FAILURE_RETRY(recv(socket(), bytes.data(), bytes.size(), 0));
  } while (size < 0 && errno == ECONNRESET);
  if (size < 0 && errno == EAGAIN) ADD_FAILURE() << "the server neither answers nor hangs up";
  bytes.resize(std::max<ssize_t>(size, 0));
  return {bytes};
}

wire::Message RawClient::call(const wire::Message& request) {
  send(request);
  return receive();
}

wire::Message RawClient::upload(const wire::Message& request, std::string_view value,
                                uint32_t type) {
  // Sent twice: to announce the value, and after the last chunk to get the result. 20480 bytes
  // take four calls; a value that fits inline is done at the first.
  const wire::Message first = request.with_value(value, type);
  wire::Message go_ahead = call(first);
  if (go_ahead.code() != QELIX_OK || wire::chunk_count(value.size()) == 0) return go_ahead;
  for (size_t i = 0; i < wire::chunk_count(value.size()); ++i) {
    EXPECT_TRUE(call(wire::chunk(value, i)).bytes == wire::acknowledgement(wire::CONTINUE).bytes);
  }
  return call(first);
}

wire::Message RawClient::batch(const std::vector<wire::Message>& operations) {
  const wire::Message first = wire::request(wire::BATCH).with(wire::req::COUNT, operations.size());
  wire::Message go_ahead = call(first);
  if (go_ahead.code() != QELIX_OK) return go_ahead;
  for (const wire::Message& operation : operations) {
    EXPECT_TRUE(call(wire::as_operation(operation)).bytes ==
                wire::acknowledgement(wire::CONTINUE).bytes);
  }
  return call(first);
}

void RawClient::stop_receiving() { shutdown(socket(), SHUT_RD); }
