// Unprivileged local users who flood, stall or hoard hold up nobody but themselves: root's calls,
// and those of a user who attacks nobody, stay quick, and the servers' memory stays bounded.
#include <arpa/inet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <thread>

#include "platform/ipc.h"
#include "platform/node_config.h"
#include "server/attack.h"
#include "support/messaging.h"
#include "threads/user_bounds.h"

using namespace wire;

namespace {

constexpr size_t FLOODERS = 150;  // on each node
constexpr size_t UNREAD_REPLIES = 100;
constexpr size_t STALLS_OF_EACH_KIND = 12;
// Accounts that every Debian system has.
constexpr std::array<const char*, 10> STALLING_USERS = {"daemon", "bin",  "sys",  "games", "man",
                                                        "lp",     "mail", "news", "uucp",  "proxy"};
constexpr const char* BYSTANDER = "www-data";
constexpr size_t BYSTANDER_BYTES = 20 * 1024;
constexpr Millis SLOWEST_UPLOAD{1000 * SLOWDOWN};
constexpr size_t IDLE_PROCESSES = 2;
constexpr size_t IDLE_EACH = 12000;
constexpr std::chrono::milliseconds BACKUP_PAUSE(500);  // each one is a file
constexpr size_t HOARD_SUBKEYS = 10000;
constexpr size_t HOARD_NAME = 250;
constexpr std::chrono::milliseconds REFUSED_PAUSE(20);
constexpr size_t CHURNING_ACCOUNTS = 20;
// Root's new connection and its first call, while the accounts churn theirs.
constexpr Millis NEW_CONNECTION_MEDIAN{50 * SLOWDOWN};
constexpr Millis SLOWEST_NEW_CONNECTION{200 * SLOWDOWN};
constexpr uint16_t CLUSTER_PORT_ABOVE_BASE = 50;

// The first accounts of the user database besides root; empty when it has fewer.
std::vector<std::string> accounts(size_t count) {
  std::vector<std::string> found;
  setpwent();
  while (found.size() < count) {
    const passwd* entry = getpwent();
    if (entry == nullptr) break;
    if (entry->pw_uid != 0) found.emplace_back(entry->pw_name);
  }
  endpwent();
  if (found.size() < count) found.clear();
  return found;
}

// Connections that the user opens and closes as fast as it can, each with a request that it does
// not wait for. Gives how many were sent.
size_t churn(const std::string& home, const std::string& user, const std::string& key,
             const GoingOn& going_on) {
  const sockaddr_un address = server_address(home);
  const uid_t id = id_of(user);
  const Message get = request(GET_VALUE, key).with(req::USER, user);
  size_t sent = 0;
  while (going_on()) {
    const Descriptor socket = connect_to(address, id, true);
    if (socket && send(socket.get(), get.bytes.data(), get.bytes.size(), MSG_NOSIGNAL) > 0) {
      ++sent;
    }
  }
  return sent;
}
// As churn(), over loopback TCP, each message behind its length. A connection resets as it closes:
// one closed in order would hold its port for a minute, and the churn would run out of them.
size_t churn_over_loopback(uint16_t port, const std::string& user, const std::string& key,
                           const GoingOn& going_on) {
  const Message get = request(GET_VALUE, key).with(req::USER, user);
  const uint32_t length = htonl(get.bytes.size());
  std::string framed(sizeof length, '\0');
  std::memcpy(framed.data(), &length, sizeof length);
  framed += get.bytes;
  const sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  constexpr linger RESET{.l_onoff = 1, .l_linger = 0};
  // The bare system call changes the calling thread alone, which is the churn's own.
  if (syscall(SYS_setresuid, -1, id_of(user), -1) != 0) return 0;
  size_t sent = 0;
  while (going_on()) {
    const Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &RESET, sizeof RESET);
    if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send(socket.get(), framed.data(), framed.size(), MSG_NOSIGNAL) > 0) {
      ++sent;
    }
  }
  return sent;
}

