#pragma once

// A running test-engine server over a fresh temporary root, with a stand-in parent, and the
// requests the tests make of it. Model files are the scripted family's JSON files.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/tts-server/support/loopback_http.h"
#include "tests/tts-server/support/server_process.h"

namespace tts_server_testing {

// A fresh directory under the system's temporary directory, canonical, removed at the end.
class TemporaryRoot {
public:
    TemporaryRoot();
    ~TemporaryRoot();
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    const std::string& path() const { return path_; }
    // Writes bytes to root/name and returns the path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// Stops the test engine at a load or a run of one model file until released (see
// request_recording_loader.h), so a test can change files while the server is in the middle.
class EngineHold {
public:
    // Holds every stage, or the one named; model_path is where the hold files go (the model
    // file itself, or its name in the folder of QUILLMARSH_TTS_TEST_HOLD_DIR).
    explicit EngineHold(std::string model_path, std::string stage = "");
    ~EngineHold() { release(); }
    EngineHold(const EngineHold&) = delete;
    EngineHold& operator=(const EngineHold&) = delete;

    // Waits until the engine stops at the stage ("loading", "read" or "running"); false when
    // it does not within k_patience.
    bool reached(const std::string& stage) const;
    void release();

private:
    std::string model_;
    std::string hold_;
};

// File times come from a clock that moves in ticks of a few milliseconds: a change within the
// tick of the last one would leave the times as they were. Waits until the file probe, written
// now, gets a later status-change time than path has; the probe is removed again.
void wait_for_the_next_tick(const std::string& path, const std::string& probe);

// A file's bytes (empty when it cannot be read).
std::string read_file(const std::string& path);

// The SHA-256 of a file as lower-case hexadecimal, straight from OpenSSL's one-shot call.
std::string file_sha256(const std::string& path);

class SpeechServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The program SetUp starts: the test-engine build unless a fixture needs the shipped one.
    virtual std::string program() const { return QUILLMARSH_TTS_TEST_ENGINE; }
    // The descriptor limits the programs start with; nothing: the test's own.
    virtual std::optional<DescriptorLimit> descriptor_limit() const { return std::nullopt; }

    // Starts another program over the same root (the fixture's own is started by SetUp).
    std::unique_ptr<ServerProcess> start(const std::string& executable, std::vector<std::string> extra = {});

    Reply get(const std::string& path) const;
    Reply post(const std::string& path, const std::string& body) const;
    // POST /load with the file's true digest.
    Reply load(const std::string& family, const std::string& path) const;
    // Writes a model file into the root and loads it under the family.
    Reply load_model(const std::string& family, const std::string& name, const std::string& json);
    // The loaded record's "loaded" member as printed, e.g. "null".
    std::string loaded_record() const;
    // Names in the root ending in ".partial", sorted: the server's temporaries left behind, or
    // a user's files of such names.
    std::vector<std::string> partial_files() const;
    // What the last run received, as recorded next to the model file; empty when none.
    std::string recorded_request(const std::string& model_name) const;

    std::string bearer() const { return "Bearer " + ready_.token; }
    const std::string& root() const { return root_->path(); }

    std::unique_ptr<TemporaryRoot> root_;
    std::unique_ptr<ParentStandIn> parent_;
    std::unique_ptr<ServerProcess> server_;
    Ready ready_;
    // How long get and post wait for a reply.
    std::chrono::seconds patience_ = k_reply_patience;
};

}  // namespace tts_server_testing
