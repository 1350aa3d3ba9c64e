/*
 * Runs members against real etcd processes and checks how they cope with endpoints that are
 * silent, refuse, die or hang, with certificates, and with lost leases. Nodes make changes and the
 * tests compare the events that arrive, in order, so that a missing or repeated one shows. In the
 * Relayed tests node 1 goes through a relay that disturbs its traffic, while node 2 makes changes
 * and observes directly. A short miss count lets an eviction happen within the test, and a long
 * one keeps it out.
 */
#include "support/etcd.h"

#include <gmock/gmock.h>

#include <csignal>
#include <list>

#include "membership/members.h"
#include "membership/relay.h"
#include "platform/process.h"

namespace {

using testing::AllOf;
using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;

// Long enough to live through an election of etcd's on a busy machine.
constexpr uint32_t PATIENT_MISSCOUNT = 8;

os_status failure_to_open(const Homes& homes, uint32_t node) {
  const pkg_ctx process{homes.home(node)};
  os_status status;
  cm_handle* handle = nullptr;
  // Only a handle that was opened is closed again; what the call wrote into status is the result
  // either way.
  if (cm_init(status, &process, &handle) == CM_OK) cm_term(handle);
  return status;
}

TEST(EtcdProvider, NamesTheEndpointsWhenNoneAnswers) {
  uint16_t port = 0;
  // Nothing accepts on this socket, so a connection is made but never answered. The descriptor
  // must stay open for the whole test, or the port would refuse instead.
  const Descriptor mute = listen_on_free_port("127.0.0.1", port);
  const std::string silent = "http://127.0.0.1:" + std::to_string(port);
  const std::string refusing = "http://127.0.0.1:1";
  const Homes homes({.provider = MembershipConfig::Provider::ETCD,
                     .endpoints = {silent, refusing},
                     .prefix = "/test"},
                    SHORT_MISSCOUNT);
  const os_status status = failure_to_open(homes, 1);
  EXPECT_EQ(status.category, CM_ERR_UNREACHABLE);
  // Both must be named: the endpoint that was tried last may not hide the other.
  EXPECT_THAT(status.detail, AllOf(HasSubstr(silent), HasSubstr(refusing)));
}

TEST(EtcdProvider, IgnoresTheProxyOfTheEnvironment) {
  const Etcd etcd;
  const Homes homes(etcd.config(), LONG_MISSCOUNT);
  // The proxy address is one where nothing listens, so a member that used it could not join. Both
  // spellings of no_proxy are overridden, lest an inherited exemption hide the use of the proxy.
  const auto member = homes.launch(
      1, {"join"}, {{"http_proxy", "http://127.0.0.1:1"}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  EXPECT_TRUE(member->wait_for_output("join done")) << member->output();
}

TEST(EtcdProvider, ShowsAndChecksCertificates) {
  const Etcd etcd({.tls = true});
  const Homes homes(etcd.config(), LONG_MISSCOUNT);
  EXPECT_EQ(Node(homes, 1).join(), "members 1, master 1");

  // Each of the two configurations departs from the working one in one respect: node 2 in its own
  // certificate and key, node 3 in the authority it checks the server against.
  MembershipConfig anonymous = homes.config();
  anonymous.cert_file = anonymous.key_file = "";
  homes.configure(2, anonymous);
  MembershipConfig distrustful = homes.config();
  distrustful.ca_file = "";
  homes.configure(3, distrustful);
  const auto refused = homes.launch(2, {"join"});
  EXPECT_THAT(failure_to_open(homes, 3).detail, HasSubstr("certificate"));
  EXPECT_TRUE(refused->wait_for_output("ended with 1:"));
}

TEST(EtcdProvider, KeepsClustersApart) {
  const Etcd etcd;
  std::list<Homes> clusters;
  // Declared after the clusters, so the nodes are closed before their homes vanish. A list keeps
  // the references valid as it grows.
  std::list<Node> nodes;
  // "/a" begins both other prefixes, once within a name and once as a whole path component, so a
  // careless search by prefix would mix the clusters. All three use node 1, group "g" and lock
  // "l".
  for (const char* prefix : {"/a", "/ab", "/a/session"}) {
    MembershipConfig config = etcd.config();
    config.prefix = prefix;
    Node& node = nodes.emplace_back(clusters.emplace_back(config, LONG_MISSCOUNT), 1);
    EXPECT_EQ(node.join(prefix), "members 1, master 1");
    EXPECT_EQ(cm_lock_exclusive(node.status, node.handle, "l"), CM_OK);
  }
  EXPECT_EQ(nodes.front().data_of(1), "/a");
  ASSERT_EQ(cm_group_set_public(nodes.front().group, ""), CM_OK);
  // The first event after the join is the cluster's own change; had the other clusters' joins
  // leaked in, they would come before it.
  EXPECT_EQ(nodes.front().next(), "public data");
}

TEST(EtcdProvider, MovesOnFromAnEndpointThatDiesOrHangs) {
  Etcd etcd({.members = 3});
  const Homes homes(etcd.config(), PATIENT_MISSCOUNT);
  Node one(homes, 1);
  Node two(homes, 2);
  one.join();
  two.join();
  // Each call makes one change and takes one event, so a lost or doubled event upsets the call or
  // a later one.
  const auto expect_working = [&] {
    ASSERT_EQ(cm_group_set_public(one.group, ""), CM_OK);
    EXPECT_EQ(two.next(), "public data");
  };
  etcd.process(1).kill();
  expect_working();
  // The killed member must be back before the next is paused: two of three are a majority, one is
  // not.
  etcd.start_all();
  etcd.process(2).pause();
  expect_working();
  // Waits for the full miss count, by which time leases would have lapsed if renewals were stuck
  // at the hung endpoint.
  EXPECT_FALSE(wait_until([&] { return !one.has_lease() || !two.has_lease(); },
                          std::chrono::seconds(PATIENT_MISSCOUNT)));
  expect_working();
}

TEST(EtcdProvider, MembersEndWithoutEtcdAndRejoinWhenItIsBack) {
  Etcd etcd;
  const Homes homes(etcd.config(), SHORT_MISSCOUNT);
  Node node(homes, 1);
  node.join();
  etcd.kill_all();
  EXPECT_EQ(node.next_failure(), CM_ERR_EVICTED);
  EXPECT_FALSE(node.has_lease());

  etcd.start_all();
  // A new handle of the same node joins as the only member, so nothing of the old membership is
  // left. The old handle must not regain its lease.
  EXPECT_EQ(Node(homes, 1).join(), "members 1, master 1");
  EXPECT_FALSE(node.has_lease());
}

TEST(EtcdProvider, OnlyAMemberThatIsStoppedWithADeviceLockedIsKilled) {
  const Etcd etcd;
  const Homes homes(etcd.config(), SHORT_MISSCOUNT);
  const auto running = homes.start(1, {"join", "light"});
  const auto unlocked = homes.start(2, {"join", "light", "quench"});
  // Paused before the third member even starts. When that one has been killed, this one has been
  // stopped for longer, so its survival is not a matter of timing.
  unlocked->pause();
  const auto locked = homes.start(3, {"join", "light"});
  locked->pause();
  EXPECT_EQ(locked->wait(), ended_by(SIGKILL));
  EXPECT_TRUE(running->running());
  EXPECT_TRUE(unlocked->running());
}

// Node 1 reaches etcd through the relay, node 2 directly.
class Relayed : public testing::Test {
 protected:
  // Node 2 joins first and so is the master. It then takes the event of node 1's arrival, which
  // leaves both queues empty when the test goes on.
  void join(uint32_t misscount) {
    homes_.emplace(etcd_.config(), misscount);
    homes_->configure(1, relay_.in_place_of(homes_->config()));
    direct_.emplace(*homes_, 2).join();
    relayed_.emplace(*homes_, 1).join();
    direct_->next();
  }
  // Node 2 receives the events of its own changes too, so its queue fills along with node 1's. A
  // failed assertion ends this function, not the calling test.
  void change(size_t times) {
    while (times-- > 0) ASSERT_EQ(cm_group_set_public(direct_->group, ""), CM_OK);
  }

  // The order matters at the end: the nodes are destroyed first, then the homes, the relay and
  // etcd.
  Etcd etcd_;
  Relay relay_{etcd_};
  std::optional<Homes> homes_;
  std::optional<Node> relayed_;
  std::optional<Node> direct_;
};

constexpr size_t MANY = 50;  // more events than the record remembers

TEST_F(Relayed, AWatchResumesWhereItBrokeOff) {
  join(LONG_MISSCOUNT);
  relay_.watches = Relay::Watches::CUT;
  change(MANY);
  relay_.watches = Relay::Watches::PASS;
  // An event of another kind marks the end. With one public event too few or too many, the
  // expectations below would meet the wrong text.
  ASSERT_EQ(cm_group_set_private(direct_->group, ""), CM_OK);
  EXPECT_THAT(relayed_->next(MANY), Each("public data"));
  EXPECT_EQ(relayed_->next(), "private data");
}

TEST_F(Relayed, ACompactedWatchGoesOnOnlyWithoutAGap) {
  join(LONG_MISSCOUNT);
  const auto miss = [&](size_t events) {
    relay_.watches = Relay::Watches::CUT;
    change(events);
    // Compacted while the watch is still cut, so that it cannot resume from etcd's history. Three
    // events can be made up from the record, but MANY cannot, and the member must end instead of
    // skipping them.
    etcd_.compact();
    relay_.watches = Relay::Watches::PASS;
  };
  miss(3);
  EXPECT_THAT(relayed_->next(3), Each("public data"));
  miss(MANY);
  EXPECT_EQ(relayed_->next_failure(), CM_ERR_EVENTS_LOST);
  EXPECT_FALSE(relayed_->has_lease());
}

TEST_F(Relayed, AStuckWatchHidesNeitherEventsNorAnEviction) {
  join(SHORT_MISSCOUNT);
  relay_.watches = Relay::Watches::STALL;
  change(1);
  EXPECT_EQ(relayed_->next(), "public data");

  ASSERT_EQ(cm_group_kill_members(direct_->group, only(1)), CM_OK);
  EXPECT_THAT(direct_->next(3), ElementsAre("public data", "kill done", "members 2, master 2"));
  // Asked only after node 2 has seen the departure, by which time the lease must be gone even
  // though the watch brings nothing.
  EXPECT_FALSE(relayed_->has_lease());
  EXPECT_EQ(relayed_->next_failure(), CM_ERR_EVICTED);
}

TEST_F(Relayed, AChangeWhoseAnswerIsLostIsMadeOnce) {
  join(LONG_MISSCOUNT);
  relay_.transaction_answers_to_lose = 1;
  ASSERT_EQ(cm_member_set_public(relayed_->group, ""), CM_OK);
  // Zero shows that an answer was really lost. The change that follows is a marker: had the first
  // been made twice, a second "data 1" would stand in its place.
  EXPECT_EQ(relay_.transaction_answers_to_lose, 0);
  change(1);
  EXPECT_THAT(direct_->next(2), ElementsAre("data 1, master 2", "public data"));
}

TEST(EtcdProvider, TheLeaseLapsesBeforeTheDepartureIsReported) {
  const Etcd etcd;
  std::optional<Relay> relay(etcd);
  const Homes homes(etcd.config(), SHORT_MISSCOUNT);
  homes.configure(1, relay->in_place_of(homes.config()));
  Node cut_off(homes, 1);
  Node other(homes, 2);
  cut_off.join();
  other.join();

  // Cuts node 1 off from etcd altogether, so it cannot learn of the kill and its lease has to run
  // out by itself.
  relay.reset();
  ASSERT_EQ(cm_group_kill_members(other.group, only(1)), CM_OK);  // must not hasten it
  EXPECT_THAT(other.next(2), ElementsAre("kill done", "members 2, master 2"));
  // Checked at once, without waiting: when others are told of the departure, the lease must
  // already have lapsed.
  EXPECT_FALSE(cut_off.has_lease());
}

}  // namespace
