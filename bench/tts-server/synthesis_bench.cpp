// Synthesis through the shipped speech server next to the same synthesis
// through the engine's C interface in this process, set up alike (same family,
// threads, options, seed and reference voice): real-time factor (wall time of
// the synthesis / audio time), load time and resident size, on these models:
//   - demo: the generated demo model of the run command (tiny, random weights,
//   its end token never drawn, so max_tokens fixes the length);
//   - full: a Qwen3-TTS model of representative full size with random weights
//   stored as q8_0 (about 1 GB);
//   - cosyvoice3: the generated CosyVoice3 package at its real width (language
//   model H 896, q8_0, demo mode, so min_tokens and max_tokens fix the length),
//   with a 2 s spoken-like reference voice;
//   - chatterbox: the generated Chatterbox package (q8_0, demo mode, so
//   max_tokens fixes the length), cloning the same kind of reference.
// The generated models are written once into the build tree (a few minutes
// each the first time) and reused. Every model makes the same audio length:
// --frames Qwen3 frames at 12.5 per second, 25 speech tokens per second for
// the other two.
// Both paths are loaded side by side and first make one run of the timed
// length (graphs built, buffers sized, the reference voice encoded: a new
// session's first request, printed as "first run"); then --rounds rounds each
// time one run through each path, the order alternating from round to round,
// so that both see the same machine. The families with a reference voice keep
// the speaker conditionals of recent references, so their rounds come in two
// kinds, each printed: "same voice" repeats the first run's reference (served
// from that cache, as a user repeating a voice sees it), then "new voice" gives
// every round a reference not heard before (the same recording at another
// gain), which is encoded as it is for each new voice a user brings. Each
// path's fastest and median round of each kind, and the server's cost over
// the direct path as the ratio of the medians and of the fastest rounds, with
// the load average. That cost is the HTTP exchange, the request's checks,
// reading the reference and writing the WAV file. When the full-size model ran
// first, CosyVoice3 and Chatterbox are also given as multiples of its server
// median (the same run's anchor, so any machine can read them), each voice kind
// against the family's goal: CosyVoice3 at most 1.5 times, Chatterbox at most 2.
// That anchor is timed again between the family's rounds (a server of the
// full-size model kept loaded beside the family's, one run of it after each
// round), and each voice kind of the family is judged against the median of
// the runs between its own rounds: on a shared machine the load changes from
// minute to minute, and an anchor timed minutes earlier moved the multiples by
// a tenth and more. The full-size model's own median is printed beside it.
//
//   bench_tts_server_synthesis [--model demo|full|cosyvoice3|chatterbox|both|all[,...]] [--frames N]
//                              [--rounds R] [--stages] [--option KEY=VALUE]... [--server PATH]
// both: demo and full; all: every model. --stages prints the stages the engine
// logged during the C interface's last round (logging on costs a little);
// --option sets a request option of every run on both paths (e.g.
// do_sample=false); --server runs another build of the speech server.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/timing_lines.h"
#include "engine/capi/vocalith.h"
#include "tests/support/model_writers/chatterbox_package_writer.h"
#include "tests/support/model_writers/cosyvoice3_package_writer.h"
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

// Qwen3 talker frames and speech tokens of the other families per second of audio.
constexpr double k_frame_rate = 12.5;
constexpr double k_token_rate = 25.0;
constexpr int k_reference_rate = 16000;
constexpr double k_reference_seconds = 2.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

struct BenchModel {
    std::string name;
    std::string family;
    fs::path file;
    std::string text;
    std::string language;
    std::map<std::string, std::string> options;  // beyond the seed: the length and the family's own
    bool reference = false;                      // a reference voice with every request
};

// Set from the command line.
struct Settings {
    std::map<std::string, std::string> options;  // request options of every run
    std::string server = QUILLMARSH_TTS;
    bool stages = false;
};

// The real-time factors of one kind of timed round.
struct Rounds {
    std::vector<double> rtfs;