constexpr size_t HEAVY_VALUE = 4096;  // each operation's, all inline
// Under a sanitizer a batch would hold the lock many times as long, and root waits for a few.
constexpr auto HEAVY_OPERATIONS =
    static_cast<size_t>(QELIX_MAX_BATCH_OPERATIONS / (SLOWDOWN * SLOWDOWN));
constexpr const char* LIGHT_USER = "www-data";
constexpr Millis SLOWEST_LIGHT_CALL{1000 * SLOWDOWN};

class UnprivilegedUsers : public AttackedCluster {
 protected:
  // A key that `user` makes below OPEN, and so owns.
  std::string own_key(const std::string& user, const std::string& name) {
    RawClient client(cluster.home(MASTER), user);
    EXPECT_EQ(client.call(request(CREATE, OPEN, name)).code(), QELIX_OK);
    return OPEN + "." + name;
  }

  // Root's new connection, and one call on it, where root's programs call: at the owners' socket,
  // which `owners` gives when it is not beside the home's.
  void add_new_connections(Millis slowest = SLOWEST_CALL,
                           std::function<sockaddr_un(uint32_t node)> owners = {}) {
    calls.push_back(
        {"call on a new connection",
         [this, owners](uint32_t node) {
           const sockaddr_un address = owners ? owners(node) : owners_address(cluster.home(node));
           const Message get = request(GET_VALUE, CACHED).with(req::USER, "root");
           return [address, get]() -> uint32_t {
             const Descriptor socket = connect_to(address, 0, true);
             if (!socket) return WRONG_ANSWER;
             std::string reply(res::SIZE, '\0');
             if (send(socket.get(), get.bytes.data(), get.bytes.size(), MSG_NOSIGNAL) < 0 ||
                 recv(socket.get(), reply.data(), reply.size(), 0) != res::SIZE) {
               return WRONG_ANSWER;
             }
             return Message{reply}.code();
           };
         },
         slowest});
  }

  // Root's new context of the library, which dials as every program does, and one call on it.
  void add_new_contexts(Millis slowest) {
    calls.push_back({"call on a new context",
                     [this](uint32_t node) {
                       return [this, node] { return Client(cluster.home(node)).get(CACHED).code; };
                     },
                     slowest});
  }

  void add_backups() {
    calls.push_back({"manual backup",
                     [this](uint32_t node) {
                       auto client = std::make_shared<const Client>(cluster.home(node));
                       return [client] { return qelix_backup(*client); };
                     },
                     SLOWEST_CALL, BACKUP_PAUSE});
  }

  // The bystander writes its own value through each node, and reads it back.
  void add_bystander() {
    const std::string key = own_key(BYSTANDER, BYSTANDER);
    const std::string value = long_value(BYSTANDER_BYTES);
    ASSERT_EQ(
        RawClient(cluster.home(MASTER), BYSTANDER).upload(request(SET_VALUE, key), value).code(),
        QELIX_OK);
    const auto with_client = [this](const auto& exchange) {
      return [this, exchange](uint32_t node) {
        auto client = std::make_shared<std::optional<RawClient>>();
        return [this, exchange, node, client]() -> uint32_t {
          try {
            if (!*client) client->emplace(cluster.home(node), BYSTANDER);
            return exchange(**client);
          } catch (const std::exception&) {
            client->reset();  // it broke off
            return WRONG_ANSWER;
          }
        };
      };
    };
    calls.push_back({"bystander's 20 KB upload", with_client([key, value](RawClient& client) {
                       return client.upload(request(SET_VALUE, key), value).code();
                     }),
                     SLOWEST_UPLOAD});
    calls.push_back({"bystander's 20 KB read", with_client([key, value](RawClient& client) {
                       return download(client, key) == value ? QELIX_OK : WRONG_ANSWER;
                     })});
  }
};

