/*
 * Produces the registry's own figures: cached reads, shared writes, batches, throughput,
 * failovers, idle cost, large key counts, growing clusters and membership on etcd. Running holds a
 * cluster with one client session per node and hands out Subjects for time_together(); Filled does
 * the same for a single local server full of keys. The measure functions build these, time the
 * competing subjects together, and print each median against a floor or a sibling figure.
 * Failovers come last in a cluster's life, because they move the mastership that the node
 * constants rely on.
 */
#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "figures.h"
#include "support/client.h"
#include "support/cluster.h"
#include "support/etcd.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* KEY = "DATABASE.bench.key";
constexpr uint32_t FEW_KEYS = 100;
constexpr uint32_t DEFAULT_MISSCOUNT = 5;
constexpr uint32_t CLIENT_LEVEL = QELIX_LEVEL_CLIENT;
// A cluster's first node starts first and so becomes its master; the second serves from its cache.
constexpr uint32_t FIRST_MASTER = 1;
constexpr uint32_t OTHER_NODE = 2;

void read_key(qelix_ctx* ctx, QELIXKEY* key) {
  char value[64];
  // Goes in as the buffer's capacity and comes back as the value's size; 64 bytes are ample for
  // the 32-byte values written here.
  uint32_t size = sizeof value;
  uint32_t type = 0;
  must(qelix_get_value(ctx, key, &type, value, &size), "a read");
}

// Every write stores other bytes than the one before, so that none can be skipped.
void write_key(qelix_ctx* ctx, QELIXKEY* key, QELIXBAT* batch = nullptr) {
  // One counter serves all sessions and keys. It has no lock, which suffices because the threads
  // started here only read.
  static uint64_t count = 0;
  std::string value = SMALL_VALUE;
  const std::string number = std::to_string(++count);
  // Overwrites the leading characters and keeps the length: the 12th write stores "12" followed by
  // 30 times "v".
  value.replace(0, number.size(), number);
  // With a batch the write is only queued, and takes its turn when the caller executes the batch;
  // with a null batch it stands alone.
  must(qelix_set_value_ext(ctx, batch, key, QELIX_TYPE_BYTES, value.data(), value.size(), 0),
       "a write");
}

// A client with KEY open.
struct Session {
  // The comma expression creates the key before opening it. Since `client` is declared before
  // `key`, it is ready for both steps, and it is destroyed after the key.
  explicit Session(const std::string& home, uint32_t level = CLIENT_LEVEL)
      : client(home, level),
        key((must(client.put(KEY, SMALL_VALUE), "a create"), client.open(KEY))) {}

  void read() const { read_key(client, key); }
  void write() const { write_key(client, key); }

  Client client;
  Client::Key key;
};

// A running cluster with a session on every node.
struct Running {
  explicit Running(uint32_t nodes, Arguments setup = {})
      : cluster({.nodes = nodes, .misscount = DEFAULT_MISSCOUNT, .setup = std::move(setup)}) {
    cluster.start_all();
    // Sessions are added in node order, which on() relies on: node 1 is element 0. A deque builds
    // them in place and does not move them as it grows.
    for (uint32_t node = 1; node <= nodes; ++node) sessions.emplace_back(cluster.home(node));
  }

  [[nodiscard]] const Session& on(uint32_t node) const { return sessions[node - 1]; }
  Subject read_on(uint32_t node, Samples& samples) const {
    // The actions capture `this`, so a Subject must not outlive its Running.
    return {&samples, [this, node] { on(node).read(); }};
  }
  // Through a node that is not the master, of a key that every node has cached.
  Subject shared_write(Samples& samples) const {
    return {&samples, [this] { on(OTHER_NODE).write(); },
            [this] {
              // Repeated before each write and outside the time, so that every write starts with
              // the key freshly read on all nodes, whatever the previous write did to their
              // caches.
              for (const Session& session : sessions) session.read();
            }};
  }

  Cluster cluster;
  std::deque<Session> sessions;
};

