// The library as its users meet it: from C, through the shared object, and installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "support/client.h"
#include "support/cluster.h"

namespace {

void expect_success(const Arguments& command, const Environment& environment = {}) {
  const Outcome outcome = run(command, environment);
  EXPECT_EQ(outcome.status, 0) << command.front() << ": " << outcome.output;
}

// The arguments come by value, so the program's path can be put in front of them. The first one
// given is the mode that every_call runs in, and KYTREL_HOME selects the node it works as.
void call_everything(const Cluster& cluster, uint32_t node, Arguments arguments) {
  arguments.insert(arguments.begin(), program_path("every_call"));
  expect_success(arguments, {{"KYTREL_HOME", cluster.home(node)}});
}

// The 1 picks the first capture group of each match, so a pattern may look at what surrounds a
// name without returning it. A set drops repeats and order, so names from a header and from nm can
// be compared.
std::set<std::string> matches(const std::string& text, const char* pattern) {
  const std::regex expression(pattern);
  return {std::sregex_token_iterator(text.begin(), text.end(), expression, 1), {}};
}

TEST(PlainC, WorksOnStorage) {
  const Cluster cluster({.devices = 2});
  call_everything(cluster, 1, {"storage", cluster.scratch() / "spare"});
}

TEST(PlainC, WorksInsideTheServer) { call_everything(Cluster(), 1, {"server"}); }

TEST(PlainC, WorksAsAClientAndRestoresItsBackup) {
  Cluster cluster({.nodes = 2});
  cluster.start_all();
  const TempDir backups;
  call_everything(cluster, 2, {"client", backups.path()});
  const std::string file =
      Client(cluster.home(1)).text("SYSTEM.VUX.MANUALBACKUP.ITEMS.0.FILENAME").data;
  // The key was written before the backup was taken. With it removed, a restore that does nothing
  // cannot pass the last check.
  EXPECT_EQ(Client(cluster.home(1)).remove("DATABASE.made"), QELIX_OK);
  cluster.stop_all();

  call_everything(cluster, 1, {"restore", backups / file});
  EXPECT_EQ(Client(cluster.home(1), QELIX_LEVEL_STORAGE_READ).text("DATABASE.made"), "two");
}

TEST(SharedLibrary, ExportsTheHeadersFunctionsAndNothingElse) {
  const auto declared =
      matches(read_file(QELIX_SOURCE_DIR "/include/qelix.h"), R"(\nQELIX_API [^(]*\b(\w+)\()");
  const auto symbols = [](const char* which, const std::string& file) {
    return run({"nm", "--dynamic", which, file}).output;
  };
  EXPECT_EQ(matches(symbols("--defined-only", QELIX_BUILD_DIR "/lib/libqelix.so"), R"( (\S+)\n)"),
            declared);
  // every_call must import just what the header declares, so a function added to the header fails
  // here until every_call calls it too.
  EXPECT_EQ(
      matches(symbols("--undefined-only", program_path("every_call")), R"( ((qelix|pkg)_\w+)\n)"),
      declared);
}

TEST(Installation, BuildsTheExampleThroughPkgConfigAndCMakeAndRunsIt) {
  const TempDir directory;
  const std::string prefix = directory / "prefix";
  const std::string examples = QELIX_SOURCE_DIR "/examples";
  const std::string sanitizers = QELIX_SANITIZERS;
  const std::string flags = sanitizers.empty() ? "" : "-fsanitize=" + sanitizers;
  expect_success({"cmake", "--install", QELIX_BUILD_DIR, "--prefix", prefix});

  // The shell takes the two words after the script as $0, the source, and $1, the program to
  // write. CFLAGS stands unquoted so that it vanishes when empty, and the rpath lets the writer
  // find the installed library when it runs.
  expect_success({"sh", "-c",
                  "cc $CFLAGS \"$0\" $(pkg-config --cflags --libs qelix) -o \"$1\" "
                  "-Wl,-rpath,$(pkg-config --variable=libdir qelix)",
                  examples + "/greeting.c", directory / "writer"},
                 {{"PKG_CONFIG_PATH", prefix + "/lib/pkgconfig"}, {"CFLAGS", flags}});
  expect_success({"cmake", "-G", "Ninja", "-S", examples, "-B", directory / "reader",
                  "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_FLAGS=" + flags});
  expect_success({"cmake", "--build", directory / "reader"});

  expect_success({prefix + "/bin/vuxconfig", "-setup", directory / "cluster"});
  const Environment node = {{"KYTREL_HOME", directory / "cluster/node1"}};
  Process server({prefix + "/bin/yebd"}, node);
  ASSERT_TRUE(server.wait_for_output("ready")) << server.output();
  expect_success({directory / "writer", "installed"}, node);
  EXPECT_EQ(run({directory / "reader/greeting"}, node).output, "installed\n");
}

}  // namespace
