#include "platform/membership/roll_call.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <vector>

#include "platform/durable_file.h"

namespace membership {

// Closing any descriptor of a file drops all the process's record locks on it, so the sessions of
// one process share one descriptor.
struct RollCall::File {
  Descriptor descriptor;
  std::mutex turn;
};

namespace {

// Session n has the range that begins at n * RANGE; the first byte of all is the turn.
constexpr off_t RANGE = 1 << 10;
constexpr uint32_t BEATS = RANGE - 1;  // a gap keeps neighbouring locks from merging
constexpr SessionId SESSION_LIMIT = SessionId{1} << 52;

struct OpenFiles {
  std::mutex mutex;  // also held while a file is let go of
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<void>> by_inode;
};

OpenFiles& open_files() {
  static auto* const files = new OpenFiles;  // a handle may outlive static destruction
  return *files;
}

off_t range_of(SessionId session) { return static_cast<off_t>(session) * RANGE; }

int set_lock(int fd, int command, short type, off_t start, off_t length) {
  struct flock lock = {.l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = length};
  while (fcntl(fd, command, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Some lock of the sessions from `first` up to `end`. Unlike F_GETLK, this sees the caller's own.
int find_lock(int fd, SessionId first, SessionId end, struct flock& lock) {
  lock = {.l_type = F_WRLCK,
          .l_whence = SEEK_SET,
          .l_start = range_of(first),
          .l_len = range_of(end - first)};
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return errno;
  return lock.l_type == F_UNLCK ? ESRCH : 0;
}

RollCall::Presence presence_of(const struct flock& lock) {
  return {lock.l_pid, static_cast<uint32_t>(lock.l_len)};
}

}  // namespace

Descriptor open_shared_file(const std::string& path) {
  constexpr int FLAGS = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  Descriptor file(open(path.c_str(), FLAGS | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
  if (file) {
    inherit_owner(file.get(), parent_directory(path));
  } else if (errno == EEXIST) {
    file.reset(open(path.c_str(), FLAGS));
  }
  return file;
}

int RollCall::share_file(const std::string& path, std::shared_ptr<File>& file) {
  OpenFiles& files = open_files();
  const std::lock_guard lock(files.mutex);
  std::erase_if(files.by_inode, [](const auto& entry) { return entry.second.expired(); });
  struct stat identity {};
  if (stat(path.c_str(), &identity) == 0) {
    const auto known = files.by_inode.find({identity.st_dev, identity.st_ino});
    if (known != files.by_inode.end()) {
      file = std::static_pointer_cast<File>(known->second.lock());
      return 0;
    }
  }
  Descriptor descriptor = open_shared_file(path);
  if (!descriptor || fstat(descriptor.get(), &identity) != 0) return errno;
  file = std::make_shared<File>();
  file->descriptor = std::move(descriptor);
  files.by_inode[{identity.st_dev, identity.st_ino}] = file;
  return 0;
}

int RollCall::enter(const std::string& path) {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != sizeof random) return errno;
  session_ = 1 + random % (SESSION_LIMIT - 1);
  if (const int error = share_file(path, file_)) return error;
  return set_lock(file_->descriptor.get(), F_SETLK, F_WRLCK, range_of(session_), 1);
}

void RollCall::withdraw() {
  if (!file_) return;
  set_lock(file_->descriptor.get(), F_SETLK, F_UNLCK, range_of(session_), RANGE);
  const std::lock_guard lock(open_files().mutex);
  file_.reset();
}

void RollCall::beat() {
  const int fd = file_->descriptor.get();
  beat_ = (beat_ + 1) % BEATS;
  if (beat_ == 0) {
    set_lock(fd, F_SETLK, F_UNLCK, range_of(session_) + 1, RANGE - 1);
  } else {
    set_lock(fd, F_SETLK, F_WRLCK, range_of(session_), beat_ + 1);
  }
}

int RollCall::attendance(Attendance& present) const {
  present.clear();
  // The kernel names any one lock of a span; the others lie to its left and to its right.
  std::vector<std::pair<SessionId, SessionId>> spans = {{1, SESSION_LIMIT}};
  while (!spans.empty()) {
    const auto [first, end] = spans.back();
    spans.pop_back();
    if (first >= end) continue;
    struct flock lock {};
    const int error = find_lock(file_->descriptor.get(), first, end, lock);
    if (error == ESRCH) continue;
    if (error != 0) return error;
    const SessionId session = lock.l_start / RANGE;
    if (session < first || lock.l_len == 0 || lock.l_len > BEATS) return EBUSY;  // a stranger's
    present[session] = presence_of(lock);
    spans.emplace_back(first, session);
    spans.emplace_back(session + 1, end);
  }
  return 0;
}

int RollCall::look_up(SessionId session, Presence& presence) const {
  struct flock lock {};
  if (const int error = find_lock(file_->descriptor.get(), session, session + 1, lock)) {
    return error;
  }
  presence = presence_of(lock);
  return 0;
}

int RollCall::open_process(SessionId session, Descriptor& process) const {
  Presence presence;
  if (const int error = look_up(session, presence)) return error;
  Descriptor opened(static_cast<int>(syscall(SYS_pidfd_open, presence.pid, 0)));
  if (!opened) return errno;
  // While the lock is still there, the process id has not been given to another.
  if (const int error = look_up(session, presence)) return error;
  process = std::move(opened);
  return 0;
}

RollCall::Turn::Turn(const RollCall& roll_call)
    : among_threads_(roll_call.file_->turn),
      fd_(roll_call.file_->descriptor.get()),
      error_(set_lock(fd_, F_SETLKW, F_WRLCK, 0, 1)) {}

RollCall::Turn::~Turn() { set_lock(fd_, F_SETLK, F_UNLCK, 0, 1); }

}  // namespace membership
