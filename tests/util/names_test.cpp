// Key names, value types, hashes, versions and paths.
#include <gtest/gtest.h>

#include "util/hash.h"
#include "util/key_name.h"
#include "util/paths.h"
#include "util/versions.h"

namespace {

using namespace std::string_view_literals;

TEST(KeyNames, EveryComponentHasOneTo255Characters) {
  const std::string longest(255, 'x');
  // The limit holds for each component, not for the whole name, and spaces and bytes above 0x7f
  // are allowed.
  for (const std::string& name : {longest, "A." + longest + ".B", std::string(" .%_\xff")}) {
    EXPECT_TRUE(u_check_keycomp(name)) << name;
  }
  for (const char* name : {"", ".", ".SYSTEM", "SYSTEM.", "SYSTEM..VUX"}) {
    EXPECT_FALSE(u_check_keycomp(name)) << name;
  }
  EXPECT_FALSE(u_check_keycomp("A." + longest + "x"));
}

TEST(KeyNames, SplitIntoDepthLastComponentAndPrefix) {
  const auto split = [](std::string_view name) {
    const KeyNameParts parts = qelu_get_keydepth(name);
    return std::tuple(parts.depth, parts.last, parts.prefix);
  };
  EXPECT_EQ(split("SYSTEM.VUX.BACKUP"), std::tuple(3U, "BACKUP"sv, "SYSTEM.VUX"sv));
  // A name of one component has a single space as its prefix, not an empty text.
  EXPECT_EQ(split("SYSTEM"), std::tuple(1U, "SYSTEM"sv, " "sv));
}

TEST(KeyNames, AFullSubkeyNameMustLieBelowItsParent) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"SYSTEM.VUX.BACKUP.LOC", "BACKUP.LOC"},
      {"BACKUP.LOC", "BACKUP.LOC"},
      {"SYSTEMS.VUX", "SYSTEMS.VUX"},
      {"SYSTEM", std::nullopt},
      {"SYSTEM.VUX", std::nullopt},
      {"SYSTEM.VUX_.A", std::nullopt},
      {"SYSTEM.NAX.BACKUP", std::nullopt},
  };
  // A name that starts with another first component than the parent's counts as relative already
  // and comes back unchanged. One that shares SYSTEM must go on below SYSTEM.VUX, compared by
  // whole components, so SYSTEM.VUX_.A is refused, as is the parent itself.
  for (const auto& [subkey, relative] : cases) {
    EXPECT_EQ(u_ator("SYSTEM.VUX", subkey), relative) << subkey;
  }
}

TEST(Values, TheSizeAndTheEndMustFitTheType) {
  // Type 1 takes 4 bytes and type 2 takes 8; type 3 must end in one zero byte and type 4 in two.
  // The sv suffix keeps those zeros, which a plain literal would lose by ending at the first.
  const ValueView good[] = {{0, ""},     {1, "1234"},   {2, "12345678"},
                            {3, "\0"sv}, {4, "\0\0"sv}, {5, ""}};
  const ValueView bad[] = {{0, "x"},  {1, "123"},  {2, "1234"},  {3, ""},
                           {3, "ab"}, {4, "\0"sv}, {4, "a\0"sv}, {6, ""}};
  for (const ValueView value : good) EXPECT_TRUE(qelix_check_value_type(value)) << value.type;
  for (const ValueView value : bad) EXPECT_FALSE(qelix_check_value_type(value)) << value.type;
}

TEST(Hashes, HaveTheirKnownValues) {
  EXPECT_EQ(u_lookup2("abc", 0x3E6B2FCF), 0x6CC4E333U);
  EXPECT_EQ(u_hash_str("abc", 50), 13U);
  EXPECT_EQ(u_hash_str("", 50), 1U);
  // The byte 0xe9 pins down how values above 0x7f are widened before they enter the sum.
  EXPECT_EQ(u_lookup2("Four score and seven y\xe9rs ago, ....", 7), 0xF4EF5ED0U);
}

TEST(Versions, OnlyTheFirstTwoNumbersDecideCompatibility) {
  using enum Compatibility;
  const std::tuple<const char*, const char*, Compatibility> cases[] = {
      {"11.2.0.1.0", "11.1.0.7.0", COMPATIBLE},
      {"12.1.0.0.0", "11.2.0.1.0", COMPATIBLE},
      {"11.2.0.1.0", "11.2.9.3.0", COMPATIBLE},
      {"11.1.0.7.0", "11.2.0.1.0", INCOMPATIBLE},
      {"10.9.0.0.0", "11.1.0.0.0", INCOMPATIBLE},
      {"11.2.0.1.0", "abc", BAD_INPUT},
      {"", "11.2.0.1.0", BAD_INPUT},
  };
  // The program must be at least as new as what is kept. The first number decides before the
  // second, so 12.1 accepts 11.2, while 10.9 does not accept 11.1.
  for (const auto& [program, kept, result] : cases) {
    EXPECT_EQ(u_version_compatible(program, kept), result) << program << " on " << kept;
  }
}

TEST(Paths, BackupsLieInTheHomeOrInDeveloperModeAmongItsLogs) {
  EXPECT_EQ(udp_get_backup_loc(false, "/home", "north"), "/home/cdata/north");
  EXPECT_EQ(udp_get_backup_loc(true, "/home", "north"), "/home/log/fesk");
  // The path would have 12 + 250 = 262 characters; it is refused, not cut short.
  EXPECT_EQ(udp_get_backup_loc(false, "/home", std::string(250, 'x')), std::nullopt);
}

}  // namespace
