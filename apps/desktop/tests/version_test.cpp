// Version comparison of the update check.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "commands/update_commands.hpp"

namespace {

using halvex_desktop::commands::version_gt;

struct VersionCase {
  std::string a;
  std::string b;
  bool greater;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << "'" << c.a << "' > '" << c.b << "'"; }

class VersionGt : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionGt, ComparesDottedNumbers) {
  const auto& c = GetParam();
  EXPECT_EQ(version_gt(c.a, c.b), c.greater) << "'" << c.a << "' > '" << c.b << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionGt,
    testing::Values(VersionCase{"0.1.36", "0.1.36", false}, VersionCase{"0.1.37", "0.1.36", true},
                    VersionCase{"0.2", "0.1.99", true}, VersionCase{" v0.1.40 ", "0.1.36", true},
                    VersionCase{"", "0.1.36", false}, VersionCase{"0.1.36.1", "0.1.36", true},
                    VersionCase{"abc", "0", false}, VersionCase{"0.1.36", "v0.1.36", false},
                    // numbers, not text: 10 > 9; trailing zeros count as missing pieces
                    VersionCase{"1.10", "1.9", true}, VersionCase{"1.2.0", "1.2", false},
                    VersionCase{"1.2", "1.2.0", false},
                    // a piece that is not a whole number reads as 0
                    VersionCase{"0.1.36-beta", "0.1.36", false}, VersionCase{"0.1.36", "0.1.36-beta", true},
                    // two leading v's both go; an upper-case V does not
                    VersionCase{"vv2", "1", true}, VersionCase{"V2", "1", false},
                    // one "+" per piece, blanks around pieces, overflow reads as 0
                    VersionCase{"0.+2", "0.1", true}, VersionCase{"0.++2", "0.1", false},
                    VersionCase{"1. 2 .3", "1.2.2", true},
                    VersionCase{"18446744073709551615", "18446744073709551614", true},
                    VersionCase{"18446744073709551616", "1", false}));

}  // namespace
