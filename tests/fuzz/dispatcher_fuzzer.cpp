// Sequences of messages from a local client, into a real server of the node-local registry that
// runs in this process. It must survive them, close the connection, and go on serving.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>

#include "platform/os.h"
#include "records/messages.h"
#include "support/client.h"
#include "support/cluster.h"
#include "util/text.h"

namespace {

constexpr int MAX_MESSAGES = 24;
constexpr const char* ROOT = "DATABASE.f";

struct Server {
  Cluster cluster;
  Client context{cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_SERVER)};
  Client client{cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT)};
};

// Mostly what the server expects, or no input would get past its first checks.
bool rarely(FuzzedDataProvider& input) { return input.ConsumeIntegral<uint8_t>() > 240; }

template <size_t WIDTH>
void fill_text(FuzzedDataProvider& input, char (&field)[WIDTH], const std::string& usual) {
  copy_text(field, rarely(input) ? input.ConsumeRandomLengthString(WIDTH) : usual);
  if (rarely(input)) std::fill_n(field, WIDTH - input.ConsumeBool(), 'x');
}

std::string relative_name(FuzzedDataProvider& input) {
  std::string name = input.PickValueInArray({"a", "b", "n48751.x", "n51494.x", "DATABASE"});
  const int more = input.ConsumeIntegralInRange(0, rarely(input) ? 130 : 1);
  for (int i = 0; i < more; ++i) name += ".a";
  return name;
}

std::string full_name(FuzzedDataProvider& input) {
  return input.ConsumeBool() ? ROOT : ROOT + ("." + relative_name(input));
}

uint32_t number(FuzzedDataProvider& input, uint32_t usual) {
  return rarely(input) ? input.ConsumeIntegral<uint32_t>() : usual;
}

// The requester is privileged, so it is kept from paths and from the keys that the server needs.
void confine(req_msg& request, const Server& server) {
  if (request.op_id == QELIX_OP_BACKUP_LOC || request.op_id == QELIX_OP_CHECK_STORAGE) {
    copy_text(request.key_name, server.cluster.scratch() / "absent");
  } else if (request.op_id == QELIX_OP_BACKUP) {
    request.op_id = QELIX_OP_GET_ID;
  } else if (is_change_op(request.op_id) && !text_of(request.key_name).starts_with(ROOT)) {
    request.key_name[0] = 'x';
  }
  if (is_move_op(request.op_id) && !text_of(request.subkey_name).starts_with(ROOT)) {
    request.subkey_name[0] = 'x';
  }
}

std::string request(FuzzedDataProvider& input, const Server& server, bool of_a_batch) {
  static const std::string user = [] {
    os_status status;
    std::string name;
    os_current_user_name(status, name);
    return name;
  }();
  req_msg message{};
  message.msg_type = number(input, of_a_batch ? 0 : QELM_MSG_REQ);
  message.op_id = number(input, input.ConsumeIntegralInRange(1U, QELIX_OP_CHECK_STORAGE));
  message.src_node_num = number(input, 0);
  message.depth = number(input, 0);
  message.seq_id = number(input, 0);
  fill_text(input, message.user_name, user);
  fill_text(input, message.group_name, "");
  fill_text(input, message.key_name, full_name(input));
  fill_text(input, message.subkey_name,
            is_move_op(message.op_id) ? full_name(input) : relative_name(input));
  fill_text(input, message.sec_attr.user_name, "");
  fill_text(input, message.sec_attr.group_name, "");
  message.value_dtype = number(input, QELIX_TYPE_BYTES);
  message.value_size = number(input, input.PickValueInArray({0U, 8U, 4096U, 4097U, 12289U}));
  const uint32_t count = message.op_id == QELIX_OP_BATCH ? input.ConsumeIntegralInRange(0U, 4U)
                                                         : qelm_calc_num_msgs(message.value_size);
  message.num_msg = number(input, of_a_batch ? QELM_PROTOCOL_CONTINUE : count);
  confine(message, server);
  return std::string(bytes_of(message));
}

template <typename Message>
std::string coded(FuzzedDataProvider& input) {
  Message message{};
  message.ret_code = number(input, input.PickValueInArray({QELM_PROTOCOL_CONTINUE, QELM_ACK_GO_ON,
                                                           QELM_ACK_STOP, QELM_PROTOCOL_ABORT}));
  return std::string(bytes_of(message));
}

std::string next_message(FuzzedDataProvider& input, const Server& server) {
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0: return coded<bulk_msg>(input);
    case 1: return coded<ack_msg>(input);
    case 2: return std::string(input.ConsumeIntegralInRange(1, 20000), 'g');
    case 3:
    case 4: return request(input, server, true);
    default: return request(input, server, false);
  }
}

Descriptor connect_to(const Server& server) {
  Descriptor connection(socket(AF_UNIX, SOCK_SEQPACKET, 0));
  sockaddr_un address{AF_UNIX};
  copy_text(address.sun_path, server.cluster.home() + "/run/qelix_local_conn_0_QELL");
  if (connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    abort();
  return connection;
}

void drain(const Descriptor& connection, int flags) {
  res_msg reply;
  while (recv(connection.get(), &reply, sizeof reply, flags) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Server& server = *new Server;  // its threads run until the process ends
  server.client.remove(ROOT, true);
  if (server.client.put(ROOT + std::string(".a"), std::string(5000, 'v')) != QELIX_OK) abort();

  FuzzedDataProvider input(data, size);
  const Descriptor connection = connect_to(server);
  for (int i = 0; i < MAX_MESSAGES && input.remaining_bytes() > 0; ++i) {
    const std::string message = next_message(input, server);
    send(connection.get(), message.data(), message.size(), MSG_NOSIGNAL);
    drain(connection, MSG_DONTWAIT);
  }
  shutdown(connection.get(), SHUT_WR);
  drain(connection, 0);
  return 0;
}
