// Loading under an address-space limit: memory that cannot be had ends the load with
// "out of memory" and a message saying what the memory was for, never with the end of the host
// process. Each load runs in a child process, so the limit never touches the test runner.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "capi_fixture.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"

namespace capi_test {
namespace {

constexpr std::uint64_t k_headroom = std::uint64_t{256} << 20;

// The process's address space now, from the kernel's own count.
std::uint64_t address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct Outcome {
    bool exited = false;  // false: the child was ended by a signal
    int status = -1;
    std::string message;
};

// In a child limited to its current address space plus `headroom`: load the model and open an
// offline speech session with the options; the status and last error of the first call that
// fails (or 0 and an empty text).
Outcome load_under_limit(const std::filesystem::path& model, const std::map<std::string, std::string>& options,
                         std::uint64_t headroom) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        const rlimit limit{address_space_bytes() + headroom, address_space_bytes() + headroom};
        int status = ::setrlimit(RLIMIT_AS, &limit) == 0 ? VOCALITH_OK : -1;
        vocalith_registry* registry = nullptr;
        vocalith_model* loaded = nullptr;
        vocalith_session* session = nullptr;
        vocalith_options* session_options = vocalith_options_create();
        for (const auto& [key, value] : options) {
            vocalith_options_set(session_options, key.c_str(), value.c_str());
        }
        const vocalith_session_settings settings{"cpu", 0, 1};
        if (status == VOCALITH_OK) status = vocalith_registry_create(nullptr, &registry);
        if (status == VOCALITH_OK) status = vocalith_model_load(registry, model.c_str(), nullptr, nullptr, &loaded);
        if (status == VOCALITH_OK) {
            status = vocalith_session_create(loaded, "tts", "offline", &settings, session_options, &session);
        }
        const std::string report = std::to_string(status) + "\n" + vocalith_last_error();
        [[maybe_unused]] const ssize_t written = ::write(pipe_ends[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n = 0; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_ends[0]);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    Outcome outcome;
    outcome.exited = WIFEXITED(wait_status);
    const std::size_t newline = report.find('\n');
    if (newline != std::string::npos) {
        outcome.status = std::stoi(report.substr(0, newline));
        outcome.message = report.substr(newline + 1);
    }
    return outcome;
}

TEST(CapiOutOfMemory, MemoryBeyondTheAddressSpaceLimitIsAnErrorNotAnAbort) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("capi_out_of_memory_" + std::to_string(::getpid()));
    model_writers::Qwen3TTSTinyModel model;
    model.tts_model_type = "custom_voice";
    model_writers::write_qwen3_tts_model(directory, model);

    const struct {
        const char* name;
        std::map<std::string, std::string> options;
        const char* message;
    } cases[] = {
        {"stream state arena",
         {{"qwen3_tts.stream_decoder", "stateful"}, {"qwen3_tts.speech_decoder_graph_arena_mb", "4096"}},
         "not enough memory for the Qwen3 decoder stream state (qwen3_tts.speech_decoder_graph_arena_mb)"},
        {"speech decoder constants",
         {{"qwen3_tts.speech_decoder_constant_context_mb", "4096"}},
         "not enough memory for qwen3_tts.speech_tokenizer_decoder.constants constant tensor cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = load_under_limit(directory, c.options, k_headroom);
        ASSERT_TRUE(outcome.exited) << "the load ended the process";
        EXPECT_EQ(outcome.status, VOCALITH_OUT_OF_MEMORY);
        EXPECT_EQ(outcome.message, c.message);
    }
    // The same load without the limit opens its session.
    const Outcome unlimited = load_under_limit(directory, {}, std::uint64_t{1} << 40);
    EXPECT_TRUE(unlimited.exited);
    EXPECT_EQ(unlimited.status, VOCALITH_OK) << unlimited.message;
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace capi_test
