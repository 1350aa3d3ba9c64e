// The child processes of the tests themselves.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "support/process.h"

namespace {

constexpr int STILL_STOPPED = 0;
constexpr int WOKEN = 1;

char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field;
  std::string command;
  char state = '?';
  stat >> pid_field >> command >> state;
  return state;
}

pid_t start(int (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int ended(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : ended_by(WTERMSIG(status));
}

// Pauses a child, and then ends a member of its own group whose parent stands outside the group.
// That orphans the group, and the kernel hangs up on the stopped members of an orphaned group. In
// a session of its own, where nothing else links the group to its parent.
int orphan_own_group_while_a_child_is_paused() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (setsid() < 0) return WOKEN;
  Process paused([]() -> int {
    for (;;) pause();
  });
  paused.pause();
  const pid_t own_group = getpgrp();
  const pid_t outside = fork();
  if (outside == 0) {
    setpgid(0, 0);
    const pid_t link = fork();
    if (link == 0) _exit(setpgid(0, own_group));
    _exit(ended(link));
  }
  if (ended(outside) != 0) return WOKEN;
  return state_of(paused.pid()) == 'T' ? STILL_STOPPED : WOKEN;
}

TEST(TestProcesses, APausedOneStaysPausedWhenTheGroupOfItsParentIsOrphaned) {
  // The body forks once more: a group's leader cannot start a session.
  Process parent([] { return ended(start(orphan_own_group_while_a_child_is_paused)); });
  EXPECT_EQ(parent.wait(), STILL_STOPPED) << parent.output();
}

}  // namespace
