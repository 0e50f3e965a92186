// Synthesis through the shipped speech server next to the same synthesis
// through the engine's C interface in this process, set up alike (same family,
// threads, options and seed): real-time factor (wall time of the synthesis /
// audio time), load time and resident size, on two models:
//   - demo: the generated demo model of the run command (tiny, random weights,
//   random length);
//   - full: a Qwen3-TTS model of representative full size with random weights
//   stored as q8_0,
//     written once into the build tree (about 1 GB, a few minutes the first
//     time).
// Each path first makes a short warm-up run (graphs, workers), then one timed
// run of about ten seconds of audio. The server's cost over the direct path is
// the HTTP exchange, the request's checks and writing the WAV file.
//
//   bench_tts_server_synthesis [--model demo|full|both] [--frames N]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/tts-server/support/direct_engine.h"
#include "tests/tts-server/support/loopback_http.h"
#include "tests/tts-server/support/server_process.h"
#include "tts-server/src/engine/engine.h"
#include "tts-server/src/os/usable_processors.h"

namespace {

namespace fs = std::filesystem;
namespace tst = tts_server_testing;
using Clock = std::chrono::steady_clock;

// Talker frames per second of audio.
constexpr double k_frame_rate = 12.5;
constexpr int k_warm_up_frames = 4;
constexpr const char* k_text =
    "The quick brown fox jumps over the lazy dog near the river bank, and then "
    "it runs home again.";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

struct BenchModel {
    std::string name;
    fs::path file;
    std::map<std::string, std::string> options;  // beyond the seed and the frame cap
};

struct PathFigures {
    double load_seconds = 0.0;
    double wall_seconds = 0.0;
    double audio_seconds = 0.0;
    std::uint64_t resident = 0;
    double rtf() const { return audio_seconds > 0.0 ? wall_seconds / audio_seconds : 0.0; }
};

std::map<std::string, std::string> run_options(const BenchModel& model, int frames) {
    std::map<std::string, std::string> options{{"seed", "7"}, {"max_tokens", std::to_string(frames)}};
    options.insert(model.options.begin(), model.options.end());
    return options;
}

// The JSON members of the options; every value here is a plain word or number.
std::string options_json(const std::map<std::string, std::string>& options) {
    std::string json = "{";
    for (const auto& [name, value] : options) {
        if (json.size() > 1) json += ",";
        json += "\"" + name + "\":\"" + value + "\"";
    }
    return json + "}";
}

// The number after "name": in a reply, or nothing.
std::optional<double> number_member(const std::string& body, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(body.c_str() + at + key.size(), nullptr);
}

std::optional<PathFigures> through_server(const BenchModel& model, int frames) {
    const std::string root = fs::canonical(model.file.parent_path()).string();
    const std::string path = root + "/" + model.file.filename().string();
    tst::ServerProcess server(QUILLMARSH_TTS, {"--root", root, "--parent-pid", std::to_string(::getpid())});
    const std::optional<tst::Ready> ready = tst::parse_ready_line(server.first_line());
    if (!ready) {
        std::fprintf(stderr, "the speech server did not start: %s\n", server.standard_error().c_str());
        return std::nullopt;
    }
    const std::string bearer = "Bearer " + ready->token;
    const auto post = [&](const std::string& route, const std::string& body) {
        // A full-size synthesis on a busy machine may take minutes.
        return tst::exchange(ready->port, tst::request_text("POST", route, bearer, body), std::chrono::hours(1));
    };
    PathFigures figures;
    const tst::Reply load = post("/load", R"({"family":"qwen3_tts","path":")" + path + R"(","sha256":")" +
                                              qmtts::sha256_file(path).value_or("") + R"("})");
    if (load.status != 200) {
        std::fprintf(stderr, "POST /load answered %d: %s\n", load.status, load.body.c_str());
        return std::nullopt;
    }
    figures.load_seconds = number_member(load.body, "loadMs").value_or(0.0) / 1000.0;
    const std::string out = root + "/bench-" + std::to_string(::getpid()) + ".wav";
    const auto synthesize = [&](int frame_cap) {
        return post("/synthesize", R"({"text":")" + std::string(k_text) + R"(","language":"English","out":")" + out +
                                       R"(","options":)" + options_json(run_options(model, frame_cap)) + "}");
    };
    synthesize(k_warm_up_frames);
    const auto start = Clock::now();
    const tst::Reply reply = synthesize(frames);
    figures.wall_seconds = seconds_since(start);
    fs::remove(out);
    if (reply.status != 200) {
        std::fprintf(stderr, "POST /synthesize answered %d: %s\n", reply.status, reply.body.c_str());
        return std::nullopt;
    }
    figures.audio_seconds = number_member(reply.body, "durationMs").value_or(0.0) / 1000.0;
    const tst::Reply status = tst::exchange(ready->port, "GET", "/status", bearer);
    figures.resident = static_cast<std::uint64_t>(number_member(status.body, "rssBytes").value_or(0.0));
    return figures;
}

