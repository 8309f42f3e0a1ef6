#include "sync_core/merge.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "line_diff.hpp"

namespace sync_core::merge {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Line splitting

TEST(MergeLineSplitTest, LinesKeepTheirOwnEnds) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\nb", {"a\n", "b"}},
      {"a\nb\n", {"a\n", "b\n"}},
      {"\n\n", {"\n", "\n"}},
      {"a\r\nb\r", {"a\r\n", "b\r"}},
      {"a\rb\n", {"a\r", "b\n"}},
      {"\r\r\n\r", {"\r", "\r\n", "\r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.lines) << "text: " << testing::PrintToString(c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Conflict marker stripping

TEST(MergeStripMarkersTest, KeepsLocalBlocksAndOrdinaryText) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"whole block keeps the local side",
       "p\n<<<<<<< HALVEX_LOCAL\nmine\n=======\ntheirs\n>>>>>>> HALVEX_REMOTE\nq\n", "p\nmine\nq\n"},
      {"separator outside a local block is text and the missing final line feed stays", "p\n=======\nq",
       "p\n=======\nq"},
      {"remote marker outside a skipped block is text", "a\n>>>>>>> HALVEX_REMOTE\nb\n",
       "a\n>>>>>>> HALVEX_REMOTE\nb\n"},
      {"unterminated block drops everything after its separator",
       "p\n<<<<<<< HALVEX_LOCAL\nmine\n=======\ntheirs\nmore\n", "p\nmine\n"},
      {"local marker without separator keeps the rest", "p\n<<<<<<< HALVEX_LOCAL\nmine\nq", "p\nmine\nq"},
      {"CR LF is replaced and markers still match",
       "a\r\n<<<<<<< HALVEX_LOCAL\r\nm\r\n=======\r\nt\r\n>>>>>>> HALVEX_REMOTE\r\nb", "a\nm\nb"},
      {"markers must match the whole line", "<<<<<<< HALVEX_LOCAL \nx\n ======= \n>>>>>>> HALVEX_REMOTEx\n",
       "<<<<<<< HALVEX_LOCAL \nx\n ======= \n>>>>>>> HALVEX_REMOTEx\n"},
      {"a new local marker ends a skipped block",
       "<<<<<<< HALVEX_LOCAL\na\n=======\nb\n<<<<<<< HALVEX_LOCAL\nc\n=======\nd\n>>>>>>> HALVEX_REMOTE\ne\n",
       "a\nc\ne\n"},
      {"two blocks in a row", "<<<<<<< HALVEX_LOCAL\n1\n=======\n2\n>>>>>>> HALVEX_REMOTE\n"
                              "<<<<<<< HALVEX_LOCAL\n3\n=======\n4\n>>>>>>> HALVEX_REMOTE\n",
       "1\n3\n"},
      {"trailing marker without line feed leaves no line feed", "a\n<<<<<<< HALVEX_LOCAL", "a"},
      {"empty lines survive", "\n\nx\n\n", "\n\nx\n\n"},
      {"empty text", "", ""},
      {"CR LF is replaced in one pass", "a\r\r\nb", "a\r\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_conflict_markers(c.text), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The merge itself

struct MergeCase {
  const char* name;
  std::string local;
  std::string remote;
  bool prefer_local;
  MergeResult expected;
};

TEST(MergeTextTest, MergesOrKeepsOneSideAsSpecified) {
  const std::vector<MergeCase> cases = {
      // E = 2, C = 4: ratio 0.667 merges.
      {"one differing line", "a\nb\n", "a\nc\n", true, {"a\nb\nc\n", true}},
      {"one differing line, remote preferred", "a\nb\n", "a\nc\n", false, {"a\nb\nc\n", true}},
      // E = 0, C = 4: ratio 1.
      {"nothing in common keeps local", "x\n", "y\n", true, {"x\n", false}},
      {"nothing in common keeps remote", "x\n", "y\n", false, {"y\n", false}},
      // E = 7, C = 9 + 9 = 18: ratio exactly 0.72 still merges.
      {"ratio exactly at the limit", "common\nxxxxxxxx\n", "common\nyyyyyyyy\n", true,
       {"common\nxxxxxxxx\nyyyyyyyy\n", true}},
      // E = 7, C = 9 + 10 = 19: ratio 0.731.
      {"ratio just above the limit keeps local", "common\nxxxxxxxx\n", "common\nyyyyyyyyy\n", true,
       {"common\nxxxxxxxx\n", false}},
      {"ratio just above the limit keeps remote", "common\nxxxxxxxx\n", "common\nyyyyyyyyy\n", false,
       {"common\nyyyyyyyyy\n", false}},
      {"CR LF and LF forms are equal", "a\r\nb\r\n", "a\nb\n", true, {"a\nb\n", true}},
      {"equal texts", "same\ntext", "same\ntext", false, {"same\ntext", true}},
      {"empty local gives the stripped remote", "",
       "<<<<<<< HALVEX_LOCAL\r\nm\r\n=======\r\nt\r\n>>>>>>> HALVEX_REMOTE\r\nz\r\n", true, {"m\nz\n", true}},
      {"empty remote gives the local", "a\r\nb", "", false, {"a\nb", true}},
      {"local empty after stripping", "<<<<<<< HALVEX_LOCAL\n=======\nold\n>>>>>>> HALVEX_REMOTE\n", "r\n", true,
       {"r\n", true}},
      {"equal after stripping markers", "a\n<<<<<<< HALVEX_LOCAL\nb\n=======\nc\n>>>>>>> HALVEX_REMOTE\n",
       "a\r\nb\r\n", true, {"a\nb\n", true}},
      // L = a, b (no line feed); R = a, b, c (no line feed): L's last line joins R's next one.
      {"missing final line feed joins lines", "a\nb", "a\nb\nc", true, {"a\nbb\nc", true}},
      // "x" and "x\n" are different lines: E = 2, C = 3.
      {"line end is part of the line", "a\nx", "a\nx\n", true, {"a\nxx\n", true}},
      // E = 4, C = 6 + 3 = 9: local lines of a stretch come before the remote ones.
      {"local lines first within a stretch", "a\nl1\nl2\nz\n", "a\nr1\nz\n", false, {"a\nl1\nl2\nr1\nz\n", true}},
      {"lone carriage returns end lines", "a\rb\r", "a\rc\r", true, {"a\rb\rc\r", true}},
      {"insertions on both sides", "top\nmine\nmid\nbottom\n", "top\nmid\ntheirs\nbottom\n", true,
       {"top\nmine\nmid\ntheirs\nbottom\n", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_text_automatic(c.local, c.remote, c.prefer_local), c.expected) << c.name;
    if (c.prefer_local) {
      EXPECT_EQ(merge_text_preserve_both(c.local, c.remote), c.expected) << c.name << " (preserve both)";
    }
  }
}

// Where several shortest scripts exist, the merged text shows which one the search picked; these
// results were checked against an independent implementation of the same search.
TEST(MergeTextTest, AmbiguousAlignmentsFollowTheSearchOrder) {
  const std::vector<MergeCase> cases = {
      {"swapped pair", "a\nb\n", "b\na\n", true, {"b\na\nb\n", true}},
      {"shifted alternation", "x\ny\nx\ny\n", "y\nx\ny\nx\n", true, {"y\nx\ny\nx\ny\n", true}},
      {"nested braces", "{\n}\n{\n}\n", "{\n{\n}\n}\n", true, {"{\n{\n}\n{\n}\n", true}},
      {"repeated lines", "a\nb\nc\nc\nc\nc\na\n", "c\nb\nb\na\nb\nb\nc\na\na\nc\na\n", true,
       {"c\nb\nb\na\nb\nb\nc\nc\nc\na\na\nc\na\n", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_text_automatic(c.local, c.remote, c.prefer_local), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The diff: validity and minimality

struct Rng {
  std::mt19937 engine;
  explicit Rng(std::uint32_t seed) : engine(seed) {}
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
};

// Length of the longest common subsequence, by the quadratic table.
std::size_t lcs_length(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = a[i - 1] == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Checks that the runs turn `a` into `b`, have the documented shape, and returns the number of
// removed plus inserted elements.
template <class T>
std::size_t check_script(const std::vector<T>& a, const std::vector<T>& b, const std::vector<EditRun>& runs) {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t changed = 0;
  std::vector<T> rebuilt_a;
  std::vector<T> rebuilt_b;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i];
    EXPECT_GT(run.length, 0u);
    if (i > 0) {
      const auto previous = runs[i - 1].kind;
      EXPECT_FALSE(previous == run.kind) << "adjacent runs of one kind at " << i;
      EXPECT_FALSE(previous == EditKind::kInsert && run.kind == EditKind::kRemove) << "insertion before removal";
    }
    EXPECT_EQ(run.old_start, x);
    EXPECT_EQ(run.new_start, y);
    switch (run.kind) {
      case EditKind::kEqual:
        for (std::size_t k = 0; k < run.length; ++k) {
          EXPECT_EQ(a.at(x + k), b.at(y + k));
          rebuilt_a.push_back(a.at(x + k));
          rebuilt_b.push_back(b.at(y + k));
        }
        x += run.length;
        y += run.length;
        break;
      case EditKind::kRemove:
        for (std::size_t k = 0; k < run.length; ++k) rebuilt_a.push_back(a.at(x + k));
        x += run.length;
        changed += run.length;
        break;
      case EditKind::kInsert:
        for (std::size_t k = 0; k < run.length; ++k) rebuilt_b.push_back(b.at(y + k));
        y += run.length;
        changed += run.length;
        break;
    }
  }
  EXPECT_EQ(rebuilt_a, a);
  EXPECT_EQ(rebuilt_b, b);
  return changed;
}

TEST(MergeDiffTest, RandomSequencesGetAValidShortestScript) {
  Rng rng(20240611);
  for (int round = 0; round < 4000; ++round) {
    const std::size_t alphabet = 1 + rng.below(4);
    std::vector<std::uint32_t> a(rng.below(14));
    std::vector<std::uint32_t> b(rng.below(14));
    for (auto& v : a) v = static_cast<std::uint32_t>(rng.below(alphabet));
    for (auto& v : b) v = static_cast<std::uint32_t>(rng.below(alphabet));
    const auto runs = diff_ids(a, b);
    const std::size_t changed = check_script(a, b, runs);
    ASSERT_EQ(changed, a.size() + b.size() - 2 * lcs_length(a, b)) << "round " << round;
    if (testing::Test::HasFailure()) FAIL() << "round " << round;
  }
}

TEST(MergeDiffTest, LongerEditedSequencesGetAShortestScript) {
  Rng rng(77);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::uint32_t> a(200 + rng.below(200));
    for (auto& v : a) v = static_cast<std::uint32_t>(rng.below(6));
    std::vector<std::uint32_t> b;
    for (const auto v : a) {
      const std::size_t roll = rng.below(10);
      if (roll == 0) continue;                                             // removed
      if (roll == 1) b.push_back(static_cast<std::uint32_t>(rng.below(6)));  // inserted before
      b.push_back(v);
    }
    const auto runs = diff_ids(a, b);
    ASSERT_EQ(check_script(a, b, runs), a.size() + b.size() - 2 * lcs_length(a, b)) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------------
// Comparison with outside tools on generated texts

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "merge-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  fs::path write(const std::string& name, const std::string& content) const {
    const fs::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
  }

 private:
  fs::path path_;
};

struct CommandOutput {
  std::string out;
  int exit_code;
};

// The paths come from mkdtemp and fixed names, so they hold no quote characters.
CommandOutput run_command(const std::string& command) {
  CommandOutput result{{}, -1};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool have_tool(const char* probe) { return run_command(std::string(probe) + " >/dev/null 2>&1").exit_code == 0; }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Inserts `count` new lines, named after `side`, at random places in [from, to) of `base`.
std::vector<std::string> with_insertions(const std::vector<std::string>& base, std::size_t from, std::size_t to,
                                         std::size_t count, const std::string& side, Rng& rng) {
  std::vector<std::vector<std::string>> before(base.size() + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = from + rng.below(to - from);
    before[at].push_back(side + " line " + std::to_string(i));
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i <= base.size(); ++i) {
    for (auto& line : before[i]) out.push_back(line);
    if (i < base.size()) out.push_back(base[i]);
  }
  return out;
}

// Where each side only added lines, a three-way merge against the original agrees with the
// two-way union: both must contain every added line in the same place.
TEST(MergeAgainstGitTest, SeparateAdditionsMergeLikeAThreeWayMerge) {
  if (!have_tool("git --version")) GTEST_SKIP() << "git is not installed";
  TempDir dir;
  Rng rng(4242);
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> base;
    const std::size_t size = 40 + rng.below(80);
    for (std::size_t i = 0; i < size; ++i) base.push_back("base " + std::to_string(i) + " of round " + std::to_string(round));
    // Some repeated lines make the alignment less trivial without creating ambiguity between sides.
    for (std::size_t i = 0; i < size; i += 7) base[i] = "}";

    const std::size_t split = size / 2;
    const auto ours = with_insertions(base, 1, split - 2, 1 + rng.below(6), "ours", rng);
    const auto theirs = with_insertions(base, split + 2, size, 1 + rng.below(6), "theirs", rng);

    const auto base_file = dir.write("base", join_lines(base));
    const auto ours_file = dir.write("ours", join_lines(ours));
    const auto theirs_file = dir.write("theirs", join_lines(theirs));
    const auto git = run_command("git merge-file -p " + quoted(ours_file) + " " + quoted(base_file) + " " +
                                 quoted(theirs_file) + " 2>/dev/null");
    ASSERT_EQ(git.exit_code, 0) << "git reported conflicts in round " << round;

    const auto merged = merge_text_preserve_both(join_lines(ours), join_lines(theirs));
    EXPECT_TRUE(merged.both_kept);
    EXPECT_EQ(merged.text, git.out) << "round " << round;
  }
}

// Additions at the same place conflict in a three-way merge; its union resolution puts ours
// before theirs, as the local-first order of the two-way merge does.
TEST(MergeAgainstGitTest, AdditionsAtTheSamePlaceMatchTheUnionResolution) {
  if (!have_tool("git --version")) GTEST_SKIP() << "git is not installed";
  TempDir dir;
  const std::string base = "one\ntwo\nthree\nfour\nfive\nsix\n";
  const std::string ours = "one\ntwo\nours a\nours b\nthree\nfour\nfive\nsix\nours tail\n";
  const std::string theirs = "one\ntwo\ntheirs a\nthree\nfour\ntheirs mid\nfive\nsix\n";
  const auto git = run_command("git merge-file --union -p " + quoted(dir.write("ours", ours)) + " " +
                               quoted(dir.write("base", base)) + " " + quoted(dir.write("theirs", theirs)) +
                               " 2>/dev/null");
  ASSERT_EQ(git.exit_code, 0);
  const auto merged = merge_text_preserve_both(ours, theirs);
  EXPECT_TRUE(merged.both_kept);
  EXPECT_EQ(merged.text, git.out);
}

// GNU diff with --minimal also finds a shortest script; the counts of changed lines must agree.
TEST(MergeAgainstDiffTest, ChangedLineCountMatchesMinimalDiff) {
  if (!have_tool("diff --version")) GTEST_SKIP() << "diff is not installed";
  TempDir dir;
  Rng rng(9001);
  const std::vector<std::string> vocabulary = {"{", "}", "", "return x;", "int a = 0;", "// note", "x++;", "end"};
  for (int round = 0; round < 8; ++round) {
    std::vector<std::string> old_text;
    const std::size_t size = 150 + rng.below(250);
    for (std::size_t i = 0; i < size; ++i) {
      old_text.push_back(rng.below(3) == 0 ? "unique " + std::to_string(i) : vocabulary[rng.below(vocabulary.size())]);
    }
    std::vector<std::string> new_text;
    const std::size_t edit_rate = 3 + rng.below(10);
    for (const auto& line : old_text) {
      const std::size_t roll = rng.below(edit_rate);
      if (roll == 0) continue;
      if (roll == 1) new_text.push_back(vocabulary[rng.below(vocabulary.size())]);
      if (roll == 2) {
        new_text.push_back("changed " + line);
        continue;
      }
      new_text.push_back(line);
    }

    const std::string a = join_lines(old_text);
    const std::string b = join_lines(new_text);
    const auto a_lines = split_lines(a);
    const auto b_lines = split_lines(b);
    const auto runs = diff_lines(a_lines, b_lines);
    const std::vector<std::string_view> a_vec(a_lines.begin(), a_lines.end());
    const std::vector<std::string_view> b_vec(b_lines.begin(), b_lines.end());
    const std::size_t ours = check_script(a_vec, b_vec, runs);

    const auto diff = run_command("diff --minimal " + quoted(dir.write("a", a)) + " " + quoted(dir.write("b", b)));
    ASSERT_LE(diff.exit_code, 1) << "diff failed in round " << round;
    std::size_t theirs = 0;
    for (const auto line : split_lines(diff.out)) {
      if (line.starts_with("< ") || line.starts_with("> ") || line == "<\n" || line == ">\n") ++theirs;
    }
    EXPECT_EQ(ours, theirs) << "round " << round;
    EXPECT_GT(ours, 0u);
  }
}

}  // namespace
}  // namespace sync_core::merge
