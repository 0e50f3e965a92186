// The shipped speech server's resident size over a long session on the demo model: first many
// syntheses on one loaded model, then many load, synthesis and unload cycles, then many rounds
// of failed loads (damaged copies of the demo model: cut short, a tensor's dims swapped, a
// tensor missing; and a digest that does not match). The size is printed every 50 steps
// (while loaded, and after each printed unload or round with nothing loaded); a server that
// gives back what a request, a model or a failed load used levels off, so the growth over the
// second half of each phase is printed next to that of the first half.
//
//   bench_tts_server_soak [--requests 300] [--cycles 100] [--failures 300] [--frames 6]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/model_writers/gguf_package_mutation.h"
#include "tests/tts-server/support/loopback_http.h"
#include "tests/tts-server/support/server_process.h"
#include "tts-server/src/engine/engine.h"

namespace {

namespace fs = std::filesystem;
namespace tst = tts_server_testing;

constexpr int k_every = 50;
constexpr const char* k_text = "The quick brown fox jumps over the lazy dog near the river bank.";

double megabytes(double bytes) {
    return bytes / (1024.0 * 1024.0);
}

std::optional<double> number_member(const std::string& body, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(body.c_str() + at + key.size(), nullptr);
}

class Client {
public:
    Client(int port, std::string token) : port_(port), bearer_("Bearer " + std::move(token)) {}

    tst::Reply post(const std::string& route, const std::string& body) const {
        return tst::exchange(port_, tst::request_text("POST", route, bearer_, body), std::chrono::minutes(10));
    }
    double resident() const {
        const tst::Reply status = tst::exchange(port_, "GET", "/status", bearer_);
        return number_member(status.body, "rssBytes").value_or(0.0);
    }

private:
    int port_;
    std::string bearer_;
};

// Growth over the second half of the samples next to the first half's: a figure near zero, or
// far below the first half's, means the size has levelled off.
void report_levelling(const char* phase, const std::vector<double>& sizes) {
    if (sizes.size() < 3) return;
    const std::size_t middle = sizes.size() / 2;
    const double first = megabytes(sizes[middle] - sizes.front());
    const double second = megabytes(sizes.back() - sizes[middle]);
    std::printf("  %s: grew %+.1f MB over the first half, %+.1f MB over the second\n", phase, first, second);
}

}  // namespace

int main(int argc, char** argv) {
    int requests = 300;
    int cycles = 100;
    int failures = 300;
    int frames = 6;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--cycles") == 0) cycles = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--failures") == 0) failures = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
    }
    const fs::path model = QUILLMARSH_DEMO_MODEL;
    const std::string root = fs::canonical(model.parent_path()).string();
    const std::string path = root + "/" + model.filename().string();
    tst::ServerProcess server(QUILLMARSH_TTS, {"--root", root, "--parent-pid", std::to_string(::getpid())});
    const std::optional<tst::Ready> ready = tst::parse_ready_line(server.first_line());
    if (!ready) {
        std::fprintf(stderr, "the speech server did not start: %s\n", server.standard_error().c_str());
        return 1;
    }
    const Client client(ready->port, ready->token);
    const auto load_body_of = [](const std::string& file, const std::string& sha256) {
        return R"({"family":"qwen3_tts","path":")" + file + R"(","sha256":")" + sha256 + R"("})";
    };
    const std::string load_body = load_body_of(path, qmtts::sha256_file(path).value_or(""));
    const std::string out = root + "/soak-" + std::to_string(::getpid()) + ".wav";
    const auto synthesize = [&](int seed) {
        return client.post("/synthesize", R"({"text":")" + std::string(k_text) + R"(","language":"English","out":")" +
                                              out + R"(","options":{"seed":")" + std::to_string(seed) +
                                              R"(","max_tokens":")" + std::to_string(frames) + R"("}})");
    };
    std::printf("soak of %s: %d requests on one load, then %d load/synthesis/unload cycles, %d frames each, "
                "then %d rounds of failed loads\n",
                path.c_str(), requests, cycles, frames, failures);
    std::printf("  started: resident %.1f MB\n", megabytes(client.resident()));

    if (client.post("/load", load_body).status != 200) {
        std::fprintf(stderr, "the demo model did not load: %s\n", server.standard_error().c_str());
        return 1;
    }
    std::vector<double> loaded_sizes{client.resident()};
    std::printf("  requests %4d: resident %.1f MB\n", 0, megabytes(loaded_sizes.back()));
    for (int request = 1; request <= requests; ++request) {
        const tst::Reply reply = synthesize(request);
        if (reply.status != 200) {
            std::fprintf(stderr, "request %d answered %d: %s\n", request, reply.status, reply.body.c_str());
            return 1;
        }
        if (request % k_every == 0) {
            loaded_sizes.push_back(client.resident());
            std::printf("  requests %4d: resident %.1f MB\n", request, megabytes(loaded_sizes.back()));
        }
    }

    client.post("/unload", "");
    std::vector<double> unloaded_sizes{client.resident()};
    std::printf("  cycles   %4d: resident %.1f MB unloaded\n", 0, megabytes(unloaded_sizes.back()));
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        if (client.post("/load", load_body).status != 200 || synthesize(cycle).status != 200) {
            std::fprintf(stderr, "cycle %d failed: %s\n", cycle, server.standard_error().c_str());
            return 1;
        }
        const double loaded = cycle % k_every == 0 ? client.resident() : 0.0;
        client.post("/unload", "");
        if (cycle % k_every == 0) {
            unloaded_sizes.push_back(client.resident());
            std::printf("  cycles   %4d: resident %.1f MB loaded, %.1f MB unloaded\n", cycle, megabytes(loaded),
                        megabytes(unloaded_sizes.back()));
        }
    }
    fs::remove(out);

    // The damaged copies beside the model, inside the server's root.
    const std::vector<model_writers::DamagedPackage> damaged =
        model_writers::write_damaged_packages(path, root + "/soak-" + std::to_string(::getpid()));
    std::vector<std::string> failing_loads{load_body_of(path, std::string(64, '0'))};
    for (const model_writers::DamagedPackage& copy : damaged) {
        failing_loads.push_back(load_body_of(copy.path.string(), qmtts::sha256_file(copy.path.string()).value_or("")));
    }
    std::vector<double> failed_sizes{client.resident()};
    std::printf("  failures %4d: resident %.1f MB unloaded\n", 0, megabytes(failed_sizes.back()));
    for (int round = 1; round <= failures; ++round) {
        // The server tells each failure on its standard error.
        server.collect_standard_error();
        for (const std::string& body : failing_loads) {
            const tst::Reply reply = client.post("/load", body);
            if (reply.status == 200) {
                std::fprintf(stderr, "a damaged model loaded in round %d: %s\n", round, body.c_str());
                return 1;
            }
        }
        if (round % k_every == 0) {
            failed_sizes.push_back(client.resident());
            std::printf("  failures %4d: resident %.1f MB unloaded\n", round, megabytes(failed_sizes.back()));
        }
    }
    for (const model_writers::DamagedPackage& copy : damaged) fs::remove(copy.path);
    report_levelling("requests", loaded_sizes);
    report_levelling("cycles", unloaded_sizes);
    report_levelling("failures", failed_sizes);
    return 0;
}
