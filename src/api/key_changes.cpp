// The exported functions that change keys, at once or by way of a batch.
#include <optional>
#include <string_view>
#include <utility>

#include "abstraction/batches.h"
#include "abstraction/keys.h"
#include "api/api_call.h"
#include "api/arguments.h"
#include "platform/diag.h"
#include "util/key_name.h"
#include "util/text.h"

namespace {

// ---- Argument checks; the first that fails decides ----

struct CreateArguments {
  QELIXKEY* parent;
  const char* name;
  QELIXKEY** key;
  uint32_t* disposition;
  std::optional<ValueView> value;
};

uint32_t refuse_name(const char* function, std::string_view name) {
  diag_trace(VUXAPI, 1, "%s:invalid keyname [%.*s] passed", function, VIEW_ARGS(name));
  return QELIX_ERR_BAD_ARGUMENT;
}

uint32_t check_create(const qelix_ctx* ctx, const char* function, const CreateArguments& given) {
  if (given.key == nullptr) return QELIX_ERR_NULL_POINTER;
  if (!is_open(ctx, given.parent)) return QELIX_ERR_BAD_HANDLE;
  if (given.name == nullptr) return QELIX_ERR_NO_NAME;
  const std::string_view name = bounded_name(given.name, QELIX_MAX_KEY_NAME);
  if (!u_check_keycomp(name)) return refuse_name(function, name);
  if (given.disposition == nullptr || (given.value && given.value->bytes.data() == nullptr)) {
    return QELIX_ERR_NULL_POINTER;
  }
  if (name.size() > QELIX_MAX_KEY_NAME) return refuse_name(function, name);
  if (given.value && !qelix_check_value_type(*given.value)) {
    diag_trace(VUXAPI, 1, "%s: invalid data type passed", function);
    return QELIX_ERR_BAD_ARGUMENT;
  }
  return QELIX_OK;
}

uint32_t check_set_value(const qelix_ctx* ctx, const char* function, const QELIXKEY* key,
                         ValueView value) {
  if (!is_open(ctx, key)) return QELIX_ERR_BAD_HANDLE;
  if (value.bytes.data() == nullptr) return QELIX_ERR_NULL_POINTER;
  if (!qelix_check_value_type(value)) return QELIX_ERR_BAD_ARGUMENT;
  diag_trace(VUXAPI, 3, "%s:[%s] type [%d] insize [%d]", function, key->name(), value.type,
             value.size());
  log_text_value(function, *key, value);
  return QELIX_OK;
}

uint32_t check_move(const qelix_ctx* ctx, const char* function, int log_level,
                    const QELIXKEY* source, const QELIXKEY* parent, const char* name,
                    QELIXKEY** moved) {
  if (!is_open(ctx, source) || !is_open(ctx, parent)) return QELIX_ERR_BAD_HANDLE;
  if (name == nullptr) return QELIX_ERR_NO_NAME;
  const std::string_view component = bounded_name(name, QELIX_MAX_COMPONENT);
  if (component.find('.') != std::string_view::npos) return QELIX_ERR_BAD_ARGUMENT;
  if (component.size() > QELIX_MAX_COMPONENT) {
    diag_trace(VUXAPI, log_level, "%s:invalid tgtsubkey [%.*s] passed", function,
               VIEW_ARGS(component));
    return QELIX_ERR_BAD_ARGUMENT;
  }
  return moved == nullptr ? QELIX_ERR_BAD_ARGUMENT : QELIX_OK;
}

uint32_t delete_op_for(uint32_t recurse) {
  return recurse == 1 ? QELIX_OP_DELETE_KEY_RECURSE : QELIX_OP_DELETE_KEY;
}

// ---- Acting at once ----

uint32_t create_now(qelix_ctx* ctx, const char* function, const CreateArguments& given,
                    const qelix_security& security, uint32_t flags) {
  const ApiCall call(ctx, function);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (given.key != nullptr) *given.key = nullptr;
  if (const uint32_t rc = check_create(ctx, function, given)) return call.fail(rc);
  return call.with_retry(flags, [&] {
    return given.value ? qela_create_n_set_key(ctx, given.parent, given.name, security, given.key,
                                               *given.disposition, *given.value, flags)
                       : qela_create_key(ctx, given.parent, given.name, security, given.key,
                                         *given.disposition, flags);
  });
}

uint32_t qelix_create_key_int(qelix_ctx* ctx, const CreateArguments& given,
                              const qelix_security& security, uint32_t flags) {
  return create_now(ctx, __func__, given, security, flags);
}

uint32_t qelix_create_n_set_key_int(qelix_ctx* ctx, const CreateArguments& given,
                                    const qelix_security& security, uint32_t flags) {
  return create_now(ctx, __func__, given, security, flags);
}

uint32_t qelix_set_value_int(qelix_ctx* ctx, QELIXKEY* key, ValueView value, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (const uint32_t rc = check_set_value(ctx, __func__, key, value)) return call.fail(rc);
  const uint32_t rc = call.with_retry(flags, [&] { return qela_write(ctx, key, value, flags); });
  diag_trace(VUXAPI, 3, "qelix_set_value_int:[%s] retval [%d]", key->name(), rc);
  return rc;
}

uint32_t qelix_set_key_security_int(qelix_ctx* ctx, QELIXKEY* key, const qelix_security& security,
                                    uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_open(ctx, key)) return call.fail(QELIX_ERR_BAD_HANDLE);
  return call.with_retry(flags, [&] { return qela_write(ctx, key, security, flags); });
}

