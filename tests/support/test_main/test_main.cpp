// The main of every test program. A program holds the tests of a whole directory; each test file
// is still its own CTest entry, which runs the program with --source=<file relative to the source
// tree>: only the tests written in that file run, in a process of their own, as if the file were
// its own program. Without --source every test of the program runs.
//
// --stack-kib=<n> runs the tests on a thread whose stack holds n KiB, with no room beyond it (a
// guard page faults), and prints how much of it they used: the engine's entries run on 512 KiB,
// what macOS gives a thread that does not ask for more, since a caller of the C interface may call
// it on such a thread.
//
// --sources=<file>,<file>,... runs no test: it fails when a test of the program is written in none
// of the files (say, in a header), which no per-file entry would run, or when two of the files
// write the same full name, which neither file's entry would run.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view source_flag = "--source=";
constexpr std::string_view sources_flag = "--sources=";
constexpr std::string_view stack_flag = "--stack-kib=";

// The compiler records a test's file as the path it was given: absolute, relative to the build
// folder, or through the folder of a unity batch. All of them end in the source-tree path.
bool written_in(std::string_view recorded, std::string_view source) {
    if (recorded == source) return true;
    return recorded.size() > source.size() && recorded.ends_with(source) &&
           recorded[recorded.size() - source.size() - 1] == '/';
}

// A test of the program: its full name ("Suite.Name") and its file as the compiler recorded it.
struct ProgramTest {
    std::string name;
    std::string file;
};

std::vector<ProgramTest> program_tests() {
    const auto& unit = *testing::UnitTest::GetInstance();
    std::vector<ProgramTest> tests;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const auto& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const auto& info = *suite.GetTestInfo(t);
            tests.push_back({std::string(info.test_suite_name()) + '.' + info.name(), info.file()});
        }
    }
    return tests;
}

// Two files may define one full name in different namespaces (each in a unit of its own, so it
// compiles): an entry keeps its file's tests by excluding the names of every other file, which
// would exclude both, and each entry would pass with nothing run.
void report_twice_written(const std::string& name, std::string_view file, std::string_view other) {
    const std::string line =
        "test main: " + name + " is written in " + std::string(file) + " and " + std::string(other) + "\n";
    std::fputs(line.c_str(), stderr);
}

// Keeps the tests of `source` in the run by excluding every other one, on top of whatever filter
// the command line or GTEST_FILTER set. Returns how many tests of the program come from the file,
// or -1 when one of them is also written in another file.
int select_source(const std::string& source) {
    const std::vector<ProgramTest> tests = program_tests();
    std::set<std::string> own;
    int in_source = 0;
    // The other files are named as recorded, less the part that leads to the source tree in
    // this file's recorded path (all files of a program are given to the compiler alike).
    std::string_view lead;
    for (const ProgramTest& test : tests) {
        if (!written_in(test.file, source)) continue;
        ++in_source;
        own.insert(test.name);
        lead = std::string_view(test.file).substr(0, test.file.size() - source.size());
    }
    std::string others;
    bool twice = false;
    for (const ProgramTest& test : tests) {
        if (written_in(test.file, source)) continue;
        if (own.contains(test.name)) {
            std::string_view other = test.file;
            if (other.starts_with(lead)) other.remove_prefix(lead.size());
            report_twice_written(test.name, source, other);
            twice = true;
        }
        others += ':';
        others += test.name;
    }
    if (twice) return -1;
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

// Prints every test of the program written in none of the comma-separated files, and every full
// name written in two of them.
int check_sources(std::string_view files) {
    int faults = 0;
    std::map<std::string, std::string_view> first_file;
    for (const ProgramTest& test : program_tests()) {
        std::string_view listed;
        for (std::string_view rest = files; listed.empty() && !rest.empty();) {
            const auto comma = rest.find(',');
            const std::string_view file = rest.substr(0, comma);
            if (written_in(test.file, file)) listed = file;
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        if (listed.empty()) {
            std::fprintf(stderr, "test main: %s is written in %s, which no entry runs\n", test.name.c_str(),
                         test.file.c_str());
            ++faults;
            continue;
        }
        const auto [seen, first] = first_file.emplace(test.name, listed);
        if (!first && seen->second != listed) {
            report_twice_written(test.name, seen->second, listed);
            ++faults;
        }
    }
    return faults == 0 ? 0 : 1;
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

// Runs RUN_ALL_TESTS on a thread whose stack is exactly `kib` KiB above a guard page, filled with
// a pattern first so the deepest byte the tests reached can be found after them.
int run_tests_on_stack(std::size_t kib) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = (kib * 1024 + page - 1) / page * page;
    void* mapped = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED || ::mprotect(mapped, page, PROT_NONE) != 0) {
        std::fprintf(stderr, "test main: no room for a stack of %zu KiB\n", kib);
        return 1;
    }
    unsigned char* const stack = static_cast<unsigned char*>(mapped) + page;
    constexpr unsigned char paint = 0xa5;
    std::memset(stack, paint, size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, size);
    int result = 1;
    pthread_t thread;
    const int started = ::pthread_create(
        &thread, &attr, [](void* out) -> void* {
            *static_cast<int*>(out) = RUN_ALL_TESTS();
            return nullptr;
        },
        &result);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        std::fprintf(stderr, "test main: cannot start a thread with a stack of %zu KiB: %s\n", kib, std::strerror(started));
        return 1;
    }
    ::pthread_join(thread, nullptr);
    std::size_t untouched = 0;
    while (untouched < size && stack[untouched] == paint) ++untouched;
    std::printf("test main: the tests used %zu KiB of a %zu KiB stack\n", (size - untouched + 1023) / 1024, kib);
    ::munmap(mapped, size + page);
    return result;
}

int main(int argc, char** argv) {
    // Taken out before GoogleTest sees the arguments, so a death test's child, which restarts the
    // program with them and its own filter, runs exactly the one test it names.
    std::string source;
    std::string sources;
    std::size_t stack_kib = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(source_flag)) {
            source = arg.substr(source_flag.size());
        } else if (arg.starts_with(sources_flag)) {
            sources = arg.substr(sources_flag.size());
        } else if (arg.starts_with(stack_flag)) {
            const std::string_view digits = arg.substr(stack_flag.size());
            const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), stack_kib);
            if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || stack_kib == 0) {
                std::fprintf(stderr, "test main: %s is not a stack size in KiB\n", argv[i]);
                return 1;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;

    testing::InitGoogleTest(&argc, argv);
    if (!sources.empty()) return check_sources(sources);
    const ScratchFolder scratch;
    if (!source.empty()) {
        const int selected = select_source(source);
        if (selected < 0) return 1;
        if (selected == 0) {
            std::fprintf(stderr, "test main: no test of this program is written in %s\n", source.c_str());
            return 1;
        }
    }
    return stack_kib != 0 ? run_tests_on_stack(stack_kib) : RUN_ALL_TESTS();
}
