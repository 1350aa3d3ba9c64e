// A user who keeps many exchanges stalled on every node holds up only itself.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include "server/served_cluster.h"
#include "threads/user_bounds.h"

using namespace wire;
using std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

namespace {

constexpr size_t STALLS_OF_EACH_KIND = 40;  // on each node
constexpr size_t LONG_BYTES = 13000;
constexpr auto BEFORE_ATTACK = std::chrono::seconds(3);
constexpr auto ATTACK = std::chrono::seconds(20);
constexpr auto ROUND_PAUSE = std::chrono::milliseconds(5);
// The sanitizers slow every call; the bound stays below the server's 5 s patience with a client, so
// that a call queued behind one stalled exchange still fails it.
constexpr double SLOWDOWN = std::string_view(QELIX_SANITIZERS).empty() ? 1 : 4;
constexpr Millis SLOWEST_CALL{500 * SLOWDOWN};
constexpr double MEDIAN_GROWTH = 5;

const std::string OPEN = "DATABASE.open";
const std::string LONG_VALUE = long_value(LONG_BYTES);

// How an exchange is left: the server's first answer comes, and then the client says nothing more
// but, for a batch, its first operation.
struct Stall {
  const char* name;
  Message request;
  std::optional<Message> after_first_answer;
};

std::array<Stall, 3> stalls() {
  return {{
      {"batch", request(BATCH).with(req::COUNT, 2),
       as_operation(request(SET_VALUE, OPEN + ".batch").with_value("x"))},
      {"upload", request(SET_VALUE, OPEN + ".upload").with_value(LONG_VALUE), {}},
      {"download", request(GET_VALUE, OPEN + ".long"), {}},
  }};
}

struct StallCounts {
  size_t opened = 0;
  size_t answered = 0;  // the server's first answer came
  size_t dropped = 0;   // the server closed the connection
  size_t refused = 0;   // the first answer had a non-zero code

  StallCounts& operator+=(const StallCounts& other) {
    opened += other.opened, answered += other.answered;
    dropped += other.dropped, refused += other.refused;
    return *this;
  }
};
using AttackCounts = std::array<StallCounts, 3>;

// One node's share of the attack: a poll loop over its stalled exchanges, each renewed as soon as
// the server drops it. A request that the server does not read stays stalled as well.
class Attacker {
  static constexpr int POLL_MS = 20;  // how soon it sees the end of the attack

 public:
  explicit Attacker(std::string home) : home_(std::move(home)) {}