uint32_t delete_now(qelix_ctx* ctx, const char* function, QELIXKEY* key, uint32_t option,
                    uint32_t flags) {
  const ApiCall call(ctx, function);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_open(ctx, key)) return call.fail(QELIX_ERR_BAD_HANDLE);
  return call.with_retry(flags, [&] { return qela_delete(ctx, key, option, flags); });
}

uint32_t qelix_delete_value_int(qelix_ctx* ctx, QELIXKEY* key, uint32_t flags) {
  return delete_now(ctx, __func__, key, QELIX_OP_DELETE_VALUE, flags);
}

uint32_t qelix_delete_key_int(qelix_ctx* ctx, QELIXKEY* key, uint32_t recurse, uint32_t flags) {
  return delete_now(ctx, __func__, key, delete_op_for(recurse), flags);
}

// ---- Queueing ----

int log_level_for(const qela_operation& change) { return is_move_op(change.type) ? 0 : 1; }

uint32_t queue(qelix_ctx* ctx, const char* function, QELIXBAT* batch,
               const qela_operation& change) {
  if (!is_batch(batch)) return QELIX_ERR_BAD_HANDLE;
  const qelix_batch_state state = batch->state();
  if (state != QELIX_BATCH_EMPTY && state != QELIX_BATCH_READY) return QELIX_ERR_BAD_HANDLE;
  const auto failed = [&](const char* step, uint32_t rc) {
    diag_trace(VUXAPI, log_level_for(change), "%s: Failed to %s batch oper %s[%d]", function, step,
               is_move_op(change.type) ? "Return:" : "", rc);
    return rc;
  };
  Owned<QELIXOPR> operation;
  if (const uint32_t rc = qela_batch_oper_init(ctx, operation, change)) return failed("init", rc);
  if (const uint32_t rc = qela_batch_insert(ctx, batch, std::move(operation), change.flags)) {
    return failed("insert", rc);
  }
  return QELIX_OK;
}

// The end of an _ext function. `act_now` makes its own prologue and records its own result.
uint32_t queue_or_act(const ApiCall& call, QELIXBAT* batch, const qela_operation& change,
                      Attempt act_now) {
  if (batch != nullptr) {
    return call.once([&] { return queue(call.ctx(), call.function(), batch, change); });
  }
  if (!is_check_pass(change.flags)) return act_now();
  diag_trace(VUXAPI, log_level_for(change), "%s: Invalid flags [%x]. BATCH option set.",
             call.function(), change.flags);
  return call.fail(QELIX_ERR_BAD_ARGUMENT);
}

}  // namespace

uint32_t qelix_create_key(qelix_ctx* ctx, QELIXKEY* parent, const char* name,
                          qelix_security security, QELIXKEY** key, uint32_t* disposition) {
  return qelix_create_key_int(ctx, {parent, name, key, disposition, std::nullopt}, security, 0);
}

uint32_t qelix_create_key_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* parent, const char* name,
                              qelix_security security, QELIXKEY** key, uint32_t* disposition,
                              uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  const CreateArguments given{parent, name, key, disposition, std::nullopt};
  if (const uint32_t rc = check_create(ctx, __func__, given)) return call.fail(rc);
  const qela_operation change{.type = QELIX_OP_CREATE_KEY,
                              .key = parent,
                              .name = name,
                              .security = &security,
                              .flags = flags};
  return queue_or_act(call, batch, change,
                      [&] { return qelix_create_key_int(ctx, given, security, flags); });
}