// Creates and opens `count` subkeys of `parent`.
std::vector<Client::Key> make_keys(const Client& client, const std::string& parent,
                                   uint32_t count) {
  must(client.create(parent), "a create");
  const Client::Key above = client.open(parent);
  // Splits the work at the batch limit. With a limit of 1024, 10'000 keys take ten batches, the
  // last holding 784; std::min cuts that one short.
  for (uint32_t first = 0; first < count; first += QELIX_MAX_BATCH_OPERATIONS) {
    QELIXBAT* batch = nullptr;
    must(qelix_batch_init(client, &batch, 0), "a new batch");
    for (uint32_t i = first; i < std::min(count, first + QELIX_MAX_BATCH_OPERATIONS); ++i) {
      QELIXKEY* unused = nullptr;
      uint32_t disposition = 0;
      must(qelix_create_n_set_key_ext(client, batch, above, std::to_string(i).c_str(), {}, &unused,
                                      &disposition, QELIX_TYPE_BYTES, SMALL_VALUE.data(),
                                      SMALL_VALUE.size(), 0),
           "queueing");
    }
    must(qelix_batch_execute(client, batch, 0), "a batch");
    qelix_batch_terminate(client, batch, 0);
  }
  std::vector<Client::Key> keys;
  // The handles come from opening each key by name once the batches have been executed; those
  // passed out while queueing are not used.
  for (uint32_t i = 0; i < count; ++i)
    keys.push_back(client.open(parent + "." + std::to_string(i)));
  return keys;
}

Samples time_batch_operations(const Running& running, int batches) {
  const Client& client = running.on(OTHER_NODE).client;
  const std::vector<Client::Key> keys =
      make_keys(client, "DATABASE.batch", QELIX_MAX_BATCH_OPERATIONS);
  Samples samples;
  for (int i = 0; i < batches; ++i) {
    // Reads every key on every node before each batch, so that the timed writes hit keys that are
    // cached everywhere.
    for (uint32_t key = 0; key < keys.size(); ++key) {
      for (const Session& session : running.sessions) {
        must(session.client.get("DATABASE.batch." + std::to_string(key)).code, "a read");
      }
    }
    // Times the batch from its creation to its termination, then divides by its operations: 2048
    // us for 1024 writes count as 2 us each.
    samples.add(microseconds_of([&] {
                  QELIXBAT* batch = nullptr;
                  must(qelix_batch_init(client, &batch, 0), "a new batch");
                  for (const Client::Key& key : keys) write_key(client, key, batch);
                  must(qelix_batch_execute(client, batch, 0), "a batch");
                  qelix_batch_terminate(client, batch, 0);
                }) /
                QELIX_MAX_BATCH_OPERATIONS);
  }
  return samples;
}

double thousand_reads_per_second(const std::string& home, uint32_t clients, int reads_each) {
  // The sessions are opened before the clock starts, and each thread gets its own.
  std::deque<Session> sessions;
  for (uint32_t i = 0; i < clients; ++i) sessions.emplace_back(home);
  const double microseconds = microseconds_of([&] {
    // The threads are joined when this vector is destroyed at the end of the lambda, so the time
    // runs until the slowest client has finished.
    std::vector<std::jthread> threads;
    for (const Session& session : sessions) {
      threads.emplace_back([&] {
        for (int i = 0; i < reads_each; ++i) session.read();
      });
    }
  });
  // Reads per microsecond times 1000 are thousands per second: 4 clients with 2000 reads each in
  // 40'000 us give 200 k/s.
  return 1000.0 * clients * reads_each / microseconds;
}

// From the signal to the master until a write through the youngest node is acknowledged.
Samples time_failovers(Running& running, int signal, int count) {
  Samples samples;
  for (int i = 0; i < count; ++i) {
    const uint32_t master = running.cluster.master();
    // Takes the node before the master, wrapping around. If mastership moves up one node at a
    // time, that is the one restarted last: with three nodes, master 1 gives node 3 and master 2
    // gives node 1.
    const Session& session = running.on(master == 1 ? running.cluster.size() : master - 1);
    Process& server = running.cluster.server(master);
    // An untimed write first shows that the session works, so the timed one measures the failover
    // alone.
    session.write();
    samples.add(microseconds_of([&] {
      server.signal(signal);
      while (server.running()) std::this_thread::yield();  // or the old master might still answer
      session.write();
    }));
    // Brings the node back, so that the next round again has the full number of nodes to choose
    // from.
    running.cluster.start(master);
  }
  return samples;
}

