// The main of every test program. A program holds the tests of a whole directory; each test file
// is still its own CTest entry, which runs the program with --source=<file relative to the source
// tree>: only the tests written in that file run, in a process of their own, as if the file were
// its own program. Without --source every test of the program runs.
//
// --sources=<file>,<file>,... runs no test: it fails when a test of the program is written in none
// of the files (say, in a header), which no per-file entry would run.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr std::string_view source_flag = "--source=";
constexpr std::string_view sources_flag = "--sources=";

// The compiler records a test's file as the path it was given: absolute, relative to the build
// folder, or through the folder of a unity batch. All of them end in the source-tree path.
bool written_in(std::string_view recorded, std::string_view source) {
    if (recorded == source) return true;
    return recorded.size() > source.size() && recorded.ends_with(source) &&
           recorded[recorded.size() - source.size() - 1] == '/';
}

// Keeps the tests of `source` in the run by excluding every other one, on top of whatever filter
// the command line or GTEST_FILTER set. Returns how many tests of the program come from the file.
int select_source(const std::string& source) {
    const auto& unit = *testing::UnitTest::GetInstance();
    std::string others;
    int in_source = 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const auto& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const auto& info = *suite.GetTestInfo(t);
            if (written_in(info.file(), source)) {
                ++in_source;
                continue;
            }
            others += ':';
            others += info.test_suite_name();
            others += '.';
            others += info.name();
        }
    }
    if (others.empty()) return in_source;
    std::string filter = GTEST_FLAG_GET(filter);
    if (filter.find('-') == std::string::npos) {
        // "-" opens the negative patterns; the leading ':' of `others` is an empty pattern.
        filter += '-';
        filter += others.substr(1);
    } else {
        filter += others;
    }
    GTEST_FLAG_SET(filter, filter);
    return in_source;
}

// Prints every test of the program written in none of the comma-separated files.
int check_sources(std::string_view files) {
    const auto& unit = *testing::UnitTest::GetInstance();
    int strays = 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const auto& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const auto& info = *suite.GetTestInfo(t);
            bool found = false;
            for (std::string_view rest = files; !found && !rest.empty();) {
                const auto comma = rest.find(',');
                found = written_in(info.file(), rest.substr(0, comma));
                rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            }
            if (!found) {
                std::fprintf(stderr, "test main: %s.%s is written in %s, which no entry runs\n",
                             info.test_suite_name(), info.name(), info.file());
                ++strays;
            }
        }
    }
    return strays == 0 ? 0 : 1;
}

// Every test program runs in a temporary folder of its own, removed when the program ends: the
// files its tests write under the system's temporary directory (or GoogleTest's) can neither meet
// another program's, when two checkouts test at once on one machine, nor stay behind. A death
// test's child and the programs a test starts inherit the folder (the environment says it is
// taken), and the one that made it removes it.
//
// A program ended by a signal (a timeout, an interrupted run) cannot remove its folder, so the
// folder's name carries the maker's process id, and each new program removes the folders of this
// user whose maker is gone and which nothing has touched for half an hour (a process id seen from
// another process namespace sharing the folder may look gone while its program still runs).
class ScratchFolder {
public:
    ScratchFolder() {
        if (::getenv(taken_) != nullptr) return;
        std::error_code error;
        const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
        if (error) return;  // the tests use the system's folder
        remove_abandoned(temp);
        std::string pattern = (temp / (std::string(prefix_) + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        ::setenv("TMPDIR", path_.c_str(), 1);
        ::setenv("TEST_TMPDIR", path_.c_str(), 1);
        ::setenv(taken_, path_.c_str(), 1);
    }
    ~ScratchFolder() {
        if (path_.empty()) return;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

private:
    static void remove_abandoned(const std::filesystem::path& temp) {
        const auto now = std::chrono::system_clock::now();
        std::error_code error;
        for (std::filesystem::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with(prefix_)) continue;
            const char* const digits = name.data() + std::string_view(prefix_).size();
            const char* const last = name.data() + name.size();
            long pid = 0;
            const auto [stop, parsed] = std::from_chars(digits, last, pid);
            if (parsed != std::errc{} || stop == digits || stop == last || *stop != '-' || pid <= 0) continue;
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
            const auto touched = std::chrono::system_clock::from_time_t(info.st_mtime);
            if (now - touched < std::chrono::minutes(30)) continue;
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }

    static constexpr const char* taken_ = "QUILLMARSH_TEST_SCRATCH";
    static constexpr const char* prefix_ = "quillmarsh-test-";
    std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
    // Taken out before GoogleTest sees the arguments, so a death test's child, which restarts the
    // program with them and its own filter, runs exactly the one test it names.
    std::string source;
    std::string sources;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(source_flag)) {
            source = arg.substr(source_flag.size());
        } else if (arg.starts_with(sources_flag)) {
            sources = arg.substr(sources_flag.size());
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;

    testing::InitGoogleTest(&argc, argv);
    if (!sources.empty()) return check_sources(sources);
    const ScratchFolder scratch;
    if (!source.empty() && select_source(source) == 0) {
        std::fprintf(stderr, "test main: no test of this program is written in %s\n", source.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
