#include "browser-helper/src/peer/socket_connect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "browser-helper/src/peer/admission.h"

namespace peer {
namespace {

namespace fs = std::filesystem;

// A listening Unix socket bound relative to the current directory, so deep paths work too.
int listen_at(const fs::path& path) {
  const auto previous = fs::current_path();
  fs::current_path(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.filename().string();
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 4) == 0;
  fs::current_path(previous);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

class SocketConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bh-connect-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    socket_path = dir / "desktop.sock";
    listener = listen_at(socket_path);
    ASSERT_GE(listener, 0);
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
    fs::remove_all(dir);
  }

  static std::string outcome(const ConnectResult& result) {
    if (const int* fd = std::get_if<int>(&result)) {
      ::close(*fd);
      return "connected";
    }
    return std::string(describe(std::get<ConnectError>(result).kind));
  }

  fs::path dir;
  fs::path socket_path;
  int listener = -1;
};

TEST_F(SocketConnectTest, ConnectsOnlyToAPrivateSocketOfThisUser) {
  EXPECT_EQ(outcome(connect_checked(socket_path)), "connected");

  ::chmod(socket_path.c_str(), 0660);
  EXPECT_EQ(outcome(connect_checked(socket_path)), "permission denied");
  ::chmod(socket_path.c_str(), 0606);
  EXPECT_EQ(outcome(connect_checked(socket_path)), "permission denied");
  ::chmod(socket_path.c_str(), 0700);
  EXPECT_EQ(outcome(connect_checked(socket_path)), "connected");
}

TEST_F(SocketConnectTest, RefusesPathsThatAreNotPlainPrivateSockets) {
  const auto file = dir / "regular";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0600);
  const auto link = dir / "link.sock";
  fs::create_symlink(socket_path, link);
  const auto relative = fs::relative(socket_path, fs::current_path());

  struct Case {
    std::string path;
    const char* expected;
  };
  const Case cases[] = {
      {relative.string(), "permission denied"},
      {"desktop.sock", "permission denied"},
      {file.string(), "permission denied"},
      {link.string(), "permission denied"},
      {(dir / "missing.sock").string(), "entity not found"},
      {(file / "below").string(), "not a directory"},
      {(dir / std::string(300, 'n')).string(), "invalid filename"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(connect_checked(c.path)), c.expected) << c.path;
}

TEST_F(SocketConnectTest, NobodyListeningIsConnectionRefused) {
  ::close(listener);
  listener = -1;
  EXPECT_EQ(outcome(connect_checked(socket_path)), "connection refused");
}

TEST_F(SocketConnectTest, SocketOfAnotherOwnerIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(socket_path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(outcome(connect_checked(socket_path)), "permission denied");
}

TEST_F(SocketConnectTest, PathTooLongForASocketAddressIsInvalidInput) {
  fs::path deep = dir;
  while (deep.string().size() < 120) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  const auto long_socket = deep / "s.sock";
  const int deep_listener = listen_at(long_socket);
  ASSERT_GE(deep_listener, 0);
  EXPECT_EQ(outcome(connect_checked(long_socket)), "invalid input parameter");
  ::close(deep_listener);
}

TEST_F(SocketConnectTest, ConnectFailureIsReportedWithItsKind) {
  std::vector<std::string> lines;
  const auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  EXPECT_FALSE(connect_to_desktop("relative.sock", sink).has_value());
  EXPECT_FALSE(connect_to_desktop((dir / "missing.sock").string(), sink).has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"[browser-helper] cannot connect: permission denied\n",
                                             "[browser-helper] cannot connect: entity not found\n"}));
  const auto connected = connect_to_desktop(socket_path.string(), sink);
  ASSERT_TRUE(connected.has_value());
  ::close(*connected);
}

TEST(ErrorKinds, UnknownErrorNumbersAreUncategorized) {
  EXPECT_EQ(describe(error_kind_of_errno(EACCES)), "permission denied");
  EXPECT_EQ(describe(error_kind_of_errno(ELOOP)), "filesystem loop or indirection limit (e.g. symlink loop)");
  EXPECT_EQ(describe(error_kind_of_errno(12345)), "uncategorized error");
}

}  // namespace
}  // namespace peer
