// What the membership layer promises, whichever its provider.
#include <gmock/gmock.h>

#include <csignal>
#include <future>
#include <set>

#include "membership/members.h"
#include "support/etcd.h"

namespace {

using testing::ElementsAre;
using Provider = MembershipConfig::Provider;

// Runs the tests against both providers. The fixture owns the etcd server, so the server outlives
// the Homes and Nodes that a test body declares.
class Membership : public testing::TestWithParam<Provider> {
 protected:
  // To be called once per test: with etcd, a second call would destroy the first server through
  // emplace and leave the earlier Homes with a config that leads nowhere. The embedded provider
  // gets an empty config, and etcd_ stays unset.
  Homes make_homes(uint32_t misscount) {
    if (GetParam() == Provider::EMBEDDED) return {{}, misscount};
    return {etcd_.emplace().config(), misscount};
  }
  // The kernel tells of a death at once, whatever the misscount.
  Homes homes_for_deaths() {
    return make_homes(GetParam() == Provider::EMBEDDED ? LONG_MISSCOUNT : SHORT_MISSCOUNT);
  }
  // A paused member has to run again before it can tell how it ended, so it is resumed first. With
  // the embedded provider it dies by SIGKILL; with etcd the process ends by itself, and its output
  // is checked instead of its status.
  static void expect_evicted(Process& member) {
    member.resume();
    const std::optional<int> status = member.wait();
    if (GetParam() == Provider::EMBEDDED) {
      EXPECT_EQ(status, ended_by(SIGKILL));
    } else {
      EXPECT_THAT(member.output(), testing::HasSubstr("ended with 2:"));
    }
  }

