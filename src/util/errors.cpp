/*
 * Records the last error of each context, in one shared slot and in a table of slots keyed by
 * thread id. The setters and u_get_error reach their slot through own_slot, which remembers the
 * thread's last look-up so that the table is seldom locked. Texts are worded from the message file
 * first and then copied into the record under the slot's own mutex. A thread calls u_insert_error
 * and u_delete_error for itself, since both use the caller's id as the key. qela_get_last_error
 * reads the shared slot alone, whichever thread calls it.
 */
#include "util/errors.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/cluster_utils.h"
#include "platform/strhash.h"
#include "platform/threads.h"
#include "records/context.h"
#include "util/allocator.h"
#include "util/field_dump.h"
#include "util/hash.h"
#include "util/text.h"

namespace {

constexpr uint32_t THREAD_TABLE_BUCKETS = 50;
constexpr uint32_t COMP_CODE_ROOM = 15;  // two blanks, two brackets and a signed number

std::atomic<uint64_t> next_serial = 1;

}  // namespace

// A record that any thread may use. Clearing one that is clear takes no lock: every call does it.
class ErrorSlot {
 public:
  // Runs the callable with the slot locked, so it must not use the same slot again: the mutex is
  // not recursive.
  template <typename Change>
  void change(Change change) {
    const std::lock_guard lock(mutex_);
    change(record_);
    written_.store(true, std::memory_order_relaxed);
  }

  void clear() {
    // Relaxed order is enough, as the flag only decides whether to skip the work; the record
    // itself is touched under the mutex alone.
    if (!written_.load(std::memory_order_relaxed)) return;
    const std::lock_guard lock(mutex_);
    record_ = {};
    written_.store(false, std::memory_order_relaxed);
  }