uint32_t qelix_create_n_set_key(qelix_ctx* ctx, QELIXKEY* parent, const char* name,
                                qelix_security security, QELIXKEY** key, uint32_t* disposition,
                                uint32_t type, const void* value, uint32_t size) {
  return qelix_create_n_set_key_int(
      ctx, {parent, name, key, disposition, value_of(type, value, size)}, security, 0);
}

uint32_t qelix_create_n_set_key_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* parent,
                                    const char* name, qelix_security security, QELIXKEY** key,
                                    uint32_t* disposition, uint32_t type, const void* value,
                                    uint32_t size, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  const ValueView view = value_of(type, value, size);
  const CreateArguments given{parent, name, key, disposition, view};
  if (const uint32_t rc = check_create(ctx, __func__, given)) return call.fail(rc);
  const qela_operation change{.type = QELIX_OP_CREATE_N_SET_KEY,
                              .key = parent,
                              .name = name,
                              .security = &security,
                              .value = view,
                              .flags = flags};
  return queue_or_act(call, batch, change,
                      [&] { return qelix_create_n_set_key_int(ctx, given, security, flags); });
}

uint32_t qelix_set_value(qelix_ctx* ctx, QELIXKEY* key, uint32_t type, const void* value,
                         uint32_t size) {
  return qelix_set_value_int(ctx, key, value_of(type, value, size), 0);
}

uint32_t qelix_set_value_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* key, uint32_t type,
                             const void* value, uint32_t size, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  const ValueView view = value_of(type, value, size);
  if (const uint32_t rc = check_set_value(ctx, __func__, key, view)) return call.fail(rc);
  return queue_or_act(call, batch,
                      {.type = QELIX_OP_SET_VALUE, .key = key, .value = view, .flags = flags},
                      [&] { return qelix_set_value_int(ctx, key, view, flags); });
}

uint32_t qelix_set_key_security(qelix_ctx* ctx, QELIXKEY* key, qelix_security security) {
  return qelix_set_key_security_int(ctx, key, security, 0);
}

uint32_t qelix_set_key_security_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* key,
                                    qelix_security security, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_open(ctx, key)) return call.fail(QELIX_ERR_BAD_HANDLE);
  return queue_or_act(
      call, batch,
      {.type = QELIX_OP_SET_SECURITY, .key = key, .security = &security, .flags = flags},
      [&] { return qelix_set_key_security_int(ctx, key, security, flags); });
}

uint32_t qelix_delete_value(qelix_ctx* ctx, QELIXKEY* key) {
  return qelix_delete_value_int(ctx, key, 0);
}

uint32_t qelix_delete_value_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* key, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_open(ctx, key)) return call.fail(QELIX_ERR_BAD_HANDLE);
  return queue_or_act(call, batch, {.type = QELIX_OP_DELETE_VALUE, .key = key, .flags = flags},
                      [&] { return qelix_delete_value_int(ctx, key, flags); });
}

uint32_t qelix_delete_key(qelix_ctx* ctx, QELIXKEY* key, uint32_t recurse) {
  return qelix_delete_key_int(ctx, key, recurse, 0);
}

uint32_t qelix_delete_key_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* key, uint32_t recurse,
                              uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_open(ctx, key)) return call.fail(QELIX_ERR_BAD_HANDLE);
  return queue_or_act(call, batch, {.type = delete_op_for(recurse), .key = key, .flags = flags},
                      [&] { return qelix_delete_key_int(ctx, key, recurse, flags); });
}

uint32_t qelix_move_key(qelix_ctx* ctx, QELIXKEY* source, QELIXKEY* parent, const char* name,
                        QELIXKEY** moved, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (const uint32_t rc = check_move(ctx, __func__, 1, source, parent, name, moved)) {
    return call.fail(rc);
  }
  return call.with_retry(flags,
                         [&] { return qela_move_key(ctx, source, parent, name, moved, flags); });
}

uint32_t qelix_move_key_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* source, QELIXKEY* parent,
                            const char* name, QELIXKEY** moved, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (const uint32_t rc = check_move(ctx, __func__, 0, source, parent, name, moved)) {
    return call.fail(rc);
  }
  const qela_operation change{
      .type = move_op_for(flags),
      .key = source,
      .target_parent = parent,
      .name = *name == '\0' ? qelu_get_keydepth(source->qelix_key_name).last : name,
      .flags = flags};
  return queue_or_act(call, batch, change,
                      [&] { return qelix_move_key(ctx, source, parent, name, moved, flags); });
}
