/*
 * Checks what the loader and streaming session interfaces do by default for a family that
 * overrides little. Capabilities go in through a scripted fake loader and come out of advertise as
 * endpoints and an instructions policy, and a package goes in and comes out as a load target. Two
 * local classes implement the interfaces directly: one replaces the advertised parts, the other
 * writes down which of its methods the streaming defaults reach.
 */
#include "engine/runtime/model_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/runtime/fake_loaders.h"

namespace {

using namespace runtime_test;
using engine::assets::ModelPackage;
using Endpoints = std::vector<std::string>;
using K = VoiceTaskKind;

const std::string tasks_run = "/v1/tasks/run", speech = "/v1/audio/speech", transcriptions = "/v1/audio/transcriptions";

TEST(LoaderAdvertisement, EndpointsAndInstructionsFollowTheTasks) {
    struct Case {
        CapabilitySet capabilities;
        Endpoints endpoints;
        std::string policy;
    };
    // Endpoints are compared in order, the tasks endpoint before the speech one. The transcription
    // endpoint appears when asr stands alone: adding tts leaves just speech, and adding vad leaves
    // just the tasks endpoint. Rows with tts, vdes or clon list speech, and exactly those rows
    // have the openai_instruct policy. An empty task list still gets the tasks endpoint.
    const Case cases[] = {
        {tasks_of({}), {tasks_run}, "none"},
        {tasks_of({K::asr}), {transcriptions}, "none"},
        {tasks_of({K::asr, K::tts}), {speech}, "openai_instruct"},
        {tasks_of({K::tts, K::vad}), {tasks_run, speech}, "openai_instruct"},
        {tasks_of({K::asr, K::vad}), {tasks_run}, "none"},
        {tasks_of({K::vdes}), {speech}, "openai_instruct"},
        {tasks_of({K::clon, K::tts}), {speech}, "openai_instruct"},
        {tasks_of({K::vc}), {tasks_run}, "none"},
        {tasks_of({K::asr, K::clon, K::s2s}), {tasks_run, speech}, "openai_instruct"},
    };
    for (const Case& c : cases) {
        FakeLoaderScript script;
        script.family = "f";
        script.capabilities = c.capabilities;
        const auto loader = make_fake_loader(script);
        const LoaderAdvertisement advertisement = loader->advertise();
        std::string tasks;
        for (const auto& t : c.capabilities.tasks) tasks += std::string(to_string(t.task)) + " ";
        // The free function and the loader's advertisement must give the same list, so both are
        // held against one expectation.
        EXPECT_EQ(default_api_endpoints_for_capabilities(c.capabilities), c.endpoints) << tasks;
        EXPECT_EQ(advertisement.family, "f");
        EXPECT_EQ(advertisement.api_endpoints, c.endpoints) << tasks;
        EXPECT_EQ(advertisement.instructions_policy, c.policy) << tasks;
        EXPECT_EQ(advertisement.capabilities.tasks.size(), c.capabilities.tasks.size());
    }
}

// A family that overrides what it advertises is heard through advertise.
class OwnAdvertisingLoader final : public IVoiceModelLoader {
public:
    std::string family() const override { return "own"; }
    bool can_load(const ModelLoadRequest&) const override { return false; }
    ModelInspection inspect(const ModelLoadRequest&) const override { return {}; }
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest&) const override { return nullptr; }
    // By default tts would bring the speech endpoint and the openai_instruct policy, so the
    // differing values below can come only from the overrides.
    CapabilitySet advertised_capabilities() const override { return tasks_of({K::tts}); }
    std::string advertised_instructions_policy() const override { return "none"; }
    std::vector<std::string> advertised_api_endpoints() const override { return {"/custom"}; }
};