 private:
  std::optional<Etcd> etcd_;
};

INSTANTIATE_TEST_SUITE_P(, Membership, testing::Values(Provider::EMBEDDED, Provider::ETCD),
                         [](const auto& row) {
                           return row.param == Provider::ETCD ? "etcd" : "embedded";
                         });

TEST_P(Membership, DescribesTheNodes) {
  const Homes homes = make_homes(LONG_MISSCOUNT);
  Node node(homes, 2);
  EXPECT_EQ(cm_query_mode(node.handle), 3);
  // Nodes are numbered from 1 and bit 0 stands for none of them, so nodes 1 to 5 need 6 bits, and
  // 6 is the first number without a host.
  EXPECT_EQ(cm_get_attribute(node.handle, cm_attribute::NODE_MAP_BITS), NODES + 1);
  std::string name;
  EXPECT_EQ(cm_host_by_node(node.handle, 4, name), CM_OK);
  EXPECT_EQ(name, "node4");
  EXPECT_EQ(cm_host_by_node(node.handle, NODES + 1, name), CM_ERR_NO_SUCH_NODE);

  // A node is active under its own number, whatever its number in the group.
  Node other(homes, 4);
  std::set<uint32_t> numbers;
  for (Node* each : {&node, &other}) {
    // In and out: CM_ANY_MEMBER asks for a free number, and the call stores the one given. The set
    // sorts them, so it does not matter which node got 0.
    uint32_t number = CM_ANY_MEMBER;
    ASSERT_EQ(
        cm_group_join(each->status, each->handle, &each->group, "g", number, "", cm_join::QUIET),
        CM_OK);
    numbers.insert(number);
  }
  EXPECT_THAT(numbers, ElementsAre(0, 1));
  Node outsider(homes, 1);
  NodeMap nodes;
  ASSERT_EQ(cm_node_list(node.status, outsider.handle, cm_nodes::ACTIVE, nodes), CM_OK);
  EXPECT_EQ(describe(nodes), "2 4");
  ASSERT_EQ(cm_node_list(node.status, outsider.handle, cm_nodes::CONFIGURED, nodes), CM_OK);
  EXPECT_EQ(describe(nodes), "1 2 3 4 5");
}

TEST_P(Membership, TheLongestStandingMemberIsMaster) {
  const Homes homes = make_homes(LONG_MISSCOUNT);
  // They join in descending order, so that a choice of the lowest number as master would fail
  // here.
  Node three(homes, 3);
  Node two(homes, 2);
  Node one(homes, 1);
  EXPECT_EQ(three.join(), "members 3, master 3");
  EXPECT_EQ(two.join(), "members 2 3, master 3");
  EXPECT_EQ(one.join(), "members 1 2 3, master 3");

  ASSERT_EQ(cm_group_leave(three.status, three.group), CM_OK);
  // The Node is a temporary. It joins as the newest member, so node 2 stays master, and its
  // destruction at the end of the statement takes it out again, which is the third event below.
  EXPECT_EQ(Node(homes, 3).join(), "members 1 2 3, master 2");
  EXPECT_THAT(one.next(3), ElementsAre("members 1 2, master 2", "members 1 2 3, master 2",
                                       "members 1 2, master 2"));
}

TEST_P(Membership, LeavingEndsTheLeaseAndTheWaitForEvents) {
  const Homes homes = make_homes(LONG_MISSCOUNT);
  Node node(homes, 1);
  node.join();
  // Membership in a second group must not keep the lease of the first one alive.
  cm_group* second = nullptr;
  uint32_t number = CM_ANY_MEMBER;
  ASSERT_EQ(cm_group_join(node.status, node.handle, &second, "h", number, "", cm_join::QUIET), 0);
  // Waits in another thread with no event to come, until the leave below ends the wait.
  auto waiter = std::async(std::launch::async, [&] { return node.next_failure(); });
  EXPECT_TRUE(node.has_lease());

  EXPECT_EQ(cm_group_leave(node.status, node.group), CM_OK);
  EXPECT_FALSE(node.has_lease());
  EXPECT_EQ(waiter.get(), CM_ERR_EVICTED);
  EXPECT_EQ(cm_group_set_public(node.group, "late"), CM_ERR_EVICTED);
  EXPECT_EQ(cm_group_leave(node.status, second), CM_OK);
  NodeMap active;
  ASSERT_EQ(cm_node_list(node.status, Node(homes, 2).handle, cm_nodes::ACTIVE, active), CM_OK);
  EXPECT_TRUE(active.empty());
}

TEST_P(Membership, DataIsReadAtOnceAndAnnounced) {
  const Homes homes = make_homes(LONG_MISSCOUNT);
  Node outsider(homes, 5);
  {
    Node one(homes, 1);
    Node two(homes, 2);
    Node quiet(homes, 3);
    // A quiet member gets no event for its own joining, yet it counts in full: having joined
    // first, it is the master 3 of the event further down.
    EXPECT_EQ(quiet.join("", cm_join::QUIET), "nothing");
    one.join("first");
    two.join();
    EXPECT_EQ(outsider.data_of(1), "first");
    EXPECT_EQ(outsider.data_of(4), "error 12");
    EXPECT_EQ(two.private_data(), "");

    // The explicit length keeps all 4 bytes; without it the string would end at the leading zero
    // byte and be empty.
    const std::string bytes("\0\xFF\n\"", 4);
    ASSERT_EQ(cm_member_set_public(one.group, bytes), CM_OK);
    EXPECT_EQ(two.data_of(1), bytes);
    ASSERT_EQ(cm_group_set_public(one.group, "public"), CM_OK);
    EXPECT_EQ(outsider.public_data(), "public");
    ASSERT_EQ(cm_group_set_private(quiet.group, "private"), CM_OK);
    EXPECT_EQ(two.private_data(), "private");
    // The values above were read before these events were fetched, so others see the data once the
    // setter has returned. Node 2 joined last and has no earlier event queued.
    EXPECT_THAT(two.next(3), ElementsAre("data 1, master 3", "public data", "private data"));

    const std::string too_long(CM_MAX_DATA_SIZE + 1, 'x');
    EXPECT_EQ(cm_group_set_public(one.group, too_long), CM_ERR_DATA_TOO_BIG);
    EXPECT_EQ(outsider.try_join(too_long), CM_ERR_DATA_TOO_BIG);
  }
  // The group's data goes with its last member. The outsider's own joining failed, so it does not
  // count as one.
  EXPECT_EQ(outsider.public_data(), "");
}

TEST_P(Membership, EveryMemberSeesEveryEventInOneOrder) {
  constexpr size_t ROUNDS = 15;
  const Homes homes = make_homes(LONG_MISSCOUNT);
  Node one(homes, 1);
  Node two(homes, 2);
  one.join();
  two.join();
  cm_event previous = one.next_event();

  const auto come_and_go = [&](uint32_t number) {
    for (size_t round = 0; round < ROUNDS; ++round) {
      Node visitor(homes, number);
      visitor.join();
      EXPECT_EQ(cm_member_set_public(visitor.group, "here"), CM_OK);
      // The odd rounds leave through the destructor of Node, which must be announced just like the
      // explicit call.
      if (round % 2 == 0) cm_group_leave(visitor.status, visitor.group);
    }
  };
  std::vector<std::future<void>> visitors;
  for (const uint32_t number : {3, 4, 5}) {
    visitors.push_back(std::async(std::launch::async, come_and_go, number));
  }
  // A round gives three events, for joining, data and leaving: 3 visitors times 15 rounds times 3
  // is 135.
  for (size_t seen = 0; seen < visitors.size() * ROUNDS * 3; ++seen) {
    const cm_event event = one.next_event();
    const cm_event same = two.next_event();
    ASSERT_EQ(describe(event), describe(same));
    ASSERT_EQ(event.incarnation, same.incarnation);
    if (event.kind != cm_event_kind::RECONFIGURATION) continue;
    size_t changes = 0;
    for (uint32_t n = 0; n <= NODES; ++n) changes += event.nodes.test(n) != previous.nodes.test(n);
    // One node differs from the previous map and the incarnation has gone up by one, so no two
    // changes were merged and none was skipped.
    ASSERT_EQ(changes, 1);
    ASSERT_EQ(event.incarnation, previous.incarnation + 1);
    previous = event;
  }
  for (auto& visitor : visitors) visitor.get();
  EXPECT_EQ(describe(previous), "members 1 2, master 1");
}

TEST_P(Membership, DeathsAreReportedOneByOne) {
  const Homes homes = homes_for_deaths();
  const auto master = homes.start(1, {"join", "offspring"});
  const std::string said = master->output();
  // The process number starts after " is ", which is 4 characters long.
  const pid_t offspring = std::stoi(said.substr(said.find(" is ") + 4));
  const auto second = homes.start(2);
  Node survivor(homes, 3);
  survivor.join();

  // Either death may be noticed first, but they must come as two events. The offspring runs on
  // meanwhile and must not make its dead parent look alive.
  master->signal(SIGKILL);
  second->signal(SIGKILL);
  EXPECT_THAT(survivor.next(2),
              ElementsAre(testing::AnyOf("members 1 3, master 1", "members 2 3, master 2"),
                          "members 3, master 3"));
  EXPECT_EQ(survivor.data_of(1), "error 12");
  EXPECT_EQ(kill(offspring, SIGKILL), 0) << "it was to outlive its parent";
}

TEST_P(Membership, ANumberIsFreeOnceItsHolderIsDead) {
  const Homes homes = make_homes(SHORT_MISSCOUNT);
  const auto first = homes.start(1);
  Node witness(homes, 2);
  witness.join();
  Node successor(homes, 1);
  EXPECT_EQ(successor.try_join(), CM_ERR_ALREADY_MEMBER);
  EXPECT_TRUE(first->running());

  first->signal(SIGKILL);
  EXPECT_EQ(successor.join(), "members 1 2, master 2");
  // The witness must see number 1 leave before it sees it return. The successor does not inherit
  // the standing of the first holder, so node 2 is master.
  EXPECT_THAT(witness.next(2), ElementsAre("members 2, master 2", "members 1 2, master 2"));
}

TEST_P(Membership, AClusterThatDiedAsAWholeLeavesNothingInTheWay) {
  const Homes homes = homes_for_deaths();
  const auto first = homes.start(1, {"join", "exclusive"});
  const auto second = homes.start(2);
  second->kill();
  first->kill();

  Node node(homes, 1);
  // Needs the lock of the dead node 1 to be given up. The old membership may lapse later, hence
  // the wait for an empty list before joining.
  ASSERT_EQ(cm_lock_exclusive(node.status, node.handle, "l"), CM_OK);
  ASSERT_TRUE(wait_until([&] { return node.members().empty(); }));
  EXPECT_EQ(node.join(), "members 1, master 1");
}

TEST_P(Membership, AStoppedMasterIsEvictedAndLosesItsLock) {
  // A paused process still exists, so here even the embedded provider has to go by the misscount.
  const Homes homes = make_homes(SHORT_MISSCOUNT);
  const auto master = homes.start(1, {"join", "exclusive"});
  Node node(homes, 2);
  node.join();
  master->pause();

  EXPECT_EQ(cm_lock_shared(node.status, node.handle, "l"), CM_OK);
  EXPECT_EQ(node.next(), "members 2, master 2");
  expect_evicted(*master);
}

TEST_P(Membership, AMemberIsEvictedOnRequest) {
  const Homes homes = make_homes(LONG_MISSCOUNT);
  const auto victim = homes.start(1);
  const auto bystander = homes.start(2);
  Node node(homes, 3);
  node.join();

  NodeMap victims = only(1);
  victims.set(4);  // is no member
  ASSERT_EQ(cm_group_kill_members(node.group, victims), CM_OK);
  // Number 4 changes nothing: the request still counts as done, and a single reconfiguration
  // follows.
  EXPECT_THAT(node.next(2), ElementsAre("kill done", "members 2 3, master 2"));
  expect_evicted(*victim);
  EXPECT_TRUE(bystander->running());
}

TEST_P(Membership, LocksAreGrantedInTheOrderOfAsking) {
  const Homes homes = homes_for_deaths();
  Node reader(homes, 1);
  EXPECT_EQ(cm_unlock(reader.status, reader.handle, "l"), CM_ERR_BAD_ARGUMENT);
  ASSERT_EQ(cm_lock_shared(reader.status, reader.handle, "l"), CM_OK);
  std::optional<Node> other_reader(std::in_place, homes, 2);
  ASSERT_EQ(cm_lock_shared(reader.status, other_reader->handle, "l"), CM_OK);
  const auto writer = homes.launch(3, {"exclusive"});
  // Two granted readers and the waiting writer make 3. Without this wait the late reader could ask
  // before the writer does, and the order would prove nothing.
  ASSERT_TRUE(wait_until([&] { return lock_requests(homes) == 3; }));
  const auto late_reader = homes.launch(4, {"shared"});
  ASSERT_TRUE(wait_until([&] { return lock_requests(homes) == 4; }));

  ASSERT_EQ(cm_unlock(reader.status, reader.handle, "l"), CM_OK);
  ASSERT_EQ(cm_lock_exclusive(reader.status, reader.handle, "another"), CM_OK);
  // One reader still holds the lock, so the writer waits, and the late reader waits behind it
  // although it could share. The lock "another" is granted meanwhile, as requests queue by name.
  EXPECT_EQ(writer->output() + late_reader->output(), "");
  other_reader.reset();
  ASSERT_TRUE(writer->wait_for_output("done"));
  EXPECT_EQ(late_reader->output(), "");
  writer->kill();
  EXPECT_TRUE(late_reader->wait_for_output("done"));
}

TEST_P(Membership, AnExclusiveLockExcludes) {
  const Homes homes = make_homes(LONG_MISSCOUNT);
  std::atomic<int> inside = 0;
  const auto contend = [&](uint32_t number) {
    Node node(homes, number);
    for (int round = 0; round < 20; ++round) {
      ASSERT_EQ(cm_lock_exclusive(node.status, node.handle, "l"), CM_OK);
      // Two holders at a time would make this 2. The call below prolongs the stay, to give a rival
      // the chance to get in.
      EXPECT_EQ(++inside, 1);
      node.members();
      --inside;
      ASSERT_EQ(cm_unlock(node.status, node.handle, "l"), CM_OK);
    }
  };
  std::vector<std::future<void>> rivals;
  for (const uint32_t n : {1, 2, 3}) rivals.push_back(std::async(std::launch::async, contend, n));
  for (auto& rival : rivals) rival.get();
}

TEST_P(Membership, TheActiveVersionIsNeverLowered) {
  const Homes homes = make_homes(LONG_MISSCOUNT);
  // Setting 8 after 9 succeeds but changes nothing. The Nodes that set the version are gone before
  // it is read, so it does not depend on them.
  for (const uint32_t version : {7, 9, 8}) {
    EXPECT_EQ(cm_set_active_version(Node(homes, 1).handle, version, 10000), CM_OK);
  }
  uint32_t version = 0;
  ASSERT_EQ(cm_get_active_version(Node(homes, 2).handle, version), CM_OK);
  EXPECT_EQ(version, 9);
}

}  // namespace