  qelix_err read() {
    const std::lock_guard lock(mutex_);
    return record_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> written_ = false;
  qelix_err record_{};
};

struct qelix_err_ctx {
  const uint64_t serial = next_serial++;  // unlike the address, never used again
  ErrorSlot qelix_err_ctx_gbl;
  std::mutex table_mutex;  // taken before a slot's
  // The table owns slots through pointers, so a slot keeps its address when entries move;
  // last_look_up relies on that.
  StringTable<Owned<ErrorSlot>> qelix_err_ctx_tbl{u_hash_str, THREAD_TABLE_BUCKETS};
};

namespace {

// Only a thread itself adds or removes its record, so it can remember what the table last said.
struct LastLookUp {
  // Matches no context, since serials start at 1. Resetting to it forces a new look-up.
  uint64_t serial = 0;
  ErrorSlot* slot = nullptr;
};
thread_local LastLookUp last_look_up;

std::string own_key() { return thr_id_to_text(thr_self_id()); }

// The reference is used after the table is unlocked. It stays valid because a thread's slot is
// removed only by that thread, and the shared one lives as long as the context.
ErrorSlot& look_up_slot(qelix_err_ctx& errors) {
  const std::string key = own_key();
  const std::lock_guard lock(errors.table_mutex);
  if (Owned<ErrorSlot>* own = errors.qelix_err_ctx_tbl.strhash_search(key)) {
    diag_trace(VUXUTL, 5, "u_get_error: Using thread [%s]", key.c_str());
    return **own;
  }
  diag_trace(VUXUTL, 5, "u_get_error: Thread [%s] not in table. Using main thread", key.c_str());
  return errors.qelix_err_ctx_gbl;
}

ErrorSlot& own_slot(qelix_ctx* ctx) {
  qelix_err_ctx& errors = *ctx->qelix_ctx_err_ctx;
  // One entry is kept per thread, so a thread that alternates between two contexts searches the
  // table at each switch.
  if (last_look_up.serial != errors.serial) last_look_up = {errors.serial, &look_up_slot(errors)};
  return *last_look_up.slot;
}

std::string worded(const qelix_ctx* ctx, uint32_t number, MessageArguments arguments) {
  return fmt_print_typed(msgfile_get_text(ctx->qelix_ctx_msghandle, number), arguments);
}

// The results that stay inside the library have no messages: those numbers mean other things.
uint32_t message_of_code(uint32_t code) {
  if (code == QELIX_ERR_CONNECTION_LOST || code == QELIX_ERR_NOT_MASTER) return QELIX_ERR_CLUSTER;
  // Only the wording falls back to the general message; u_code_text still puts the code itself in
  // the prefix.
  return code <= QELIX_LAST_PUBLIC_CODE ? code : MSG_GENERAL;
}

std::string whole_text(const qelix_err& error) {
  if (error.qelix_err_vux_error == QELIX_OK) return {};
  std::string text(text_of(error.qelix_err_vux_error_msg));
  if (error.qelix_err_comp_type == QELIX_COMP_NONE) return text;
  const std::string detail(text_of(error.qelix_err_comp_error_msg));
  if (error.qelix_err_comp_type == QELIX_COMP_RAW_TEXT) return text + "\n" + detail;
  // The component code is shown as signed: 4294967295 appears as [-1].
  return text + " " + detail + " [" +
         std::to_string(static_cast<int32_t>(error.qelix_err_comp_error)) + "]";
}

// Allows for the longest component code, so it may exceed what the text takes.
size_t size_needed(const qelix_err& error) {
  if (error.qelix_err_vux_error == QELIX_OK) return 1;
  const size_t size = text_of(error.qelix_err_vux_error_msg).size() + 1;
  if (error.qelix_err_comp_type == QELIX_COMP_NONE) return size;
  // With a message of 20 characters, a detail of 10 and the code 5, this gives 21 + 10 + 15 = 46,
  // while the text and its terminator take 36. For raw text the one extra byte is the line break,
  // and the result is exact.
  return size + text_of(error.qelix_err_comp_error_msg).size() +
         (error.qelix_err_comp_type == QELIX_COMP_RAW_TEXT ? 1 : COMP_CODE_ROOM);
}

void dump_record(const FieldDump& dump, const qelix_err& error) {
  dump.number("qelix_err_vux_error", error.qelix_err_vux_error);
  dump.text("qelix_err_vux_error_msg", text_of(error.qelix_err_vux_error_msg));
  dump.number("qelix_err_comp_type", error.qelix_err_comp_type);
  dump.number("qelix_err_comp_error", error.qelix_err_comp_error);
  dump.text("qelix_err_comp_error_msg", text_of(error.qelix_err_comp_error_msg));
}

void qela_dump_qelix_err(ErrorSlot& slot) {
  // Works on a copy, so the slot is not locked while the lines are logged.
  dump_record(FieldDump(VUXAPI, __func__, "err"), slot.read());
}

}  // namespace

// The handler covers a shortage while the members are built, such as the table. When the record's
// own block cannot be had, u_new returns null without throwing. The caller owns the result and
// gives it to u_destroy_error_ctx.
qelix_err_ctx* u_create_error_ctx() try {
  return u_new<qelix_err_ctx>().release();
} catch (const std::bad_alloc&) {
  diag_trace(NO_COMP, 0, "a_init:23: Unable to initialize error hash table");
  return nullptr;
}

void u_destroy_error_ctx(qelix_err_ctx* errors) { u_delete(errors); }

bool u_insert_error(qelix_ctx* ctx) {
  Owned<ErrorSlot> slot = u_new<ErrorSlot>();
  if (!slot) return false;
  const std::string key = own_key();
  qelix_err_ctx& errors = *ctx->qelix_ctx_err_ctx;
  const std::lock_guard lock(errors.table_mutex);
  // Without this the thread would go on using the shared slot it may have remembered before it had
  // its own.
  last_look_up = {};
  if (!errors.qelix_err_ctx_tbl.strhash_insert(key, std::move(slot))) {
    diag_trace(VUXUTL, 0, "u_insert_error: Hashkey %s insert failed with retval %d", key.c_str(),
               0);
    return false;
  }
  diag_trace(VUXUTL, 5, "u_insert_error: Hashkey %s inserted", key.c_str());
  return true;
}

void u_delete_error(qelix_ctx* ctx) {
  const std::string key = own_key();
  qelix_err_ctx& errors = *ctx->qelix_ctx_err_ctx;
  const std::lock_guard lock(errors.table_mutex);
  // The remembered pointer may lead to the slot about to be destroyed. The next call looks again
  // and finds the shared slot.
  last_look_up = {};
  if (!errors.qelix_err_ctx_tbl.strhash_remove(key)) {
    diag_trace(VUXUTL, 1, "u_delete_error: Hashkey %s remove failed with retval %d", key.c_str(),
               0);
  }
}

void u_reset_error(qelix_ctx* ctx) { own_slot(ctx).clear(); }

void u_set_vux_error(qelix_ctx* ctx, uint32_t code, MessageArguments arguments) {
  std::string text;
  try {
    text = u_code_text(ctx, code, arguments);
  } catch (const std::bad_alloc&) {
    // The code, which may be this very shortage, is recorded without its text.
  }
  // The text is ready by now, so the lock is held only for the copying.
  own_slot(ctx).change([&](qelix_err& record) {
    record.qelix_err_vux_error = code;
    copy_text(record.qelix_err_vux_error_msg, text);
  });
}

void u_set_comp_error(qelix_ctx* ctx, uint32_t comp_type, uint32_t comp_code,
                      MessageArguments arguments) {
  // Except for raw text, the component type is also the number of the message that words the
  // detail.
  const std::string text = comp_type == QELIX_COMP_RAW_TEXT ? fmt_print_typed("%1", arguments)
                                                            : worded(ctx, comp_type, arguments);
  own_slot(ctx).change([&](qelix_err& record) {
    record.qelix_err_comp_type = comp_type;
    record.qelix_err_comp_error = comp_code;
    copy_text(record.qelix_err_comp_error_msg, text);
  });
}

void u_set_vux_error_unless_worded(qelix_ctx* ctx, uint32_t code) {
  const qelix_err recorded = u_get_error(ctx);
  // An empty text counts as not worded, so a code that was recorded without its text during a
  // memory shortage gets another try.
  if (recorded.qelix_err_vux_error == code && !text_of(recorded.qelix_err_vux_error_msg).empty()) {
    return;
  }
  u_set_vux_error(ctx, code);
}

qelix_err u_get_error(qelix_ctx* ctx) { return own_slot(ctx).read(); }

void u_copy_error(qelix_ctx* ctx, const qelix_err& error) {
  // Clearing, rather than storing an empty record, leaves the slot marked as unwritten, so later
  // resets take no lock.
  if (error.qelix_err_vux_error == QELIX_OK && error.qelix_err_comp_type == QELIX_COMP_NONE) {
    return u_reset_error(ctx);
  }
  own_slot(ctx).change([&](qelix_err& record) {
    // Carries the numbers over. The two texts are then copied again within their bounds, as they
    // may lack a terminator.
    record = error;
    copy_text(record.qelix_err_vux_error_msg, text_of(error.qelix_err_vux_error_msg));
    copy_text(record.qelix_err_comp_error_msg, text_of(error.qelix_err_comp_error_msg));
  });
}

std::string u_code_text(const qelix_ctx* ctx, uint32_t code, MessageArguments arguments) {
  return u_code_text_as(ctx, code, message_of_code(code), arguments);
}

std::string u_code_text_as(const qelix_ctx* ctx, uint32_t code, uint32_t number,
                           MessageArguments arguments) {
  return std::string(ctx->qelix_ctx_facility) + "-" + std::to_string(code) + ": " +
         worded(ctx, number, arguments);
}

std::string u_fill_errorbuf(qelix_ctx* ctx, uint32_t number, MessageArguments arguments) {
  std::string text = worded(ctx, number, arguments);
  diag_trace(VUXUTL, 2, "u_fill_errorbuf: Error Info : [%s]", text.c_str());
  return text;
}

std::string a_log_rodi(const os_status& status, diag_comp comp) {
  std::string text = cu_format_os_status(status);
  diag_trace(comp, 0, "RODI : %s", text.c_str());
  return text;
}

uint32_t qela_get_last_error(qelix_ctx* ctx, uint32_t* code, char* buffer, uint32_t* size) {
  if (ctx->qelix_ctx_err_ctx == nullptr) return QELIX_ERR_BAD_CONTEXT;
  const qelix_err error = ctx->qelix_ctx_err_ctx->qelix_err_ctx_gbl.read();
  if (size == nullptr) return QELIX_ERR_BAD_ARGUMENT;
  // The size needed is at least 1, so a caller may pass a size of 0 and no buffer to learn it.
  // Another thread may record a longer error before the second call, which then fails in the same
  // way with the new size.
  if (const size_t needed = size_needed(error); *size < needed) {
    *size = needed;
    return QELIX_ERR_BUF_TOO_SMALL;
  }
  if (buffer == nullptr) return QELIX_ERR_NULL_POINTER;
  const std::string text = whole_text(error);
  // Clears the whole buffer that the caller declared, or one byte when there is no error.
  // size_needed counted the terminator, so the copy below leaves a zero at the end.
  std::fill_n(buffer, text.empty() ? 1 : *size, '\0');
  text.copy(buffer, text.size());
  *code = error.qelix_err_vux_error;
  *size = text.size() + 1;
  return QELIX_OK;
}

uint32_t qela_dump_qelix_msg_err(const qelix_err* error) {
  const FieldDump dump(VUXAPI, __func__, "msg_err");
  if (dump.missing(error)) return QELIX_ERR_INTERNAL;
  dump_record(dump, *error);
  return QELIX_OK;
}

uint32_t qela_dump_qelix_err_ctx(qelix_err_ctx* errors) {
  const FieldDump dump(VUXAPI, __func__, "err_ctx");
  if (dump.missing(errors)) return QELIX_ERR_INTERNAL;
  dump.nested("qelix_err_ctx_gbl", [&] { qela_dump_qelix_err(errors->qelix_err_ctx_gbl); });
  // Held through the whole walk, so no thread can remove its slot meanwhile. Each slot is locked
  // inside it, in the order that qelix_err_ctx asks for.
  const std::lock_guard lock(errors->table_mutex);
  errors->qelix_err_ctx_tbl.strhash_for_each([&](const std::string& key, Owned<ErrorSlot>& slot) {
    dump.nested("qelix_err_ctx_tbl[" + key + "]", [&] { qela_dump_qelix_err(*slot); });
  });
  return QELIX_OK;
}
