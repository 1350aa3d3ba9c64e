// A client that speaks the request protocol by itself. It knows the messages by their byte offsets
// alone, so that a change of the library's records cannot pass unnoticed.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.h"
#include "qelix.h"

namespace wire {

enum Operation : uint32_t {
  GET_VALUE = 1,
  GET_SECURITY = 2,
  OPEN = 3,
  ENUMERATE = 4,
  DELETE_VALUE = 6,
  DELETE_TREE = 7,
  DELETE_KEY = 8,
  SET_SECURITY = 10,
  SET_VALUE = 11,
  CREATE = 12,
  CREATE_AND_SET = 13,
  MOVE = 14,
  MOVE_OVER_TREE = 15,
  REPLACE_DEVICE = 16,
  BATCH = 19,
  UPGRADE = 23,
  BACKUP_LOCATION = 25,
};
enum Mark : uint32_t { STOP = 207, GO_ON = 208, ABORT = 210, CONTINUE = 211 };

inline constexpr size_t INLINE_BYTES = 4096;
inline constexpr size_t CHUNK_BYTES = 8192;

namespace req {
inline constexpr size_t SIZE = 6504, TYPE = 48, OP = 52, SOURCE = 60, USER = 72, GROUP = 136,
                        KEY = 200, DEPTH = 1224, SUBKEY = 1228, ATTRIBUTE = 2252, VALUE = 2392,
                        VALUE_TYPE = 6488, VALUE_SIZE = 6492, SEQUENCE = 6496, COUNT = 6500;
}
namespace res {
inline constexpr size_t SIZE = 11632, SEQUENCE = 52, VALUE = 184, NAME = 4280, DEPTH = 5304,
                        LIST = 5308, LIST_COUNT = 9404, LIST_SIZE = 9408, COUNT = 9412,
                        VALUE_SIZE = 9416, DISPOSITION = 9420, CODE = 9424, VALUE_TYPE = 9428,
                        ATTRIBUTE = 9432, ERROR_CODE = 9572, ERROR_TEXT = 9576;
}
namespace bulk {
inline constexpr size_t SIZE = 8252, CODE = 56, DATA = 60;
}
namespace ack {
inline constexpr size_t SIZE = 2120, CODE = 56;
}
namespace attr {
inline constexpr size_t SIZE = 140, USER = 12, GROUP = 76;
}

// Reading beyond its bytes throws, which is how a message that never came fails a test.
struct Message {
  [[nodiscard]] uint32_t number(size_t offset) const;
  [[nodiscard]] std::string text(size_t offset) const;
  [[nodiscard]] uint32_t code() const { return number(res::CODE); }

  [[nodiscard]] Message with(size_t offset, uint32_t number) const;
  [[nodiscard]] Message with(size_t offset, std::string_view data) const;
  [[nodiscard]] Message with(size_t offset, const qelix_security& attribute) const;
  // A request's value: its type, its size, its first part and the count of the others.
  [[nodiscard]] Message with_value(std::string_view value, uint32_t type = QELIX_TYPE_BYTES) const;

  std::string bytes;
};

// Each has its header, and zeros in every field that is not named.
Message request(uint32_t op, std::string_view key = "", std::string_view subkey = "");
Message reply();
Message chunk(std::string_view whole, size_t index);
Message acknowledgement(uint32_t code);

Message as_operation(const Message& request);
size_t chunk_count(size_t size);

// Bytes without a NUL in which no two chunks are alike.
std::string long_value(size_t size, char seed = 'a');

}  // namespace wire

// The home's socket of the cluster registry, and the one beside it where root and the home's owner
// call.
sockaddr_un server_address(const std::string& home);
sockaddr_un owners_address(const std::string& home);

class RawClient {
 public:
  // Connects to the home's server of the cluster registry. Another user than the test's needs root.
  explicit RawClient(const std::string& home, const std::string& user = "");

  // A whole request gets the user's name, unless it holds one.
  void send(wire::Message message);
  wire::Message receive();  // empty when the server has closed the connection
  wire::Message call(const wire::Message& request);

  // Whole exchanges. Each gives the last reply, which is the first when that refuses.
  wire::Message upload(const wire::Message& request, std::string_view value,
                       uint32_t type = QELIX_TYPE_BYTES);
  wire::Message batch(const std::vector<wire::Message>& operations);

  // The server's next message to this client fails, as it does to one that was killed.
  void stop_receiving();

  [[nodiscard]] int socket() const { return socket_.get(); }
  [[nodiscard]] const std::string& user() const { return user_; }

 private:
  std::string user_;
  Descriptor socket_;
};
