// group_member HOME STEP...: takes the steps, printing "STEP done" after each, and then waits for
// the events of its group. Once a call fails it prints "ended with CODE" and exits 1.
//
//   join       the group "g", as the home's node     shared, exclusive   take the lock "l"
//   offspring  forks a process that outlives it      churn               changes its data for ever
//   light      as if it locked a device              quench              as if it unlocked it
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>

#include "platform/fuse.h"
#include "platform/membership.h"
#include "platform/process.h"

namespace {

struct Member {
  os_status status;
  cm_handle* handle = nullptr;
  cm_group* group = nullptr;
  std::optional<LitFuse> fuse;

  uint32_t take(const std::string& step) {
    uint32_t node = cm_local_node_number(handle);
    if (step == "join") {
      return cm_group_join(status, handle, &group, "g", node, "child", cm_join::WITH_EVENTS);
    }
    if (step == "shared") return cm_lock_shared(status, handle, "l");
    if (step == "exclusive") return cm_lock_exclusive(status, handle, "l");
    if (step == "churn") return churn();
    if (step == "offspring") return fork_offspring();
    if (step == "light") {
      fuse.emplace();
    } else if (step == "quench") {
      fuse.reset();
    } else {
      return CM_ERR_BAD_ARGUMENT;
    }
    return CM_OK;
  }

  // Each value is one letter many times, so that a torn one shows.
  [[nodiscard]] uint32_t churn() const {
    for (size_t round = 0;; ++round) {
      const std::string data(CM_MAX_DATA_SIZE - round % 100, static_cast<char>('a' + round % 26));
      if (const uint32_t rc = cm_group_set_public(group, data)) return rc;
    }
  }

  // It keeps every descriptor, and lives until the test ends it or its time is up.
  static uint32_t fork_offspring() {
    constexpr unsigned LIFETIME_SECONDS = 120;
    const pid_t child = fork();
    if (child == 0) {
      sleep(LIFETIME_SECONDS);  // NOLINT(concurrency-mt-unsafe)
      _exit(0);
    }
    printf("offspring is %d\n", child);
    return child > 0 ? CM_OK : CM_ERR_INTERNAL;
  }

  uint32_t live(std::span<char*> steps) {
    for (const char* step : steps) {
      if (const uint32_t rc = take(step)) return rc;
      printf("%s done\n", step);
    }
    while (group == nullptr) pause();
    for (cm_event event;;) {
      if (const uint32_t rc = cm_group_wait_event(status, group, CM_WAIT_FOREVER, event)) return rc;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const pkg_ctx process{argv[1]};
  Member member;
  uint32_t rc = cm_init(member.status, &process, &member.handle);
  if (rc == CM_OK) rc = member.live({argv + 2, argv + argc});
  printf("ended with %u: %s\n", rc, member.status.detail.c_str());
  if (member.handle != nullptr) cm_term(member.handle);
  return 1;
}
