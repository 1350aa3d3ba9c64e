/*
 * Checks what the messaging context gives its callers: the local address, the fields of a
 * published name, sleeping, connecting, requests on a link and the filling of a change notice. A
 * test that needs a node sets up a MessagingNode of its own. The installed clock is the exception
 * to this separation, so the test that replaces it also removes its replacement.
 */
#include "messaging/context.h"

#include <gtest/gtest.h>

#include "messaging/exchange.h"
#include "platform/clock.h"
#include "platform/node_config.h"
#include "support/messaging.h"
#include "util/errors.h"

namespace {

// Makes a new qelm context for each call, so that the address reflects the kind and the
// configuration of that moment.
std::string local_address_for(MessagingNode& node, uint32_t kind) {
  node.ctx.qelix_ctx_type = kind;
  qelm_ctx* qelm = nullptr;
  EXPECT_EQ(qelm_init(&qelm, 0, &node.ctx), 0U);
  std::string address = qelm_local_address(qelm);
  qelm_terminate(qelm);
  return address;
}

TEST(LocalAddress, DependsOnTheRegistryAndOnTheBasePort) {
  MessagingNode node;
  EXPECT_EQ(local_address_for(node, QELIX_KIND_NAX),
            "(ADDRESS=(PROTOCOL=ipc)(KEY=qelix_local_conn_0_QELL))");

  std::string error;
  ASSERT_TRUE(node_config_update(
      node.home.path(), [](NodeConfig& config) { return (config.tcp_base_port = 9000, true); },
      error));
  // With a base port, the kind decides the offset: 9000 + 50 here and 9000 + 12 below.
  EXPECT_EQ(local_address_for(node, QELIX_KIND_VUX),
            "(ADDRESS=(PROTOCOL=tcp)(HOST=127.0.0.1)(PORT=9050))");
  EXPECT_EQ(local_address_for(node, QELIX_KIND_NAX),
            "(ADDRESS=(PROTOCOL=tcp)(HOST=127.0.0.1)(PORT=9012))");
}

TEST(PublishedName, GivesItsFieldsOrNothing) {
  using enum qelm_zorv_field;
  EXPECT_EQ(qelm_zorv_field_of("zorvha<node1><70><71>", HOST), "node1");
  EXPECT_EQ(qelm_zorv_field_of("zorvha<node1><70><71>", INVALIDATION_PORT), "71");
  EXPECT_EQ(qelm_zorv_field_of("zorvha<node1><70", REMOTE_PORT), "");
  EXPECT_EQ(qelm_zorv_field_of("zorvha>", HOST), "");
}

TEST(Sleep, LastsForHours) {
  struct Recorder : Clock {
    Date now() override { return {}; }
    void sleep(std::chrono::microseconds duration) override { slept += duration; }
    std::chrono::microseconds slept{};
  } clock;
  clock_install(&clock);
  // These 14,400,000 ms are 14,400,000,000 microseconds, more than 32 bits can hold.
  qelm_sleep_ms(4 * 60 * 60 * 1000);
  // The clock is a local variable and must be out of use before its scope ends.
  clock_install(nullptr);
  EXPECT_EQ(clock.slept, std::chrono::hours(4));
}

TEST(Connect, LeavesAnEndpointOnlyWhileItIsPending) {
  MessagingNode node;
  ipc_handle endpoint = IPC_NO_HANDLE;
  // Nobody listens at this address, so the refusal is final and must leave no handle behind.
  EXPECT_EQ(qelm_connect(node.qelm, endpoint, qelm_local_address(node.qelm), IPC_WAIT_FOREVER,
                         qelm_scheme::LOCAL),
            QELIX_ERR_COMMUNICATION);
  EXPECT_EQ(endpoint, IPC_NO_HANDLE);
  EXPECT_EQ(u_get_error(&node.ctx).qelix_err_comp_type, QELIX_COMP_IPC);
  EXPECT_EQ(u_get_error(&node.ctx).qelix_err_comp_error, IPC_ERR_REFUSED);

  ipc_handle mute = IPC_NO_HANDLE;
  std::string port;
  ipc_listen(node.qelm->zorvctx, "zorvha://node1", IPC_FLAG_LOCAL, mute);
  ipc_get_attr_string(node.qelm->zorvctx, mute, "port", port);
  // This listener never accepts, so the time runs out with the connection still pending. The
  // endpoint is then kept, for qelm_waitconnect to go on with and qelm_disconnect to give up.
  EXPECT_EQ(qelm_connect(node.qelm, endpoint, "node1:" + port, 10, qelm_scheme::ZORV),
            QELIX_ERR_CONNECTION_LOST);
  EXPECT_EQ(qelm_waitconnect(node.qelm, endpoint, 10, nullptr), QELIX_ERR_CONNECTION_LOST);
  EXPECT_EQ(qelm_disconnect(node.qelm, endpoint), 0U);
  EXPECT_EQ(endpoint, IPC_NO_HANDLE);
}

TEST(Link, ThatGaveAMessageOfTheWrongKindAnswersNoFurtherRequest) {
  MessagingNode node(2);
  const auto [near, far] = node.link();
  const ack_msg stray{};
  res_msg reply{};
  qelm_send(node.qelm, far, &stray, sizeof stray);
  // The proper reply is queued behind the stray message. If the link stayed in use, the second
  // request would get the reply that was due to the first.
  qelm_send_response({node.qelm, far}, reply);

  req_msg request{.dest_node_num = 1};
  EXPECT_EQ(qelm_rpc({node.qelm, near}, request, reply), QELIX_ERR_CONNECTION_LOST);
  EXPECT_EQ(qelm_rpc({node.qelm, near}, request, reply), QELIX_ERR_CONNECTION_LOST);
}

TEST(ChangeNotice, CarriesOnlyWhatItsOperationNeeds) {
  const MessagingNode node(3);
  const std::string value = patterned(10000);
  const qelix_security security{.user_perm = 7};
  qelm_change change{.seq_id = 9, .key_name = "A.b", .security = &security, .value = {5, value}};
  // Reused for all four operations, so that anything left from the one before would show: the
  // level 7 of the first row must be 0 in the second.
  req_msg request{};
  for (const auto& [op_id, size, level] : {std::tuple{QELIX_OP_CREATE_N_SET_KEY, 10000U, 7U},
                                           {QELIX_OP_SET_VALUE, 10000, 0},
                                           {QELIX_OP_SET_SECURITY, 0, 7},
                                           {QELIX_OP_CREATE_KEY, 0, 0}}) {
    change.op_id = op_id;
    qelm_fill_req_msg(node.qelm, change, request);
    EXPECT_EQ(request.value_size, size);
    // The inline part is cut at QELM_INLINE_SIZE, while value_size keeps the full length.
    EXPECT_EQ(request.inline_value().bytes, value.substr(0, std::min(size, QELM_INLINE_SIZE)));
    EXPECT_EQ(request.sec_attr.user_perm, level);
    EXPECT_EQ(std::tuple(request.msg_type, request.num_msg, request.src_node_num, request.seq_id),
              std::tuple(0U, 0U, 3U, 9U));
  }
}

}  // namespace
