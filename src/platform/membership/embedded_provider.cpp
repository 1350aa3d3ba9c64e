// The provider for the nodes of one machine. Its directory holds the roll call, the record, and for
// each session a FIFO, its bell, that is rung when the record changes. A death is heard on a pidfd.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/diag.h"
#include "platform/durable_file.h"
#include "platform/membership/background_thread.h"
#include "platform/membership/provider.h"
#include "platform/membership/record_files.h"
#include "platform/membership/roll_call.h"

namespace membership {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds LONGEST_BEAT(250);
constexpr int FEWEST_BEATS_PER_MISSCOUNT = 10;
// Added to the misscount for the departure time: a misscount of 30 s gives 32 s.
constexpr std::chrono::seconds TIME_TO_DIE(2);
// A member reads the newest record only. This is how far it may fall behind.
constexpr size_t BACKLOG = 4096;
constexpr std::string_view BELL_PREFIX = "bell.";

// Open for reading too, so that neither opening nor ringing depends on a listener.
Descriptor open_bell(const std::string& path) {
  return Descriptor(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
}

// A read that fills the buffer may have left more behind; a shorter one or an error ends the loop.
// The descriptor must be non-blocking. An eventfd yields its 8 bytes and is reset by that one
// read.
void drain(const Descriptor& descriptor) {
  std::array<char, 256> rings{};
  while (::read(descriptor.get(), rings.data(), rings.size()) == std::ssize(rings)) {
  }
}

// Works with two threads besides the callers: the one in `next`, which sleeps until there is news,
// and the keeper, which beats and judges the silence of others. Each has a map of its own, so
// neither map needs a mutex; what the keeper has to tell the other thread goes through `wake_`.
class EmbeddedProvider final : public Provider {
 public:
  // A misscount of 0 counts as one second. The beat is a tenth of the misscount but at most 250
  // ms: 1 s gives 100 ms, 30 s gives 250 ms.
  explicit EmbeddedProvider(const MembershipConfig& config)
      : directory_(config.directory),
        misscount_(std::chrono::seconds(std::max(config.misscount, 1U))),
        beat_interval_(std::min(misscount_ / FEWEST_BEATS_PER_MISSCOUNT, LONGEST_BEAT)) {}
  ~EmbeddedProvider() override;

  uint32_t open(os_status& status) { return outcome(status, "open", open_files()); }

  [[nodiscard]] SessionId session() const override { return roll_call_.session(); }
  [[nodiscard]] milliseconds departure_time() const override { return misscount_ + TIME_TO_DIE; }
  [[nodiscard]] size_t backlog() const override { return BACKLOG; }

  uint32_t read(os_status& status, Snapshot& snapshot) override;
  uint32_t replace(os_status& status, uint64_t version, std::string_view record) override;
  // Success means that the signal was sent or the process was already gone; the departure itself
  // shows in a later snapshot.
  uint32_t evict(os_status& status, SessionId victim) override {
    return outcome(status, "evict", kill_session(victim));
  }
  uint32_t next(os_status& status, Snapshot& snapshot) override;
  void interrupt() override {
    // Set before the wake-up, so that the woken thread sees it. It is not cleared again, so every
    // later `next` fails too.
    interrupted_ = true;
    wake_follower();
  }

 private:
  // The last beat seen of another session, and for how long it has not changed.
  struct Silence {
    uint32_t beat = 0;
    steady_clock::duration length{};
  };

  uint32_t outcome(os_status& status, const char* operation, int error) const {
    return error == 0 ? CM_OK : fail(status, CM_ERR_UNREACHABLE, operation, directory_, error);
  }
  [[nodiscard]] std::string bell_path(SessionId owner) const {
    return directory_ + "/" + std::string(BELL_PREFIX) + std::to_string(owner);
  }
  // The count stays in the eventfd until it is drained, so a wake-up that comes before the poll is
  // not lost.
  void wake_follower() const { eventfd_write(wake_.get(), 1); }

  int open_files();
  void remove_dead_bells() const;
  [[nodiscard]] int ring(const RollCall::Attendance& present) const;
  [[nodiscard]] int kill_session(SessionId victim) const;
  void wait_for_news();
  void watch_processes(const Sessions& live);
  void keep_watch(const std::stop_token& stop);
  void judge_silences(const RollCall::Attendance& present, steady_clock::duration elapsed);

  const std::string directory_;
  const milliseconds misscount_;
  const milliseconds beat_interval_;
  RollCall roll_call_;
  RecordFiles record_files_;
  Descriptor bell_;
  Descriptor wake_;
  std::atomic<bool> interrupted_ = false;
  std::map<SessionId, Descriptor> processes_;  // of the thread in `next`
  std::map<SessionId, Silence> silences_;      // of the keeper
  // Never waits for a turn or a disk, so it can evict whoever was stopped in mid-change.
  std::jthread keeper_;
};

// The order matters: the keeper uses `wake_` and the roll call, so both must be ready before it
// starts, and the bell's name needs the session that entering provides.
int EmbeddedProvider::open_files() {
  if (mkdir(directory_.c_str(), S_IRWXU) != 0 && errno != EEXIST) return errno;
  wake_.reset(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));  // the first `next` does not wait
  if (!wake_) return errno;
  if (const int error = record_files_.open(directory_)) return error;
  if (const int error = roll_call_.enter(directory_ + "/sessions")) return error;
  keeper_ = start_background_thread("cm-keeper", [this](const auto& stop) { keep_watch(stop); });

  const std::string path = bell_path(session());
  if (mkfifo(path.c_str(), S_IRUSR | S_IWUSR) != 0) return errno;
  bell_ = open_bell(path);
  if (!bell_) return errno;
  inherit_owner(bell_.get(), directory_);
  remove_dead_bells();
  return 0;
}

EmbeddedProvider::~EmbeddedProvider() {
  // Stops and joins the keeper, which would otherwise go on beating for a session that is being
  // withdrawn.
  keeper_ = {};
  if (!bell_) return;
  unlink(bell_path(session()).c_str());
  RollCall::Attendance present;
  // Read before the withdrawal but rung after it, so that whoever wakes finds this session gone.
  // Its own bell is already unlinked, and `ring` skips it.
  roll_call_.attendance(present);
  roll_call_.withdraw();
  std::ignore = ring(present);  // at worst, their keepers notice
}

void EmbeddedProvider::remove_dead_bells() const {
  // Listed before the roll call, since a session is present before it makes its bell.
  std::set<std::string> bells;
  std::error_code error;
  // An error turns the iterator into the end, so a listing that fails merely leaves some dead
  // bells in place.
  for (std::filesystem::directory_iterator entry(directory_, error), end; entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename();
    if (name.starts_with(BELL_PREFIX)) bells.insert(directory_ + "/" + name);
  }
  RollCall::Attendance present;
  // Without the roll call every bell would look dead, and those of live sessions would be
  // unlinked.
  if (roll_call_.attendance(present) != 0) return;
  for (const auto& [owner, presence] : present) bells.erase(bell_path(owner));
  for (const std::string& path : bells) unlink(path.c_str());
}

int EmbeddedProvider::ring(const RollCall::Attendance& present) const {
  for (const auto& [owner, presence] : present) {
    const Descriptor bell = open_bell(bell_path(owner));
    if (!bell && errno == ENOENT) continue;  // on its way in, or out
    // EAGAIN means that the FIFO is full of unread rings, so its owner will wake anyway. Any other
    // failure is reported, and `replace` then does not write.
    if (!bell || (write(bell.get(), "", 1) < 0 && errno != EAGAIN)) return errno;
  }
  return 0;
}

uint32_t EmbeddedProvider::read(os_status& status, Snapshot& snapshot) {
  // Held to the end, so that no change made through `replace` falls between the record and the
  // list of sessions.
  const RollCall::Turn turn(roll_call_);
  RollCall::Attendance present;
  int error = turn.error();
  if (error == 0) error = record_files_.read(snapshot.version, snapshot.record);
  if (error == 0) error = roll_call_.attendance(present);
  snapshot.sessions.clear();
  for (const auto& [owner, presence] : present) snapshot.sessions.insert(owner);
  return outcome(status, "read", error);
}

uint32_t EmbeddedProvider::replace(os_status& status, uint64_t version, std::string_view record) {
  const RollCall::Turn turn(roll_call_);
  Snapshot current;
  RollCall::Attendance present;
  int error = turn.error();
  if (error == 0) error = record_files_.read(current.version, current.record);
  // The comparison and the write share one turn. Of two callers that both read version 7, the
  // first writes 8 and the second gets CONFLICT, with `status` untouched, and has to start again
  // from a new snapshot.
  if (error == 0 && current.version != version) return CONFLICT;
  if (error == 0) error = roll_call_.attendance(present);
  // The bells first: the listeners wait for the turn, and no death can leave a change unheard.
  if (error == 0) error = ring(present);
  if (error == 0) error = record_files_.write(version + 1, record);
  return outcome(status, "write", error);
}

// The signal goes through a pidfd, so it cannot hit another process that has been given the same
// pid since. A process that no longer exists counts as killed.
int EmbeddedProvider::kill_session(SessionId victim) const {
  Descriptor process;
  int error = roll_call_.open_process(victim, process);
  if (error == 0 && syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0) {
    error = errno;
  }
  return error == ESRCH ? 0 : error;
}

uint32_t EmbeddedProvider::next(os_status& status, Snapshot& snapshot) {
  if (!interrupted_) wait_for_news();
  // Asked again, because the interruption may be what ended the wait.
  if (interrupted_) return fail(status, CM_ERR_EVICTED, "follow", "the session is closed");
  if (const uint32_t rc = read(status, snapshot)) return rc;
  watch_processes(snapshot.sessions);
  return CM_OK;
}

void EmbeddedProvider::wait_for_news() {
  std::vector<pollfd> sources = {{bell_.get(), POLLIN}, {wake_.get(), POLLIN}};
  for (const auto& [owner, process] : processes_) sources.push_back({process.get(), POLLIN});
  // The result is not needed: a wake-up without news, such as after a signal, costs one more read
  // of the record.
  poll(sources.data(), sources.size(), -1);
  // Drained before the caller reads the record. A ring that arrives later stays for the next poll,
  // whereas draining after the read could swallow news that the read had missed.
  drain(bell_);
  drain(wake_);
}

// A process that cannot be watched is still missed by the keeper, a beat later.
void EmbeddedProvider::watch_processes(const Sessions& live) {
  std::erase_if(processes_, [&](const auto& entry) { return !live.contains(entry.first); });
  for (const SessionId other : live) {
    if (other == session() || processes_.contains(other)) continue;
    // The process died after the snapshot was taken, so another round is asked for. The entry
    // stays even when opening fails, which keeps this from repeating while the session is still
    // listed.
    if (roll_call_.open_process(other, processes_[other]) == ESRCH) wake_follower();
  }
}

void EmbeddedProvider::keep_watch(const std::stop_token& stop) {
  auto last_round = steady_clock::now();
  while (rest(stop, beat_interval_)) {
    roll_call_.beat();
    // With a beat of 250 ms, a pause of a minute adds at most 500 ms to the silence of the others.
    const auto now = steady_clock::now();
    // Time that this process has itself slept through says nothing about the others.
    const auto elapsed =
        std::min<steady_clock::duration>(now - std::exchange(last_round, now), 2 * beat_interval_);
    RollCall::Attendance present;
    if (roll_call_.attendance(present) == 0) judge_silences(present, elapsed);
  }
}

void EmbeddedProvider::judge_silences(const RollCall::Attendance& present,
                                      steady_clock::duration elapsed) {
  const auto gone = [&](const auto& entry) { return !present.contains(entry.first); };
  // Catches departures that neither a bell nor a pidfd has told of.
  if (std::erase_if(silences_, gone) != 0) wake_follower();
  for (const auto& [other, presence] : present) {
    if (other == session()) continue;
    Silence& silence = silences_[other];
    // Any difference counts as a sign of life, not just a higher number, and starts the silence
    // again from zero. At a beat of 250 ms and a misscount of 30 s, about 120 unchanged rounds
    // lead to the kill.
    if (silence.beat != presence.beat) {
      silence = {presence.beat};
    } else if ((silence.length += elapsed) >= misscount_) {
      const int error = kill_session(other);
      diag_trace(VUXMAS, 0, "cm_keeper: Evicting process [%d], silent for [%ld] ms. Error [%d]",
                 presence.pid, misscount_.count(), error);
      // The next attempt comes only after another full misscount, not at every beat.
      silence.length = {};
    }
  }
}

}  // namespace

uint32_t open_embedded_provider(os_status& status, const MembershipConfig& config,
                                std::unique_ptr<Provider>& provider) {
  auto embedded = std::make_unique<EmbeddedProvider>(config);
  // On failure `provider` is left as it was, and the destructor ends a keeper that was already
  // started.
  if (const uint32_t rc = embedded->open(status)) return rc;
  provider = std::move(embedded);
  return CM_OK;
}

}  // namespace membership
