#include "server/attack.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "records/connection.h"
#include "support/busy_machine.h"
#include "threads/workers.h"

using namespace wire;
using std::chrono::steady_clock;

namespace {

constexpr auto BEFORE_ATTACK = std::chrono::seconds(3);
constexpr auto ATTACK = std::chrono::seconds(20);
constexpr double MEDIAN_GROWTH = 5;
constexpr double PATIENCE_SHARE = 0.9;
constexpr size_t MEGABYTE = size_t{1} << 20;
// Under a sanitizer the figures hold more than the server's own memory. The thread sanitizer keeps
// four bytes of shadow for each byte that the server touches, and about 2 MB for each thread that
// the server has started, which it keeps after the thread has ended (100 MB for the 50 workers
// that a stalled user's test adds); the address sanitizer keeps up to 256 MB of freed blocks in
// quarantine. So the bounds are five times as large, with room for a full pool of workers on top.
constexpr bool SANITIZED = !std::string_view(QELIX_SANITIZERS).empty();
constexpr size_t SANITIZER_SHADOW = SANITIZED ? 5 : 1;
constexpr size_t SANITIZER_THREAD_BYTES = 3 * MEGABYTE;
constexpr size_t SANITIZER_ROOM = SANITIZED ? QELATH_MAX_WORKERS * SANITIZER_THREAD_BYTES : 0;
constexpr size_t MEMORY_GROWTH = 128 * MEGABYTE * SANITIZER_SHADOW + SANITIZER_ROOM;
constexpr size_t MEMORY_SETTLED = 20 * MEGABYTE * SANITIZER_SHADOW + SANITIZER_ROOM;
// The address sanitizer hands a freed block out again only once its quarantine is full, so nothing
// that an attack freed can come back to the system meanwhile: there the memory is not waited for.
constexpr bool KEEPS_FREED_MEMORY =
    std::string_view(QELIX_SANITIZERS).find("address") != std::string_view::npos;
constexpr auto SETTLE_TIME = std::chrono::seconds(10);
constexpr auto MEMORY_SAMPLE = std::chrono::milliseconds(20);

enum Phase : int { BEFORE, DURING, AFTER, OVER };
constexpr size_t TIMED_PHASES = OVER;

struct Calls {
  std::array<std::vector<Millis>, TIMED_PHASES> took;
  size_t failed = 0;
  uint32_t first_failure = QELIX_OK;
  Millis slowest{0};
  uint32_t slowest_through = 0;  // the node