double cpu_seconds(const Process& process) {
  double nanoseconds = 0;
  const std::string threads = "/proc/" + std::to_string(process.pid()) + "/task";
  for (const auto& thread : std::filesystem::directory_iterator(threads)) {
    double of_thread = 0;
    // The first number in schedstat is the thread's time on a processor in nanoseconds. A file
    // that cannot be read adds 0, and threads that have already ended are not counted.
    std::ifstream(thread.path() / "schedstat") >> of_thread;
    nanoseconds += of_thread;
  }
  return nanoseconds / 1e9;
}

double print_idle_master(const Process& master) {
  constexpr auto IDLE = 2s;
  const double before = cpu_seconds(master);
  std::this_thread::sleep_for(IDLE);
  // The share of one processor: 0.01 s of work in 2 s of idling prints as 0.50 %.
  print_amount("idle master, processor", 100 * (cpu_seconds(master) - before) / IDLE.count(), "%");
  const double memory = mebibytes(master.resident_bytes());
  print_amount("idle master, resident memory", memory, "MiB", {"20 MiB", 20, 1});
  return memory;
}

// One server of the node-local registry, with `count` keys in its cache.
struct Filled {
  // The order of the members matters, as they are initialised in the order of declaration.
  // Measuring `empty_bytes` is what starts the server, so it must follow `cluster` and precede
  // both clients; `keys` needs `client`.
  explicit Filled(uint32_t count)
      : empty_bytes(cluster.start_local().resident_bytes()),
        client(cluster.home(), QELIX_LOCAL_LEVEL(CLIENT_LEVEL)),
        keys(make_keys(client, "DATABASE.many", count)),
        store(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_STORAGE_READ)) {}

  Subject random_read(Samples& samples) {
    return {&samples, [this] { read_key(client, keys[chosen]); }, [this] { choose(); }};
  }
  Subject random_open(Samples& samples) {
    // The handle is local to the action, so its destruction falls within the time too.
    return {&samples, [this] { const Client::Key key = store.open(chosen_name); },
            [this] { choose(); }};
  }
  // Runs as the `prepare` step, which keeps the random number and the building of the name out of
  // the time. The generator has its default seed, so each run picks the same sequence. The prefix
  // must match the parent given to make_keys().
  void choose() {
    chosen = random() % keys.size();
    chosen_name = "DATABASE.many." + std::to_string(chosen);
  }

  Cluster cluster;
  size_t empty_bytes;
  Client client;
  std::vector<Client::Key> keys;
  Client store;
  std::mt19937 random;
  size_t chosen = 0;
  std::string chosen_name;
};

}  // namespace

