// A longer or another campaign: QELIX_CAMPAIGN_FAULTS=500 QELIX_CAMPAIGN_SEED=7 campaign_tests
#include "campaign/campaign.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <iostream>

#include "support/etcd.h"

namespace {

// An unset variable gives the default. Text without a leading number makes std::stoul throw, so a
// mistyped setting ends the test instead of quietly running the default campaign.
uint32_t setting(const char* name, uint32_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::stoul(text) : otherwise;
}

constexpr uint32_t PROGRESS_EVERY = 50;  // faults, so that a long campaign shows how far it is

void survive(const Arguments& membership, uint32_t default_faults) {
  const uint32_t faults = setting("QELIX_CAMPAIGN_FAULTS", default_faults);
  const uint32_t seed = setting("QELIX_CAMPAIGN_SEED", 1);
  Campaign campaign(membership, {}, seed);
  for (uint32_t fault = 1; fault <= faults; ++fault) {
    const std::optional<std::string> finding = campaign.run_round();
    // A failed assertion returns from this function, so the campaign ends at its first finding.
    // The seed in the message is what QELIX_CAMPAIGN_SEED takes for another run.
    ASSERT_FALSE(finding) << "seed " << seed << ", fault " << fault << " (" << campaign.last_fault()
                          << "): " << *finding;
    // The last fault is left to the closing line below: 100 faults print progress after 50 and the
    // summary after 100, not both at 100.
    if (fault % PROGRESS_EVERY == 0 && fault < faults)
      std::cout << fault << " faults, " << campaign.summary() << std::endl;
  }
  std::cout << faults << " faults, " << campaign.summary() << '\n';
}

TEST(FaultCampaign, IsSurvivedWithTheEmbeddedMembership) { survive({}, 30); }

TEST(FaultCampaign, IsSurvivedOnEtcd) {
  // Outlives the campaign, which is a local of survive, so etcd is still there while the cluster
  // is torn down.
  const Etcd etcd;
  survive({"-etcd", etcd.url_list()}, 12);
}

// Servers whose master leaves the other nodes' copies in place: of every change, or only of those
// that batches make, which go their own way to the other nodes.
TEST(FaultCampaign, CatchesServersThatLeaveStaleCopies) {
  for (const char* server : {"yebd_without_invalidation", "yebd_without_batch_invalidation"}) {
    SCOPED_TRACE(server);
    Campaign campaign({}, {.command = {program_path(server)}}, 1);
    std::optional<std::string> finding;
    EXPECT_TRUE(wait_until([&] {
      // Rounds run without a fault until one ends in a linearizability finding. Another finding,
      // or none, does not count, and the next round overwrites it.
      finding = campaign.run_round(false);
      return finding.value_or("").starts_with("not linearizable");
    }));
    std::cout << server << ": " << finding.value_or("nothing found") << '\n';
  }
}

TEST(HistoryChecker, AcceptsOnlyWhatSomeOrderExplains) {
  using enum Call::Kind;
  const auto call = [](Call::Kind kind, uint32_t key, Content value, std::optional<uint32_t> result,
                       int start, int end) {
    const auto at = [](int time) { return Call::Time(std::chrono::seconds(time)); };
    return Call{kind, key, value, result, 1, at(start), at(end)};
  };
  const auto got = [&](uint32_t key, Content content, int at) {
    return call(GET, key, ABSENT, content, at, at + 1);
  };
  // Key 0 gets 5 during seconds 0 to 1, and 6 at some instant from 2 to 20. A read at 4 may still
  // give 5, but once a read has given 6, a later 5 has no explanation.
  const Call first = call(PUT, 0, 5, 0, 0, 1);
  const Call slow = call(PUT, 0, 6, 1, 2, 20);
  // Ends at 3 without an answer, so it may still take effect later: 5 read at 4 and 6 read at 8 is
  // allowed.
  const Call unanswered = call(PUT, 0, 6, std::nullopt, 2, 3);
  const Call batch = call(PUT_BOTH, 0, 6, 1, 2, 20);
  const struct {
    const char* what;
    std::vector<Call> calls;
    bool linearizable;
  } cases[] = {
      {"old, then new during a write", {first, slow, got(0, 5, 4), got(0, 6, 8)}, true},
      {"new, then old during a write", {first, slow, got(0, 6, 4), got(0, 5, 8)}, false},
      {"old after a write", {first, slow, got(0, 5, 21)}, false},
      {"a failed write shows late", {first, unanswered, got(0, 5, 4), got(0, 6, 8)}, true},
      {"a failed write shows and goes", {first, unanswered, got(0, 6, 4), got(0, 5, 8)}, false},
      {"half of a batch", {first, batch, got(0, 6, 4), got(1, ABSENT, 8)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!HistoryChecker().check_round(c.calls), c.linearizable) << c.what;
  }
}

}  // namespace
