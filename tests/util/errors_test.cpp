/*
 * Checks the error records of a context: the shared one, and the private one that a thread can
 * register for itself. Errors are set through the u_ functions and read back in two ways, as the
 * formatted text of the shared record and as the code that the calling thread sees. The last test
 * does both from eight threads at once.
 */
#include "util/errors.h"

#include <gmock/gmock.h>

#include <cstring>
#include <thread>

#include "records/context.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

struct ErrorContext : qelix_ctx {
  ErrorContext() {
    qelix_ctx_facility = "QELC";
    qelix_ctx_msghandle = msgfile_open(qelix_ctx_facility);
    qelix_ctx_err_ctx = u_create_error_ctx();
  }
  ~ErrorContext() { u_destroy_error_ctx(qelix_ctx_err_ctx); }

  // Gives the thread's own record while one is registered for this context, and the shared one
  // otherwise.
  uint32_t own_code() { return u_get_error(this).qelix_err_vux_error; }

  // Asks for the size first, and gives exactly that.
  std::string shared_text() {
    uint32_t code = 0;
    uint32_t size = 0;
    EXPECT_EQ(qela_get_last_error(this, &code, nullptr, &size), QELIX_ERR_BUF_TOO_SMALL);
    // Filled with a character other than zero, so the length check below holds only if the call
    // wrote the terminator itself.
    std::vector<char> buffer(size, '?');
    EXPECT_EQ(qela_get_last_error(this, &code, buffer.data(), &size), QELIX_OK);
    EXPECT_EQ(size, std::strlen(buffer.data()) + 1);
    return buffer.data();
  }
};

TEST(ErrorRecords, ReadBackInTheirThreeForms) {
  ErrorContext ctx;
  EXPECT_EQ(ctx.shared_text(), "");
  u_set_vux_error(&ctx, QELIX_ERR_DEVICE_LOCATION, {"alder,birch"});
  const std::string text = ctx.shared_text();
  EXPECT_THAT(text, StartsWith("QELC-50: "));
  EXPECT_THAT(text, HasSubstr("alder,birch"));
  // Per cent signs and braces in raw text must come through untouched, not be taken as a format.
  u_set_comp_error(&ctx, QELIX_COMP_RAW_TEXT, 9, {"100%s {raw}"});
  EXPECT_EQ(ctx.shared_text(), text + "\n100%s {raw}");
  // The new component error replaces the raw text but keeps the main message. Its code is printed
  // as signed, so 0x80000000 shows as -2147483648.
  u_set_comp_error(&ctx, QELIX_COMP_IPC, 0x80000000, {"lost"});
  EXPECT_EQ(ctx.shared_text(), text + " Messaging error: lost [-2147483648]");

  u_reset_error(&ctx);
  EXPECT_EQ(ctx.shared_text(), "");
  u_set_vux_error(&ctx, QELIX_ERR_CONNECTION_LOST);  // 203 is also an identity message
  EXPECT_THAT(ctx.shared_text(), EndsWith("then try again."));
}

TEST(ErrorRecords, TextsWithoutAnEndOrTooLongAreCut) {
  ErrorContext ctx;
  qelix_err received;
  // Leaves no text in the record with a terminator; the copy has to cut each at one byte less than
  // its size.
  std::memset(&received, 'x', sizeof received);
  received.qelix_err_comp_type = QELIX_COMP_RAW_TEXT;
  u_copy_error(&ctx, received);
  const std::string longest(QELIX_ERROR_TEXT_SIZE - 1, 'x');
  EXPECT_EQ(ctx.shared_text(), longest + "\n" + longest);
  u_set_comp_error(&ctx, QELIX_COMP_RAW_TEXT, 0, {longest + "and more"});
  EXPECT_EQ(ctx.shared_text(), longest + "\n" + longest);
}

TEST(ErrorRecords, AThreadsOwnRecordIsForOneContextAndOnlyWhileRegistered) {
  ErrorContext ctx;
  ErrorContext other;
  u_set_vux_error(&ctx, 4);
  ASSERT_TRUE(u_insert_error(&ctx));
  EXPECT_FALSE(u_insert_error(&ctx));
  // The new record starts empty, although the shared one holds 4.
  EXPECT_EQ(ctx.own_code(), 0U);
  u_set_vux_error(&ctx, 5);
  // The registration is for `ctx` alone, so this error goes to the shared record of `other`.
  u_set_vux_error(&other, 7);
  EXPECT_EQ(ctx.own_code(), 5U);
  EXPECT_THAT(ctx.shared_text(), StartsWith("QELC-4: "));
  EXPECT_THAT(other.shared_text(), StartsWith("QELC-7: "));
  u_delete_error(&ctx);
  EXPECT_EQ(ctx.own_code(), 4U);
}

TEST(ErrorRecords, ManyThreadsNeverSeeATornRecordOrAnothersOwn) {
  ErrorContext ctx;
  // Declared after `ctx`, so the threads are joined before the context is destroyed.
  std::vector<std::jthread> threads;
  for (uint32_t code = 1; code <= 8; ++code) {
    threads.emplace_back([&ctx, code] {
      for (int round = 0; round < 300; ++round) {
        u_reset_error(&ctx);
        u_set_vux_error(&ctx, code);
        const qelix_err shared = u_get_error(&ctx);
        const uint32_t seen = shared.qelix_err_vux_error;
        // Another thread may have reset the record or set its own code in between, so any code is
        // accepted, but the text must belong to it.
        ASSERT_EQ(shared.qelix_err_vux_error_msg, seen == 0 ? "" : u_code_text(&ctx, seen));

        ASSERT_TRUE(u_insert_error(&ctx));
        u_set_vux_error(&ctx, code);
        qela_dump_qelix_err_ctx(ctx.qelix_ctx_err_ctx);
        ASSERT_EQ(ctx.own_code(), code);
        u_delete_error(&ctx);
      }
    });
  }
}

}  // namespace
