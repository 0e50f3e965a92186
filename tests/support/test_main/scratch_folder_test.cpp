// The scratch folder every test program makes under the temporary directory: a new program
// removes the folders of programs that were ended before they could remove their own, and only
// those.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_directory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs this program again, listing its tests only, with `temp` as its temporary directory and
// as the first program of a run (no scratch folder taken yet). Returns the child's process id.
pid_t run_listing(const fs::path& temp) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("QUILLMARSH_TEST_SCRATCH=") || entry.starts_with("TMPDIR=")) continue;
        env_strings.push_back(entry);
    }
    env_strings.push_back("TMPDIR=" + temp.string());
    std::vector<char*> env;
    for (std::string& entry : env_strings) env.push_back(entry.data());
    env.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string list = "--gtest_list_tests";
    char* argv[] = {self.data(), list.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return pid;
}

void make_folder(const fs::path& path, bool old) {
    fs::create_directories(path);
    std::ofstream(path / "left.bin") << "data";
    if (!old) return;
    const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), hour_ago, 0), 0);
}

bool pid_is_free(const std::string& pid) {
    return ::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH;
}

TEST(ScratchFolderTest, AProgramRemovesOnlyFoldersWhoseMakerIsGoneAndWhichLieUntouched) {
    // Process ids are reused (32,768 of them by default, and a full test run starts many
    // programs), so a try whose ended child's id was taken again before the check is tried anew.
    for (int attempt = 0;; ++attempt) {
        const test_support::TempDirectory temp("scratch_sweep_" + std::to_string(attempt));
        // A process id that no process holds now: a child that has ended and been waited for.
        const std::string gone = std::to_string(run_listing(temp.path()));
        const std::string alive = std::to_string(::getpid());

        struct Case {
            std::string name;
            bool old;
            bool removed;
        };
        const std::vector<Case> cases = {
            {"quillmarsh-test-" + gone + "-abcdef", true, true},
            {"quillmarsh-test-" + gone + "-fresh1", false, false},   // touched lately
            {"quillmarsh-test-" + alive + "-ghijkl", true, false},   // its program still runs
            {"quillmarsh-test-mnopqr", true, false},                 // no process id in its name
            {"quillmarsh-test-" + gone + "x-stuvwx", true, false},   // not a process id
            {"other-" + gone + "-abcdef", true, false},              // not a scratch folder
        };
        for (const Case& c : cases) make_folder(temp.path() / c.name, c.old);
        // A link with a scratch folder's name is never followed: what it points at stays whole.
        const fs::path elsewhere = temp.path() / "users_files";
        make_folder(elsewhere, true);
        const fs::path link = temp.path() / ("quillmarsh-test-" + gone + "-linked");
        fs::create_directory_symlink(elsewhere, link);
        const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), hour_ago, AT_SYMLINK_NOFOLLOW), 0);

        const pid_t runner = run_listing(temp.path());
        if (!pid_is_free(gone) && attempt < 4) continue;
        for (const Case& c : cases) EXPECT_EQ(fs::exists(temp.path() / c.name), !c.removed) << c.name;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::exists(elsewhere / "left.bin"));
        // The program's own folder went with it.
        for (const auto& entry : fs::directory_iterator(temp.path())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("quillmarsh-test-" + std::to_string(runner) + "-"))
                << entry.path();
        }
        return;
    }
}

}  // namespace