// Each connection asks its requests at once, which fill its socket with answers.
TEST_F(UnprivilegedUsers, RepliesThatAreNeverReadHoldUpNobodyElse) {
  const Message refused = request(GET_VALUE, CACHED);
  ASSERT_EQ(RawClient(cluster.home(OTHER), STRANGER).call(refused).code(), QELIX_ERR_PERMISSION);
  std::deque<Holder> flooders;
  for (uint32_t node = MASTER; node <= THIRD; ++node) {
    flooders.emplace_back(cluster.home(node), STRANGER, FLOODERS, std::vector{refused},
                          UNREAD_REPLIES);
  }
  Holder::Counts counts;
  withstand([&](const GoingOn& going_on) { counts = hold_on_every_node(flooders, going_on); });
  show("flooding connections", counts);
  EXPECT_EQ(counts.most_held, THIRD * FLOODERS);
  EXPECT_GT(counts.sent, THIRD * FLOODERS);
}

// The stalling users together ask for more than a listener's workers.
TEST_F(UnprivilegedUsers, TenUsersStallingOnEveryNodeHoldUpNobodyElse) {
  add_bystander();
  std::deque<Staller> stallers;
  for (const char* user : STALLING_USERS) {
    for (uint32_t node = MASTER; node <= THIRD; ++node) {
      stallers.emplace_back(cluster.home(node), user, OPEN, STALLS_OF_EACH_KIND);
    }
  }
  Staller::AllCounts stalled{};
  withstand([&](const GoingOn& going_on) { stalled = stall_together(stallers, going_on); });
  show(stalled);
  for (const Staller::Counts& of_kind : stalled) EXPECT_GT(of_kind.answered, 0U);
}

// More connections than the server has descriptors, against the master, which takes the backups.
TEST_F(UnprivilegedUsers, IdleConnectionsBeyondTheDescriptorsLeaveRootServed) {
  add_new_connections();
  add_backups();
  std::deque<HolderProcess> idle;
  for (size_t i = 0; i < IDLE_PROCESSES; ++i) {
    idle.emplace_back(cluster.home(MASTER), STRANGER, IDLE_EACH);
  }
  Holder::Counts counts;
  withstand([&](const GoingOn& going_on) {
    for (HolderProcess& process : idle) process.start();
    while (going_on()) std::this_thread::sleep_for(ROUND_PAUSE);
    for (HolderProcess& process : idle) counts += process.finish();
  });
  show("idle connections", counts);
  EXPECT_GE(counts.most_held, QELATH_USER_MAX_CONNECTIONS);
}

// Each answer is long, and the server has to hold it until it is read: a 64 KiB value or a list of
// 2.5 MB.
TEST_F(UnprivilegedUsers, LongAnswersNeverReadAtTheConnectionBoundHoldUpNobodyElse) {
  const std::string hoard = own_key(STRANGER, "hoard");
  {
    RawClient owner(cluster.home(MASTER), STRANGER);
    ASSERT_EQ(owner.upload(request(SET_VALUE, hoard), long_value(QELIX_MAX_VALUE_SIZE)).code(),
              QELIX_OK);
    std::vector<Message> creates;
    for (size_t i = 0; i < HOARD_SUBKEYS; ++i) {
      std::string name = std::to_string(i);
      name.resize(HOARD_NAME, 'k');
      creates.push_back(request(CREATE, hoard, name));
      if (creates.size() == QELIX_MAX_BATCH_OPERATIONS || i + 1 == HOARD_SUBKEYS) {
        ASSERT_EQ(owner.batch(creates).code(), QELIX_OK);
        creates.clear();
      }
    }
    const Message list = owner.call(request(ENUMERATE, hoard));
    ASSERT_EQ(list.number(res::LIST_COUNT), HOARD_SUBKEYS);
  }
  std::deque<Holder> hoarders;
  for (uint32_t node = MASTER; node <= THIRD; ++node) {
    hoarders.emplace_back(cluster.home(node), STRANGER, QELATH_USER_MAX_CONNECTIONS,
                          std::vector{request(GET_VALUE, hoard), request(ENUMERATE, hoard)}, 1);
  }
  Holder::Counts counts;
  withstand([&](const GoingOn& going_on) { counts = hold_on_every_node(hoarders, going_on); });
  show("connections that ask for long answers", counts);
  EXPECT_EQ(counts.most_held, THIRD * QELATH_USER_MAX_CONNECTIONS);
}