std::optional<PathFigures> through_c_interface(const BenchModel& model, int frames) {
    tst::DirectEngine engine("qwen3_tts", model.file.string());
    if (!engine.loaded()) {
        std::fprintf(stderr, "the C interface refused the model: %s\n", engine.error().c_str());
        return std::nullopt;
    }
    PathFigures figures;
    figures.load_seconds = engine.load_seconds();
    // As the server does for a model that takes a language option.
    const auto options = [&](int frame_cap) {
        std::map<std::string, std::string> all = run_options(model, frame_cap);
        all.emplace("language", "English");
        return all;
    };
    engine.synthesize(k_text, "English", options(k_warm_up_frames));
    const auto start = Clock::now();
    const std::optional<tst::DirectAudio> audio = engine.synthesize(k_text, "English", options(frames));
    figures.wall_seconds = seconds_since(start);
    if (!audio) {
        std::fprintf(stderr, "the C interface failed: %s\n", engine.error().c_str());
        return std::nullopt;
    }
    figures.audio_seconds = static_cast<double>(audio->frames) / audio->sample_rate;
    figures.resident = tst::resident_bytes(::getpid());
    return figures;
}

// The representative model as one q8_0 GGUF, generated on first use and kept.
fs::path full_size_model() {
    const fs::path directory = fs::path(QUILLMARSH_GENERATED_MODELS_DIR) / "qwen3_tts_bench";
    const fs::path gguf = fs::path(QUILLMARSH_GENERATED_MODELS_DIR) / "qwen3_tts_bench_q8_0.gguf";
    if (fs::exists(gguf)) return gguf;
    const auto start = Clock::now();
    if (!fs::exists(directory / "model.safetensors")) {
        model_writers::write_qwen3_tts_model(directory, model_writers::qwen3_tts_representative_model());
    }
    model_writers::convert_qwen3_tts_model_to_gguf(directory, gguf, engine::assets::TensorStorageType::q8_0);
    std::printf("wrote %s in %.1f s\n", gguf.c_str(), seconds_since(start));
    return gguf;
}

void report(const std::string& name, const std::optional<PathFigures>& figures) {
    if (!figures) {
        std::printf("  %-12s failed\n", name.c_str());
        return;
    }
    std::printf(
        "  %-12s load %7.2f s   synthesis %7.2f s for %5.2f s of audio   "
        "RTF %6.3f   resident %7.1f MB\n",
        name.c_str(), figures->load_seconds, figures->wall_seconds, figures->audio_seconds, figures->rtf(),
        megabytes(figures->resident));
}

void bench(const BenchModel& model, int frames) {
    std::printf("\n%s: %s, %d threads, at most %d frames (%.1f s of audio)\n", model.name.c_str(), model.file.c_str(),
                qmtts::session_threads(qmtts::usable_processors()), frames, frames / k_frame_rate);
    const std::optional<PathFigures> server = through_server(model, frames);
    report("server", server);
    const std::optional<PathFigures> direct = through_c_interface(model, frames);
    report("C interface", direct);
    if (server && direct && direct->rtf() > 0.0) {
        std::printf("  the server adds %+.1f%% to the direct real-time factor\n",
                    100.0 * (server->rtf() / direct->rtf() - 1.0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string which = "both";
    int frames = static_cast<int>(10.0 * k_frame_rate);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc) {
            which = argv[++i];
        } else if (arg == "--frames" && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: bench_tts_server_synthesis [--model "
                         "demo|full|both] [--frames N]\n");
            return 2;
        }
    }
    if (which == "demo" || which == "both") {
        bench({"demo model", QUILLMARSH_DEMO_MODEL, {}}, frames);
    }
    if (which == "full" || which == "both") {
        bench({"full-size q8_0 model", full_size_model(), {{"voice_id", "aria"}}}, frames);
    }
    return 0;
}
