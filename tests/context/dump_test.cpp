#include <gmock/gmock.h>

#include <thread>

#include "qelix.h"
#include "records/context.h"
#include "support/client.h"
#include "support/cluster.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// What the dump adds to the log.
std::string dump(qelix_ctx* ctx, uint32_t flags) {
  const size_t before = read_file(ctx->qelix_ctx_logname).size();
  EXPECT_EQ(qelix_dump_ctx(ctx, flags), QELIX_OK);
  return read_file(ctx->qelix_ctx_logname).substr(before);
}

TEST(Dump, AStorageContextShowsItsFieldsAndThatItHasNoServerParts) {
  const Cluster cluster;
  const Client client(cluster.home(), QELIX_LEVEL_STORAGE);
  ASSERT_EQ(client.get("DATABASE.absent").code, QELIX_ERR_NO_KEY);
  const std::string text = dump(client, QELIX_DUMP_ALL);
  for (const char* line :
       {"qela_dump_ctx: vuxctx->qelix_ctx_tag=QELIXCTX\n", "vuxctx->hostname=(null)\n",
        "vuxctx->qelathctx=[0x0]\n", "begin dumping vuxctx->backend_ctx\n",
        "qela_dump_qelix_err: err->qelix_err_vux_error=4\n", "vuxctx->qelix_ctx_state=10\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, HasSubstr(cluster.device()));
  for (const std::string part : {"qelath", "ch", "qelac", "qelm"}) {
    EXPECT_THAT(text, testing::ContainsRegex(part + "_dump_ctx: [a-z_]+ is NULL"));
  }

  EXPECT_EQ(qelix_dump_ctx(client, QELIX_DUMP_CACHE), QELIX_ERR_NOT_AT_LEVEL);
  EXPECT_EQ(qelix_dump_ctx(Client(cluster.home(), QELIX_LEVEL_STORAGE_READ), 0),
            QELIX_ERR_NOT_AT_LEVEL);
  EXPECT_EQ(qelix_dump_ctx(nullptr, 0), QELIX_ERR_BAD_CONTEXT);
}

TEST(Dump, AServerUnderLoadShowsThePartsThatAreAskedFor) {
  const Cluster cluster;
  const Client server(cluster.home(), QELIX_LEVEL_SERVER);
  ASSERT_EQ(Client(cluster.home()).put("DATABASE.cached", "one"), QELIX_OK);
  const std::jthread load([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const Client client(cluster.home());
      ASSERT_EQ(client.put("DATABASE.busy.key", "value"), QELIX_OK);
      ASSERT_EQ(client.get("DATABASE.busy.key"), "value");
      ASSERT_EQ(client.remove("DATABASE.busy", true), QELIX_OK);
    }
  });

  for (int round = 0; round < 3; ++round) {
    const std::string text = dump(server, QELIX_DUMP_ALL);
    for (const char* piece : {"vuxctx->hostname=node1\n", "DATABASE.cached", "qelath_dump_ctx: ",
                              "qelac_dump_ctx: ", "qelm_dump_ctx: ", "qelix_err_ctx_tbl["}) {
      EXPECT_TRUE(contains(text, piece)) << piece;
    }
  }
  const std::string storage = dump(server, QELIX_DUMP_STORAGE);
  EXPECT_THAT(storage, HasSubstr("qelp_dump_ctx: "));
  EXPECT_THAT(storage, Not(HasSubstr("ch_dump_ctx")));
  EXPECT_THAT(storage, Not(HasSubstr("qelath_dump_ctx")));
}

}  // namespace
