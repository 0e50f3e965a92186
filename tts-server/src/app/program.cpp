#include "tts-server/src/app/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/capi/vocalith.h"
#include "tts-server/src/app/bearer_token.h"
#include "tts-server/src/app/command_line.h"
#include "tts-server/src/app/parent_watch.h"
#include "tts-server/src/app/termination.h"
#include "tts-server/src/http/http_interface.h"
#include "tts-server/src/os/descriptor_limit.h"
#include "tts-server/src/server_config.h"

namespace qmtts {
namespace {

int usage_error(const std::string& reason) {
    std::fprintf(stderr, "quillmarsh-tts: %s\nusage: quillmarsh-tts --root <dir> [--port 0] [--parent-pid <pid>]\n",
                 reason.c_str());
    return 2;
}

// Only fixed texts: the engine's own messages may carry paths and request text.
void log_to_stderr(vocalith_log_level level, const char* message, void*) {
    if (message == nullptr) return;
    if (level == VOCALITH_LOG_WARNING) {
        std::fputs("quillmarsh-tts: Vocalith reported a warning\n", stderr);
    } else if (level == VOCALITH_LOG_ERROR) {
        std::fputs("quillmarsh-tts: Vocalith reported an error\n", stderr);
    }
}

std::optional<std::string> canonical_directory(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    struct stat status {};
    if (!resolved || ::stat(resolved.get(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

int run_program(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = parse_command_line(args);
    if (std::holds_alternative<ShowVersion>(parsed)) {
        std::printf("%s\n", k_version_label);
        return 0;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) return usage_error(error->reason);
    const Arguments& arguments = std::get<Arguments>(parsed);
    const std::optional<std::string> root = canonical_directory(arguments.root);
    if (!root) return usage_error("--root must be an existing directory");

    std::signal(SIGPIPE, SIG_IGN);
    // Connections, model files and WAVs all take descriptors; the usual soft limit (256 on the
    // desktop, 1,024 here) is far below what the system allows the process. The HTTP
    // interface sizes its connection bound from the limit then in force.
    raise_descriptor_limit();
    // Before any thread starts, so that every one of them leaves these signals to the waiter.
    if (!end_cleanly_on_termination()) {
        std::fputs("quillmarsh-tts: cannot watch for termination signals\n", stderr);
    }
    if (arguments.parent && !watch_parent(*arguments.parent)) {
        std::fprintf(stderr, "quillmarsh-tts: cannot watch parent %ld\n", static_cast<long>(*arguments.parent));
    }
    vocalith_log_set(&log_to_stderr, nullptr);
    const std::optional<std::string> token = draw_token();
    if (!token) {
        std::fputs("quillmarsh-tts: the system random source failed\n", stderr);
        return 2;
    }

    const ServerConfig config{*root, *token, arguments.port};
    const bool served = serve(config, [&config](int port) {
        std::printf("QUILLMARSH_TTS_READY {\"port\":%d,\"token\":\"%s\",\"version\":\"%s\",\"pid\":%ld}\n", port,
                    config.token.c_str(), k_version_label, static_cast<long>(::getpid()));
        std::fflush(stdout);
    });
    if (!served) {
        std::fprintf(stderr, "quillmarsh-tts: cannot listen on 127.0.0.1:%d\n", config.port);
        return 1;
    }
    return 0;
}

}  // namespace qmtts
