// Clients that die, stall or talk nonsense at each step of each exchange.
#include <sys/socket.h>

#include <random>
#include <thread>

#include "server/served_cluster.h"

using namespace wire;

namespace {

constexpr size_t TWO_CHUNKS = INLINE_BYTES + CHUNK_BYTES + 100;
const std::string NEW_VALUE = long_value(TWO_CHUNKS, 'n');
const std::string STORED_VALUE = long_value(TWO_CHUNKS, 's');

// The client sends a message and gets this many back.
struct Step {
  Message message;
  size_t answers = 1;
};

struct Exchange {
  const char* name;
  std::vector<Step> steps;
  // The keys that it gives `value`, once the server has that many of its messages: all of them,
  // since a change that its client abandons is never made.
  std::vector<std::string> changed_keys;
  std::string value;
  size_t steps_to_change = 0;
};
void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }

Exchange upload(const char* name, const Message& change) {
  const Message first = change.with_value(NEW_VALUE);
  return {name,
          {{first}, {chunk(NEW_VALUE, 0)}, {chunk(NEW_VALUE, 1)}, {first}},
          {"DATABASE.a"},
          NEW_VALUE,
          4};
}

std::vector<Exchange> exchanges() {
  const Message batch = request(BATCH).with(req::COUNT, 2);
  const Message next = acknowledgement(CONTINUE);
  const auto set = [](const char* key) { return request(SET_VALUE, key).with_value("new"); };
  return {
      upload("SetValue", request(SET_VALUE, "DATABASE.a")),
      upload("CreateAndSet", request(CREATE_AND_SET, "DATABASE", "a")),
      {"Batch",
       {{batch}, {as_operation(set("DATABASE.a"))}, {as_operation(set("DATABASE.b"))}, {batch}},
       {"DATABASE.a", "DATABASE.b"},
       "new",
       4},
      {"GetValue",
       {{request(GET_VALUE, "DATABASE.long")}, {acknowledgement(GO_ON), 2}, {next}, {next, 0}}},
      {"Enumerate", {{request(ENUMERATE, "DATABASE.wide"), 2}, {next}, {next, 0}}},
  };
}

Message abort_mark_in_place_of(const Message& message) {
  if (message.bytes.size() != req::SIZE) return message.with(ack::CODE, ABORT);
  return message.with(message.number(req::TYPE) == 0 ? req::COUNT : req::SEQUENCE, ABORT);
}

// Two nodes that both have the keys cached, but for the long list.
class Stage {
 public:
  explicit Stage(uint32_t node) : node_(node) {
    std::vector<Message> creates;
    while (wide_.size() * 256 < TWO_CHUNKS) {
      wide_.push_back(std::to_string(100 + wide_.size()) + std::string(252, 'w'));
      creates.push_back(request(CREATE, "DATABASE", "wide." + wide_.back()));
    }
    EXPECT_EQ(RawClient(cluster.home(MASTER)).batch(creates).code(), QELIX_OK);
    EXPECT_EQ(cluster.on(MASTER).put("DATABASE.long", STORED_VALUE), QELIX_OK);
    reset();
  }

  // A client that has run the first `count` steps.
  RawClient run(const Exchange& exchange, size_t count) {
    RawClient client(cluster.home(node_));
    for (size_t i = 0; i < count; ++i) {
      client.send(exchange.steps[i].message);
      for (size_t n = 0; n < exchange.steps[i].answers; ++n) {
        EXPECT_FALSE(client.receive().bytes.empty());
      }
    }
    return client;
  }

  // Every request gets its own answer again, and the nodes agree on whether the change was made.
  // The client completed `steps`; a further one that it only began may count or not.
  void expect_recovered(const Exchange& exchange, size_t steps, bool began_another = false) {
    EXPECT_EQ(cluster.on(node_).get("DATABASE.long"), STORED_VALUE);
    EXPECT_EQ(cluster.get("DATABASE.missing").code, QELIX_ERR_NO_KEY);
    EXPECT_EQ(cluster.subkeys("DATABASE.wide"), wide_);
    const bool undecided = began_another && steps + 1 == exchange.steps_to_change;
    const bool applied = undecided ? cluster.on(MASTER).get("DATABASE.a") != "old"
                                   : steps >= exchange.steps_to_change;
    for (const std::string& key : exchange.changed_keys) {
      EXPECT_EQ(cluster.get(key), applied ? exchange.value : "old") << key;
    }
    reset();
  }

