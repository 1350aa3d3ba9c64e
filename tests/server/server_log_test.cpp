// No local user can blind a server's log or wipe it: neither by making its files first, nor by
// requests that it refuses, nor by connections beyond the user's bound.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include "platform/node_config.h"
#include "server/served_cluster.h"
#include "support/process.h"
#include "threads/user_bounds.h"

using namespace wire;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr const char* TRAPPER = "nobody";
constexpr pid_t TRAPPED_IDS = 20000;
constexpr uint32_t UNKNOWN_OPERATION = 99;
// Accounts that every Debian system has.
constexpr std::array<const char*, 8> FLOODERS = {"daemon", "bin", "sys",  "games",
                                                 "man",    "lp",  "mail", "news"};
constexpr size_t CONNECTIONS_EACH = 2;  // of each flooder to each node
constexpr auto FLOOD_TIME = std::chrono::seconds(10);
constexpr uintmax_t FLOOD_GROWTH = 2 << 20;
constexpr size_t CONNECTIONS_PAST_THE_BOUND = 3000;
constexpr uintmax_t CONNECTIONS_GROWTH = 64 << 10;
constexpr const char* UNKNOWN_OPERATION_LINE = "th_process_request: Unknown operation";
constexpr const char* FORMAT_SIGN = "%[-+ #0-9.]*[a-z]";

class ServerLog : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  }

  // The files of the node's present server, by name: its own, or those of what others caused.
  std::map<std::string, fs::path> files_of(uint32_t node, bool caused) {
    const std::string prefix = "vux_" + std::to_string(cluster.server(node).pid()) + "_1.";
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::directory_iterator(cluster.log_directory(node))) {
      const std::string name = entry.path().filename();
      if (name.starts_with(prefix) && name.starts_with(prefix + "users") == caused) {
        files[name] = entry.path();
      }
    }
    return files;
  }

  // Oldest first: a rotated file's name is the longer one.
  std::string text_of(uint32_t node, bool caused) {
    std::string text;
    const auto files = files_of(node, caused);
    for (auto file = files.rbegin(); file != files.rend(); ++file) text += read_file(file->second);
    return text;
  }

  uintmax_t size_of_all(uint32_t node) {
    uintmax_t size = 0;
    for (const bool caused : {false, true}) {
      for (const auto& [name, path] : files_of(node, caused)) size += fs::file_size(path);
    }
    return size;
  }

  // The refusals of `user` that the node's summaries account for: its lines, and their counts.
  uint64_t summed_up(uint32_t node, const std::string& user, std::string_view line) {
    const std::string text = text_of(node, true);
    const std::regex count("user \\[" + user + "\\] caused ([0-9]+) more lines? like \"" +
                           std::string(line));
    uint64_t sum = 0;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), count);
         match != std::sregex_iterator(); ++match) {
      sum += std::stoull((*match)[1]);
    }
    const std::string written = ", user " + user + "] VUXSRV: " + std::string(line);
    for (size_t at = text.find(written); at != std::string::npos; at = text.find(written, at + 1)) {
      ++sum;
    }
    return sum;
  }

  Cluster cluster{{.nodes = THIRD}};
};

// Where the next process ids would log in each home's directory for clients.
std::vector<std::string> names_of_next_ids(const std::vector<std::string>& directories) {
  pid_t last = 0;
  pid_t most = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  std::ifstream("/proc/sys/kernel/pid_max") >> most;
  constexpr pid_t FIRST_AFTER_WRAP = 300;
  std::vector<std::string> names;
  for (pid_t i = 1; i <= TRAPPED_IDS; ++i) {
    const pid_t id = last + i <= most ? last + i : last + i - most + FIRST_AFTER_WRAP;
    for (const std::string& directory : directories) {
      names.push_back(directory + "/vux_" + std::to_string(id) + "_1.log");
    }
  }
  return names;
}

// As the user, makes an empty file under each name that it can.
void make_as(const char* user, const std::vector<std::string>& names) {
  Process maker([&] {
    if (!become_user(user)) return 1;
    for (const std::string& name : names) {
      const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (file >= 0) ::close(file);
    }
    return 0;
  });
  ASSERT_EQ(maker.wait(), 0);
}