    double fastest() const { return rtfs.empty() ? 0.0 : *std::min_element(rtfs.begin(), rtfs.end()); }
    double median() const {
        if (rtfs.empty()) return 0.0;
        std::vector<double> sorted = rtfs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// The kinds of timed round: the first run's reference again, or one heard for the first time.
enum class Voice { same, fresh };

struct PathFigures {
    double load_seconds = 0.0;
    double first_rtf = 0.0;  // the first run after the load, which builds the graphs of its length
    double audio_seconds = 0.0;
    std::uint64_t resident = 0;
    Rounds same_voice;
    Rounds new_voice;

    Rounds& rounds(Voice voice) { return voice == Voice::same ? same_voice : new_voice; }
    void add_round(Voice voice, double wall_seconds) {
        rounds(voice).rtfs.push_back(audio_seconds > 0.0 ? wall_seconds / audio_seconds : 0.0);
    }
};

std::map<std::string, std::string> run_options(const BenchModel& model, const Settings& settings) {
    std::map<std::string, std::string> options{{"seed", "7"}};
    options.insert(model.options.begin(), model.options.end());
    for (const auto& [name, value] : settings.options) options[name] = value;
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

// A voiced-like reference: harmonics of a gliding pitch under a syllable-rate envelope. Voice
// number 0 is the first run's; number k > 0 the same recording at a gain of 1 / (1 + k/100), so
// its samples, and with them the keys of the families' conditionals caches, are its own.
tst::DirectReference reference_voice(int number) {
    tst::DirectReference voice;
    voice.sample_rate = k_reference_rate;
    voice.samples.resize(static_cast<std::size_t>(k_reference_rate * k_reference_seconds));
    constexpr double pi = 3.141592653589793;
    double phase = 0.0;
    for (std::size_t i = 0; i < voice.samples.size(); ++i) {
        const double t = static_cast<double>(i) / k_reference_rate;
        phase += 2.0 * pi * (120.0 + 30.0 * std::sin(2.0 * pi * 0.7 * t)) / k_reference_rate;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        voice.samples[i] = static_cast<float>(0.15 * (0.5 + 0.5 * std::sin(2.0 * pi * 4.0 * t)) * v);
    }
    const double gain = 1.0 / (1.0 + 0.01 * number);
    for (float& sample : voice.samples) sample = static_cast<float>(sample * gain);
    return voice;
}

// The reference as a 32-bit float WAV file, so the server reads the very samples the direct path is given.
bool write_float_wav(const std::string& path, const tst::DirectReference& voice) {
    const auto data_bytes = static_cast<std::uint32_t>(voice.samples.size() * sizeof(float));
    std::string bytes;
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
    };
    bytes += "RIFF";
    put(36 + data_bytes, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    put(3, 2);  // IEEE float
    put(static_cast<std::uint32_t>(voice.channels), 2);
    put(static_cast<std::uint32_t>(voice.sample_rate), 4);
    put(static_cast<std::uint32_t>(voice.sample_rate * voice.channels) * 4, 4);
    put(static_cast<std::uint32_t>(voice.channels) * 4, 2);
    put(32, 2);
    bytes += "data";
    put(data_bytes, 4);
    bytes.append(reinterpret_cast<const char*>(voice.samples.data()), data_bytes);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The engine's timing lines of the direct path (the C interface's logging in this process).
void keep_stage(vocalith_log_level, const char* text, void*) {
    bench_support::keep_timing(engine::debug::LogLevel::info, text, nullptr);
}

// The server started and loaded, ready for timed runs.
class ServerPath {
public:
    ServerPath(const BenchModel& model, const Settings& settings)
        : model_(model),
          settings_(settings),
          root_(fs::canonical(model.file.parent_path()).string()),
          server_(settings.server, {"--root", root_, "--parent-pid", std::to_string(::getpid())}),
          out_(root_ + "/bench-" + std::to_string(::getpid()) + ".wav"),
          reference_(root_ + "/bench-" + std::to_string(::getpid()) + "-reference.wav") {
        const std::optional<tst::Ready> ready = tst::parse_ready_line(server_.first_line());
        if (!ready) {
            std::fprintf(stderr, "the speech server did not start: %s\n", server_.standard_error().c_str());
            return;
        }
        port_ = ready->port;
        bearer_ = "Bearer " + ready->token;
        const std::string path = root_ + "/" + model.file.filename().string();
        const tst::Reply load = post("/load", R"({"family":")" + model.family + R"(","path":")" + path +
                                                  R"(","sha256":")" + qmtts::sha256_file(path).value_or("") + R"("})");
        if (load.status != 200) {
            std::fprintf(stderr, "POST /load answered %d: %s\n", load.status, load.body.c_str());
            return;
        }
        figures_.load_seconds = number_member(load.body, "loadMs").value_or(0.0) / 1000.0;
        const std::optional<double> first = run(0);
        ready_ = first.has_value();
        if (ready_ && figures_.audio_seconds > 0.0) figures_.first_rtf = *first / figures_.audio_seconds;
    }
    ~ServerPath() {
        fs::remove(out_);
        fs::remove(reference_);
    }

    bool ready() const { return ready_; }
    PathFigures& figures() { return figures_; }

    // One synthesis of the timed length in the voice numbered `voice` (see reference_voice); its
    // wall time, or nothing if it failed.
    std::optional<double> run(int voice) {
        if (model_.reference && voice != written_voice_) {
            if (!write_float_wav(reference_, reference_voice(voice))) {
                std::fprintf(stderr, "could not write %s\n", reference_.c_str());
                return std::nullopt;
            }
            written_voice_ = voice;
        }
        const std::string reference = model_.reference ? R"(,"reference":{"path":")" + reference_ + "\"}" : "";
        const auto start = Clock::now();
        const tst::Reply reply = post("/synthesize", R"({"text":")" + model_.text + R"(","language":")" +
                                                         model_.language + R"(","out":")" + out_ + "\"" + reference +
                                                         R"(,"options":)" +
                                                         options_json(run_options(model_, settings_)) + "}");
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
    const Settings& settings_;
    std::string root_;
    tst::ServerProcess server_;
    std::string out_;
    std::string reference_;
    int written_voice_ = -1;  // the voice in the reference file
    int port_ = 0;
    std::string bearer_;
    PathFigures figures_;
    bool ready_ = false;
};