// Each of the ten asks a 64 KiB value that all may read on as many connections as its bytes allow,
// and reads nothing: through the other nodes each request waits for the link to the master, and on
// the master for the lock, which root's requests and the links between servers get first. Under a
// sanitizer the master would need all of its time for that many, so they are fewer there. Each
// server closes a connection 5 s after its answer began, so a user holds all of its connections at
// once only if it opens them within that time: one that found the backlog full is tried again soon.
TEST_F(UnprivilegedUsers, TenUsersAskingLongAnswersHoldUpNobodyElse) {
  constexpr auto CONNECTIONS_EACH =
      static_cast<size_t>(QELATH_USER_MAX_BYTES / QELIX_MAX_VALUE_SIZE / (SLOWDOWN * SLOWDOWN));
  const std::string shared = OPEN + ".shared";
  ASSERT_EQ(cluster.on(MASTER).put(shared, long_value(QELIX_MAX_VALUE_SIZE),
                                   attribute("root", "", 63, 0, QELIX_PERM_ALL)),
            QELIX_OK);
  std::deque<Holder> hoarders;
  for (const char* user : STALLING_USERS) {
    for (uint32_t node = MASTER; node <= THIRD; ++node) {
      hoarders.emplace_back(cluster.home(node), user, CONNECTIONS_EACH,
                            std::vector{request(GET_VALUE, shared)}, 1, REFUSED_PAUSE);
    }
  }
  Holder::Counts counts;
  withstand([&](const GoingOn& going_on) { counts = hold_on_every_node(hoarders, going_on); });
  show("connections that ask for long values", counts);
  EXPECT_EQ(counts.most_held, hoarders.size() * CONNECTIONS_EACH);
}

// Where local clients reach the servers: at the home's socket, or over loopback TCP.
enum class LocalForm { SOCKET, LOOPBACK };

class ChurningAccounts : public UnprivilegedUsers, public testing::WithParamInterface<LocalForm> {
 protected:
  // The servers start again, each at a loopback port of its own.
  void serve_over_loopback() {
    cluster.stop_all();
    for (uint32_t node = MASTER; node <= THIRD; ++node) {
      reservations.push_back(reserve_loopback_port(ports.at(node - 1)));
      std::string error;
      ASSERT_TRUE(node_config_update(
          cluster.home(node),
          [&](NodeConfig& config) {
            return (config.tcp_base_port = ports.at(node - 1) - CLUSTER_PORT_ABOVE_BASE, true);
          },
          error))
          << error;
    }
    cluster.start_all();
  }

  [[nodiscard]] sockaddr_un owners_over_loopback(uint32_t node) const {
    sockaddr_un address{.sun_family = AF_UNIX};
    const std::string path = cluster.home(node) + "/run/tcp_" + std::to_string(ports.at(node - 1)) +
                             std::string(IPC_OWNERS_SOCKET);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
  }

  std::array<uint16_t, THIRD> ports{};
  std::vector<Descriptor> reservations;
};

