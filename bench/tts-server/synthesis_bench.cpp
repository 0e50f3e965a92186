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
// Both paths are loaded side by side and first make one run of the timed
// length (graphs built, buffers sized); then --rounds rounds each time one run
// through each path, the order alternating from round to round, so that both
// see the same machine. Each path's fastest and median round, and the server's
// cost over the direct path as the ratio of the medians and of the fastest
// rounds, with the load average. That cost is the HTTP exchange, the request's
// checks and writing the WAV file.
//
//   bench_tts_server_synthesis [--model demo|full|both] [--frames N] [--rounds R]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
    double audio_seconds = 0.0;
    std::uint64_t resident = 0;
    std::vector<double> rtfs;  // one per timed round

    void add_round(double wall_seconds) { rtfs.push_back(audio_seconds > 0.0 ? wall_seconds / audio_seconds : 0.0); }
    double fastest() const { return rtfs.empty() ? 0.0 : *std::min_element(rtfs.begin(), rtfs.end()); }
    double median() const {
        if (rtfs.empty()) return 0.0;
        std::vector<double> sorted = rtfs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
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

// The server started and loaded, ready for timed runs.
class ServerPath {
public:
    ServerPath(const BenchModel& model, int frames)
        : model_(model),
          frames_(frames),
          root_(fs::canonical(model.file.parent_path()).string()),
          server_(QUILLMARSH_TTS, {"--root", root_, "--parent-pid", std::to_string(::getpid())}),
          out_(root_ + "/bench-" + std::to_string(::getpid()) + ".wav") {
        const std::optional<tst::Ready> ready = tst::parse_ready_line(server_.first_line());
        if (!ready) {
            std::fprintf(stderr, "the speech server did not start: %s\n", server_.standard_error().c_str());
            return;
        }
        port_ = ready->port;
        bearer_ = "Bearer " + ready->token;
        const std::string path = root_ + "/" + model.file.filename().string();
        const tst::Reply load = post("/load", R"({"family":"qwen3_tts","path":")" + path + R"(","sha256":")" +
                                                  qmtts::sha256_file(path).value_or("") + R"("})");
        if (load.status != 200) {
            std::fprintf(stderr, "POST /load answered %d: %s\n", load.status, load.body.c_str());
            return;
        }
        figures_.load_seconds = number_member(load.body, "loadMs").value_or(0.0) / 1000.0;
        ready_ = run().has_value();
    }
    ~ServerPath() { fs::remove(out_); }

    bool ready() const { return ready_; }
    PathFigures& figures() { return figures_; }

    // One synthesis of the timed length; its wall time, or nothing if it failed.
    std::optional<double> run() {
        const auto start = Clock::now();
        const tst::Reply reply =
            post("/synthesize", R"({"text":")" + std::string(k_text) + R"(","language":"English","out":")" + out_ +
                                    R"(","options":)" + options_json(run_options(model_, frames_)) + "}");
        const double wall = seconds_since(start);
        if (reply.status != 200) {
            std::fprintf(stderr, "POST /synthesize answered %d: %s\n", reply.status, reply.body.c_str());
            return std::nullopt;
        }
        figures_.audio_seconds = number_member(reply.body, "durationMs").value_or(0.0) / 1000.0;
        const tst::Reply status = tst::exchange(port_, "GET", "/status", bearer_);
        figures_.resident = static_cast<std::uint64_t>(number_member(status.body, "rssBytes").value_or(0.0));
        return wall;
    }

private:
    tst::Reply post(const std::string& route, const std::string& body) {
        // A full-size synthesis on a busy machine may take minutes.
        return tst::exchange(port_, tst::request_text("POST", route, bearer_, body), std::chrono::hours(1));
    }

    const BenchModel& model_;
    int frames_;
    std::string root_;
    tst::ServerProcess server_;
    std::string out_;
    int port_ = 0;
    std::string bearer_;
    PathFigures figures_;
    bool ready_ = false;
};

// The engine loaded in this process, ready for timed runs.
class DirectPath {
public:
    DirectPath(const BenchModel& model, int frames) : model_(model), frames_(frames), engine_("qwen3_tts", model.file.string()) {
        if (!engine_.loaded()) {
            std::fprintf(stderr, "the C interface refused the model: %s\n", engine_.error().c_str());
            return;
        }
        figures_.load_seconds = engine_.load_seconds();
        ready_ = run().has_value();
    }

    bool ready() const { return ready_; }
    PathFigures& figures() { return figures_; }

    std::optional<double> run() {
        // As the server does for a model that takes a language option.
        std::map<std::string, std::string> options = run_options(model_, frames_);
        options.emplace("language", "English");
        const auto start = Clock::now();
        const std::optional<tst::DirectAudio> audio = engine_.synthesize(k_text, "English", options);
        const double wall = seconds_since(start);
        if (!audio) {
            std::fprintf(stderr, "the C interface failed: %s\n", engine_.error().c_str());
            return std::nullopt;
        }
        figures_.audio_seconds = static_cast<double>(audio->frames) / audio->sample_rate;
        figures_.resident = tst::resident_bytes(::getpid());
        return wall;
    }

private:
    const BenchModel& model_;
    int frames_;
    tst::DirectEngine engine_;
    PathFigures figures_;
    bool ready_ = false;
};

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

void report(const std::string& name, const PathFigures& figures) {
    std::printf("  %-12s load %7.2f s   %5.2f s of audio   RTF fastest %6.3f, median %6.3f (%zu rounds)   "
                "resident %7.1f MB\n",
                name.c_str(), figures.load_seconds, figures.audio_seconds, figures.fastest(), figures.median(),
                figures.rtfs.size(), megabytes(figures.resident));
}

void bench(const BenchModel& model, int frames, int rounds) {
    std::printf("\n%s: %s, %d threads, at most %d frames (%.1f s of audio), %d rounds\n", model.name.c_str(),
                model.file.c_str(), qmtts::session_threads(qmtts::usable_processors()), frames, frames / k_frame_rate,
                rounds);
    ServerPath server(model, frames);
    DirectPath direct(model, frames);
    if (!server.ready() || !direct.ready()) {
        std::printf("  %s failed\n", server.ready() ? "C interface" : "server");
        return;
    }
    for (int round = 0; round < rounds; ++round) {
        const bool server_first = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool through_server = server_first == (turn == 0);
            const std::optional<double> wall = through_server ? server.run() : direct.run();
            if (!wall) return;
            (through_server ? server.figures() : direct.figures()).add_round(*wall);
        }
    }
    double load_average[1] = {0.0};
    getloadavg(load_average, 1);
    report("server", server.figures());
    report("C interface", direct.figures());
    std::printf("  the server adds %+.1f%% to the direct real-time factor (medians), %+.1f%% (fastest rounds); "
                "load %.1f\n",
                100.0 * (server.figures().median() / direct.figures().median() - 1.0),
                100.0 * (server.figures().fastest() / direct.figures().fastest() - 1.0), load_average[0]);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string which = "both";
    int frames = static_cast<int>(10.0 * k_frame_rate);
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc) {
            which = argv[++i];
        } else if (arg == "--frames" && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: bench_tts_server_synthesis [--model "
                         "demo|full|both] [--frames N] [--rounds R]\n");
            return 2;
        }
    }
    if (which == "demo" || which == "both") {
        bench({"demo model", QUILLMARSH_DEMO_MODEL, {}}, frames, rounds);
    }
    if (which == "full" || which == "both") {
        bench({"full-size q8_0 model", full_size_model(), {{"voice_id", "aria"}}}, frames, rounds);
    }
    return 0;
}
