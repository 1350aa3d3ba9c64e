/*
 * Measures another service through the Peer interface and prints its figures against the
 * registry's. measure() starts the members, lets settle() find the leader, times reads and writes,
 * then kills leaders one by one; compare() prints the outcome. Failures that matter surface as
 * exceptions from must() or settle().
 */
#include <stdexcept>
#include <thread>

#include "figures.h"
#include "peer.h"

namespace {

using namespace std::chrono_literals;

// Waits until all members serve, connects to a follower, and gives the leader.
size_t settle(Peer& peer) {
  // MEMBERS stands for "no leader seen yet", as valid members are 0 to 2.
  size_t leader = Peer::MEMBERS;
  const bool settled = wait_until([&] {
    size_t followers = 0;
    for (size_t member = 0; member < Peer::MEMBERS; ++member) {
      const Peer::Role role = peer.role(member);
      if (role == Peer::Role::LEADER) leader = member;
      if (role == Peer::Role::FOLLOWER) ++followers;
    }
    return followers == Peer::MEMBERS - 1 && leader < Peer::MEMBERS;
  });
  // Picks the member after the leader, so leader 2 gives member 0. The write that follows also
  // makes sure the key exists before anything reads it.
  if (settled) peer.connect((leader + 1) % Peer::MEMBERS);
  if (!settled || !wait_until([&] { return peer.write(SMALL_VALUE); })) {
    throw std::runtime_error(peer.name() + " did not start: " + peer.process(0).output());
  }
  return leader;
}

Headline measure(Peer& peer, const Effort& effort) {
  for (size_t member = 0; member < Peer::MEMBERS; ++member) peer.start(member);
  Headline headline;
  const size_t first_leader = settle(peer);
  // Lets start-up work die down before the leader's memory is taken as idle.
  std::this_thread::sleep_for(2s);
  headline.idle_mib = mebibytes(peer.process(first_leader).resident_bytes());

  const Action read = [&] { must(peer.read() ? 0 : 1, "a peer's read"); };
  const Action write = [&] { must(peer.write(SMALL_VALUE) ? 0 : 1, "a peer's write"); };
  Samples warming_up;  // a virtual machine compiles what it runs often
  time_together({{&warming_up, read}, {&warming_up, write}}, effort.writes);
  time_together({{&headline.read, read}, {&headline.write, write}}, effort.writes);

  for (int i = 0; i < effort.failovers; ++i) {
    // Settles anew each round: the leader may have moved, and the member restarted last must serve
    // again. The client ends up on a follower, so killing the leader leaves its own server
    // running.
    const size_t leader = settle(peer);
    headline.failover.add(microseconds_of([&] {
      peer.process(leader).kill();
      // Failed writes are retried until one is accepted, so the sample covers the election as well
      // as the attempts that fail during it.
      must(wait_until([&] { return peer.write(SMALL_VALUE); }) ? 0 : 1, "a peer's failover");
    }));
    peer.start(leader);
  }
  return headline;
}

void compare(Peer& peer, const Headline& registry, const Effort& effort, double memory_bound) {
  const Headline theirs = measure(peer, effort);
  print_heading(peer.name() + ", through " + peer.client_name());
  // The ratio is theirs divided by ours, so a larger one favours the registry: 500 us against 100
  // us prints 5.000 and just meets this bound.
  print_time("read on a follower", theirs.read,
             {.name = "ours", .value = registry.read.median(), .at_least = 5});
  print_time("write through a follower", theirs.write,
             {.name = "ours", .value = registry.write.median(), .at_least = 2});
  print_time("SIGKILL of the leader to the next write", theirs.failover,
             {.name = "ours", .value = registry.failover.median(), .at_least = 3});
  print_amount("idle leader, resident memory", theirs.idle_mib, "MiB",
               {.name = "ours", .value = registry.idle_mib, .at_least = memory_bound});
}

}  // namespace

void measure_peers(const Headline& registry, const Effort& effort) {
  // The temporary peer lives until the end of this statement, so one service's object is destroyed
  // before the next is created. The final 0 in the second call means no memory bound.
  compare(*make_etcd_peer(), registry, effort, 3);
  compare(*make_zookeeper_peer(), registry, effort, 0);
}
