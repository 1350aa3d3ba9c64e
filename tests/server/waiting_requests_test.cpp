// A request that waits on the server's side, for a worker, for the registry's lock or for room in
// its user's bytes, is neither dropped for that time nor kept waiting without end.
#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/attack.h"
#include "support/wait.h"
#include "threads/user_bounds.h"
#include "threads/workers.h"

using namespace wire;
using std::chrono::steady_clock;

namespace {

// Accounts that every Debian system has.
constexpr std::array<const char*, 11> WRITERS = {"daemon", "bin",  "sys",  "sync", "games", "man",
                                                 "lp",     "mail", "news", "uucp", "proxy"};
constexpr size_t WRITES_EACH = 8;
constexpr const char* UPLOADER = "www-data";
constexpr size_t UPLOAD_BYTES = 20 * 1024;
// Past the server's patience with a client, so that time charged to the client would drop it.
constexpr auto LOCK_HELD = std::chrono::milliseconds(8500);
// The writers' requests have had the time to take the workers; the uploader's patience still
// leaves ample room after it.
constexpr auto WORKERS_TAKEN = std::chrono::seconds(2);
constexpr size_t READERS = 4;
constexpr Millis FIRST_ANSWER{1000 * SLOWDOWN};
constexpr uint32_t BEYOND_ANY_VALUE = 0xffffff00;
// How long a write that should never come is waited for.
constexpr auto LATE_WRITE = std::chrono::milliseconds(500);

const qelix_security FOR_OTHERS = attribute("root", "", 63, 0, QELIX_PERM_ALL);

class WaitingRequests : public AttackedCluster {};

// The server's workers, counted by their names.
size_t workers_of(pid_t server) {
  size_t workers = 0;
  for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") /
                                                              std::to_string(server) / "task")) {
    std::ifstream name(task.path() / "comm");
    std::string line;
    if (std::getline(name, line) && line == "worker-local") ++workers;
  }
  return workers;
}

// The master's write of a key that a stopped node holds keeps the lock until that node resumes, and
// the writers' requests, waiting for the lock, hold every worker that counted users may have. The
// upload's next message comes at once: the wait for a worker is the server's, not the client's.
TEST_F(WaitingRequests, AClientIsNotDroppedForTheTimeItsMessageWaitsForTheServer) {
  const std::string hot = OPEN + ".hot";
  ASSERT_EQ(cluster.on(MASTER).put(hot, "cold", FOR_OTHERS), QELIX_OK);
  ASSERT_EQ(cluster.get(hot), "cold");
  const std::string value = long_value(UPLOAD_BYTES);
  const Message upload = request(SET_VALUE, OPEN + ".upload").with_value(value);
  RawClient uploader(cluster.home(MASTER), UPLOADER);
  ASSERT_EQ(uploader.call(upload).code(), QELIX_OK);

  cluster.server(THIRD).pause_between_changes();
  std::jthread resumer([&] {
    std::this_thread::sleep_for(LOCK_HELD);
    cluster.server(THIRD).resume();
  });
  std::deque<RawClient> writers;
  for (const char* user : WRITERS) {
    for (size_t i = 0; i < WRITES_EACH; ++i) {
      writers.emplace_back(cluster.home(MASTER), user)
          .send(request(SET_VALUE, hot).with_value(user));
    }
  }
  const bool taken = wait_until(
      [&] {
        return workers_of(cluster.server(MASTER).pid()) >=
               QELATH_MAX_WORKERS - QELATH_UNCOUNTED_WORKERS;
      },
      WORKERS_TAKEN);
  std::cout << "the writers' requests " << (taken ? "hold" : "may not hold")
            << " the counted users' workers\n";

  for (size_t i = 0; i < chunk_count(value.size()); ++i) {
    ASSERT_TRUE(uploader.call(chunk(value, i)).bytes == acknowledgement(CONTINUE).bytes) << i;
  }
  EXPECT_EQ(uploader.call(upload).code(), QELIX_OK);
  for (RawClient& writer : writers) EXPECT_EQ(writer.receive().code(), QELIX_OK);
  resumer.join();
  EXPECT_EQ(cluster.get(OPEN + ".upload"), value);
}

