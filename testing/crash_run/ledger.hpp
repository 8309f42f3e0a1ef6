#pragma once
// The driver's record of one trial: every action in order (written out as the action list kept
// with a failed trial), and what the checks need to trace each local edit. An edit appends a line
// holding a unique marker; a file is known by the chain of paths the service's renames gave it,
// and a delete of any of them (on either side) may excuse the markers it held.
//
// It also keeps what the checks of remote edits, deletes and restores decide with: the text the
// driver last put on the service for each file, whether the folder's side ever touched the file,
// every delete with what the driver saw when it made it, every restore, and the files that a kill
// left in a state the runner rightly takes for a local edit ("tainted": the folder's text is not
// the one its database last synced, so it may merge or upload it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace crash_run {

enum class Side { kLocal, kRemote };

// How the records call a device: "A", "B", ...
std::string device_name(std::size_t device);

class Ledger {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ledger(std::string marker_prefix);

  // The folder that the local actions from now on happen in (0 until told).
  void acting_in(std::size_t device) { acting_ = device; }
  // A path the driver made up is given to a new file; an edit of an unknown path starts one too.
  void created(Side side, const std::string& path);
  // Answers the text of the line a local edit appends ("[<prefix>-L<n>] <path>\n") and records it.
  std::string next_local_mark(const std::string& path);
  // The last local mark could not be written after all.
  void forget_last_mark();
  // The line a remote edit appends; remote marks are not traced, only kept apart from local ones.
  std::string next_remote_mark(const std::string& path);
  void deleted(Side side, const std::string& path);
  // A rename on the service, or a move in a folder (of the file or of a folder above it).
  void renamed(Side side, const std::string& from, const std::string& to);
  // The driver's remote edit was based on a version older than the one it replaced (the runner
  // committed in between), so it may have dropped local marks: they are excused as by a delete.
  void overwritten_remotely(const std::string& path);
  // A conflict copy holding `text` went with a folder removed in a folder: the local marks in it
  // are excused as by a delete.
  void conflict_copy_removed(const std::string& path, std::string_view text);
  // Anything else worth reading in the action list: kills, restarts, faults.
  void note(std::string_view text);

  // The driver put `written` on the service for `path` (a seed, a create or an edit), having
  // read `read` there first (none for a new file). For a file only the service has changed, the
  // text read must be the one the driver last wrote: anything else is the runner's doing.
  void remote_written(const std::string& path, const std::string& token, const std::optional<std::string>& read,
                      const std::string& written);
  // A delete in the folder of `device`; `in_step` says whether every folder held the service's
  // text of the file then.
  void deleted_locally(const std::string& path, std::size_t device, bool in_step);
  // A restore: the file was deleted at `deleted_at` (in the folder of `device`, or on the service
  // for a remote restore), then written back (with a new local mark when `new_text`);
  // `reached_service` says whether a local delete was seen on the service before the write.
  // `version`: the service's version of a remote restore's write (0 when unknown).
  void restored(Side side, const std::string& path, std::size_t device, Clock::time_point deleted_at, bool new_text,
                bool reached_service, std::uint64_t version = 0);
  // After a kill of `device`: its folder's file at `path` is not the text its database last synced.
  void tainted(const std::string& path, std::size_t device);
  // Whether a kill of a device other than `device` left the file looking edited in its folder:
  // that device may rightly upload it over anything `device` did.
  bool tainted_elsewhere(std::size_t file, std::size_t device) const;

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
  // Whether a folder moved the file: its marks may then rightly stay under both names, when an
  // edit elsewhere kept the old one alive.
  bool renamed_locally(std::size_t file) const { return files_.at(file).renamed_locally; }
  // Every path the driver ever named, on either side.
  bool known_path(const std::string& path) const { return by_path_.contains(path); }
  std::size_t file_of(const std::string& path) const { return by_path_.at(path); }
  bool is_local_mark_line(std::string_view line) const;

  // What the file's record says for the checks of remote edits, deletes and restores.
  struct FileView {
    const std::vector<std::string>& paths;
    bool touched_locally;                          // edited, created, deleted or restored in the folder
    const std::optional<std::string>& remote_text;  // what the driver last put on the service
    const std::string& remote_token;                // the remote edit that wrote it ("" for a seed)
    std::optional<Clock::time_point> tainted_at;    // the first kill that left it tainted
    bool deleted;                                   // on either side, at any time
    std::optional<Clock::time_point> last_remote_move;  // the last remote rename or delete
    std::optional<Clock::time_point> last_remote_change;  // the last remote edit, rename or delete
    std::optional<Clock::time_point> last_local_delete;
    std::optional<Clock::time_point> last_local_write;  // the last edit, create or move in a folder
    std::optional<Clock::time_point> last_local_move;   // the last move in a folder
  };
  std::size_t files() const { return files_.size(); }
  FileView view(std::size_t file) const;

  struct LocalDelete {
    std::size_t file;
    std::string path;
    std::size_t device;
    Clock::time_point at;
    bool in_step;
  };
  struct Restore {
    Side side;
    std::size_t file;
    std::string path;
    std::size_t device;  // a local restore's folder
    Clock::time_point deleted_at;
    Clock::time_point written_at;
    bool new_text;
    bool reached_service;
    std::uint64_t version;  // a remote restore's, 0 when unknown
  };
  struct RemoteDelete {
    std::size_t file;
    std::string path;
    Clock::time_point at;
  };
  const std::vector<LocalDelete>& local_deletes() const { return local_deletes_; }
  const std::vector<Restore>& restores() const { return restores_; }
  const std::vector<RemoteDelete>& remote_deletes() const { return remote_deletes_; }
  // What the driver found on the service that only the runner can have written there.
  const std::vector<std::string>& remote_surprises() const { return surprises_; }

  // The action list, one action a line with its offset in ms and its UTC time.
  std::string text() const;
  bool write_to(const std::filesystem::path& file) const;

 private:
  struct File {
    std::vector<std::string> paths;
    std::vector<std::pair<Side, Clock::time_point>> deletes;
    bool touched_locally = false;
    bool renamed_locally = false;
    std::optional<std::string> remote_text;
    std::string remote_token;
    std::optional<Clock::time_point> tainted_at;
    std::map<std::size_t, Clock::time_point> tainted_by;  // by device: its first such kill
    std::optional<Clock::time_point> last_remote_move;
    std::optional<Clock::time_point> last_remote_change;
    std::optional<Clock::time_point> last_local_delete;
    std::optional<Clock::time_point> last_local_write;
    std::optional<Clock::time_point> last_local_move;
  };
  std::size_t file_at(const std::string& path);
  std::string side_label(Side side) const;  // "remote", or "local A" for the acting folder
  void log(std::string line);

  std::string prefix_;
  std::size_t acting_ = 0;
  Clock::time_point start_ = Clock::now();
  std::vector<File> files_;
  std::map<std::string, std::size_t> by_path_;
  std::vector<Mark> marks_;
  std::set<std::string> removed_with_copies_;  // tokens of marks whose conflict copy was removed
  std::vector<LocalDelete> local_deletes_;
  std::vector<Restore> restores_;
  std::vector<RemoteDelete> remote_deletes_;
  std::vector<std::string> surprises_;
  std::size_t local_marks_ = 0;  // issued, so a forgotten mark's token is never reused
  std::size_t remote_marks_ = 0;
  std::vector<std::string> actions_;
};

}  // namespace crash_run