  void run(const std::atomic<bool>& stop) {
    try {
      // The kinds take turns, so that none comes first to the server's workers.
      for (size_t i = 0; i < kinds_.size() * STALLS_OF_EACH_KIND; ++i) {
        open(slots_.emplace_back(i % kinds_.size()));
      }
      std::vector<pollfd> events(slots_.size());
      while (!stop) {
        for (size_t i = 0; i < slots_.size(); ++i) events[i] = {slots_[i].client->socket(), POLLIN};
        if (poll(events.data(), events.size(), POLL_MS) <= 0) continue;
        for (size_t i = 0; i < slots_.size(); ++i) {
          if (events[i].revents != 0) advance(slots_[i]);
        }
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << home_ << ": " << error.what();
    }
    slots_.clear();
  }

  [[nodiscard]] const AttackCounts& counts() const { return counts_; }

 private:
  struct Slot {
    explicit Slot(size_t of_kind) : kind(of_kind) {}
    size_t kind;
    std::optional<RawClient> client;
    size_t answers = 0;
  };

  void open(Slot& slot) {
    slot.client.emplace(home_, STRANGER);
    slot.answers = 0;
    slot.client->send(kinds_[slot.kind].request);
    ++counts_[slot.kind].opened;
  }

  void advance(Slot& slot) {
    StallCounts& counts = counts_[slot.kind];
    std::string bytes(2 * res::SIZE, '\0');
    const ssize_t size = recv(slot.client->socket(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (size < 0 && errno == EAGAIN) return;
    if (size <= 0) {
      ++counts.dropped;
      return open(slot);
    }
    if (slot.answers++ > 0) return;  // the acknowledgement of a batch's operation
    bytes.resize(size);
    if (size != res::SIZE || Message{bytes}.code() != QELIX_OK) {
      ++counts.refused;
      return open(slot);
    }
    ++counts.answered;
    if (const auto& next = kinds_[slot.kind].after_first_answer) slot.client->send(*next);
  }

  std::string home_;
  std::array<Stall, 3> kinds_ = stalls();
  std::vector<Slot> slots_;
  AttackCounts counts_{};
};

enum Phase : int { BEFORE, DURING, OVER };

struct Calls {
  std::array<std::vector<Millis>, 2> took;  // BEFORE, DURING
  size_t failed = 0;
  uint32_t first_failure = QELIX_OK;

  void add(Phase phase, Millis time, uint32_t code) {
    took[phase].push_back(time);
    if (code != QELIX_OK && failed++ == 0) first_failure = code;
  }
  Calls& operator+=(const Calls& other) {
    for (const int phase : {BEFORE, DURING}) {
      took[phase].insert(took[phase].end(), other.took[phase].begin(), other.took[phase].end());
    }
    if (failed == 0) first_failure = other.first_failure;
    failed += other.failed;
    return *this;
  }
};

Millis median(std::vector<Millis> times) {
  if (times.empty()) return Millis::max();
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

Millis slowest(const Calls& calls) {
  Millis worst{0};
  for (const auto& times : calls.took) {
    for (const Millis time : times) worst = std::max(worst, time);
  }
  return worst;
}

enum RootCall : size_t { WRITE, CACHED_READ, UNCACHED_READ };
constexpr std::array<const char*, 3> ROOT_CALLS = {"write", "cached read", "uncached read"};
using RootCounts = std::array<Calls, ROOT_CALLS.size()>;

class StalledUser : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
    const qelix_security for_others = attribute("root", "", 63, 0, QELIX_PERM_ALL);
    ASSERT_EQ(cluster.on(MASTER).put(OPEN, "", for_others), QELIX_OK);
    for (const char* key : {".batch", ".upload"}) {
      ASSERT_EQ(cluster.on(MASTER).put(OPEN + key, "old", for_others), QELIX_OK);
    }
    ASSERT_EQ(cluster.on(MASTER).put(OPEN + ".long", LONG_VALUE, for_others), QELIX_OK);
    ASSERT_EQ(cluster.on(MASTER).put(CACHED, "cached"), QELIX_OK);
    ASSERT_EQ(cluster.get(CACHED), "cached");
    ASSERT_EQ(cluster.on(MASTER).put(DEEP, "deep"), QELIX_OK);
    for (uint32_t node = MASTER; node <= THIRD; ++node) {
      ASSERT_EQ(cluster.on(MASTER).create(written_by(node)), QELIX_OK);
    }
  }

  // One kind of root's calls through one node, timed one by one, until the attack is over. Its own
  // context, so that it never waits for another kind's call.
  Calls serve(uint32_t node, RootCall kind, const std::atomic<int>& phase) {
    const Client client(cluster.home(node));
    const Client::Key key = client.open(kind == WRITE         ? written_by(node)
                                        : kind == CACHED_READ ? CACHED
                                                              : DEEP);
    Calls calls;
    for (uint32_t round = 0;; ++round) {
      const auto now = static_cast<Phase>(phase.load());
      if (now == OVER) return calls;
      const std::string value = std::to_string(round);
      const auto start = steady_clock::now();
      const uint32_t code = kind == WRITE
                                ? qelix_set_value(client, key, QELIX_TYPE_BYTES, value.data(),
                                                  static_cast<uint32_t>(value.size()))
                                : read_value(client, key).code;
      calls.add(now, steady_clock::now() - start, code);
      std::this_thread::sleep_for(ROUND_PAUSE);
    }
  }

  static std::string written_by(uint32_t node) { return "DATABASE.root.n" + std::to_string(node); }

  // Values are never cached below this depth.
  const std::string DEEP = nested("DATABASE.root", 40);
  const std::string CACHED = "DATABASE.root.cached";
  ServedCluster cluster{THIRD};
};

void show(const AttackCounts& counts, const std::array<Stall, 3>& kinds) {
  for (size_t kind = 0; kind < kinds.size(); ++kind) {
    const StallCounts& c = counts[kind];
    std::cout << "stalled " << kinds[kind].name << ": " << c.opened << " opened, " << c.answered
              << " answered, " << c.dropped << " dropped by the servers, " << c.refused
              << " refused\n";
  }
}

TEST_F(StalledUser, HoldsUpNoCallOfAnotherUser) {
  std::atomic<int> phase = BEFORE;
  std::array<RootCounts, THIRD> served;
  std::vector<std::jthread> root;
  for (uint32_t node = MASTER; node <= THIRD; ++node) {
    for (const RootCall kind : {WRITE, CACHED_READ, UNCACHED_READ}) {
      root.emplace_back([&, node, kind] { served[node - 1][kind] = serve(node, kind, phase); });
    }
  }
  std::this_thread::sleep_for(BEFORE_ATTACK);

  phase = DURING;
  std::atomic<bool> stop = false;
  std::deque<Attacker> attackers;
  std::vector<std::jthread> attack;
  for (uint32_t node = MASTER; node <= THIRD; ++node) {
    Attacker& attacker = attackers.emplace_back(cluster.home(node));
    attack.emplace_back([&] { attacker.run(stop); });
  }
  std::this_thread::sleep_for(ATTACK);
  phase = OVER;
  stop = true;
  attack.clear();
  root.clear();

  AttackCounts stalled{};
  for (const Attacker& attacker : attackers) {
    for (size_t kind = 0; kind < stalled.size(); ++kind) stalled[kind] += attacker.counts()[kind];
  }
  show(stalled, stalls());
  size_t answered = 0;
  for (const StallCounts& of_kind : stalled) {
    EXPECT_EQ(of_kind.refused, 0U);
    answered += of_kind.answered;
  }
  EXPECT_GT(answered, 0U) << "the servers never began an exchange of the attacker's";

  std::cout << std::fixed << std::setprecision(2);
  for (size_t kind = 0; kind < ROOT_CALLS.size(); ++kind) {
    SCOPED_TRACE(ROOT_CALLS[kind]);
    Calls calls;
    for (const RootCounts& of_node : served) calls += of_node[kind];
    const Millis before = median(calls.took[BEFORE]);
    const Millis during = median(calls.took[DURING]);
    std::cout << ROOT_CALLS[kind] << ": " << calls.took[BEFORE].size() << " calls before, "
              << calls.took[DURING].size() << " during the attack; median " << before.count()
              << " ms before, " << during.count() << " ms during (bound "
              << (MEDIAN_GROWTH * before).count() << " ms); slowest " << slowest(calls).count()
              << " ms (bound " << SLOWEST_CALL.count() << " ms); " << calls.failed << " failed\n";
    ASSERT_FALSE(calls.took[DURING].empty());
    EXPECT_EQ(calls.failed, 0U) << "the first with " << calls.first_failure;
    EXPECT_LE(slowest(calls), SLOWEST_CALL);
    EXPECT_LE(during, MEDIAN_GROWTH * before);
  }
}

// Whether the server has closed any of the clients, without waiting.
bool any_closed(std::deque<RawClient>& clients) {
  return std::ranges::any_of(clients, [](RawClient& client) {
    pollfd event{client.socket(), POLLIN, 0};
    return poll(&event, 1, 0) > 0;
  });
}

// A long value read as the library reads it: the announcement, 208, and each chunk acknowledged.
std::string download(RawClient& client, const std::string& key) {
  const Message first = client.call(request(GET_VALUE, key));
  if (first.code() != QELIX_OK) return "refused with " + std::to_string(first.code());
  const size_t size = first.number(res::VALUE_SIZE);
  std::string value = first.bytes.substr(res::VALUE, INLINE_BYTES);
  EXPECT_EQ(client.call(acknowledgement(GO_ON)).bytes, acknowledgement(CONTINUE).bytes);
  for (size_t i = 0; i < chunk_count(size); ++i) {
    value += client.receive().bytes.substr(bulk::DATA, CHUNK_BYTES);
    client.send(acknowledgement(CONTINUE));
  }
  value.resize(std::min(value.size(), size));
  return value;
}

// The user's exchanges beyond its bound of bytes are served, once the server has dropped one that
// stalled, while the calls of others go on at once.
TEST_F(StalledUser, IsServedBeyondItsBoundOnceAStalledExchangeEnds) {
  const Message upload = request(SET_VALUE, OPEN + ".upload");
  const std::string longest = long_value(QELIX_MAX_VALUE_SIZE);
  const size_t within_bound = QELATH_USER_MAX_BYTES / (sizeof(res_msg) + longest.size());
  for (const uint32_t node : {MASTER, OTHER}) {
    SCOPED_TRACE(testing::Message() << "node " << node);
    std::deque<RawClient> stalled;
    for (size_t i = 0; i < within_bound; ++i) {
      RawClient& client = stalled.emplace_back(cluster.home(node), STRANGER);
      ASSERT_EQ(client.call(upload.with_value(longest)).code(), QELIX_OK);
    }
    std::vector<std::jthread> beyond;
    beyond.emplace_back([&] {
      RawClient client(cluster.home(node), STRANGER);
      EXPECT_EQ(client.upload(upload, longest).code(), QELIX_OK);
      EXPECT_TRUE(any_closed(stalled));
    });
    beyond.emplace_back([&] {
      RawClient client(cluster.home(node), STRANGER);
      EXPECT_TRUE(download(client, OPEN + ".long") == LONG_VALUE);
      EXPECT_TRUE(any_closed(stalled));
    });
    EXPECT_EQ(cluster.on(node).put(OPEN + ".upload", LONG_VALUE), QELIX_OK);
    EXPECT_TRUE(cluster.on(node).get(OPEN + ".long") == LONG_VALUE);
    EXPECT_FALSE(any_closed(stalled));
  }
}

}  // namespace
