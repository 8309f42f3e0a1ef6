#pragma once
// The driver's record of one trial: every action in order (written out as the action list kept
// with a failed trial), and what the checks need to trace each local edit. An edit appends a line
// holding a unique marker; a file is known by the chain of paths the service's renames gave it,
// and a delete of any of them (on either side) may excuse the markers it held.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace crash_run {

enum class Side { kLocal, kRemote };

class Ledger {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ledger(std::string marker_prefix);

  // A path the driver made up is given to a new file; an edit of an unknown path starts one too.
  void created(Side side, const std::string& path);
  // Answers the text of the line a local edit appends ("[<prefix>-L<n>] <path>\n") and records it.
  std::string next_local_mark(const std::string& path);
  // The last local mark could not be written after all.
  void forget_last_mark();
  // The line a remote edit appends; remote marks are not traced, only kept apart from local ones.
  std::string next_remote_mark(const std::string& path);
  void deleted(Side side, const std::string& path);
  void renamed_remotely(const std::string& from, const std::string& to);
  // The driver's remote edit was based on a version older than the one it replaced (the runner
  // committed in between), so it may have dropped local marks: they are excused as by a delete.
  void overwritten_remotely(const std::string& path);
  // Anything else worth reading in the action list: kills, restarts, faults.
  void note(std::string_view text);

  struct Mark {
    std::string token;  // what the checks look for, e.g. "[s42-L7]"
    std::string path;   // where it was written
    std::size_t file;   // the file it belongs to
    Clock::time_point at;
  };
  const std::vector<Mark>& local_marks() const { return marks_; }
  // Every path the file has had, in order.
  const std::vector<std::string>& paths_of(std::size_t file) const { return files_.at(file).paths; }
  // A delete of the file after the mark was written, or a delete on the service at any time (the
  // local side may have edited on after it before hearing of it): the mark may rightly be gone.
  bool excused(const Mark& mark) const;
  // Every path the driver ever named, on either side.
  bool known_path(const std::string& path) const { return by_path_.contains(path); }

  // The action list, one action a line with its offset in ms and its UTC time.
  std::string text() const;
  bool write_to(const std::filesystem::path& file) const;

 private:
  struct File {
    std::vector<std::string> paths;
    std::vector<std::pair<Side, Clock::time_point>> deletes;
  };
  std::size_t file_at(const std::string& path);
  void log(std::string line);

  std::string prefix_;
  Clock::time_point start_ = Clock::now();
  std::vector<File> files_;
  std::map<std::string, std::size_t> by_path_;
  std::vector<Mark> marks_;
  std::size_t local_marks_ = 0;  // issued, so a forgotten mark's token is never reused
  std::size_t remote_marks_ = 0;
  std::vector<std::string> actions_;
};

}  // namespace crash_run