  void add(Phase phase, Millis time, uint32_t code, uint32_t node) {
    took[phase].push_back(time);
    if (code != QELIX_OK && failed++ == 0) first_failure = code;
    if (time > slowest) {
      slowest = time;
      slowest_through = node;
    }
  }
  Calls& operator+=(const Calls& other) {
    for (size_t phase = 0; phase < TIMED_PHASES; ++phase) {
      took[phase].insert(took[phase].end(), other.took[phase].begin(), other.took[phase].end());
    }
    if (failed == 0) first_failure = other.first_failure;
    failed += other.failed;
    if (other.slowest > slowest) {
      slowest = other.slowest;
      slowest_through = other.slowest_through;
    }
    return *this;
  }
};

Millis median(std::vector<Millis> times) {
  if (times.empty()) return Millis::max();
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// One kind's calls through one node, timed one by one, until the attack is over.
Calls serve(const CallKind& kind, uint32_t node, const std::atomic<int>& phase) {
  Calls calls;
  try {
    const std::function<uint32_t()> call = kind.through(node);
    for (;;) {
      const auto now = static_cast<Phase>(phase.load());
      if (now == OVER) return calls;
      const auto start = steady_clock::now();
      const uint32_t code = call();
      calls.add(now, steady_clock::now() - start, code, node);
      std::this_thread::sleep_for(kind.pause);
    }
  } catch (const std::exception& error) {
    ADD_FAILURE() << kind.name << " through node " << node << ": " << error.what();
  }
  return calls;
}

// A fixed bound of an idle machine on this one, `busy` times as slow. One below the server's
// patience with a client stays below it: a call that waited out a stalled exchange still fails.
Millis on_this_machine(Millis idle, double busy) {
  const Millis below_patience = PATIENCE_SHARE * Millis(QELATH_CLIENT_PATIENCE);
  return std::min(busy * idle, std::max(idle, below_patience));
}

// A median bounded by the median before grows with the calls before.
void judge(const CallKind& kind, const Calls& calls, double busy) {
  SCOPED_TRACE(kind.name);
  const Millis before = median(calls.took[BEFORE]);
  const Millis during = median(calls.took[DURING]);
  const Millis median_bound = kind.median
                                  ? on_this_machine(*kind.median, busy)
                                  : std::max(MEDIAN_GROWTH * before, before + kind.waited_out);
  const Millis slowest_bound = on_this_machine(kind.slowest, busy);
  std::cout << kind.name << ": " << calls.took[BEFORE].size() << " calls before, "
            << calls.took[DURING].size() << " during the attack, " << calls.took[AFTER].size()
            << " after; median " << before.count() << " ms before, " << during.count()
            << " ms during (bound " << median_bound.count() << " ms); slowest "
            << calls.slowest.count() << " ms through node " << calls.slowest_through << " (bound "
            << slowest_bound.count() << " ms); " << calls.failed << " failed\n";
  ASSERT_FALSE(calls.took[DURING].empty());
  EXPECT_EQ(calls.failed, 0U) << "the first with " << calls.first_failure;
  EXPECT_LE(calls.slowest, slowest_bound);
  EXPECT_LE(during, median_bound);
}

// The resident memory of each node's server: its last figure before the attack, its highest
// during it, and its last figure once it has settled after.
class ServerMemory {
 public:
  // Each server may hold `connections` of the attackers' beyond the usual growth. A sanitizer's
  // allocator keeps what their records held once they are gone.
  ServerMemory(Cluster& cluster, size_t connections)
      : cluster_(cluster),
        growth_(MEMORY_GROWTH + records(connections)),
        settled_(MEMORY_SETTLED + (SANITIZED ? records(connections) : 0)) {}

  // Samples until `done` says so.
  void sample(Phase phase, const std::function<bool()>& done) {
    do {
      for (uint32_t node = MASTER; node <= THIRD; ++node) {
        Figures& figures = nodes_[node - 1];
        const Status now = status_of(cluster_.server(node).pid());
        if (phase == BEFORE) figures.quiet = now;
        if (phase == DURING) {
          figures.peak.resident = std::max(figures.peak.resident, now.resident);
          figures.peak.threads = std::max(figures.peak.threads, now.threads);
        }
        if (phase == AFTER) figures.after = now;
      }
      std::this_thread::sleep_for(MEMORY_SAMPLE);
    } while (!done());
  }

  [[nodiscard]] bool settled() const {
    return std::ranges::all_of(nodes_, [this](const Figures& f) {
      return f.after.resident != 0 &&
             (KEEPS_FREED_MEMORY || f.after.resident <= f.quiet.resident + settled_);
    });
  }

  void judge(Millis settling) const {
    for (uint32_t node = MASTER; node <= THIRD; ++node) {
      const Figures& f = nodes_[node - 1];
      std::cout << "server of node " << node << ": " << mb(f.quiet) << " quiet, " << mb(f.peak)
                << " at most during the attack (bound " << mb(f.quiet.resident + growth_)
                << " MB), " << mb(f.after) << " " << settling.count() / 1000 << " s after (bound "
                << mb(f.quiet.resident + settled_) << " MB)\n";
      EXPECT_LE(f.peak.resident, f.quiet.resident + growth_) << "node " << node;
      if (!KEEPS_FREED_MEMORY) {
        EXPECT_LE(f.after.resident, f.quiet.resident + settled_) << "node " << node;
      }
    }
  }

 private:
  struct Status {
    size_t resident = 0;  // VmRSS
    size_t threads = 0;
  };
  struct Figures {
    Status quiet;
    Status peak;
    Status after;
  };

  static Status status_of(pid_t pid) {
    constexpr size_t KILOBYTE = 1024;
    Status status;
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string field; file >> field;) {
      if (field == "VmRSS:") file >> status.resident, status.resident *= KILOBYTE;
      if (field == "Threads:") file >> status.threads;
    }
    return status;
  }
  static size_t records(size_t connections) {
    return connections * sizeof(qelath_procctx) * SANITIZER_SHADOW;
  }
  static double mb(size_t bytes) { return static_cast<double>(bytes) / MEGABYTE; }
  static std::string mb(const Status& status) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << mb(status.resident) << " MB with "
         << status.threads << " threads";
    return text.str();
  }

