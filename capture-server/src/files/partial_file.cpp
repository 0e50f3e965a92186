#include "capture-server/src/files/partial_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace qmaudio {

namespace {

// One lock per output path while some job holds or waits for it.
std::shared_ptr<std::mutex> job_lock(const std::string& output) {
  static std::mutex registry_lock;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_lock);
  for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : std::next(it);
  auto& entry = registry[output];
  auto lock = entry.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    entry = lock;
  }
  return lock;
}

}  // namespace

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

PartialFile::PartialFile(std::shared_ptr<std::mutex> job, std::string output, std::string temporary, int fd)
    : job_(std::move(job)), output_(std::move(output)), temporary_(std::move(temporary)), fd_(fd) {}

std::unique_ptr<PartialFile> PartialFile::create(const std::string& output) {
  auto job = job_lock(output);
  std::unique_lock turn(*job);
  std::string temporary = output + ".partial";
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<PartialFile>(std::move(job), output, std::move(temporary), fd);
  file->turn_ = std::move(turn);
  return file;
}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

bool PartialFile::commit(std::span<const std::uint8_t> header) {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
  if (!write_all(fd_, header)) return false;
  if (::fsync(fd_) != 0) return false;
  if (std::rename(temporary_.c_str(), output_.c_str()) != 0) return false;
  committed_ = true;
  return true;
}

}  // namespace qmaudio
