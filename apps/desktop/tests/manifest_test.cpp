// The announcement as the upgrade reads it, and the package file name it may name.
#include <gtest/gtest.h>

#include <string>

#include "host/daemon/upgrade.hpp"

namespace {

namespace upgrade = halvex_desktop::upgrade;

TEST(PackageManifest, DecodesBothKeysUntrimmedAndIgnoresOthers) {
  // The version comes back with both surrounding spaces, so a caller cannot count on
  // parse_manifest having trimmed it. The unknown key x does not make the decode fail.
  auto manifest = upgrade::parse_manifest(R"({"version":" 0.2.0 ","deb_filename":"hal-vex_0.2.0_amd64.deb","x":1})");
  ASSERT_TRUE(manifest) << manifest.error().full();
  EXPECT_EQ(manifest->version, " 0.2.0 ");
  EXPECT_EQ(manifest->deb_filename, "hal-vex_0.2.0_amd64.deb");
}

TEST(PackageManifest, RefusesMissingRepeatedOrMistypedKeys) {
  // Each body breaks one rule. A second "version" refuses the whole manifest instead of letting
  // the last value win, and null counts as a wrong type.
  for (const char* body : {R"({"version":"0.2.0"})", R"({"deb_filename":"a.deb"})",
                           R"({"version":"0.2.0","deb_filename":"a.deb","version":"0.3.0"})",
                           R"({"version":2,"deb_filename":"a.deb"})", R"({"version":"0.2","deb_filename":null})",
                           R"(["version"])", "not json"}) {
    EXPECT_FALSE(upgrade::parse_manifest(body)) << body;
  }
}

struct FileNameCase {
  std::string name;
  std::string error;  // empty: accepted
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// FileNameCase. PrintToString quotes and escapes the name, which keeps the tab visible in a
// failure.
void PrintTo(const FileNameCase& c, std::ostream* out) { *out << testing::PrintToString(c.name); }

class DebFilename : public testing::TestWithParam<FileNameCase> {};

TEST_P(DebFilename, StaysInsideTheInstallerDirectory) {
  const auto checked = upgrade::check_deb_filename(GetParam().name);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(checked) << GetParam().name << ": " << checked.error().full();
  } else {
    ASSERT_FALSE(checked) << GetParam().name;
    EXPECT_EQ(checked.error().full(), GetParam().error) << GetParam().name;
  }
}

constexpr const char* kBlank = "manifest sem deb_filename";
constexpr const char* kBad = "manifest com deb_filename inválido";

// Plain subdirectories pass, as do "+" and "~". Only an empty or all-blank name gives kBlank: "
// a.deb" has a stray space but also text, so it gives kBad. "%2F" is refused as written, without
// being decoded first.
INSTANTIATE_TEST_SUITE_P(
    Table, DebFilename,
    testing::Values(FileNameCase{"hal-vex_0.2.0_amd64.deb", ""}, FileNameCase{"pool/main/h/hal-vex_1.0+b1~rc1.deb", ""},
                    FileNameCase{"", kBlank}, FileNameCase{"  \t", kBlank}, FileNameCase{"../halvex.deb", kBad},
                    FileNameCase{"pool/../../etc/x.deb", kBad}, FileNameCase{"./a.deb", kBad},
                    FileNameCase{"/abs.deb", kBad}, FileNameCase{"a//b.deb", kBad}, FileNameCase{"dir/", kBad},
                    FileNameCase{"a.deb?x=1", kBad}, FileNameCase{"a.deb#frag", kBad},
                    FileNameCase{" a.deb", kBad}, FileNameCase{"a%2F..%2Fb.deb", kBad},
                    FileNameCase{"a\\b.deb", kBad}, FileNameCase{"n\xC3\xA3o.deb", kBad}));

}  // namespace
