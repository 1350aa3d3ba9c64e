// A connection of the server, as its listener, its workers and the exchanges see it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ipc.h"
#include "platform/os.h"
#include "platform/store_key.h"
#include "platform/threads.h"
#include "records/context.h"
#include "records/list.h"
#include "records/messages.h"
#include "util/allocator.h"

struct qelath_jatctx;

struct qelath_user_load;

struct qelas_batch_changes;

// The missing keys that the creates of one request make on their way, each with the nearest key
// above it that exists.
struct qelath_name_hash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using qelath_made_ancestors =
    std::unordered_map<std::string, StoreKey, qelath_name_hash, std::equal_to<>>;

// A connection's place in its listener's queue, or in its user's list of connections held back.
struct qelath_select_q {
  enum class Type : uint32_t {
    NEW_CONNECTION = 0,
    REQUEST = 1,  // a message has come: a request, or the next of an exchange
    DISCONNECTION = 2,
    ROOM = 3,    // all that the endpoint kept for its peer has gone
    RESUME = 4,  // its user's bytes have gone, and the connection may be read again
  };

  ListLink link;
  Type qelath_select_q_reqtype = Type::NEW_CONNECTION;
  ipc_handle qelath_select_q_con = IPC_NO_HANDLE;
  char qelath_select_q_str[QELIX_USER_NAME_SIZE]{};  // the connection key
  ipc_handle qelath_select_q_container = IPC_NO_HANDLE;
  os_user_id qelath_select_q_peer_user = 0;  // of a new local connection, as the kernel tells it
  qelath_user_load* qelath_select_q_user = nullptr;  // whose connection it is, if counted
};

enum class qelath_conntype : uint32_t { LOCAL = 1, REMOTE = 2 };

// Which kind of message the connection awaits of its peer.
enum class qelath_awaited : uint32_t {
  NOTHING = 0,  // the next message is a new request
  BULK = QELM_MSG_BULK,
  REQUEST = QELM_MSG_REQ,
  ACK = QELM_MSG_ACK,
};

// How long a local client may keep its exchange waiting, in all: for its messages, and for room to
// send it what it is owed. Then it is dropped.
inline constexpr std::chrono::seconds QELATH_CLIENT_PATIENCE{5};

// An exchange between its messages: what has come, and what is still to go. No worker waits on the
// peer; the select thread hands the connection back to one when the peer has sent the next
// message, or made room for what the connection holds for it.
struct qelath_exchange {
  enum class Step : uint32_t {
    REQUEST,           // none is under way
    OPERATIONS,        // of a batch, each acknowledged
    CHUNKS,            // of a long value that the client sends, each acknowledged
    REPEATED_REQUEST,  // which asks for the final response
    GO_AHEAD,          // the client's word on the rest of a long value that it is sent
    CHUNK_ACK,         // of the last chunk of a long answer
  };

  Step step = Step::REQUEST;
  uint32_t done = 0;   // operations or chunks received, or chunks of the answer sent
  uint32_t count = 0;  // of all of them
  // What has come of a request that sends more; `whole` once its repeated request has come too.
  std::vector<Owned<req_msg>> operations;
  GuardedBytes upload;
  bool whole = false;
  std::string answer;  // a long value or subkey list whose rest is being sent

  // The endpoint keeps messages that the peer has no room for yet: nothing more is read meanwhile.
  bool awaits_room = false;

  // A local client's: what is left of its patience, and since when it is charged.
  std::chrono::nanoseconds patience{QELATH_CLIENT_PATIENCE};
  std::chrono::steady_clock::time_point waiting_since{};

  // What the exchange holds against its user's bound.
  size_t charged = 0;

  [[nodiscard]] bool is_idle() const { return step == Step::REQUEST && !awaits_room; }
};

// A connection is outside the select container from each of its events until a worker puts it
// back, so the select thread and the worker take turns with this record. Only the select thread
// ends a connection that is armed, so that it can never hand the record to a worker meanwhile.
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
  os_user_id qelath_proc_peer_user = 0;  // of a local peer, as the kernel tells it
  std::string qelath_proc_user_name;     // of a counted peer, which the log blames for its doings
  std::atomic<uint32_t> qelath_proc_peer_node = QELIX_NO_NODE;  // of a link that has been served
  Owned<qelath_select_q> qelath_proc_ctx_link;

  std::mutex qelath_proc_ctx_mx;  // a worker holds it across a request; covers the next block
  thr_id qelath_proc_tid = 0;
  Owned<qelixs_sec_ctx> qelath_proc_secctx;
  bool qelath_proc_authenticated = false;
  // Between servers: the group that the last requester named, and until when its identity serves.
  char qelath_proc_claimed_group[QELIX_USER_NAME_SIZE]{};
  std::chrono::steady_clock::time_point qelath_proc_identity_expiry{};
  // The link on which the request was forwarded. The rest of its exchange stays on that link, even
  // when the master changes meanwhile.
  ipc_handle qelath_proc_master_con = IPC_NO_HANDLE;
  req_msg qelath_proc_ctx_reqmsg{};
  qelath_exchange qelath_proc_exchange;
  qelath_user_load* qelath_proc_user = nullptr;  // of a local peer that is counted
  // On the master, of the request under way: how many more keys it may move, delete or create,
  // and the missing keys that its creates make on their way, which have been charged.
  uint64_t qelath_proc_keys_left = 0;
  qelath_made_ancestors qelath_proc_made_ancestors;
  // While a batch's operations are checked: where the changes that they make are gathered, so that
  // the other nodes drop their copies of all of them together once every operation has passed.
  qelas_batch_changes* qelath_proc_batch_changes = nullptr;

  // Written by the worker before it arms the connection, and read by the select thread with the
  // event that follows, which copies an awaited message into its member of the union.
  std::atomic<qelath_awaited> qelath_proc_ctx_msg_type = qelath_awaited::NOTHING;
  qelm_union_msg qelath_proc_ctx_msg{};
  // When a local client's patience runs out while the connection is armed; 0 otherwise.
  std::atomic<std::chrono::steady_clock::rep> qelath_proc_deadline = 0;
  // When the awaited message or room came, set by the select thread as it stops the client's
  // clock, until the worker charges the wait; 0 otherwise. The time that the connection then
  // waits for a worker or for the lock is the server's, and is never charged to the client.
  std::atomic<std::chrono::steady_clock::rep> qelath_proc_client_done = 0;
  bool qelath_proc_deadline_listed = false;  // under the listener's deadlines mutex

  [[nodiscard]] bool is_local() const { return qelath_proc_conntype == qelath_conntype::LOCAL; }
};