  ServedCluster cluster{OTHER};

 private:
  void reset() {
    for (const char* key : {"DATABASE.a", "DATABASE.b"}) {
      EXPECT_EQ(cluster.on(MASTER).put(key, "old"), QELIX_OK);
      EXPECT_EQ(cluster.get(key), "old");
    }
    EXPECT_EQ(cluster.on(MASTER).create("DATABASE.wide.passing"), QELIX_OK);
    EXPECT_EQ(cluster.on(MASTER).remove("DATABASE.wide.passing"), QELIX_OK);
  }

  uint32_t node_;
  Names wide_;
};

// The server has taken what the client sent and has seen that it is gone, when this is true again.
class DescriptorCount {
 public:
  explicit DescriptorCount(Process& server) : server_(server), before_(server.descriptor_count()) {}
  [[nodiscard]] bool returns() const {
    return wait_until([&] { return server_.descriptor_count() <= before_; });
  }

 private:
  Process& server_;
  size_t before_;
};

class BrokenExchange : public testing::TestWithParam<std::tuple<Exchange, uint32_t>> {
 protected:
  const Exchange& exchange = std::get<Exchange>(GetParam());
  const uint32_t node = std::get<uint32_t>(GetParam());
};

TEST_P(BrokenExchange, ByAClientThatDiesOrGivesUp) {
  Stage stage(node);
  const DescriptorCount descriptors(stage.cluster.server(node));
  for (size_t done = 0; done < exchange.steps.size(); ++done) {
    SCOPED_TRACE(testing::Message() << "after " << done << " steps");
    const Message& next = exchange.steps[done].message;
    const auto leave = [&](const char* how, bool began_another, const auto& last_act) {
      SCOPED_TRACE(how);
      {
        RawClient client = stage.run(exchange, done);
        // An answer shows that the server has the connection.
        if (done == 0) client.call(request(OPEN, "DATABASE"));
        last_act(client);
      }
      EXPECT_TRUE(descriptors.returns());
      stage.expect_recovered(exchange, done, began_another);
    };
    leave("dies", false, [](RawClient&) {});
    leave("dies before the answer", true, [&](RawClient& client) {
      client.stop_receiving();
      client.send(next);
    });
    leave("sends half a message", false,
          [&](RawClient& client) { client.send({next.bytes.substr(0, next.bytes.size() / 2)}); });
    if (done == 0) continue;
    leave("sends another kind of message", false, [&](RawClient& client) {
      client.send(next.bytes.size() == ack::SIZE ? chunk(NEW_VALUE, 0) : acknowledgement(GO_ON));
    });
    leave("sends the abort mark", false, [&](RawClient& client) {
      client.send(abort_mark_in_place_of(next));
      EXPECT_EQ(client.call(request(GET_VALUE, "DATABASE.missing")).code(), QELIX_ERR_NO_KEY);
    });
  }
}

