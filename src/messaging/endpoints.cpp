#include <algorithm>
#include <charconv>
#include <utility>

#include "messaging/context.h"
#include "messaging/ipc_failure.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/scope_exit.h"

namespace {

uint32_t qelm_zorv_err_map(uint32_t ipc_code) {
  switch (ipc_code) {
    case IPC_ERR_BAD_HANDLE:
    case IPC_ERR_PEER_GONE:
    case IPC_ERR_REFUSED:
    case IPC_ERR_DESTROYED:
    case IPC_ERR_WRONG_SIZE:
    case IPC_ERR_STRANGER:
    case IPC_ERR_TIMEOUT: return QELIX_ERR_CONNECTION_LOST;
    default: return QELIX_ERR_COMMUNICATION;
  }
}

// A node that the cluster has given up must not go on, whatever it was doing.
void exit_if_daemon_down(qelm_ctx* qelm, const char* caller, uint32_t ipc_code) {
  if (ipc_code != IPC_ERR_DAEMON_DOWN) return;
  diag_trace(VUXMSG, 0, "%s: ZORV Daemon down. Exiting.", caller);
  qelix_ctx_set_invalid_no_abort(qelm->qelm_ctx_vuxctx);
}

uint32_t transfer_failure(qelm_ctx* qelm, const char* caller, uint32_t ipc_code) {
  exit_if_daemon_down(qelm, caller, ipc_code);
  qelm_report_failure(qelm, ipc_code);
  return qelm_zorv_err_map(ipc_code);
}

std::string with_scheme(qelm_scheme scheme, const std::string& address) {
  return (scheme == qelm_scheme::ZORV ? "zorvha://" : "huxc://") + address;
}

uint32_t endpoint_flags(qelm_scheme scheme) {
  return scheme == qelm_scheme::LOCAL ? IPC_FLAG_LOCAL : 0;
}

uint32_t read_port(qelm_ctx* qelm, ipc_handle listener, qelm_scheme scheme, uint32_t& port) {
  std::string text;
  if (const uint32_t code = ipc_get_attr_string(qelm->zorvctx, listener, "port", text)) {
    diag_trace(VUXMSG, 0, "qelm_listen: Failed to get ZORV_ATTR_PORT [%d].", code);
    return code;
  }
  std::from_chars(text.data(), text.data() + text.size(), port);
  if (scheme == qelm_scheme::ZORV) {
    diag_trace(VUXMSG, 0, "qelm_listen: Port str [%s]", text.c_str());
  } else {
    diag_trace(VUXMSG, 0, "qelm_listen: Port str [%s] Port [%d]", text.c_str(), port);
  }
  return IPC_OK;
}

// Whoever holds the address of this node's server is named, so that the operator can find it.
// Empty when nobody listens there, by now, or the address is not a port.
std::string listening_user(qelm_ctx* qelm, const std::string& address) {
  std::string user;
  if (ipc_get_listening_user(qelm->zorvctx, address, IPC_FLAG_LOCAL, user) != IPC_OK) return {};
  return user;
}

uint32_t not_the_server(qelm_ctx* qelm, const std::string& address) {
  u_set_vux_error(qelm->qelm_ctx_vuxctx, QELIX_ERR_NOT_THE_SERVER, {listening_user(qelm, address)});
  return QELIX_ERR_NOT_THE_SERVER;
}

// The component's text names the user that holds the port, for the server's own error.
void name_the_holder(qelm_ctx* qelm, const std::string& address, uint32_t ipc_code) {
  if (ipc_code != IPC_ERR_ADDRESS_IN_USE) return;
  const std::string user = listening_user(qelm, address);
  if (user.empty()) return;
  diag_trace(VUXMSG, 0, "qelm_listen: The user [%s] listens at [%s]", user.c_str(),
             address.c_str());
  u_set_comp_error(qelm->qelm_ctx_vuxctx, QELIX_COMP_IPC, ipc_code,
                   {"the user " + user + " listens at the address"});
}

uint32_t select_failure(qelm_ctx* qelm, const char* step, uint32_t ipc_code) {
  exit_if_daemon_down(qelm, "qelm_select", ipc_code);
  diag_trace(VUXMSG, 0, "qelm_select: Failed to %s [%d]", step, ipc_code);
  return qelm_report_failure(qelm, ipc_code);
}

// Counts an attempt that has waited out `patience_ms`, doubled once for every `per_doubling` of
// those counted before it, at most `doublings` times.
bool has_waited_out(std::chrono::steady_clock::duration waited, uint32_t patience_ms,
                    uint32_t& unanswered, uint32_t per_doubling, uint32_t doublings) {
  const uint32_t doubled = std::min(unanswered / per_doubling, doublings);
  if (waited < std::chrono::milliseconds(patience_ms << doubled)) return false;
  ++unanswered;
  return true;
}

}  // namespace

void qelm_record_failure(qelm_ctx* qelm, uint32_t ipc_code) {
  u_set_comp_error(qelm->qelm_ctx_vuxctx, QELIX_COMP_IPC, ipc_code, {ipc_error_text(ipc_code)});
}

