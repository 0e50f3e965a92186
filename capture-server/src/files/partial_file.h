#pragma once
// A whole result file (synthesised speech, decoded audio) written under its output name
// plus ".partial" and moved over the output only once complete, so a reader never sees
// half a file. Jobs for the same output take turns: one job's stale-file removal and
// rename would otherwise put another job's half-written file in place.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace qmaudio {

// Writes every byte, continuing after short writes; false when a write returns 0 or less.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

class PartialFile {
 public:
  // Waits for other jobs on the same output, removes a stale temporary file and creates
  // it afresh: write-only, exclusively, never through a link, mode 0644. Nothing when it
  // cannot be created.
  static std::unique_ptr<PartialFile> create(const std::string& output);
  // Closes the file and, unless committed, removes it.
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  int fd() const { return fd_; }
  const std::string& temporary_path() const { return temporary_; }

  // Writes `header` over the start of the file, flushes it to storage and renames it over
  // the output. False when any step fails.
  bool commit(std::span<const std::uint8_t> header);

  PartialFile(std::shared_ptr<std::mutex> job, std::string output, std::string temporary, int fd);

 private:
  std::shared_ptr<std::mutex> job_;
  std::unique_lock<std::mutex> turn_;
  std::string output_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace qmaudio