// The engine loaded in this process, ready for timed runs.
class DirectPath {
public:
    DirectPath(const BenchModel& model, const Settings& settings)
        : model_(model), settings_(settings), engine_(model.family, model.file.string()) {
        if (!engine_.loaded()) {
            std::fprintf(stderr, "the C interface refused the model: %s\n", engine_.error().c_str());
            return;
        }
        figures_.load_seconds = engine_.load_seconds();
        const std::optional<double> first = run(0);
        ready_ = first.has_value();
        if (ready_ && figures_.audio_seconds > 0.0) figures_.first_rtf = *first / figures_.audio_seconds;
    }

    bool ready() const { return ready_; }
    PathFigures& figures() { return figures_; }
    // The stages the engine logged during the last run (with --stages).
    const std::map<std::string, double>& stages() const { return stages_; }

    // As ServerPath::run.
    std::optional<double> run(int voice) {
        if (model_.reference && (!reference_ || voice != voice_)) {
            reference_ = reference_voice(voice);
            voice_ = voice;
        }
        std::map<std::string, std::string> options = run_options(model_, settings_);
        // As the server does for a model that takes a language option.
        const std::vector<std::string> names = engine_.options();
        if (std::find(names.begin(), names.end(), "language") != names.end()) {
            options.emplace("language", model_.language);
        }
        if (settings_.stages) {
            bench_support::logged_timings().clear();
            vocalith_log_set(&keep_stage, nullptr);
        }
        const auto start = Clock::now();
        const std::optional<tst::DirectAudio> audio =
            engine_.synthesize(model_.text, model_.language, options, reference_ ? &*reference_ : nullptr);
        const double wall = seconds_since(start);
        if (settings_.stages) {
            vocalith_log_set(nullptr, nullptr);
            stages_ = bench_support::logged_timings();
        }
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
    const Settings& settings_;
    tst::DirectEngine engine_;
    std::optional<tst::DirectReference> reference_;
    int voice_ = 0;  // the voice in reference_
    PathFigures figures_;
    std::map<std::string, double> stages_;
    bool ready_ = false;
};

fs::path generated(const std::string& name) {
    return fs::path(QUILLMARSH_GENERATED_MODELS_DIR) / name;
}

// The representative Qwen3-TTS model as one q8_0 GGUF, generated on first use and kept.
fs::path full_size_model() {
    const fs::path directory = generated("qwen3_tts_bench");
    const fs::path gguf = generated("qwen3_tts_bench_q8_0.gguf");
    if (fs::exists(gguf)) return gguf;
    const auto start = Clock::now();
    model_writers::write_qwen3_tts_representative_model_once(directory);
    model_writers::convert_qwen3_tts_model_to_gguf(directory, gguf, engine::assets::TensorStorageType::q8_0);
    std::printf("wrote %s in %.1f s\n", gguf.c_str(), seconds_since(start));
    return gguf;
}

// A family's generated package, written by `write` into its folder on first use and kept.
template <typename Write>
fs::path package(const std::string& folder, const std::string& file, const Write& write) {
    const fs::path directory = generated(folder);
    const fs::path gguf = directory / file;
    if (fs::exists(gguf)) return gguf;
    const auto start = Clock::now();
    write(directory);
    std::printf("wrote %s in %.1f s\n", directory.c_str(), seconds_since(start));
    return gguf;
}

// The CosyVoice3 package at its real width, as its synthesis benchmark writes it.
fs::path cosyvoice3_package() {
    return package("cosyvoice3_seed1_h896_q8_0_demo", "cosyvoice3-q8_0.gguf", [](const fs::path& directory) {
        model_writers::CosyVoice3PackageOptions options;
        options.hidden_size = 896;
        options.weight_type = engine::assets::TensorStorageType::q8_0;
        options.demo = true;
        model_writers::write_cosyvoice3_package(directory, options);
    });
}

// The Chatterbox package, as its session benchmark writes it.
fs::path chatterbox_package() {
    return package("chatterbox_seed1_demo_q8_0", "chatterbox-q8_0.gguf", [](const fs::path& directory) {
        model_writers::ChatterboxPackageOptions options;
        options.weight_type = engine::assets::TensorStorageType::q8_0;
        options.demo = true;
        model_writers::write_chatterbox_package(directory, options);
    });
}

void report(const std::string& name, const PathFigures& figures, bool reference) {
    std::printf("  %-12s load %7.2f s   %5.2f s of audio   first run RTF %6.3f (graphs built%s)   resident %7.1f MB\n",
                name.c_str(), figures.load_seconds, figures.audio_seconds, figures.first_rtf,
                reference ? ", reference encoded" : "", megabytes(figures.resident));
    const auto line = [](const char* label, const Rounds& rounds, const char* what) {
        std::printf("    %-11s RTF fastest %6.3f, median %6.3f (%zu rounds%s)\n", label, rounds.fastest(),
                    rounds.median(), rounds.rtfs.size(), what);
    };
    if (!reference) {
        line("timed", figures.same_voice, ", no reference voice");
        return;
    }
    line("same voice", figures.same_voice, ": the first run's reference, its conditionals cached");
    line("new voice", figures.new_voice, ": a reference not heard before in each, encoded");
}

// The server's cost over the direct path in one kind of round.
void server_cost(const char* label, const Rounds& server, const Rounds& direct) {
    std::printf("  the server adds %+.1f%% to the direct real-time factor (medians), %+.1f%% (fastest rounds)%s\n",
                100.0 * (server.median() / direct.median() - 1.0), 100.0 * (server.fastest() / direct.fastest() - 1.0),
                label);
}

// A family's server medians as multiples of the anchor's (the full-size model's server medians over
// the runs between the family's rounds of each voice kind; `first` its median in its own section),
// against the family's goal for 10 s of audio (only judged at that length).
void against_anchor(const PathFigures& family, const PathFigures& between, double first, double goal,
                    double seconds) {
    const double same = family.same_voice.median() / between.same_voice.median();
    const double fresh = family.new_voice.median() / between.new_voice.median();
    std::printf("  server medians against this run's full-size model between these rounds (%.3f between the same "
                "voice's, %.3f between the new voices'; %.3f in its own rounds): same voice %.2fx, new voice %.2fx; "
                "goal at most %.1fx for 10 s of audio%s\n",
                between.same_voice.median(), between.new_voice.median(), first, same, fresh, goal,
                std::abs(seconds - 10.0) > 1e-9 ? " (not this length)"
                : std::max(same, fresh) <= goal ? ": met"
                                                : ": not met");
}

// The model's rounds through both paths, printed; the server path's figures, or none where a path failed.
// With an anchor server, one run of it follows each round, its real-time factors in *between under
// the round's voice kind.
std::optional<PathFigures> bench(const BenchModel& model, const Settings& settings, int rounds, double seconds,
                                 ServerPath* anchor = nullptr, PathFigures* between = nullptr) {
    std::printf("\n%s: %s, %d threads, %.1f s of audio at most, %d rounds%s\n", model.name.c_str(), model.file.c_str(),
                qmtts::session_threads(qmtts::usable_processors()), seconds, rounds,
                model.reference ? " of each voice" : "");
    ServerPath server(model, settings);
    DirectPath direct(model, settings);
    if (!server.ready() || !direct.ready()) {
        std::printf("  %s failed\n", server.ready() ? "C interface" : "server");
        return std::nullopt;
    }
    // The same voice first, while the first run's reference is still cached (Chatterbox keeps one).
    std::vector<Voice> kinds{Voice::same};
    if (model.reference) kinds.push_back(Voice::fresh);
    int next_voice = 1;
    for (const Voice kind : kinds) {
        for (int round = 0; round < rounds; ++round) {
            const int voice = kind == Voice::same ? 0 : next_voice++;
            const bool server_first = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool through_server = server_first == (turn == 0);
                const std::optional<double> wall = through_server ? server.run(voice) : direct.run(voice);
                if (!wall) return std::nullopt;
                (through_server ? server.figures() : direct.figures()).add_round(kind, *wall);
            }
            if (anchor != nullptr) {
                const std::optional<double> wall = anchor->run(0);
                if (!wall) return std::nullopt;
                between->audio_seconds = anchor->figures().audio_seconds;
                between->add_round(kind, *wall);
            }
        }
    }
    double load_average[1] = {0.0};
    getloadavg(load_average, 1);
    report("server", server.figures(), model.reference);
    report("C interface", direct.figures(), model.reference);
    server_cost(model.reference ? ", same voice" : "", server.figures().same_voice, direct.figures().same_voice);
    if (model.reference) server_cost(", new voice", server.figures().new_voice, direct.figures().new_voice);
    std::printf("  load %.1f\n", load_average[0]);
    if (settings.stages) {
        std::printf("  stages of the C interface's last round (ms%s):\n", model.reference ? ", a new voice" : "");
        for (const auto& [key, value] : direct.stages()) {
            if (key.ends_with("_ms") && value >= 0.05) std::printf("    %-60s %10.2f\n", key.c_str(), value);
        }
    }
    return server.figures();
}

