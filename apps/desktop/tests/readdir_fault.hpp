#pragma once
// A directory whose reading fails part-way, for the listings' tests. Root reads any directory that
// chmod closes, so no permission can make a listing fail under the test runner; instead the test
// binary defines readdir itself (an executable's definition is the one every library binds to,
// the C++ library's directory iterator included) and answers EIO for the armed directory once it
// has handed out a given number of that directory's entries. Every other directory reads as usual.
#include <cstddef>
#include <filesystem>

namespace desktop_test {

class FailingDirectory {
 public:
  // Each reading of `dir` fails once `entries_first` of its entries ("." and ".." not counted)
  // have been read, for as long as this object lives. One armed directory at a time.
  FailingDirectory(const std::filesystem::path& dir, std::size_t entries_first);
  ~FailingDirectory();
  FailingDirectory(const FailingDirectory&) = delete;
  FailingDirectory& operator=(const FailingDirectory&) = delete;
};

}  // namespace desktop_test