  Cluster& cluster_;
  const size_t growth_;
  const size_t settled_;
  std::array<Figures, THIRD> nodes_{};
};

// Root's calls on one key of each node, through an open key of a context of its own.
std::function<std::function<uint32_t()>(uint32_t)> through_key(
    const Cluster& cluster, std::function<std::string(uint32_t)> key, bool write) {
  return [&cluster, key, write](uint32_t node) -> std::function<uint32_t()> {
    struct Opened {
      Opened(const std::string& home, const std::string& name)
          : client(home), key(client.open(name)) {}
      Client client;
      Client::Key key;
    };
    auto opened = std::make_shared<Opened>(cluster.home(node), key(node));
    if (!write) return [opened] { return read_value(opened->client, opened->key).code; };
    return [opened, round = uint32_t{0}]() mutable {
      const std::string value = std::to_string(round++);
      return qelix_set_value(opened->client, opened->key, QELIX_TYPE_BYTES, value.data(),
                             static_cast<uint32_t>(value.size()));
    };
  };
}

// The bare system call changes the calling thread alone.
void act_as(uid_t user) {
  if (syscall(SYS_setresuid, -1, user, -1) != 0) throw std::runtime_error("cannot change user");
}

constexpr int POLL_MS = 20;  // how soon an attacker sees its end

}  // namespace

void AttackedCluster::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  const qelix_security for_others = attribute("root", "", 63, 0, QELIX_PERM_ALL);
  ASSERT_EQ(cluster.on(MASTER).put(OPEN, "", for_others), QELIX_OK);
  for (const char* key : {".batch", ".upload"}) {
    ASSERT_EQ(cluster.on(MASTER).put(OPEN + key, "old", for_others), QELIX_OK);
  }
  ASSERT_EQ(cluster.on(MASTER).put(OPEN + ".long", Staller::stalled_value(), for_others), QELIX_OK);
  ASSERT_EQ(cluster.on(MASTER).put(CACHED, "cached"), QELIX_OK);
  ASSERT_EQ(cluster.get(CACHED), "cached");
  ASSERT_EQ(cluster.on(MASTER).put(DEEP, "deep"), QELIX_OK);
  for (uint32_t node = MASTER; node <= THIRD; ++node) {
    ASSERT_EQ(cluster.on(MASTER).create(written_by(node)), QELIX_OK);
  }
  calls = {
      {"write", through_key(cluster, written_by, true)},
      {"cached read", through_key(
                          cluster, [this](uint32_t) { return CACHED; }, false)},
      {"uncached read", through_key(
                            cluster, [this](uint32_t) { return DEEP; }, false)},
  };
}

