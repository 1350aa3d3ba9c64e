// Sets up a cluster, and exports and imports its registry for a format upgrade.
#include <cstdio>
#include <cstdlib>

#include "open_store.h"
#include "options.h"
#include "setup.h"

namespace {

// Differs from EXIT_FAILURE, so a calling script can tell a wrong command line from a deed that
// failed.
constexpr int EXIT_USAGE = 2;

constexpr const char* USAGE =
    "Usage: vuxconfig -setup DIR [-nodes N] [-devices K] [-misscount SECONDS]\n"
    "                 [-activeversion V] [-format 2] [-etcd URL[,URL...]] [-addresses A[,A...]]\n"
    "       vuxconfig -export FILE [-offline]\n"
    "       vuxconfig -import FILE [-online] -vuxid ID\n"
    "\n"
    "-setup   makes the homes DIR/node1 to DIR/nodeN, and DIR/shared with the K devices.\n"
    "         Defaults: 1 node, 1 device, misscount 5, this software's version and format, the\n"
    "         embedded membership, and 127.0.0.1 for every node without an address.\n"
    "-export  writes the cluster registry of the home that KYTREL_HOME names to FILE.\n"
    "-import  replaces the keys of that registry, whose id must be ID, by those of FILE, and "
    "leaves\n"
    "         it in the current format. Outside a format upgrade, no server may be running.\n";

void export_registry(std::span<char*> arguments) {
  const Options options(arguments, {"-export"}, {"-offline"});
  // The opened store is a temporary that lives to the end of this statement, so its error text is
  // read before the store is closed.
  require_success(qelp_export(open_cluster_store().get(), options.text("-export")), "export");
}

void import_registry(std::span<char*> arguments) {
  const Options options(arguments, {"-import", "-vuxid"}, {"-online"});
  // Read before the store is opened, so a missing id, or an id of 0, fails without touching the
  // registry.
  const uint32_t id = options.number("-vuxid", 1, UINT32_MAX);
  require_success(qelp_import(open_cluster_store().get(), options.text("-import"), id), "import");
}

void run(std::span<char*> arguments) {
  // Without arguments the command is empty and ends in the UsageError below. It stays in the span,
  // because -setup, -export and -import are themselves options with a value.
  const std::string_view command = arguments.empty() ? "" : arguments.front();
  if (command == "-setup") {
    set_up_cluster(arguments);
  } else if (command == "-export") {
    export_registry(arguments);
  } else if (command == "-import") {
    import_registry(arguments);
  } else if (command == "-help") {
    std::fputs(USAGE, stdout);
  } else {
    throw UsageError("the first argument must be -setup, -export, -import or -help");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // UsageError is also a std::exception, so its handler must stay first, or the usage text would
  // not be printed.
  try {
    // With argc 0 there is no program name to skip, and subspan(1) of an empty span would be
    // undefined.
    run(std::span(argv, argc).subspan(argc > 0 ? 1 : 0));
    return EXIT_SUCCESS;
  } catch (const UsageError& error) {
    std::fprintf(stderr, "vuxconfig: %s\n\n%s", error.what(), USAGE);
    return EXIT_USAGE;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vuxconfig: %s\n", error.what());
    return EXIT_FAILURE;
  }
}