// Each stall takes the server's whole patience, so they run side by side.
TEST_P(BrokenExchange, ByAClientThatStalls) {
  std::vector<std::jthread> stalls;
  for (size_t done = 1; done < exchange.steps.size(); ++done) {
    stalls.emplace_back([this, done] {
      SCOPED_TRACE(testing::Message() << "after " << done << " steps");
      Stage stage(node);
      const DescriptorCount descriptors(stage.cluster.server(node));
      RawClient client = stage.run(exchange, done);
      stage.expect_recovered(exchange, done);
      while (!client.receive().bytes.empty()) continue;
      EXPECT_TRUE(descriptors.returns());
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Each, BrokenExchange,
                         testing::Combine(testing::ValuesIn(exchanges()),
                                          testing::Values(MASTER, OTHER)),
                         [](const auto& row) {
                           return std::string(std::get<Exchange>(row.param).name) +
                                  (std::get<uint32_t>(row.param) == MASTER ? "OnMaster"
                                                                           : "OnOtherNode");
                         });

class HostileClient : public OnEitherRoad {
 protected:
  void SetUp() override {
    ASSERT_EQ(cluster.on(MASTER).put("DATABASE.a", "old"), QELIX_OK);
    expect_served();
    ASSERT_EQ(raw.call(request(OPEN, "DATABASE")).code(), QELIX_OK);
  }
  void expect_served() {
    EXPECT_EQ(cluster.get("DATABASE.a"), "old");
    EXPECT_EQ(cluster.on(GetParam()).put("DATABASE.b", "new"), QELIX_OK);
    EXPECT_EQ(cluster.get("DATABASE.b"), "new");
  }
  Process& server() { return cluster.server(GetParam()); }
};

TEST_P(HostileClient, ThatNeverReadsItsRepliesIsDropped) {
  const DescriptorCount descriptors(server());
  RawClient deaf(home());
  const Message ask = request(GET_VALUE, "DATABASE.missing").with(req::USER, deaf.user());
  // It blocks once the server does, and fails once the server has hung up.
  while (send(deaf.socket(), ask.bytes.data(), ask.bytes.size(), MSG_NOSIGNAL) > 0) continue;
  expect_served();
  EXPECT_TRUE(descriptors.returns());
}

TEST_P(HostileClient, SendsGarbageInVain) {
  const DescriptorCount descriptors(server());
  std::mt19937 random(GetParam());
  const auto noise = [&](size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };
  const Message remove = request(DELETE_KEY, "DATABASE.a").with(req::USER, raw.user());
  for (const size_t size : {1, 47, 48, 2120, 6503, 6504, 6505, 8252, 11632, 70000}) {
    RawClient(home()).send({noise(size)});
    if (size != req::SIZE) RawClient(home()).send({(remove.bytes + noise(size)).substr(0, size)});
  }
  // Random fields behind a sound beginning get as far as the handlers.
  for (int round = 0; round < 300; ++round) {
    const Message sound = request(1 + random() % MOVE_OVER_TREE, "DATABASE.scrap", "x");
    const size_t from = req::DEPTH + random() % (req::SIZE - req::DEPTH);
    EXPECT_LT(raw.call(sound.with(from, noise(req::SIZE - from))).code(), 100);
  }
  expect_served();
  EXPECT_TRUE(descriptors.returns());
}

TEST_P(HostileClient, StrayAbortMarksLeaveTheConnectionOpen) {
  raw.send(acknowledgement(ABORT));
  raw.send(chunk(NEW_VALUE, 0).with(bulk::CODE, ABORT));
  raw.send(as_operation(request(DELETE_KEY, "DATABASE.a")));
  EXPECT_EQ(raw.call(request(GET_VALUE, "DATABASE.a")).text(res::VALUE), "old");
}

TEST_P(HostileClient, AbandonedBatchesGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers hold on to freed memory";
#endif
  constexpr size_t ROUNDS = 100;
  constexpr size_t BATCH_BYTES = QELIX_MAX_BATCH_OPERATIONS * req::SIZE;
  const size_t before = cluster.server(MASTER).resident_bytes();
  for (size_t round = 0; round < ROUNDS; ++round) {
    RawClient client(home());
    ASSERT_EQ(client.call(request(BATCH).with(req::COUNT, QELIX_MAX_BATCH_OPERATIONS)).code(),
              QELIX_OK);
  }
  expect_served();
  // Each worker's allocator may keep the room of one.
  EXPECT_LT(cluster.server(MASTER).resident_bytes(), before + ROUNDS / 5 * BATCH_BYTES);
}

INSTANTIATE_ON_EITHER_ROAD(HostileClient);

}  // namespace