bool listed(const std::string& list, const std::string& name) {
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        if (item == name || item == "all" || (item == "both" && (name == "demo" || name == "full"))) return true;
    }
    return false;
}

constexpr const char* k_usage =
    "usage: bench_tts_server_synthesis [--model demo|full|cosyvoice3|chatterbox|both|all[,...]] [--frames N] "
    "[--rounds R] [--stages] [--option KEY=VALUE]... [--server PATH]\n";

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string which = "both";
    int frames = static_cast<int>(10.0 * k_frame_rate);
    int rounds = 3;
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc) {
            which = argv[++i];
        } else if (arg == "--frames" && i + 1 < argc) {
            frames = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--stages") {
            settings.stages = true;
        } else if (arg == "--option" && i + 1 < argc && std::strchr(argv[i + 1], '=') != nullptr) {
            const std::string option = argv[++i];
            const std::size_t equals = option.find('=');
            settings.options[option.substr(0, equals)] = option.substr(equals + 1);
        } else if (arg == "--server" && i + 1 < argc) {
            settings.server = argv[++i];
        } else {
            std::fprintf(stderr, "%s", k_usage);
            return 2;
        }
    }
    const double seconds = frames / k_frame_rate;
    const std::string qwen3_frames = std::to_string(frames);
    const std::string tokens = std::to_string(static_cast<int>(std::lround(seconds * k_token_rate)));
    const char* sentence = "The quick brown fox jumps over the lazy dog near the river bank, and then it runs home again.";
    if (listed(which, "demo")) {
        bench({"demo model", "qwen3_tts", QUILLMARSH_DEMO_MODEL, sentence, "English", {{"max_tokens", qwen3_frames}}},
              settings, rounds, seconds);
    }
    std::optional<double> anchor;  // the full-size model's server median in its own rounds
    const BenchModel full_model{"full-size q8_0 model", "qwen3_tts", full_size_model(), sentence, "English",
                                {{"max_tokens", qwen3_frames}, {"voice_id", "aria"}}};
    if (listed(which, "full")) {
        const std::optional<PathFigures> full = bench(full_model, settings, rounds, seconds);
        if (full) anchor = full->same_voice.median();
    }
    // The anchor's server, kept loaded for the families' rounds.
    std::unique_ptr<ServerPath> anchor_server;
    if (anchor && (listed(which, "cosyvoice3") || listed(which, "chatterbox"))) {
        anchor_server = std::make_unique<ServerPath>(full_model, settings);
        if (!anchor_server->ready()) anchor_server.reset();
    }
    const auto family = [&](const BenchModel& model, double goal) {
        PathFigures between;
        const std::optional<PathFigures> figures =
            bench(model, settings, rounds, seconds, anchor_server.get(), anchor_server ? &between : nullptr);
        if (figures && !between.same_voice.rtfs.empty() && !between.new_voice.rtfs.empty()) {
            against_anchor(*figures, between, *anchor, goal, seconds);
        }
    };
    if (listed(which, "cosyvoice3")) {
        family({"CosyVoice3 package (H 896, q8_0)", "cosyvoice3", cosyvoice3_package(),
                "Good morning to you all. The river runs past the old mill.", "en",
                {{"min_tokens", tokens}, {"max_tokens", tokens}}, true},
               1.5);
    }
    if (listed(which, "chatterbox")) {
        family({"Chatterbox package (q8_0)", "chatterbox", chatterbox_package(), "Hello from the benchmark.", "en",
                {{"max_tokens", tokens}}, true},
               2.0);
    }
    return 0;
}
