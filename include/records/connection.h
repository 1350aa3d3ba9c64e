// A connection of the server, as its listener, its workers and the exchanges see it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ipc.h"
#include "platform/threads.h"
#include "records/context.h"
#include "records/list.h"
#include "records/messages.h"
#include "util/allocator.h"

struct qelath_jatctx;

struct qelath_user_load;

// A connection's place in its listener's queue.
struct qelath_select_q {
  enum class Type : uint32_t { NEW_CONNECTION = 0, REQUEST = 1, DISCONNECTION = 2 };

  ListLink link;
  Type qelath_select_q_reqtype = Type::NEW_CONNECTION;
  ipc_handle qelath_select_q_con = IPC_NO_HANDLE;
  char qelath_select_q_str[QELIX_USER_NAME_SIZE]{};  // the peer's user, then the connection key
  ipc_handle qelath_select_q_container = IPC_NO_HANDLE;
  qelath_user_load* qelath_select_q_user = nullptr;  // of a local connection, once it is registered
  // Serving the request waits on its client inside an exchange: it sends more behind it, or it is
  // a long answer that waits to be sent.
  bool qelath_select_q_waits_on_client = false;
};

// What one local user's exchanges hold of a listener's workers, under the listener's queue mutex.
// A user whose clients stall holds up only itself: past its share its exchanges wait their turn.
struct qelath_user_load {
  uint32_t held = 0;
  List<qelath_select_q> waiting;
};

struct qelath_procctx;

// A long answer, read whole, that waits for its user's turn: the reply, and what follows it.
struct qelath_parked_answer {
  res_msg reply;
  std::string rest;
  void (*send_rest)(qelath_procctx& proc, std::string_view rest);
};

enum class qelath_conntype : uint32_t { LOCAL = 1, REMOTE = 2 };

// Which message a worker awaits inside an exchange.
enum class qelath_awaited : uint32_t {
  NOTHING = 0,  // the next message is a new request
  BULK = QELM_MSG_BULK,
  REQUEST = QELM_MSG_REQ,
  ACK = QELM_MSG_ACK,
  EXCHANGE_OVER = 100,
};

// How long a local client may keep a worker waiting, in all, within one exchange.
inline constexpr std::chrono::seconds QELATH_CLIENT_PATIENCE{5};

// A connection is outside the select container from each of its events until a worker puts it
// back, so the select thread and the worker take turns with this record.
struct qelath_procctx {
  qelath_ctx* qelathctx = nullptr;
  qelix_ctx* qelath_proc_ctx_vuxctx = nullptr;
  qelp_ctx* backend_ctx = nullptr;
  qelm_ctx* qelmctx = nullptr;
  qelch_ctx* qelchctx = nullptr;
  qelath_jatctx* jatctx = nullptr;
  pkg_ctx* metactx = nullptr;

  std::atomic<ipc_handle> qelath_proc_ctx_con = IPC_NO_HANDLE;  // cleared when it is closed
  char qelath_proc_ctx_constr[QELIX_USER_NAME_SIZE]{};          // the connection key
  qelath_conntype qelath_proc_conntype = qelath_conntype::LOCAL;
  std::string qelath_proc_user_name;  // of a local peer, as the kernel tells it
  std::atomic<uint32_t> qelath_proc_peer_node = QELIX_NO_NODE;  // of a link that has been served
  Owned<qelath_select_q> qelath_proc_ctx_link;

  std::mutex qelath_proc_ctx_mx;  // a worker holds it across a request; covers the next block
  thr_id qelath_proc_tid = 0;
  Owned<qelixs_sec_ctx> qelath_proc_secctx;
  bool qelath_proc_authenticated = false;
  // Between servers: the group that the last requester named, and until when its identity serves.
  char qelath_proc_claimed_group[QELIX_USER_NAME_SIZE]{};
  std::chrono::steady_clock::time_point qelath_proc_identity_expiry{};
  // What is left of QELATH_CLIENT_PATIENCE; the worker fills it before each request.
  std::chrono::nanoseconds qelath_proc_patience{};
  // The link on which the request was forwarded. The rest of its exchange stays on that link, even
  // when the master changes meanwhile.
  ipc_handle qelath_proc_master_con = IPC_NO_HANDLE;
  req_msg qelath_proc_ctx_reqmsg{};
  Owned<qelath_parked_answer> qelath_proc_parked;

  // The hand-off: the select thread writes the result and the message while nothing is waiting,
  // then posts; the worker takes them and clears the flag.
  std::atomic<qelath_awaited> qelath_proc_ctx_msg_type = qelath_awaited::NOTHING;
  std::atomic<bool> qelath_proc_ctx_msg_waiting = false;
  Semaphore qelath_proc_ctx_bulk_sema;
  uint32_t qelath_proc_ctx_retval_qelm = 0;  // QELIX_ERR_COMMUNICATION: no message will come
  qelm_union_msg qelath_proc_ctx_msg{};

  [[nodiscard]] bool is_local() const { return qelath_proc_conntype == qelath_conntype::LOCAL; }
};