void set_log_size(const Cluster& cluster, uint32_t kilobytes) {
  for (uint32_t node = 1; node <= cluster.size(); ++node) {
    const std::string path = cluster.home(node) + "/fesk/admin/vuxlog.ini";
    write_file(path, std::regex_replace(read_file(path), std::regex("max_size_kb = [0-9]+"),
                                        "max_size_kb = " + std::to_string(kilobytes)));
  }
}

TEST_F(ServerLog, FilesMadeFirstByAnotherUserNeitherSilenceNorStopIt) {
  constexpr uint32_t SMALL_LOG_KB = 16;
  constexpr int PROBES = 300;
  cluster.set_log_level(3);  // a line for each request
  set_log_size(cluster, SMALL_LOG_KB);
  std::vector<std::string> shared;
  std::vector<std::string> owners;
  for (uint32_t node = 1; node <= THIRD; ++node) {
    shared.push_back(cluster.home(node) + "/log/node" + std::to_string(node) + "/client");
    owners.push_back(cluster.log_directory(node));
  }
  make_as(TRAPPER, names_of_next_ids(shared));
  cluster.start_all();

  // At each rotation the account tries to take the names that come next, wherever it can.
  std::vector<std::string> next_names;
  for (uint32_t node = 1; node <= THIRD; ++node) {
    const std::string log = "/vux_" + std::to_string(cluster.server(node).pid()) + "_1.log";
    ASSERT_TRUE(fs::exists(shared[node - 1] + log)) << "the trap missed node " << node;
    for (const std::string& directory : {shared[node - 1], owners[node - 1]}) {
      next_names.insert(next_names.end(), {directory + log, directory + log + ".1"});
    }
  }
  // It takes a name as soon as it is free, and frees it again, but never the trap of the start.
  Process taker([&] {
    if (!become_user(TRAPPER)) return 1;
    for (;;) {
      for (const std::string& name : next_names) {
        const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file < 0) continue;
        ::close(file);
        if (name.ends_with(".1")) ::unlink(name.c_str());
      }
    }
  });
  for (uint32_t node = 1; node <= THIRD; ++node) {
    const Client root(cluster.home(node));
    for (int probe = 0; probe < PROBES; ++probe) {
      ASSERT_EQ(root.get("DATABASE.probe" + std::to_string(probe)).code, QELIX_ERR_NO_KEY);
    }
  }
  taker.kill();

  for (uint32_t node = 1; node <= THIRD; ++node) {
    const std::string last = "keyname = [DATABASE.probe" + std::to_string(PROBES - 1) + "]";
    EXPECT_TRUE(wait_until([&] { return contains(text_of(node, false), last); })) << node;
    const auto files = files_of(node, false);
    EXPECT_EQ(files.size(), 2U) << "rotated";
    struct stat home {};
    ASSERT_EQ(stat(cluster.home(node).c_str(), &home), 0);
    for (const auto& [name, path] : files) {
      struct stat file {};
      ASSERT_EQ(stat(path.c_str(), &file), 0);
      EXPECT_EQ(file.st_uid, home.st_uid) << path;
    }
    EXPECT_THAT(cluster.alerts(node), HasSubstr("Its log is " + files.begin()->second.string()));
  }
}

// A server that cannot make its log still starts, and its alert names no log.
TEST_F(ServerLog, TheStartNamesTheLogOnlyWhereItWasMade) {
  const fs::path refused = cluster.log_directory(MASTER);
  fs::create_directories(refused);
  fs::permissions(refused, fs::perms::all);  // any user could plant its files there
  cluster.start_all();
  EXPECT_TRUE(fs::is_empty(refused));
  EXPECT_THAT(cluster.alerts(MASTER), HasSubstr("ALERT-1012"));
  EXPECT_THAT(cluster.alerts(MASTER), testing::Not(HasSubstr("Its log is")));
  EXPECT_THAT(cluster.alerts(OTHER), HasSubstr("Its log is " + cluster.log_directory(OTHER)));
}