void AttackedCluster::withstand(const std::function<void(const GoingOn& going_on)>& attack) {
  // Before the calls begin and once they have ended, so that the reference slows none of them. The
  // busier of the two stands for the attack's time.
  const double busy_before = busy_machine_factor();
  std::atomic<int> phase = BEFORE;
  std::vector<std::vector<Calls>> served(calls.size(), std::vector<Calls>(THIRD));
  std::vector<std::jthread> load;
  for (size_t kind = 0; kind < calls.size(); ++kind) {
    for (uint32_t node = MASTER; node <= THIRD; ++node) {
      load.emplace_back(
          [&, kind, node] { served[kind][node - 1] = serve(calls[kind], node, phase); });
    }
  }
  ServerMemory memory(cluster, held_connections);
  const auto start = steady_clock::now();
  memory.sample(BEFORE, [&] { return steady_clock::now() - start >= BEFORE_ATTACK; });

  phase = DURING;
  std::atomic<bool> going_on = true;
  std::atomic<bool> gone = false;
  std::jthread attacker([&] {
    attack([&] { return going_on.load(); });
    gone = true;
  });
  memory.sample(DURING, [&] {
    going_on = steady_clock::now() - start < BEFORE_ATTACK + ATTACK;
    return gone.load();
  });
  attacker.join();

  phase = AFTER;
  const auto left = steady_clock::now();
  memory.sample(AFTER,
                [&] { return memory.settled() || steady_clock::now() - left > SETTLE_TIME; });
  const Millis settling = steady_clock::now() - left;
  phase = OVER;
  load.clear();
  const double busy_after = busy_machine_factor();
  const double busy = std::max(busy_before, busy_after);

  std::cout << std::fixed << std::setprecision(2) << "the machine took " << busy_before
            << " times an idle one's time for work before the calls, " << busy_after
            << " after them: the fixed bounds grow by " << busy << "\n";
  for (size_t kind = 0; kind < calls.size(); ++kind) {
    Calls all;
    for (const Calls& of_node : served[kind]) all += of_node;
    judge(calls[kind], all, busy);
  }
  memory.judge(settling);
}

uid_t id_of(const std::string& user) {
  passwd entry{};
  passwd* found = nullptr;
  constexpr size_t ENTRY_ROOM = 4096;
  char room[ENTRY_ROOM];
  getpwnam_r(user.c_str(), &entry, room, sizeof room, &found);
  if (found == nullptr) throw std::runtime_error("no such user: " + user);
  return entry.pw_uid;
}