uint32_t qelm_report_failure(qelm_ctx* qelm, uint32_t ipc_code) {
  diag_trace(VUXMSG, 0, "ZORV error [%d] msg [%s]", ipc_code, ipc_error_text(ipc_code));
  qelm_record_failure(qelm, ipc_code);
  return QELIX_ERR_COMMUNICATION;
}

uint32_t qelm_connect(qelm_ctx* qelm, ipc_handle& endpoint, const std::string& address,
                      uint32_t wait_ms, qelm_scheme scheme, uint32_t tries) {
  const std::string target = with_scheme(scheme, address);
  const uint32_t flags = endpoint_flags(scheme);
  diag_trace(VUXMSG, 4, "qelm_conect: connect to %s flag=%d", target.c_str(), flags);
  if (const uint32_t code = ipc_connect(qelm->zorvctx, target, flags, endpoint, tries)) {
    if (code == IPC_ERR_BAD_ADDRESS) {
      diag_trace(VUXMSG, 0, "qelm_connect: Failed to create address[%s] [%d]", target.c_str(),
                 code);
    } else if (code == IPC_ERR_FAILED) {
      diag_trace(VUXMSG, 0, "qelm_connect: Failed to create endpoint [%d]", code);
    } else {
      diag_trace(VUXMSG, 1, "qelm_connect:CONN NOT ESTABLISHED %d", code);
    }
    qelm_report_failure(qelm, code);
    return code == IPC_ERR_IMPOSTOR ? not_the_server(qelm, target) : QELIX_ERR_COMMUNICATION;
  }

  const uint32_t rc = qelm_waitconnect(qelm, endpoint, wait_ms, nullptr);
  if (rc == QELIX_OK || rc == QELIX_ERR_CONNECTION_LOST) return rc;
  diag_trace(VUXMSG, 1, "qelm_connect: error while waiting for connection complete [%d]", rc);
  ipc_destroy(qelm->zorvctx, std::exchange(endpoint, IPC_NO_HANDLE));
  return rc == QELIX_ERR_NOT_THE_SERVER ? not_the_server(qelm, target) : rc;
}

uint32_t qelm_waitconnect(qelm_ctx* qelm, ipc_handle endpoint, uint32_t wait_ms,
                          ipc_handle* accepted) {
  ipc_event event;
  const uint32_t code = ipc_wait(qelm->zorvctx, endpoint, wait_ms, event);
  if (code == IPC_OK) {
    if (accepted != nullptr) *accepted = event.endpoint;
    return QELIX_OK;
  }
  if (code == IPC_ERR_TIMEOUT) {
    diag_trace(VUXMSG, 4, "qelm_waitconnect: CONN NOT ESTABLISHED in timeout=%d", wait_ms);
    return QELIX_ERR_CONNECTION_LOST;
  }
  exit_if_daemon_down(qelm, __func__, code);
  diag_trace(VUXMSG, 1, "qelm_waitconnect: CONN NOT ESTABLISHED (%d)", code);
  qelm_report_failure(qelm, code);
  return code == IPC_ERR_IMPOSTOR ? QELIX_ERR_NOT_THE_SERVER : QELIX_ERR_COMMUNICATION;
}

bool qelm_dial_is_lost(qelm_ctx* qelm, ipc_handle endpoint, qelm_redial& redial) {
  const auto waited = std::chrono::steady_clock::now() - redial.begun;
  switch (ipc_dial_progress(qelm->zorvctx, endpoint)) {
    case ipc_dial_stage::SENT:
      return has_waited_out(waited, QELM_REDIAL_MS, redial.unanswered_handshakes,
                            QELM_REDIALS_PER_DOUBLING, QELM_REDIAL_DOUBLINGS);
    case ipc_dial_stage::CONNECTED:
      return has_waited_out(waited, QELM_ANSWER_PATIENCE_MS, redial.unanswered_checks, 1,
                            QELM_ANSWER_PATIENCE_DOUBLINGS);
    case ipc_dial_stage::ANSWERED: break;
  }
  return false;
}

uint32_t qelm_listen(qelm_ctx* qelm, ipc_handle& endpoint, const std::string& address,
                     qelm_scheme scheme, uint32_t& port, ipc_first_callers first) {
  const std::string place = with_scheme(scheme, address);
  const uint32_t flags = endpoint_flags(scheme);
  diag_trace(VUXMSG, 4, "qelm_listen: listen at %s flag=%d", place.c_str(), flags);
  if (const uint32_t code = ipc_listen(qelm->zorvctx, place, flags, endpoint, std::move(first))) {
    if (code == IPC_ERR_BAD_ADDRESS) {
      diag_trace(VUXMSG, 0, "qelm_listen: Failed to create endpoint [%s] [%d]", place.c_str(),
                 code);
    } else {
      diag_trace(VUXMSG, 0, "qelm_listen: Failed to listen at endpoint [%d]", code);
    }
    qelm_report_failure(qelm, code);
    if (scheme == qelm_scheme::LOCAL) name_the_holder(qelm, place, code);
    return QELIX_ERR_COMMUNICATION;
  }
  if (scheme == qelm_scheme::LOCAL) return QELIX_OK;

  const uint32_t code = read_port(qelm, endpoint, scheme, port);
  if (code == IPC_OK) return QELIX_OK;
  ipc_destroy(qelm->zorvctx, std::exchange(endpoint, IPC_NO_HANDLE));
  return qelm_report_failure(qelm, code);
}