// Each attacker's connection asks for an unknown operation as fast as it is answered.
struct Flood {
  std::atomic<bool> going_on = true;
  std::map<std::pair<std::string, uint32_t>, std::atomic<uint64_t>> refused;  // by user and node
  std::deque<std::thread> threads;

  explicit Flood(const Cluster& cluster) {
    for (const char* user : FLOODERS) {
      for (uint32_t node = 1; node <= THIRD; ++node) refused[{user, node}] = 0;
    }
    for (auto& [key, count] : refused) {
      for (size_t i = 0; i < CONNECTIONS_EACH; ++i) {
        threads.emplace_back([&, home = cluster.home(key.second), user = key.first] {
          try {
            RawClient client(home, user);
            while (going_on) {
              if (client.call(request(UNKNOWN_OPERATION)).code() == QELIX_ERR_UNKNOWN_OPERATION) {
                ++count;
              }
            }
          } catch (const std::exception& error) {
            ADD_FAILURE() << user << ": " << error.what();
          }
        });
      }
    }
  }
  void stop() {
    going_on = false;
    for (std::thread& thread : threads) thread.join();
  }
};

TEST_F(ServerLog, UsersRefusedAsFastAsTheyCanLeaveItsOwnLinesAndAreCounted) {
  cluster.start_all();
  std::map<uint32_t, std::string> before;
  std::map<uint32_t, uintmax_t> size_before;
  for (uint32_t node = 1; node <= THIRD; ++node) {
    before[node] = text_of(node, false);
    size_before[node] = size_of_all(node);
    ASSERT_THAT(before[node], HasSubstr("ALERT-1012"));
  }
  Flood flood(cluster);
  std::this_thread::sleep_for(FLOOD_TIME);
  flood.stop();

  for (uint32_t node = 1; node <= THIRD; ++node) {
    EXPECT_THAT(text_of(node, false), HasSubstr(before[node])) << node;
    EXPECT_LE(size_of_all(node) - size_before[node], FLOOD_GROWTH) << node;
    uint64_t refused = 0;
    for (const char* user : FLOODERS) refused += flood.refused.at({user, node});
    std::cout << "node " << node << ": " << refused << " refused, "
              << size_of_all(node) - size_before[node] << " bytes more\n";
    EXPECT_THAT(text_of(node, false), testing::Not(HasSubstr(UNKNOWN_OPERATION_LINE)));
  }
  for (const auto& [key, count] : flood.refused) {
    const auto& [user, node] = key;
    EXPECT_GT(count, 0U);
    EXPECT_TRUE(wait_until([&] { return summed_up(node, user, UNKNOWN_OPERATION_LINE) == count; }))
        << user << " on node " << node << ": " << summed_up(node, user, UNKNOWN_OPERATION_LINE)
        << " of " << count;
  }
}

// Each summary quotes the first line of its kind as it was written, with its values. The requests
// go through a node that forwards the changes, so that both the master and that node sum them up.
TEST_F(ServerLog, SummariesOfRefusedRequestsQuoteTheLinesWithTheirValues) {
  constexpr const char* ACCOUNT = "daemon";
  constexpr uint32_t BOUND = 10;
  constexpr int TIMES = 3000;
  for (uint32_t node = 1; node <= THIRD; ++node) {
    std::string error;
    ASSERT_TRUE(node_config_update(
        cluster.home(node),
        [](NodeConfig& config) {
          config.user_max_changed_keys = BOUND;
          return true;
        },
        error))
        << error;
  }
  cluster.start_all();
  const Client root(cluster.home(MASTER));
  const std::string own = "DATABASE.account";
  ASSERT_EQ(root.create(own, attribute(ACCOUNT, "", QELIX_PERM_ALL, 0, 0)), QELIX_OK);
  for (uint32_t i = 0; i < BOUND; ++i) {
    ASSERT_EQ(
        root.create(own + ".k" + std::to_string(i), attribute(ACCOUNT, "", QELIX_PERM_ALL, 0, 0)),
        QELIX_OK);
  }
  const struct {
    const char* what;
    Message request;
    uint32_t code;
  } rows[] = {
      {"unknown operation", request(UNKNOWN_OPERATION), QELIX_ERR_UNKNOWN_OPERATION},
      {"change past the bound", request(DELETE_TREE, own), QELIX_ERR_TOO_MUCH_WORK},
      {"key of another", request(OPEN, "DATABASE"), QELIX_ERR_PERMISSION},
  };
  RawClient client(cluster.home(OTHER), ACCOUNT);
  for (const auto& row : rows) {
    for (int i = 0; i < TIMES; ++i)
      ASSERT_EQ(client.call(row.request).code(), row.code) << row.what;
  }

  for (const uint32_t node : {MASTER, OTHER}) {
    EXPECT_TRUE(wait_until([&] { return contains(text_of(node, true), "more lines like"); }))
        << node;
    const std::string text = text_of(node, true);
    EXPECT_THAT(text, testing::Not(testing::ContainsRegex(FORMAT_SIGN))) << node << ":\n" << text;
  }
}

