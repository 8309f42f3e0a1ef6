#pragma once
// Changes on both sides of one trial, chosen by the trial's random generator: local edits that
// append marker lines, creates, deletes, restores (a delete, then the file written back), renames,
// folder moves and removals in the sync folders (one per device, each change in one chosen at random);
// edits (a line appended, replaced or removed), creates, renames, folder moves, deletes and
// restores on the service. Every change goes into the ledger first.

#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "ledger.hpp"
#include "sandbox.hpp"

namespace crash_run {

class Driver {
 public:
  Driver(std::mt19937_64& random, Ledger& ledger, fake_service::FakeService& service, std::string space_id,
         std::vector<fs::path> folders, std::string big_file);

  // The starting files, on the service: `count` small ones and the big one.
  platform::Status seed(std::size_t count, std::size_t big_size);

  // One random change on a random side.
  void act();
  // Changes a random 10-80 ms apart (or as set_pace says) for `duration`.
  void act_for(std::chrono::milliseconds duration);
  void set_pace(std::chrono::milliseconds shortest_gap, std::chrono::milliseconds longest_gap);

  // Changes that make the runner of `device` send a request of a route: for kills held on that route.
  void provoke(const std::string& route, std::size_t device);

  std::size_t actions() const { return actions_; }

 private:
  void local_edit(std::size_t device, bool big);
  void local_create(std::size_t device);
  void local_delete(std::size_t device);
  void local_restore(std::size_t device);
  void local_rename(std::size_t device);
  void local_folder_move(std::size_t device);
  void move_folder(std::size_t device, const std::string& from, const std::string& to);
  void remove_folder(std::size_t device, const std::string& dir);
  void remote_edit(bool big);
  void remote_edit_of(const std::string& path);
  void remote_create();
  void remote_create_at(const std::string& path);
  void remote_rename();
  void remote_folder_move();
  void remote_delete();
  void remote_restore();

  // A random file that the driver may edit or delete (conflict copies and markers left alone).
  std::string pick_local(std::size_t device, bool big);
  std::string pick_remote(bool big);
  std::string fresh_name(const char* kind);
  // Whether every folder holds the service's text of the file now.
  bool in_step(const std::string& path);
  std::string edited_text(const std::string& current, const std::string& line);
  bool replaced_version_read(const std::string& path, const std::string& written, const std::string& read);

  std::mt19937_64& random_;
  Ledger& ledger_;
  fake_service::FakeService& service_;
  std::string space_id_;
  std::vector<fs::path> folders_;
  std::string big_file_;
  std::size_t names_ = 0;
  std::chrono::milliseconds shortest_gap_{10};
  std::chrono::milliseconds longest_gap_{80};
  std::size_t actions_ = 0;
};

// Whether the checks and the driver leave a path alone: a conflict copy or a conflict marker.
bool is_conflict_path(const std::string& path);

}  // namespace crash_run