// Four connections read a long value, one after another without a pause, so that the user always
// holds bytes; a request that needs more than the rest of its bound is let in all the same, and a
// claim that no request may make is refused before it waits for anything.
TEST_F(WaitingRequests, ALargeRequestIsLetInWhileItsUserGoesOnReadingAndAClaimTooLargeIsRefused) {
  const std::string shared = OPEN + ".shared";
  const std::string read_value = long_value(QELIX_MAX_VALUE_SIZE);
  ASSERT_EQ(cluster.on(MASTER).put(shared, read_value, FOR_OTHERS), QELIX_OK);
  for (const uint32_t node : {MASTER, OTHER}) {
    SCOPED_TRACE(testing::Message() << "node " << node);
    const std::string parent = "batch" + std::to_string(node);
    RawClient client(cluster.home(node), STRANGER);
    ASSERT_EQ(client.call(request(CREATE, OPEN, parent)).code(), QELIX_OK);

    std::atomic<size_t> reads = 0;
    std::vector<std::jthread> readers;  // each is stopped as it goes
    for (size_t i = 0; i < READERS; ++i) {
      readers.emplace_back([&](const std::stop_token& reading) {
        RawClient reader(cluster.home(node), STRANGER);
        while (!reading.stop_requested()) {
          ASSERT_TRUE(download(reader, shared) == read_value);
          ++reads;
        }
      });
    }
    ASSERT_TRUE(wait_until([&] { return reads >= READERS; }));

    steady_clock::time_point asked = steady_clock::now();
    const Message too_large = request(SET_VALUE, OPEN + ".upload")
                                  .with(req::VALUE_TYPE, QELIX_TYPE_BYTES)
                                  .with(req::VALUE_SIZE, BEYOND_ANY_VALUE)
                                  .with(req::COUNT, 1);
    EXPECT_EQ(client.call(too_large).code(), QELIX_ERR_VALUE_TOO_BIG);
    EXPECT_LT(Millis(steady_clock::now() - asked), FIRST_ANSWER);

    const Message batch = request(BATCH).with(req::COUNT, QELIX_MAX_BATCH_OPERATIONS);
    asked = steady_clock::now();
    ASSERT_EQ(client.call(batch).code(), QELIX_OK);
    EXPECT_LT(Millis(steady_clock::now() - asked), FIRST_ANSWER);
    for (uint32_t i = 0; i < QELIX_MAX_BATCH_OPERATIONS; ++i) {
      const Message create = request(CREATE, OPEN + "." + parent, std::to_string(i));
      ASSERT_TRUE(client.call(as_operation(create)).bytes == acknowledgement(CONTINUE).bytes) << i;
    }
    EXPECT_EQ(client.call(batch).code(), QELIX_OK);
    readers.clear();
    const Read<Names> made = cluster.subkeys(OPEN + "." + parent);
    EXPECT_EQ(made.code, QELIX_OK);
    EXPECT_EQ(made.data.size(), QELIX_MAX_BATCH_OPERATIONS);
  }
}

// The batch that stalls after its go-ahead leaves the user less room than any reply; the request
// that waits behind it is not served once its client has gone, and the user's next one goes on.
TEST_F(WaitingRequests, ARequestWhoseClientLeftWhileItWaitedIsNeverServed) {
  const std::string key = OPEN + ".upload";
  const size_t filling = (QELATH_USER_MAX_BYTES - sizeof(res_msg)) / sizeof(req_msg);
  RawClient staller(cluster.home(MASTER), STRANGER);
  ASSERT_EQ(staller.call(request(BATCH).with(req::COUNT, filling)).code(), QELIX_OK);
  RawClient(cluster.home(MASTER), STRANGER).send(request(SET_VALUE, key).with_value("left"));

  RawClient next(cluster.home(MASTER), STRANGER);
  EXPECT_EQ(next.call(request(GET_VALUE, key)).text(res::VALUE), "old");
  EXPECT_TRUE(staller.receive().bytes.empty()) << "dropped, once its patience had run out";
  EXPECT_FALSE(wait_until([&] { return cluster.on(MASTER).get(key) != "old"; }, LATE_WRITE));
}

}  // namespace