// At the detail levels too, what a user's requests make the server of its node say goes to the
// users' log, from the first line of each event on the user's connection.
TEST_F(ServerLog, DetailOfAUsersRequestsLeavesTheServersOwnLines) {
  constexpr const char* ACCOUNT = "daemon";
  constexpr uint32_t SMALL_LOG_KB = 16;
  constexpr int REFUSED = 300;
  cluster.set_log_level(3);
  set_log_size(cluster, SMALL_LOG_KB);
  cluster.start_all();
  const Client root(cluster.home(MASTER));
  ASSERT_EQ(root.create("DATABASE.account", attribute(ACCOUNT, "", QELIX_PERM_ALL, 0, 0)),
            QELIX_OK);
  RawClient client(cluster.home(MASTER), ACCOUNT);
  for (int i = 0; i < REFUSED; ++i) {
    ASSERT_EQ(client.call(request(DELETE_KEY, "DATABASE.account.missing")).code(),
              QELIX_ERR_NO_KEY);
  }
  EXPECT_THAT(text_of(MASTER, false), HasSubstr("ALERT-1012"));
  EXPECT_THAT(text_of(MASTER, true),
              HasSubstr(", user daemon] VUXSRV: th_select_w_f_r: Acquire CTX lock"));
}

TEST_F(ServerLog, ConnectionsPastTheBoundAddLittleAndAreStillRefused) {
  cluster.start_all();
  std::deque<RawClient> held;
  for (uint32_t i = 0; i < QELATH_USER_MAX_CONNECTIONS; ++i) {
    RawClient& client = held.emplace_back(cluster.home(MASTER), STRANGER);
    ASSERT_EQ(client.call(request(GET_VALUE, "DATABASE.missing")).code(), QELIX_ERR_NO_KEY) << i;
  }
  const uintmax_t size_before = size_of_all(MASTER);
  for (size_t i = 0; i < CONNECTIONS_PAST_THE_BOUND; ++i) {
    const RawClient opened_and_closed(cluster.home(MASTER), STRANGER);
  }
  RawClient next(cluster.home(MASTER), STRANGER);
  EXPECT_EQ(next.call(request(GET_VALUE, "DATABASE.missing")).code(),
            QELIX_ERR_TOO_MANY_CONNECTIONS);
  // Every refusal is accounted for, those of the requests that filled the bound too. The select
  // thread, which refuses a connection, knows its user by number alone.
  const size_t refused = QELATH_USER_MAX_CONNECTIONS + CONNECTIONS_PAST_THE_BOUND + 1;
  const std::string stranger_id = std::to_string(getpwnam(STRANGER)->pw_uid);
  const auto summed = [&] {
    return summed_up(MASTER, STRANGER, "") + summed_up(MASTER, stranger_id, "");
  };
  EXPECT_TRUE(wait_until([&] { return summed() >= refused; })) << summed();
  EXPECT_THAT(text_of(MASTER, true), testing::Not(testing::ContainsRegex(FORMAT_SIGN)));
  const uintmax_t growth = size_of_all(MASTER) - size_before;
  std::cout << refused << " connections refused, " << growth << " bytes more\n";
  EXPECT_LE(growth, CONNECTIONS_GROWTH);
}

}  // namespace
