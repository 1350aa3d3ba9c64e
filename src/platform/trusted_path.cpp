#include "platform/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "platform/descriptor.h"

namespace {

constexpr uid_t ROOT = 0;
// As many links as the kernel follows in one lookup before it gives up.
constexpr int MAX_LINKS = 40;
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

using Names = std::deque<std::string>;

Names split(const std::string& path) {
  Names names;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.emplace_back(path, start, end - start);
    start = end + 1;
  }
  return names;
}

// A directory reached so far, and whether another user may make entries in it.
struct Step {
  Descriptor fd;
  std::string path;
  bool open_to_others = false;
};

class Walk {
 public:
  explicit Walk(uid_t trusted) : trusted_(trusted) {}

  std::optional<std::string> check(const std::string& path);

 private:
  enum class Verdict { GO_ON, PASSED, FAILED };

  bool is_trusted(uid_t owner) const { return owner == ROOT || owner == trusted_; }
  bool start_at_root();
  Verdict enter(const std::string& name, Names& rest);
  Verdict follow(const std::string& name, Names& rest);
  Verdict descend(const std::string& name);
  [[nodiscard]] std::string below(const std::string& name) const {
    return (steps_.back().path == "/" ? "" : steps_.back().path) + "/" + name;
  }

  uid_t trusted_;
  std::vector<Step> steps_;  // from / down; never empty once started
  int links_ = 0;
  std::string failed_;
};

std::optional<std::string> Walk::check(const std::string& path) {
  if (!start_at_root()) return "/";
  Names rest = split(path);
  if (!path.starts_with('/')) {
    std::string here(PATH_MAX, '\0');
    if (::getcwd(here.data(), here.size()) == nullptr) return ".";
    here.resize(here.find('\0'));
    Names above = split(here);
    rest.insert(rest.begin(), above.begin(), above.end());
  }
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (steps_.size() > 1) steps_.pop_back();
      continue;
    }
    const Verdict verdict = enter(name, rest);
    if (verdict == Verdict::FAILED) return failed_;
    if (verdict == Verdict::PASSED) return std::nullopt;
  }
  // The home itself: a sticky bit would still let others make the entries that it lacks.
  struct stat status {};
  const Step& last = steps_.back();
  if (::fstat(last.fd.get(), &status) != 0 || (status.st_mode & OTHERS_WRITE) != 0) {
    return last.path;
  }
  return std::nullopt;
}

bool Walk::start_at_root() {
  Step root{Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"};
  struct stat status {};
  if (!root.fd || ::fstat(root.fd.get(), &status) != 0 || status.st_uid != ROOT ||
      (status.st_mode & OTHERS_WRITE) != 0) {
    return false;
  }
  steps_.push_back(std::move(root));
  return true;
}

Walk::Verdict Walk::enter(const std::string& name, Names& rest) {
  struct stat entry {};
  if (::fstatat(steps_.back().fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Verdict::PASSED;
    failed_ = below(name);
    return Verdict::FAILED;
  }
  if (steps_.back().open_to_others && !is_trusted(entry.st_uid)) {
    failed_ = below(name);
    return Verdict::FAILED;
  }
  if (S_ISLNK(entry.st_mode)) return follow(name, rest);
  if (!S_ISDIR(entry.st_mode)) return Verdict::PASSED;
  return descend(name);
}

// The link lies in a directory that only the trusted can change, so where it leads is theirs to
// say.
Walk::Verdict Walk::follow(const std::string& name, Names& rest) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length =
      ::readlinkat(steps_.back().fd.get(), name.c_str(), target.data(), target.size());
  if (++links_ > MAX_LINKS || length <= 0 || static_cast<size_t>(length) >= target.size()) {
    failed_ = below(name);
    return Verdict::FAILED;
  }
  target.resize(length);
  Names leads = split(target);
  rest.insert(rest.begin(), leads.begin(), leads.end());
  if (target.front() == '/') steps_.resize(1);
  return Verdict::GO_ON;
}

Walk::Verdict Walk::descend(const std::string& name) {
  Step next{Descriptor(::openat(steps_.back().fd.get(), name.c_str(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
            below(name)};
  struct stat status {};
  if (!next.fd || ::fstat(next.fd.get(), &status) != 0 || !is_trusted(status.st_uid)) {
    failed_ = next.path;
    return Verdict::FAILED;
  }
  if ((status.st_mode & OTHERS_WRITE) != 0) {
    if ((status.st_mode & S_ISVTX) == 0) {
      failed_ = next.path;
      return Verdict::FAILED;
    }
    next.open_to_others = true;
  }
  steps_.push_back(std::move(next));
  return Verdict::GO_ON;
}

}  // namespace

std::optional<std::string> path_untrusted_directory(const std::string& path, uint32_t trusted) {
  return Walk(trusted).check(path);
}

std::optional<std::string> path_untrusted_home(const std::string& home) {
  if (::geteuid() != ROOT || home.empty()) return std::nullopt;
  struct stat status {};
  const uid_t owner = ::stat(home.c_str(), &status) == 0 ? status.st_uid : ROOT;
  return path_untrusted_directory(home, owner);
}