// The class does not override advertise itself, so this exercises the inherited method, which has
// to collect its parts through the virtual calls.
TEST(LoaderAdvertisement, AsksEachPartThroughTheFamily) {
    const LoaderAdvertisement advertisement = OwnAdvertisingLoader().advertise();
    EXPECT_EQ(advertisement.family, "own");
    EXPECT_EQ(advertisement.instructions_policy, "none");
    EXPECT_EQ(advertisement.api_endpoints, Endpoints{"/custom"});
    ASSERT_EQ(advertisement.capabilities.tasks.size(), 1u);
    // model_resources is not overridden either, so this is the inherited plan, which lists no
    // engines.
    EXPECT_TRUE(OwnAdvertisingLoader().model_resources("/m", {}).engines.empty());
}

TEST(PackageLoad, ResolvesTheFirstGgufOfAGgufPackage) {
    struct Case {
        const char* what;
        ModelPackage package;
        std::string model_path;
    };
    // A package is written as root, files and format. In the first row README.md is passed over
    // and sub/model.GGUF wins over b.gguf because it is listed earlier. The file extension is
    // matched without regard to case, whereas the format has to be exactly gguf. When nothing
    // matches, the root itself becomes the model path.
    const Case cases[] = {
        {"relative file, extension in capitals", {"/pkg", {"README.md", "sub/model.GGUF", "b.gguf"}, "gguf"},
         "/pkg/sub/model.GGUF"},
        {"absolute file stays absolute", {"/pkg", {"/elsewhere/m.gguf"}, "gguf"}, "/elsewhere/m.gguf"},
        {"no gguf file keeps the root", {"/pkg", {"weights.safetensors"}, "gguf"}, "/pkg"},
        {"format compared exactly", {"/pkg", {"m.gguf"}, "GGUF"}, "/pkg"},
        {"other formats keep the root", {"/pkg", {"m.gguf"}, "safetensors"}, "/pkg"},
        {"a name ending in gguf is no extension", {"/pkg", {"notgguf", "x.gguf.bak"}, "gguf"}, "/pkg"},
    };
    const auto loader = make_fake_loader("fam");
    for (const Case& c : cases) {
        const PackageLoadTarget target = loader->resolve_package_load(c.package);
        EXPECT_EQ(target.family, "fam") << c.what;
        EXPECT_EQ(target.model_path, c.model_path) << c.what;
        // Resolving a package by default picks a path and adds no options of its own.
        EXPECT_TRUE(target.load_options.empty() && target.session_options.empty()) << c.what;
    }
}

// Records what the streaming defaults call.
class RecordingStream final : public IStreamingVoiceTaskSession {
public:
    std::string family() const override { return "rec"; }
    VoiceTaskKind task_kind() const override { return K::tts; }
    RunMode run_mode() const override { return RunMode::streaming; }
    void prepare(const SessionPreparationRequest&) override {}
    void reset() override { calls += "reset "; }
    StreamEvent process_audio_chunk(const AudioChunk&) override { return {}; }
    TaskResult finalize() override {
        calls += "finalize ";
        TaskResult result;
        result.transcript = Transcript{"done", ""};
        return result;
    }
    // Each recorded call adds a word and a space, so one string comparison checks both the order
    // and the number of calls. prepare adds nothing and would go unnoticed.
    std::string calls;
};

TEST(StreamingSession, DefaultsDelegateToTheFamily) {
    RecordingStream stream;
    const StreamingPolicy policy = stream.streaming_policy();
    EXPECT_TRUE(policy.accepts_audio);
    EXPECT_FALSE(policy.reserved_flag);
    EXPECT_EQ(policy.chunk_samples, 512);
    EXPECT_EQ(policy.reserved_count, 0);
    // A default that kept this sink and sent it an event would fail the test from inside the
    // lambda.
    stream.set_stream_event_sink([](const StreamEvent&) { FAIL() << "the default ignores the sink"; });
    // start_stream and finish_stream are inherited. The first has to reach reset and the second
    // finalize, whose result it passes back, while asking for an event in between yields none and
    // leaves no entry in the record.
    stream.start_stream(TaskRequest{});
    EXPECT_FALSE(stream.next_stream_event().has_value());
    const TaskResult result = stream.finish_stream();
    ASSERT_TRUE(result.transcript.has_value());
    EXPECT_EQ(result.transcript->text, "done");
    EXPECT_EQ(stream.calls, "reset finalize ");
}

}  // namespace
