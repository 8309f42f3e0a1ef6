// A write from the remote side over a file the user is editing, with the user's edit landing in
// the last moment: after the check that the file still holds what was read, before or around the
// rename. Real files; the moment is reached through the file-operation seam.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_internal.hpp"
#include "forwarding_file_ops.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Result;
using platform::Status;
using sync_core::engine::detail::ExpectedLocal;
using sync_core::engine::detail::write_file_now;

enum class Meddling {
  kNone,
  kAppendAfterCheck,           // an open descriptor's append reaches the old file
  kAppendThenReplacedAgain,    // the same, and then another program saves the file anew
  kCreatedAfterCheck,          // a new file appears where none was
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void append(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The system's operations; the user's edit strikes right after the writer's own check passed.
class MeddlingFileOps final : public engine_test::ForwardingFileOps {
 public:
  explicit MeddlingFileOps(Meddling meddling) : meddling_(meddling) {}

  Status write_durable(const fs::path& path, std::string_view bytes, mode_t mode,
                       const platform::files::BeforeReplace& before_replace,
                       platform::files::Replace replace) override {
    const auto checked_then_meddled = [&]() -> Status {
      if (before_replace) {
        if (Status go_on = before_replace(); !go_on) return go_on;
      }
      switch (meddling_) {
        case Meddling::kNone:
          break;
        case Meddling::kAppendAfterCheck:
        case Meddling::kAppendThenReplacedAgain:
          append(path, "typed just now\n");
          break;
        case Meddling::kCreatedAfterCheck:
          std::ofstream(path) << "the user's new file\n";
          break;
      }
      return {};
    };
    HX_TRY_VOID(ForwardingFileOps::write_durable(path, bytes, mode, checked_then_meddled, replace));
    if (meddling_ == Meddling::kAppendThenReplacedAgain) {
      const fs::path saved = path.parent_path() / "editor-save";
      std::ofstream(saved) << "saved by another program\n";
      fs::rename(saved, path);
    }
    return {};
  }

 private:
  Meddling meddling_;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "guarded-replace-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

struct Case {
  const char* name;
  Meddling meddling;
  bool file_before;            // whether the writer found a file when it read
  bool written;                // the remote text is in place
  const char* file_after;      // the file's content afterwards
  const char* stranded;        // what the caller must keep elsewhere, if anything
};

TEST(GuardedReplaceTest, AnEditInTheLastMomentIsNeverWrittenOver) {
  const std::vector<Case> cases = {
      {"quiet", Meddling::kNone, true, true, "from the web\n", nullptr},
      {"append", Meddling::kAppendAfterCheck, true, false, "as read\ntyped just now\n", nullptr},
      {"append, then saved anew", Meddling::kAppendThenReplacedAgain, true, false, "saved by another program\n",
       "as read\ntyped just now\n"},
      {"quiet, no file", Meddling::kNone, false, true, "from the web\n", nullptr},
      {"created meanwhile", Meddling::kCreatedAfterCheck, false, false, "the user's new file\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path file = dir.path() / "notes.md";
    ExpectedLocal expected{.text = std::nullopt, .limit = 1 << 20};
    if (c.file_before) {
      std::ofstream(file) << "as read\n";
      expected.text = "as read\n";
    }
    MeddlingFileOps ops(c.meddling);

    const auto outcome = write_file_now(ops, file, "from the web\n", expected);

    EXPECT_EQ(outcome.written, c.written);
    EXPECT_EQ(slurp(file), c.file_after);
    if (c.stranded) {
      ASSERT_TRUE(outcome.stranded.has_value());
      EXPECT_EQ(*outcome.stranded, c.stranded);
    } else {
      EXPECT_FALSE(outcome.stranded.has_value());
    }
    // No second name, no temporary file left beside it.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"notes.md"});
  }
}

}  // namespace
