/*
 * Sends the master a delete in the name of a running node but with incarnation 0, over a
 * connection made by hand to the port that the master's log names. The master must refuse it, and
 * the value that the node has cached must stay readable.
 */
#include <regex>

#include "messaging/exchange.h"
#include "server/served_cluster.h"
#include "util/text.h"

namespace {

TEST(ForwardedChange, FromAnEarlierLifeOfItsNodeLeavesNoStaleCopyThere) {
  ServedCluster cluster(OTHER);
  ASSERT_EQ(cluster.on(MASTER).put("DATABASE.k", "old"), QELIX_OK);
  ASSERT_EQ(cluster.get("DATABASE.k"), "old");

  const std::string log = cluster.log(MASTER);
  std::smatch port;
  ASSERT_TRUE(std::regex_search(log, port, std::regex(R"(remote requests at portstr \[(\d+))")));
  const Client former_life(cluster.home(OTHER));
  qelm_ctx* qelm = former_life.ctx()->qelmctx;
  qelm->nodenum = OTHER;
  ipc_handle link = IPC_NO_HANDLE;
  ASSERT_EQ(qelm_connect(qelm, link, "node1:" + port.str(1), IPC_WAIT_FOREVER, qelm_scheme::ZORV),
            0U);

  req_msg request{.op_id = QELIX_OP_DELETE_VALUE, .dest_node_num = MASTER, .inc_num = 0};
  copy_text(request.user_name, former_life.ctx()->qelix_ctx_secctx->qelixs_sec_user_name);
  copy_text(request.key_name, "DATABASE.k");
  res_msg reply{};
  // The exchange itself succeeds; the refusal is in the reply's code.
  ASSERT_EQ(qelm_rpc({qelm, link}, request, reply), 0U);
  EXPECT_EQ(reply.ret_code, QELIX_ERR_NOT_MASTER);
  EXPECT_EQ(cluster.get("DATABASE.k"), "old");
}

}  // namespace
