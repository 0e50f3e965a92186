#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture-server/src/files/partial_file.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text_of(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class PartialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qma-partial-XXXXXX";
    dir_ = fs::canonical(::mkdtemp(pattern)).string();
    output_ = dir_ + "/out.wav";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static bool put(PartialFile& file, const std::string& text) {
    return write_all(file.fd(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  std::string dir_;
  std::string output_;
};

TEST_F(PartialFileTest, AppearsAtTheOutputOnlyWhenCommitted) {
  std::ofstream(output_) << "previous";
  std::ofstream(output_ + ".partial") << "stale from a crash";
  {
    auto file = PartialFile::create(output_);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->temporary_path(), output_ + ".partial");
    EXPECT_EQ(text_of(output_ + ".partial"), "");  // the stale file was replaced
    ASSERT_TRUE(put(*file, "..body"));
    EXPECT_EQ(text_of(output_), "previous");
    const std::string head = "HD";
    ASSERT_TRUE(file->commit({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}));
  }
  EXPECT_EQ(text_of(output_), "HDbody");
  EXPECT_FALSE(fs::exists(output_ + ".partial"));
  struct stat status {};
  ASSERT_EQ(::stat(output_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  {
    auto abandoned = PartialFile::create(output_);
    ASSERT_TRUE(abandoned);
    put(*abandoned, "half");
  }
  EXPECT_FALSE(fs::exists(output_ + ".partial"));
  EXPECT_EQ(text_of(output_), "HDbody");
  EXPECT_FALSE(PartialFile::create(dir_ + "/missing/out.wav"));
}

TEST_F(PartialFileTest, JobsOnOneOutputTakeTurns) {
  auto first = PartialFile::create(output_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(put(*first, "-first"));
  // A second job on the same output waits: it would otherwise remove the first job's
  // temporary file and later rename its own half over the output.
  auto second = std::async(std::launch::async, [&] {
    auto file = PartialFile::create(output_);
    put(*file, "-second");
    const std::string head = "B";
    return file->commit({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
  });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // Another output is not held up.
  EXPECT_TRUE(PartialFile::create(dir_ + "/other.wav"));
  const std::string head = "A";
  ASSERT_TRUE(first->commit({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}));
  EXPECT_EQ(text_of(output_), "Afirst");
  first.reset();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(text_of(output_), "Bsecond");
}

}  // namespace
}  // namespace qmaudio