uint32_t qelm_disconnect(qelm_ctx* qelm, ipc_handle& endpoint) {
  if (endpoint == IPC_NO_HANDLE) {
    diag_trace(VUXMSG, 1, "qelm_disconnect: Endpoint was invalid [%d]", IPC_ERR_BAD_HANDLE);
    return qelm_report_failure(qelm, IPC_ERR_BAD_HANDLE);
  }
  diag_trace(VUXMSG, 4, "qelm_disconnect: Destroying endpoint [%ld]", endpoint);
  if (const uint32_t code = ipc_destroy(qelm->zorvctx, endpoint)) {
    diag_trace(VUXMSG, 0, "qelm_disconnect: Failed to disconnect [%d]", code);
    return qelm_report_failure(qelm, code);
  }
  endpoint = IPC_NO_HANDLE;
  return QELIX_OK;
}

uint32_t qelm_send(qelm_ctx* qelm, ipc_handle endpoint, const void* message, size_t size) {
  const uint32_t code = ipc_send_sync(qelm->zorvctx, endpoint, message, size);
  if (code == IPC_OK) return QELIX_OK;
  diag_trace(VUXMSG, 0, "qelm_send: Failed to send [%d]", code);
  return transfer_failure(qelm, __func__, code);
}

uint32_t qelm_send_nowait(qelm_ctx* qelm, ipc_handle endpoint, const void* message, size_t size) {
  const uint32_t code = ipc_send_nowait(qelm->zorvctx, endpoint, message, size);
  if (code == IPC_OK) return QELIX_OK;
  if (code == IPC_ERR_WAIT_AGAIN) return QELM_SEND_KEPT;
  diag_trace(VUXMSG, 1, "qelm_send_nowait: Failed to send [%d]", code);
  return transfer_failure(qelm, __func__, code);
}

uint32_t qelm_recv(qelm_ctx* qelm, ipc_handle endpoint, void* message, size_t size) {
  const uint32_t code = ipc_recv_sync(qelm->zorvctx, endpoint, message, size);
  if (code == IPC_OK) return QELIX_OK;
  diag_trace(VUXMSG, 0, "qelm_recv: Failed to receieve [%d]", code);
  return transfer_failure(qelm, __func__, code);
}

uint32_t qelm_select(qelm_ctx* qelm, ipc_handle listener, const qelm_select_callback& callback,
                     bool want_users, const qelm_select_timer& timer) {
  ipc_ctx* const ipc = qelm->zorvctx;
  ipc_handle container = IPC_NO_HANDLE;
  if (const uint32_t code = ipc_container_create(ipc, container)) {
    return select_failure(qelm, "create the container", code);
  }
  const ScopeExit cleanup([&] { ipc_destroy(ipc, container); });
  if (const uint32_t code = ipc_associate(ipc, container, listener)) {
    return select_failure(qelm, "add the listener to the container", code);
  }

  for (;;) {
    ipc_event event;
    const uint32_t waited = ipc_wait(ipc, container, timer(), event);
    if (waited == IPC_ERR_TIMEOUT || (waited == IPC_OK && event.kind == ipc_event_kind::NONE)) {
      continue;
    }
    if (waited != IPC_OK) return select_failure(qelm, "wait", waited);
    uint32_t user = 0;
    if (want_users && event.kind == ipc_event_kind::ACCEPTED) {
      if (const uint32_t code = ipc_get_attr_native(ipc, event.endpoint, IPC_PEER_USER, user)) {
        return select_failure(qelm, "get the user", code);
      }
    }
    callback(event, container, user);
  }
}

uint32_t qelm_associate(qelm_ctx* qelm, ipc_handle container, ipc_handle endpoint,
                        ipc_interest interest) {
  const uint32_t code = ipc_associate(qelm->zorvctx, container, endpoint, interest);
  if (code == IPC_OK) return QELIX_OK;
  diag_trace(VUXMSG, 0, "qelm_associate: Failed to add new con to container [%d]", code);
  return qelm_report_failure(qelm, code);
}

void qelm_interrupt(qelm_ctx* qelm, ipc_handle container) {
  ipc_interrupt(qelm->zorvctx, container);
}

uint32_t qelm_dump(qelm_ctx* qelm, const char* text, ipc_handle handle) {
  if (text != nullptr) diag_trace(VUXMSG, 0, "qelm_dump: %s", text);
  const uint32_t code = ipc_dump(qelm->zorvctx, handle);
  if (code == IPC_OK) return QELIX_OK;
  diag_trace(VUXMSG, 0, "qelm_dump: Failed to dump [%d]", code);
  return QELIX_ERR_COMMUNICATION;
}