Headline measure_cluster(Floors& floors, const Effort& effort) {
  print_heading("Three nodes, one device");
  Running running(3);
  Headline headline;
  // Taken before any load, while the first node is still the master.
  headline.idle_mib = print_idle_master(running.cluster.server(FIRST_MASTER));

  Samples round_trip, on_master, sync;
  // RoundTrip owns its process through a unique_ptr and cannot be copied, while std::function
  // needs something copyable; hence the reference wrapper.
  time_together({{&round_trip, std::cref(floors.round_trip)},
                 running.read_on(FIRST_MASTER, on_master),
                 running.read_on(OTHER_NODE, headline.read)},
                effort.reads);
  print_time("floor: round trip over a local socket", round_trip);
  print_time("cached read, on the master", on_master, {"round trip", round_trip.median(), 1.5});
  print_time("cached read, on another node", headline.read,
             {"round trip", round_trip.median(), 1.5});

  time_together({{&sync, std::ref(floors.durable_write)}, running.shared_write(headline.write)},
                effort.writes);
  print_time("floor: 4 KiB write with fdatasync", sync);
  print_time("write through another node, key cached by all", headline.write,
             {"fdatasync + round trip", sync.median() + round_trip.median(), 2.5});
  print_time("one operation of a batch of 1024, likewise",
             time_batch_operations(running, effort.failovers),
             {"single write", headline.write.median(), 0.5});

  const double alone = thousand_reads_per_second(running.cluster.home(OTHER_NODE), 1, effort.reads);
  print_amount("reads, one client", alone, "k/s");
  print_amount("reads, 4 clients on one node",
               thousand_reads_per_second(running.cluster.home(OTHER_NODE), 4, effort.reads), "k/s",
               {.name = "one client", .value = alone, .at_least = 2});

  // Kept until last: afterwards FIRST_MASTER and OTHER_NODE may no longer describe the nodes.
  headline.failover = time_failovers(running, SIGKILL, effort.failovers);
  print_time("SIGKILL of the master to the next write", headline.failover,
             {"50 ms retry step", 50'000, 5});
  return headline;
}

void measure_many_keys(Floors& floors, const Effort& effort) {
  print_heading("One node, keys picked at random");
  Filled few(FEW_KEYS);
  Filled many(effort.many_keys);
  const std::string among_many = " among " + std::to_string(effort.many_keys) + " keys";

  Samples round_trip, read_few, read_many, open_few, open_many;
  time_together({{&round_trip, std::cref(floors.round_trip)},
                 few.random_read(read_few),
                 many.random_read(read_many),
                 few.random_open(open_few),
                 many.random_open(open_many)},
                effort.reads);
  print_time("cached read among 100 keys", read_few, {"round trip", round_trip.median(), 2});
  print_time("cached read" + among_many, read_many, {"among 100", read_few.median(), 1.3});
  print_time("open on storage among 100 keys", open_few);
  print_time("open on storage" + among_many, open_many, {"among 100", open_few.median(), 1.5});
  // Growth since the empty server was measured, spread over the keys, so it includes whatever else
  // the server has allocated since: 150'000'000 bytes for 100'000 keys give 1500 B.
  const double bytes =
      static_cast<double>(many.cluster.local_server().resident_bytes() - many.empty_bytes) /
      effort.many_keys;
  print_amount("server's memory for each cached key", bytes, "B", {"1.5 KiB", 1536, 1});
}

void measure_growth(const Effort& effort) {
  print_heading("A write of a key that every node has cached");
  // All three clusters run at the same time, so that their writes can take turns within one
  // timing.
  const Running three(3);
  const Running eight(8);
  const Running sixteen(16);
  Samples of_three, of_eight, of_sixteen;
  time_together({three.shared_write(of_three), eight.shared_write(of_eight),
                 sixteen.shared_write(of_sixteen)},
                effort.writes);
  print_time("3 nodes", of_three);
  print_time("8 nodes", of_eight, {"3 nodes", of_three.median()});
  print_time("16 nodes", of_sixteen, {"3 nodes", of_three.median()});
}

void measure_on_etcd(const Effort& effort) {
  print_heading("Three nodes with their membership on etcd");
  // Declared before the cluster that uses it, and so destroyed after it.
  const Etcd etcd;
  const Running embedded(3);
  Running running(3, {"-etcd", etcd.url_list()});
  Samples read, embedded_read, write, embedded_write;
  time_together({running.read_on(OTHER_NODE, read), embedded.read_on(OTHER_NODE, embedded_read)},
                effort.reads);
  time_together({running.shared_write(write), embedded.shared_write(embedded_write)},
                effort.writes);
  print_time("cached read", read, {"embedded", embedded_read.median()});
  print_time("write, with the rollback journal", write, {"embedded", embedded_write.median()});
  // A third of the usual rounds, but at least one: 9 gives 3, and the quick run's 1 gives 0,
  // raised to 1.
  const int count = std::max(1, effort.failovers / 3);
  print_time("SIGKILL of the master to the next write", time_failovers(running, SIGKILL, count),
             {"misscount + 2 s", (DEFAULT_MISSCOUNT + 2) * 1e6, 1});
  print_time("SIGTERM of the master to the next write", time_failovers(running, SIGTERM, count),
             {"1 s", 1e6, 1});
}