// The accounts' connections keep every server's backlog full, and each holds as many as it may
// while they wait for workers. Root's new connections go before all of them. The churn loads every
// processor, so root's other calls are bounded as its new connections are.
TEST_P(ChurningAccounts, TwentyAccountsChurningConnectionsLeaveRootsNewConnectionsQuick) {
  const std::vector<std::string> churning = accounts(CHURNING_ACCOUNTS);
  if (churning.empty()) GTEST_SKIP() << "the system has fewer than twenty accounts";
  const bool tcp = GetParam() == LocalForm::LOOPBACK;
  std::function<sockaddr_un(uint32_t)> owners;
  if (tcp) {
    ASSERT_NO_FATAL_FAILURE(serve_over_loopback());
    owners = [this](uint32_t node) { return owners_over_loopback(node); };
  }
  add_new_connections(SLOWEST_NEW_CONNECTION, owners);
  add_new_contexts(SLOWEST_NEW_CONNECTION);
  for (CallKind& kind : calls) kind.median = NEW_CONNECTION_MEDIAN;
  held_connections = CHURNING_ACCOUNTS * QELATH_USER_MAX_CONNECTIONS;
  std::atomic<size_t> sent = 0;
  withstand([&](const GoingOn& going_on) {
    std::vector<std::jthread> threads;
    for (const std::string& user : churning) {
      for (uint32_t node = MASTER; node <= THIRD; ++node) {
        threads.emplace_back([&, user, node] {
          sent += tcp ? churn_over_loopback(ports.at(node - 1), user, OPEN, going_on)
                      : churn(cluster.home(node), user, OPEN, going_on);
        });
      }
    }
  });
  std::cout << sent << " churning connections made\n";
  EXPECT_GT(sent, 0U);
}

INSTANTIATE_TEST_SUITE_P(, ChurningAccounts,
                         testing::Values(LocalForm::SOCKET, LocalForm::LOOPBACK),
                         [](const auto& row) {
                           return (std::array{"Socket", "Loopback"})[row.index];
                         });

// Ten users loop the largest batches through every node, each operation a 4 KiB value, while
// another only writes and reads a small value: a turn is weighed by what it costs, so the small
// requests go ahead of the batches, and root's first of all.
TEST_F(UnprivilegedUsers, TenUsersLoopingLargestBatchesHoldUpNobodyElse) {
  std::vector<std::vector<Message>> batches;
  for (const char* user : STALLING_USERS) {
    const std::string parent = own_key(user, user);
    std::vector<Message> creates;
    std::vector<Message> sets;
    const std::string value = long_value(HEAVY_VALUE, user[0]);
    for (size_t i = 0; i < HEAVY_OPERATIONS; ++i) {
      creates.push_back(request(CREATE, parent, std::to_string(i)));
      sets.push_back(request(SET_VALUE, parent + "." + std::to_string(i)).with_value(value));
    }
    // The values are there before the servers' memory is first measured: the store holds them.
    RawClient owner(cluster.home(MASTER), user);
    ASSERT_EQ(owner.batch(creates).code(), QELIX_OK);
    ASSERT_EQ(owner.batch(sets).code(), QELIX_OK);
    batches.push_back(std::move(sets));
  }
  calls.push_back(small_writes_and_reads("light user's small write and read", LIGHT_USER,
                                         own_key(LIGHT_USER, LIGHT_USER), SLOWEST_LIGHT_CALL));
  // A request through another node waits there for the batch that the node relays, and at the
  // master for the one under way: any call may wait that long.
  for (CallKind& kind : calls) kind.median = kind.slowest;
  std::atomic<size_t> applied = 0;
  std::atomic<size_t> failed = 0;
  withstand([&](const GoingOn& going_on) {
    std::vector<std::jthread> loops;
    for (size_t user = 0; user < STALLING_USERS.size(); ++user) {
      for (uint32_t node = MASTER; node <= THIRD; ++node) {
        loops.emplace_back([&, user, node] {
          std::optional<RawClient> client;
          while (going_on()) {
            try {
              if (!client) client.emplace(cluster.home(node), STALLING_USERS.at(user));
              ++(client->batch(batches[user]).code() == QELIX_OK ? applied : failed);
            } catch (const std::exception&) {
              client.reset();
              ++failed;
            }
          }
        });
      }
    }
  });
  std::cout << applied << " batches applied, " << failed << " failed\n";
  EXPECT_GE(applied, STALLING_USERS.size() * THIRD);
  EXPECT_EQ(failed, 0U);
}

}  // namespace