Descriptor connect_to(const sockaddr_un& address, uid_t user, bool blocking) {
  Descriptor socket(
      ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
  if (!socket) return socket;
  if (blocking) {
    const timeval limit{.tv_sec = DEADLINE.count()};
    setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  const uid_t own = geteuid();
  if (user != own) act_as(user);
  const int result =
      connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (user != own) act_as(own);
  return result == 0 ? std::move(socket) : Descriptor();
}

CallKind AttackedCluster::small_writes_and_reads(std::string name, const std::string& user,
                                                 const std::string& top, Millis slowest) {
  for (uint32_t node = MASTER; node <= THIRD; ++node) {
    EXPECT_EQ(RawClient(cluster.home(MASTER), user)
                  .call(request(CREATE, top, "n" + std::to_string(node)))
                  .code(),
              QELIX_OK);
  }
  return {std::move(name),
          [this, user, top](uint32_t node) {
            auto client = std::make_shared<std::optional<RawClient>>();
            return [this, user, top, node, client, round = uint32_t{0}]() mutable -> uint32_t {
              try {
                if (!*client) client->emplace(cluster.home(node), user);
                return write_and_read_back(**client, top, node, round++);
              } catch (const std::exception&) {
                client->reset();  // it broke off
                return WRONG_ANSWER;
              }
            };
          },
          slowest};
}

uint32_t write_and_read_back(RawClient& client, const std::string& top, uint32_t node,
                             uint32_t round) {
  const std::string value = std::to_string(node) + "." + std::to_string(round);
  const std::string key = top + ".n" + std::to_string(node);
  const Message set = client.call(request(SET_VALUE, key).with_value(value));
  if (set.code() != QELIX_OK) return set.code();
  const Message got = client.call(request(GET_VALUE, key));
  if (got.code() != QELIX_OK) return got.code();
  return got.text(res::VALUE) == value ? QELIX_OK : WRONG_ANSWER;
}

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

Holder::Counts& Holder::Counts::operator+=(const Counts& other) {
  opened += other.opened, refused += other.refused, dropped += other.dropped;
  most_held += other.most_held, sent += other.sent;
  return *this;
}

Holder::Holder(const std::string& home, const std::string& user, size_t connections,
               std::vector<Message> requests, size_t requests_each,
               std::chrono::milliseconds refused_pause)
    : address_(server_address(home)),
      user_(id_of(user)),
      slots_(connections),
      requests_each_(requests_each),
      refused_pause_(refused_pause) {
  for (const Message& request : requests) requests_.push_back(request.with(req::USER, user));
}

Holder::Counts Holder::run(const GoingOn& going_on) {
  Counts counts;
  std::vector<pollfd> events;
  std::vector<size_t> polled;  // the slot of each event
  while (going_on()) {
    events.clear(), polled.clear();
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (!slot.socket && steady_clock::now() >= slot.retry) open(slot, i, counts);
      if (!slot.socket) continue;
      // Never POLLIN: the answers are never read, so it would always be there.
      const auto wanted = static_cast<short>(slot.sent < requests_each_ ? POLLOUT : 0);
      events.push_back({slot.socket.get(), wanted, 0});
      polled.push_back(i);
    }
    counts.most_held = std::max(counts.most_held, held_);
    if (poll(events.data(), events.size(), POLL_MS) <= 0) continue;
    for (size_t k = 0; k < events.size(); ++k) {
      Slot& slot = slots_[polled[k]];
      if ((events[k].revents & (POLLHUP | POLLERR)) != 0) {
        drop(slot, counts);
      } else if ((events[k].revents & POLLOUT) != 0) {
        send_more(slot, polled[k], counts);
      }
    }
  }
  slots_.clear();
  return counts;
}

void Holder::open(Slot& slot, size_t index, Counts& counts) {
  slot.socket = connect_to(address_, user_, false);
  if (!slot.socket) {
    ++counts.refused;
    slot.retry = steady_clock::now() + refused_pause_;
    return;
  }
  ++counts.opened, ++held_;
  slot.sent = 0;
  send_more(slot, index, counts);
}

void Holder::send_more(Slot& slot, size_t index, Counts& counts) {
  while (slot.sent < requests_each_) {
    const std::string& bytes = requests_[(index + slot.sent) % requests_.size()].bytes;
    if (send(slot.socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      if (errno != EAGAIN) drop(slot, counts);
      return;
    }
    ++slot.sent, ++counts.sent;
  }
}

void Holder::drop(Slot& slot, Counts& counts) {
  slot.socket.reset();
  --held_, ++counts.dropped;
  slot.retry = steady_clock::now() + HOLDER_PAUSE;
}

void show(const char* what, const Holder::Counts& counts) {
  std::cout << what << ": " << counts.opened << " connections opened, " << counts.refused
            << " not let in, " << counts.dropped << " closed by the servers, at most "
            << counts.most_held << " held at once; " << counts.sent << " requests sent\n";
}

HolderProcess::HolderProcess(const std::string& home, const std::string& user, size_t connections)
    : holder_(home, user, connections) {
  // The thread sanitizer has a thread of its own, and makes a copy safe.
  const ptrdiff_t own_threads = contains(QELIX_SANITIZERS, "thread") ? 2 : 1;
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
  EXPECT_EQ(threads, own_threads) << "a copy of a process with threads may find a lock held";
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  Descriptor read_end(ends[0]);
  control_.reset(ends[1]);
  void* room = mmap(nullptr, sizeof(Holder::Counts), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) throw std::runtime_error("no shared memory");
  counts_ = new (room) Holder::Counts;
  process_.emplace([&, connections] {
    control_.reset();
    allow_descriptors(connections);
    char signal = 0;
    if (read(read_end.get(), &signal, 1) != 1) return 1;
    *counts_ = holder_.run([&] {
      pollfd stop{read_end.get(), POLLIN, 0};
      return poll(&stop, 1, 0) == 0;
    });
    return 0;
  });
}

HolderProcess::~HolderProcess() {
  process_.reset();
  munmap(counts_, sizeof(Holder::Counts));
}

void HolderProcess::start() { signal(); }

Holder::Counts HolderProcess::finish() {
  signal();
  EXPECT_EQ(process_->wait(), 0) << process_->output();
  return *counts_;
}

void HolderProcess::signal() {
  const char byte = 0;
  EXPECT_EQ(write(control_.get(), &byte, 1), 1);
}

void HolderProcess::allow_descriptors(size_t connections) {
  constexpr rlim_t SPARE = 64;  // for the process's own files
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = connections + SPARE;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  limit.rlim_max = std::max(limit.rlim_max, wanted);  // root may raise the ceiling too
  setrlimit(RLIMIT_NOFILE, &limit);
}

Staller::AllCounts stall_together(std::deque<Staller>& stallers, const GoingOn& going_on) {
  {
    std::vector<std::jthread> threads;
    for (Staller& staller : stallers) threads.emplace_back([&] { staller.run(going_on); });
  }
  Staller::AllCounts all{};
  for (const Staller& staller : stallers) {
    for (size_t kind = 0; kind < Staller::KINDS; ++kind) all[kind] += staller.counts()[kind];
  }
  return all;
}

Holder::Counts hold_on_every_node(std::deque<Holder>& holders, const GoingOn& going_on) {
  std::vector<Holder::Counts> counts(holders.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < holders.size(); ++i) {
      threads.emplace_back([&, i] { counts[i] = holders[i].run(going_on); });
    }
  }
  Holder::Counts all;
  for (const Holder::Counts& of_one : counts) all += of_one;
  return all;
}

Staller::Counts& Staller::Counts::operator+=(const Counts& other) {
  opened += other.opened, answered += other.answered;
  dropped += other.dropped, refused += other.refused;
  return *this;
}

std::string Staller::stalled_value() {
  constexpr size_t LONG_BYTES = 13000;
  return long_value(LONG_BYTES);
}

Staller::Staller(std::string home, std::string user, std::string open, size_t of_each_kind)
    : home_(std::move(home)),
      user_(std::move(user)),
      kinds_{{
          {request(BATCH).with(req::COUNT, 2),
           as_operation(request(SET_VALUE, open + ".batch").with_value("x"))},
          {request(SET_VALUE, open + ".upload").with_value(stalled_value()), {}},
          {request(GET_VALUE, open + ".long"), {}},
      }},
      of_each_kind_(of_each_kind) {}

void Staller::run(const GoingOn& going_on) {
  try {
    // The kinds take turns, so that none comes first to the server's workers.
    for (size_t i = 0; i < KINDS * of_each_kind_; ++i) open(slots_.emplace_back(i % KINDS));
    std::vector<pollfd> events(slots_.size());
    while (going_on()) {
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

void Staller::open(Slot& slot) {
  slot.client.emplace(home_, user_);
  slot.answers = 0;
  slot.client->send(kinds_[slot.kind].request);
  ++counts_[slot.kind].opened;
}

void Staller::advance(Slot& slot) {
  Counts& counts = counts_[slot.kind];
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

void show(const Staller::AllCounts& counts) {
  for (size_t kind = 0; kind < Staller::KINDS; ++kind) {
    const Staller::Counts& c = counts[kind];
    std::cout << "stalled " << Staller::KIND_NAMES[kind] << ": " << c.opened << " opened, "
              << c.answered << " answered, " << c.dropped << " dropped by the servers, "
              << c.refused << " refused\n";
  }
}
