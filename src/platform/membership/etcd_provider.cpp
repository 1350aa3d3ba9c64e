// The provider for several hosts. A session is an etcd lease, and the process's own Lease always
// lapses before that can expire. The record is one key, followed by a watch.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/diag.h"
#include "platform/fuse.h"
#include "platform/membership/background_thread.h"
#include "platform/membership/etcd_keys.h"

namespace membership {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds OPEN_PATIENCE(4);
constexpr milliseconds RETRY_PAUSE(25);
constexpr seconds SHORTEST_TIMEOUT(1);
constexpr seconds LONGEST_TIMEOUT(3);
// In parts of the time to live.
constexpr int TIMEOUT_SHARE = 5;
constexpr int RENEWAL_SHARE = 8;
constexpr int MARGIN_SHARE = 20;  // for clocks that run at different rates
// A new leader of etcd starts every lease afresh and adds its election time; expiry is lazy too.
constexpr seconds EXPIRY_SLACK(4);
// A process that runs has ended itself by then, and with a line in its log.
constexpr seconds FUSE_GRACE(1);
// The watch brings every version. This bridges a short gap when etcd has compacted its history.
constexpr size_t BACKLOG = 32;
// Renewals that may find the watch behind before it is started again, and before it is bypassed.
constexpr int LAGS_TO_RESTART = 2;
constexpr int LAGS_TO_BYPASS = 6;

class EtcdProvider final : public Provider {
 public:
  EtcdProvider(const MembershipConfig& config, std::shared_ptr<Lease> lease)
      : lease_(std::move(lease)),
        keys_(config.prefix),
        endpoints_(config.endpoints),
        time_to_live_(seconds(std::max(config.misscount, 1U))),
        timeout_(std::clamp<milliseconds>(time_to_live_ / TIMEOUT_SHARE, SHORTEST_TIMEOUT,
                                          LONGEST_TIMEOUT)) {}
  ~EtcdProvider() override;

  uint32_t open(os_status& status, const MembershipConfig& config);

  [[nodiscard]] SessionId session() const override { return session_; }
  [[nodiscard]] milliseconds departure_time() const override {
    return time_to_live_ + EXPIRY_SLACK;
  }
  [[nodiscard]] size_t backlog() const override { return BACKLOG; }

  uint32_t read(os_status& status, Snapshot& snapshot) override;
  uint32_t replace(os_status& status, uint64_t version, std::string_view record) override;
  uint32_t evict(os_status& status, SessionId victim) override;
  uint32_t next(os_status& status, Snapshot& snapshot) override;
  void interrupt() override {
    lease_->revoke();
    watch_.wake();
  }

 private:
  [[nodiscard]] milliseconds time_left() const {
    return std::chrono::ceil<milliseconds>(deadline_.load() - Lease::now());
  }
  [[nodiscard]] milliseconds timeout() const { return std::min(timeout_, time_left()); }
  uint32_t unreachable(os_status& status, const EtcdClient& client) const;
  uint32_t ended(os_status& status) const;
  bool fetch(EtcdClient& client, bool with_record, EtcdView& view);
  uint32_t read_view(os_status& status, EtcdView& view);
  uint32_t put(os_status& status, const EtcdClient::GuardedPut& put, EtcdClient::PutResult& result);
  void notice_eviction(const EtcdView& view);

  bool begin_session();
  bool renew(milliseconds& granted);
  void keep_alive(const std::stop_token& stop);
  void give_up_session();

  void start_watch(size_t endpoint);
  void await_revisions();
  void check_watch();
  void catch_up();

  const std::shared_ptr<Lease> lease_;
  const EtcdKeys keys_;
  EtcdEndpoints endpoints_;
  milliseconds time_to_live_;  // fixed once open
  const milliseconds timeout_;
  SessionId session_ = 0;
  std::atomic<nanoseconds> deadline_ = nanoseconds::max();  // the Lease's, even once it is revoked
  std::atomic<bool> evicted_ = false;

  std::mutex calls_mutex_;
  EtcdClient calls_{endpoints_};
  bool holds_session_ = false;

  EtcdClient renewals_{endpoints_};  // of the keeper, so that no call can hold it up
  std::mutex probe_mutex_;
  std::optional<EtcdView> probe_;  // what the last renewal saw

  // Of the thread in `next`.
  EtcdWatch watch_;
  size_t watched_endpoint_ = 0;
  size_t preferred_at_start_ = 0;
  nanoseconds watch_started_{};
  EtcdView followed_;
  std::deque<EtcdEntries> revisions_;  // arrived, and not yet applied to followed_
  bool news_ = true;                   // followed_ has not been handed out
  int lags_ = 0;

