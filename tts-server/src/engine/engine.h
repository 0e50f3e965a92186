#pragma once

// The speech server's facade over the engine's C interface: one registry created on the
// first load and kept, at most one model and one offline text-to-speech session on it. It
// verifies the model file's SHA-256 before loading and writes synthesised speech as WAV
// files. It takes no lock: the HTTP interface calls it under its engine lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capi/vocalith.h"
#include "tts-server/src/engine/failure.h"
#include "tts-server/src/paths/held_root.h"

namespace qmtts {

struct Loaded {
    std::string family;                // as asked for, and confirmed by the model
    std::string path;                  // canonical model path
    std::int64_t load_ms = 0;          // model load through session creation
    std::vector<std::string> options;  // the model's request option names, in the engine's order
};

struct Reference {
    HeldFile file;                    // a WAV file inside the root, held since the request was checked
    std::optional<std::string> text;  // transcript of the reference audio
};

struct SynthesisRequest {
    std::string text;
    std::string language;  // as the client sent it
    std::optional<std::string> voice_id;
    std::optional<Reference> reference;
    std::map<std::string, std::string> options;  // ordered by name, byte-wise
    HeldOutput out;                              // output inside the root, its folder held
    // Request options that name files must lie inside this root; they are held from it.
    const HeldRoot* root = nullptr;
};

// A file a request option names, held since it was checked, and the name the engine is
// given for it.
struct OptionFile {
    HeldFile file;
    std::string alias;
};

struct Synthesized {
    std::int64_t duration_ms = 0;
    int sample_rate = 0;
};

// True when the client has gone and the request is to be abandoned.
using CancelCheck = std::function<bool()>;

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Unloads first, so after any failure nothing is loaded; the sha256 is compared
    // without regard to letter case. The digest is taken from the held file, and the load
    // fails when that file, or a folder between the root and it, was replaced or changed
    // from the hash until the engine was done reading it. The engine's work runs on the
    // facade's engine thread; what a failed load freed goes back to the system as on unload.
    std::optional<Failure> load(const std::string& family, const HeldFile& model, const std::string& sha256,
                                Loaded& loaded);
    // Frees the session and the model; the registry stays for the next load.
    void unload();
    // Runs on the facade's engine thread, as loads do, whichever worker took the request.
    std::optional<Failure> synthesize(const SynthesisRequest& request, const CancelCheck& cancel,
                                      Synthesized& synthesized);

private:
    struct Handles;

    // load after its unload: fails at the first check or engine call that does.
    std::optional<Failure> load_checked(const std::string& family, const HeldFile& model, const std::string& sha256,
                                        Loaded& loaded);
    std::optional<Failure> load_model(const std::string& family, const std::string& path);
    // synthesize, on the calling thread.
    std::optional<Failure> synthesize_here(const SynthesisRequest& request, const CancelCheck& cancel,
                                           Synthesized& synthesized);
    std::optional<Failure> check_options(const SynthesisRequest& request, std::map<std::string, std::string>& values,
                                         std::vector<OptionFile>& files) const;
    std::optional<Failure> check_output(const SynthesisRequest& request, const std::vector<OptionFile>& files) const;

    std::unique_ptr<Handles> handles_;
    std::optional<Loaded> loaded_;
    FileIdentity model_file_;                     // of the loaded model's file
    std::vector<std::string> languages_;          // lower case
    std::map<std::string, std::string> option_types_;  // request option name -> declared type
};

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in 4 MiB blocks from its
// start; nothing when it is not a regular file or a read fails.
std::optional<std::string> sha256_file(int fd);
std::optional<std::string> sha256_file(const std::string& path);

// The process's current physical memory use in bytes; 0 when the system does not tell.
std::uint64_t resident_bytes();

// The server's thread count for a session: the processors the process may run on, at least 1
// and at most 8.
int session_threads(unsigned usable_processors);

}  // namespace qmtts
