#pragma once
// The desktop product's side of the helper's socket, for tests: a listening socket in a private
// temporary directory, and a connection read line by line with every wait bounded.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace browser_helper_test {

// A Unix socket listening at `path` with the given mode, or -1.
inline int listen_unix(const std::string& path, mode_t mode) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), mode);
  return fd;
}

class DesktopSocket {
 public:
  // Listens on <fresh temporary directory>/desktop.sock with the given mode.
  explicit DesktopSocket(mode_t mode = 0600) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bh-desktop-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    path_ = (directory_ / "desktop.sock").string();
    listener_ = listen_unix(path_, mode);
  }
  ~DesktopSocket() {
    close_connection();
    if (listener_ >= 0) ::close(listener_);
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  DesktopSocket(const DesktopSocket&) = delete;
  DesktopSocket& operator=(const DesktopSocket&) = delete;

  bool listening() const { return listener_ >= 0; }
  const std::string& path() const { return path_; }

  // Accepts the helper's connection, waiting at most `timeout`.
  bool accept_within(std::chrono::milliseconds timeout) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_ >= 0;
  }

  // The next line (with its line feed), or nothing when the connection ended or `timeout` passed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
        std::string line = pending_.substr(0, feed + 1);
        pending_.erase(0, feed + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd waiting{connection_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buffer[4096];
      const ssize_t count = ::read(connection_, buffer, sizeof(buffer));
      if (count <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // Reads until the helper closes its side; true when that happened within `timeout` and no
  // further byte came.
  bool ends_without_more(std::chrono::milliseconds timeout) {
    const auto line = read_line(timeout);
    return !line && ended_ && pending_.empty();
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  void close_connection() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
  }

 private:
  std::filesystem::path directory_;
  std::string path_;
  int listener_ = -1;
  int connection_ = -1;
  std::string pending_;
  bool ended_ = false;
};

// An operation line as the desktop product sends it.
inline std::string operation_line(const std::string& kind, const std::string& folder, const std::string& root,
                                  const std::string& expected_id) {
  return R"({"type":"operation","operationId":"op-42","kind":")" + kind + R"(","folder":")" + folder +
         R"(","expectedId":")" + expected_id + R"(","name":"Quillmarsh","version":"1.2.3","extensionsRoot":")" + root +
         "\"}\n";
}

}  // namespace browser_helper_test
