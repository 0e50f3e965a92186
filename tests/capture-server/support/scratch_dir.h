#pragma once
// A fresh directory under /tmp for one test's files, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qmaudio::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/qma-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qmaudio::testing
