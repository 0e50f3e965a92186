// The server's temporary files: names nobody else has, only its own file ever removed or
// renamed, and none left behind whichever way the process ends (a termination signal, the
// parent gone), each run in a child process of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "tests/tts-server/support/speech_server_fixture.h"
#include "tts-server/src/app/parent_watch.h"
#include "tts-server/src/app/termination.h"
#include "tts-server/src/paths/file_descriptor.h"
#include "tts-server/src/paths/own_temporaries.h"

namespace qmtts {
namespace {

namespace fs = std::filesystem;
using tts_server_testing::read_file;
using tts_server_testing::TemporaryRoot;

std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
}

class OwnTemporaryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.valid()); }

    TemporaryRoot root_;
    FileDescriptor folder_{::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

TEST_F(OwnTemporaryTest, NamesAreFreshAndOnlyTheServersOwnFileIsRemoved) {
    std::string first_name;
    {
        std::optional<OwnTemporary> first = OwnTemporary::create(folder_.get(), "o.wav");
        std::optional<OwnTemporary> second = OwnTemporary::create(folder_.get(), "o.wav");
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->name(), second->name());
        for (const OwnTemporary* temporary : {&*first, &*second}) {
            EXPECT_TRUE(temporary->name().starts_with("o.wav.")) << temporary->name();
            EXPECT_TRUE(temporary->name().ends_with(".partial")) << temporary->name();
        }
        first_name = first->name();
        // Someone puts a file of their own in the place of the first.
        fs::rename(root_.path() + "/" + first_name, root_.path() + "/moved");
        root_.write(first_name, "theirs");
    }
    EXPECT_EQ(read_file(root_.path() + "/" + first_name), "theirs");
    EXPECT_EQ(names(root_.path()), (std::vector<std::string>{"moved", first_name}));

    // Nor is such a file renamed over the output.
    std::optional<OwnTemporary> third = OwnTemporary::create(folder_.get(), "p.wav");
    ASSERT_TRUE(third);
    const std::string third_name = third->name();
    fs::remove(root_.path() + "/" + third_name);
    root_.write(third_name, "theirs too");
    EXPECT_FALSE(third->rename_to("p.wav"));
    EXPECT_FALSE(fs::exists(root_.path() + "/p.wav"));
}

// Runs body in a child that reports "ready" through a pipe once it has made a temporary
// next to o.wav and then waits; returns the child once it is ready.
pid_t child_with_a_temporary(int folder, const std::function<void()>& before) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        before();
        std::optional<OwnTemporary> temporary = OwnTemporary::create(folder, "o.wav");
        if (!temporary || ::write(ready[1], "r", 1) != 1) ::_exit(4);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    const bool ready_seen = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    return ready_seen ? child : -1;
}

TEST_F(OwnTemporaryTest, ATerminationSignalRemovesThemAndEndsTheProcessByThatSignal) {
    root_.write("o.wav.partial", "a user's file");
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        const pid_t child = child_with_a_temporary(folder_.get(), [] {
            if (!end_cleanly_on_termination()) ::_exit(3);
        });
        ASSERT_GT(child, 0) << signal;
        EXPECT_EQ(names(root_.path()).size(), 2U) << signal;
        ASSERT_EQ(::kill(child, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << " " << status;
        EXPECT_EQ(names(root_.path()), std::vector<std::string>{"o.wav.partial"}) << signal;
    }
}

TEST_F(OwnTemporaryTest, AParentThatIsGoneEndsTheProcessWithoutThem) {
    tts_server_testing::ParentStandIn parent;
    const pid_t watched = parent.pid();
    const pid_t child = child_with_a_temporary(folder_.get(), [watched] {
        if (!watch_parent(watched)) ::_exit(3);
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(names(root_.path()).size(), 1U);
    parent.end();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(names(root_.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qmtts