  std::jthread keeper_;
};

uint32_t EtcdProvider::unreachable(os_status& status, const EtcdClient& client) const {
  return fail(status, CM_ERR_UNREACHABLE, "etcd",
              "etcd cannot be reached at " + endpoints_.list() + ": " + client.error());
}

uint32_t EtcdProvider::ended(os_status& status) const {
  return fail(status, CM_ERR_EVICTED, "etcd",
              evicted_ ? "this process was evicted" : "the lease has lapsed");
}

// ---- The session ----

uint32_t EtcdProvider::open(os_status& status, const MembershipConfig& config) {
  if (!calls_.open(config) || !renewals_.open(config) || !watch_.open(config)) {
    return unreachable(status, calls_);
  }
  // Chosen here, not by etcd, so that a repeated grant makes no second lease.
  if (getrandom(&session_, sizeof session_, 0) != sizeof session_) {
    return fail(status, CM_ERR_UNREACHABLE, "getrandom", "no session id", errno);
  }
  session_ = session_ >> 1 | 1;  // positive as a signed number

  const nanoseconds give_up_at = Lease::now() + OPEN_PATIENCE;
  for (size_t attempts = 1; !begin_session(); ++attempts) {
    if (attempts >= endpoints_.size() && Lease::now() >= give_up_at) {
      return unreachable(status, renewals_);
    }
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
  holds_session_ = true;
  start_watch(endpoints_.preferred());
  keeper_ = start_background_thread("cm-keeper", [this](const auto& stop) { keep_alive(stop); });
  return CM_OK;
}

bool EtcdProvider::begin_session() {
  const std::string key = keys_.session(session_);
  EtcdClient::PutResult result{};
  return renewals_.grant(session_, std::chrono::ceil<seconds>(time_to_live_), timeout_) &&
         renewals_.put({.key = key, .lease = session_, .guard_key = key}, result, timeout_) &&
         result != EtcdClient::PutResult::NO_LEASE && fetch(renewals_, true, followed_) &&
         renew(time_to_live_);  // etcd has a least time to live of its own
}

// The read comes first for two reasons. A member whose watch is stuck learns of its eviction all
// the same. And a deposed leader of etcd still confirms keep-alives, but no linearizable read:
// after one, any other leader is younger than `sent`, and gives every lease its whole time anew.
bool EtcdProvider::renew(milliseconds& granted) {
  const nanoseconds sent = Lease::now();
  EtcdView view;
  seconds remaining{};
  if (!fetch(renewals_, false, view) || !lease_->held() ||
      !renewals_.keep_alive(session_, remaining, timeout()) || remaining.count() == 0) {
    return false;
  }
  granted = remaining;
  const nanoseconds deadline = sent + granted - granted / MARGIN_SHARE;
  if (!lease_->renew_until(deadline)) return false;
  deadline_ = deadline;
  fuse_set_deadline(deadline + FUSE_GRACE);
  const std::lock_guard lock(probe_mutex_);
  probe_ = std::move(view);
  return true;
}

void EtcdProvider::keep_alive(const std::stop_token& stop) {
  const milliseconds interval = time_to_live_ / RENEWAL_SHARE;
  bool renewed = true;
  while (rest(stop, renewed ? interval : RETRY_PAUSE) && lease_->held()) {
    milliseconds granted{};
    if (std::exchange(renewed, renew(granted)) && !renewed && lease_->held()) {
      diag_trace(VUXMAS, 1, "cm_keeper: The lease was not renewed: %s", renewals_.error().c_str());
    }
    watch_.wake();
  }
  give_up_session();
}

void EtcdProvider::notice_eviction(const EtcdView& view) {
  if (view.in_good_standing(session_)) return;
  evicted_ = true;
  interrupt();
}

// Spares the others the wait for the expiry. Should it fail, they wait.
void EtcdProvider::give_up_session() {
  lease_->revoke();
  const std::lock_guard lock(calls_mutex_);
  for (size_t tried = 0; holds_session_ && tried < endpoints_.size() && time_left().count() > 0;
       ++tried) {
    if (calls_.revoke(session_, timeout())) break;
  }
  holds_session_ = false;
}

EtcdProvider::~EtcdProvider() {
  lease_->revoke();
  keeper_ = {};
  give_up_session();
  fuse_set_deadline(std::nullopt);
}

// ---- Calls ----

bool EtcdProvider::fetch(EtcdClient& client, bool with_record, EtcdView& view) {
  EtcdEntries listing;
  if (!client.list(keys_.prefix(), with_record, listing, timeout())) return false;
  view = {};
  keys_.apply(std::move(listing), view);
  notice_eviction(view);
  return true;
}

uint32_t EtcdProvider::read_view(os_status& status, EtcdView& view) {
  const std::lock_guard lock(calls_mutex_);
  if (time_left().count() <= 0) return ended(status);
  return fetch(calls_, true, view) ? CM_OK : unreachable(status, calls_);
}

uint32_t EtcdProvider::read(os_status& status, Snapshot& snapshot) {
  EtcdView view;
  if (const uint32_t rc = read_view(status, view)) return rc;
  snapshot = std::move(view.snapshot);
  return CM_OK;
}

uint32_t EtcdProvider::put(os_status& status, const EtcdClient::GuardedPut& put,
                           EtcdClient::PutResult& result) {
  const std::lock_guard lock(calls_mutex_);
  if (time_left().count() <= 0) return ended(status);
  return calls_.put(put, result, timeout()) ? CM_OK : unreachable(status, calls_);
}

uint32_t EtcdProvider::replace(os_status& status, uint64_t version, std::string_view record) {
  const std::string key = keys_.record();
  EtcdClient::PutResult result{};
  const uint32_t rc = put(
      status, {.key = key, .value = record, .guard_key = key, .guard_revision = version}, result);
  return rc == CM_OK && result != EtcdClient::PutResult::DONE ? CONFLICT : rc;
}

// Revoking the victim's lease would report it gone while it may still be answering. The guard
// leaves one standing of two that evict each other.
uint32_t EtcdProvider::evict(os_status& status, SessionId victim) {
  EtcdClient::PutResult result{};
  const uint32_t rc =
      put(status,
          {.key = keys_.eviction(victim), .lease = victim, .guard_key = keys_.eviction(session_)},
          result);
  return rc == CM_OK && result == EtcdClient::PutResult::GUARD_FAILED ? CM_ERR_EVICTED : rc;
}

// ---- Following ----

uint32_t EtcdProvider::next(os_status& status, Snapshot& snapshot) {
  while (lease_->held() && !news_) {
    if (revisions_.empty()) {
      check_watch();
      if (!news_) await_revisions();
      continue;
    }
    if (revisions_.front().revision > followed_.revision) {
      keys_.apply(std::move(revisions_.front()), followed_);
      notice_eviction(followed_);
      news_ = true;
    }
    revisions_.pop_front();
  }
  if (!lease_->held()) {
    if (evicted_) give_up_session();
    return ended(status);
  }
  news_ = false;
  lags_ = 0;
  snapshot = followed_.snapshot;
  return CM_OK;
}

void EtcdProvider::start_watch(size_t endpoint) {
  watched_endpoint_ = endpoint;
  preferred_at_start_ = endpoints_.preferred();
  watch_started_ = Lease::now();
  watch_.start(endpoints_.url(endpoint, "/v3/watch"), keys_.prefix(), followed_.revision + 1);
}

void EtcdProvider::await_revisions() {
  using State = EtcdWatch::State;
  const State state = watch_.advance(timeout(), revisions_);
  if (!revisions_.empty()) return;
  if (state == State::COMPACTED) {
    catch_up();
  } else if (state == State::BROKEN ||
             (state == State::STARTING && Lease::now() - watch_started_ > timeout_)) {
    std::this_thread::sleep_for(RETRY_PAUSE);
    start_watch(endpoints_.after(watched_endpoint_));
  } else if (endpoints_.preferred() != preferred_at_start_) {
    start_watch(endpoints_.preferred());
  }
}

// A quiet watch and a stuck one look alike; what the renewals see tells them apart.
void EtcdProvider::check_watch() {
  std::unique_lock lock(probe_mutex_);
  const std::optional<EtcdView> probe = std::exchange(probe_, std::nullopt);
  lock.unlock();
  if (!probe || probe->revision <= followed_.revision) return;
  if (probe->agrees_with(followed_)) {
    followed_.revision = probe->revision;  // keeps the point of resumption ahead of compaction
    lags_ = 0;
  } else if (++lags_ >= LAGS_TO_BYPASS) {
    catch_up();
  } else if (lags_ == LAGS_TO_RESTART) {
    start_watch(endpoints_.preferred());
  }
}

// Passes over versions. Whether events were lost with them is for the group logic to see.
void EtcdProvider::catch_up() {
  os_status status;
  if (read_view(status, followed_) != CM_OK) {
    std::this_thread::sleep_for(RETRY_PAUSE);
    return;
  }
  news_ = true;
  start_watch(endpoints_.preferred());
}

}  // namespace

uint32_t open_etcd_provider(os_status& status, const MembershipConfig& config,
                            std::shared_ptr<Lease> lease, std::unique_ptr<Provider>& provider) {
  if (config.endpoints.empty() || config.prefix.empty()) {
    return fail(status, CM_ERR_NOT_CONFIGURED, "etcd", "endpoints and a prefix are needed");
  }
  auto etcd = std::make_unique<EtcdProvider>(config, std::move(lease));
  if (const uint32_t rc = etcd->open(status, config)) return rc;
  provider = std::move(etcd);
  return CM_OK;
}

}  // namespace membership
