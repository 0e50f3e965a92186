// No exception leaves the interface: every kind a loader or session throws becomes its status
// and text, and running out of memory at any allocation inside a call gives status 5.

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "capi_fixture.h"

namespace {

// Allocation failure on demand for this test program: the allocation numbered by the
// countdown (0 the next one) on the arming thread throws.
thread_local long g_allocations_until_failure = -1;

}  // namespace

// Every form of the replaceable allocation functions is replaced, so that a sanitizer's own
// versions never pair with ours.
void* operator new(std::size_t size) {
    // The countdown falls only while it is zero or more. Armed with 2, the first two allocations
    // take it to 1 and 0 and succeed; the third finds 0, drops it to -1 and throws. One arming
    // therefore gives one failure, after which allocation works again without being disarmed.
    if (g_allocations_until_failure >= 0 && g_allocations_until_failure-- == 0) throw std::bad_alloc();
    // malloc(0) may return null, which would look like running out of memory, so a request for
    // zero bytes asks for one.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
    // Forwarding to the single-object form puts array allocations on the same countdown, each
    // counted once.
    return ::operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        // Going through the throwing form makes nothrow allocations count too. The exception has
        // to be caught here, since leaving a noexcept function would end the program.
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}

// The pair is malloc and free; the compiler, seeing free inlined where a new expression's
// memory is released, cannot tell that the new is ours too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    // Matches the malloc in operator new; free does nothing for a null pointer.
    std::free(memory);
}

void operator delete[](void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace capi_test {
namespace {

// One way for the scripted loader or session to fail, with the answer expected from the interface.
// The name is written into a model file or given to the loader. Two statuses are needed because a
// model load reports general failures as VOCALITH_LOAD_FAILED, while the other calls tested here
// give VOCALITH_RUNTIME_ERROR; out of memory and invalid argument are the same in both.
struct ErrorKind {
    const char* name;
    vocalith_status status;
    vocalith_status load_status;
    // The expected text; "<stage>" stands for the stage.
    const char* text;
};

constexpr ErrorKind k_error_kinds[] = {
    {"bad_alloc", VOCALITH_OUT_OF_MEMORY, VOCALITH_OUT_OF_MEMORY, "std::bad_alloc"},
    {"invalid_argument", VOCALITH_INVALID_ARGUMENT, VOCALITH_INVALID_ARGUMENT, "scripted invalid_argument at <stage>"},
    {"invalid_request", VOCALITH_INVALID_ARGUMENT, VOCALITH_INVALID_ARGUMENT, "scripted invalid_request at <stage>"},
    {"runtime_error", VOCALITH_RUNTIME_ERROR, VOCALITH_LOAD_FAILED, "scripted runtime_error at <stage>"},
    {"non_std", VOCALITH_RUNTIME_ERROR, VOCALITH_LOAD_FAILED, "unknown error"},
    // Bytes of a model file that differ from those hashed when it was loaded: one fixed text, so
    // a caller can tell it from every other failure and load the model again.
    {"file_bytes_changed", VOCALITH_RUNTIME_ERROR, VOCALITH_LOAD_FAILED, VOCALITH_MODEL_FILE_CHANGED},
};

// Fills the stage into the kind's text: "scripted runtime_error at <stage>" with stage "run"
// becomes "scripted runtime_error at run". Texts without the marker, such as "std::bad_alloc",
// come back unchanged.
std::string expected_text(const ErrorKind& kind, const std::string& stage) {
    std::string text = kind.text;
    const auto at = text.find("<stage>");
    // 7 is the length of "<stage>" and has to change with the marker.
    if (at != std::string::npos) text.replace(at, 7, stage);
    return text;
}

class CapiExceptions : public CapiTest {
protected:
    // Writes the file and returns its path without loading it, for the test in which the load
    // itself must fail. The stage and kind are spliced into the JSON, giving for example "raise":
    // {"load": "bad_alloc"}.
    std::string model_raising(const ErrorKind& kind, const std::string& stage, const std::string& name) {
        return model_file(R"({"family": "scripted", "tasks": {"tts": ["offline"], "vad": ["streaming"]},
                              "raise": {")" + stage + R"(": ")" + kind.name + R"("}})",
                          name)
            .string();
    }

    // Loads through the fixture, which expects success, so the stage has to be one reached only
    // after loading. Both tasks are offered so that the offline and the streaming tests can use
    // the same model text.
    ModelPtr load_raising(const ErrorKind& kind, const std::string& stage) {
        return load(R"({"family": "scripted", "tasks": {"tts": ["offline"], "vad": ["streaming"]},
                        "raise": {")" + stage + R"(": ")" + kind.name + R"("}})");
    }
};

TEST_F(CapiExceptions, RegistryWhoseLoaderFails) {
    for (const ErrorKind& kind : k_error_kinds) {
        // The failing loader lives for one pass of the loop, so each kind is tried with its own.
        capi_testing::ScopedAdditionalLoaders failing({capi_testing::make_scripted_loader("scripted", kind.name)});
        // A non-null start value makes the later null check meaningful: it passes only if the
        // failing call cleared the output. The pointer is a mere marker and is not dereferenced
        // here. The other tests below use the same device.
        vocalith_registry* registry = reinterpret_cast<vocalith_registry*>(this);
        EXPECT_EQ(vocalith_registry_create(nullptr, &registry), kind.status) << kind.name;
        EXPECT_EQ(last_error(), expected_text(kind, "family")) << kind.name;
        EXPECT_EQ(registry, nullptr);
    }
}

TEST_F(CapiExceptions, ModelLoadTranslatesOtherFailuresAsLoadFailed) {
    for (const ErrorKind& kind : k_error_kinds) {
        const std::string path = model_raising(kind, "load", std::string(kind.name) + ".json");
        vocalith_model* model = reinterpret_cast<vocalith_model*>(this);
        // Compares with load_status, not status: for runtime_error this is VOCALITH_LOAD_FAILED,
        // although the same exception raised in a session gives VOCALITH_RUNTIME_ERROR.
        EXPECT_EQ(vocalith_model_load(registry_.get(), path.c_str(), nullptr, nullptr, &model), kind.load_status)
            << kind.name;
        EXPECT_EQ(last_error(), expected_text(kind, "load")) << kind.name;
        EXPECT_EQ(model, nullptr);
    }
}

TEST_F(CapiExceptions, ModelOptionsAndSessionCalls) {
    for (const ErrorKind& kind : k_error_kinds) {
        // Pairs a stage with a call that reaches it. The call returns its status to the loop
        // below, which checks status and text in one place for all the rows.
        struct Case {
            std::string stage;
            std::function<vocalith_status(vocalith_model*)> call;
        };
        const Case cases[] = {
            {"inspect",
             [](vocalith_model* model) {
                 // The count has no status to return, so a failed inspection shows as 0. The
                 // option getter that follows fails in the same way and supplies the status and
                 // text that are checked.
                 EXPECT_EQ(vocalith_model_option_count(model, VOCALITH_OPTION_SCOPE_REQUEST), 0u);
                 return vocalith_model_option(model, VOCALITH_OPTION_SCOPE_REQUEST, 0, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
             }},
            {"create_session",
             [](vocalith_model* model) {
                 vocalith_session* session = reinterpret_cast<vocalith_session*>(model);
                 const vocalith_status status =
                     vocalith_session_create(model, "tts", "offline", nullptr, nullptr, &session);
                 EXPECT_EQ(session, nullptr);
                 return status;
             }},
            {"prepare",
             [this](vocalith_model* model) {
                 // Creating the session has to succeed, as the fixture's helper expects; only the
                 // prepare call after it is meant to fail.
                 SessionPtr session = this->session(model);
                 return vocalith_session_prepare(session.get(), nullptr);
             }},
            {"run",
             [this](vocalith_model* model) {
                 SessionPtr session = this->session(model);
                 vocalith_result* result = reinterpret_cast<vocalith_result*>(model);
                 const vocalith_status status = vocalith_session_run(session.get(), nullptr, &result);
                 EXPECT_EQ(result, nullptr);
                 return status;
             }},
        };
        for (const Case& c : cases) {
            // The failing stage is part of the model file, so each case needs a model of its own.
            ModelPtr model = load_raising(kind, c.stage);
            EXPECT_EQ(c.call(model.get()), kind.status) << kind.name << " at " << c.stage;
            // The prepare and run cases have already freed their session when the text is read
            // here, so this also requires that freeing a session leaves the last error alone.
            EXPECT_EQ(last_error(), expected_text(kind, c.stage)) << kind.name << " at " << c.stage;
        }
    }
}

TEST_F(CapiExceptions, StreamCalls) {
    for (const ErrorKind& kind : k_error_kinds) {
        // As in the test above, but each call gets a ready streaming session. Starting a stream
        // reaches both the stream_start and the prepare stage, so two rows make the same call and
        // differ only in where the failure is planted.
        struct Case {
            std::string stage;
            std::function<vocalith_status(vocalith_session*)> call;
        };
        const Case cases[] = {
            {"stream_policy",
             [](vocalith_session* s) { return vocalith_stream_policy(s, nullptr, nullptr, nullptr, nullptr); }},
            {"stream_start", [](vocalith_session* s) { return vocalith_stream_start(s, nullptr); }},
            {"prepare", [](vocalith_session* s) { return vocalith_stream_start(s, nullptr); }},
            {"stream_push",
             [](vocalith_session* s) {
                 // One mono sample is enough to reach the push stage.
                 const float sample = 0.0F;
                 vocalith_event* event = reinterpret_cast<vocalith_event*>(s);
                 const vocalith_status status = vocalith_stream_push(s, &sample, 1, 16000, 1, 0, &event);
                 EXPECT_EQ(event, nullptr);
                 return status;
             }},
            {"stream_next",
             [](vocalith_session* s) {
                 vocalith_event* event = reinterpret_cast<vocalith_event*>(s);
                 const vocalith_status status = vocalith_stream_next_event(s, &event);
                 EXPECT_EQ(event, nullptr);
                 return status;
             }},
            {"stream_finish",
             [](vocalith_session* s) {
                 vocalith_result* result = reinterpret_cast<vocalith_result*>(s);
                 const vocalith_status status = vocalith_stream_finish(s, &result);
                 EXPECT_EQ(result, nullptr);
                 return status;
             }},
            {"stream_reset", [](vocalith_session* s) { return vocalith_stream_reset(s); }},
        };
        for (const Case& c : cases) {
            ModelPtr model = load_raising(kind, c.stage);
            SessionPtr detector = session(model.get(), "vad", "streaming");
            // Each call is the first one made on its session. Push, next and finish thus run
            // without a start before them, and the planted failure is still the answer expected.
            EXPECT_EQ(c.call(detector.get()), kind.status) << kind.name << " at " << c.stage;
            EXPECT_EQ(last_error(), expected_text(kind, c.stage)) << kind.name << " at " << c.stage;
        }
    }
}

TEST_F(CapiExceptions, SessionsWithoutTheInterfaceOfTheirMode) {
    // With this model, creating a session succeeds in either mode and the mismatch appears only
    // when the session is used. The offline session has to refuse run, the streaming one the
    // stream calls.
    ModelPtr model = load(R"({"family": "scripted", "swap_session_kinds": true,
                              "tasks": {"vad": ["offline", "streaming"]}})");
    SessionPtr offline = session(model.get(), "vad", "offline");
    vocalith_result* result = reinterpret_cast<vocalith_result*>(this);
    EXPECT_EQ(vocalith_session_run(offline.get(), nullptr, &result), VOCALITH_RUNTIME_ERROR);
    EXPECT_EQ(last_error(), "session does not support offline execution");
    EXPECT_EQ(result, nullptr);

    SessionPtr streaming = session(model.get(), "vad", "streaming");
    // The lambdas hold the session by reference, so they may run only while it is alive, as they
    // do in the loop below.
    const std::function<vocalith_status()> calls[] = {
        [&] { return vocalith_stream_policy(streaming.get(), nullptr, nullptr, nullptr, nullptr); },
        [&] { return vocalith_stream_start(streaming.get(), nullptr); },
        [&] { return vocalith_stream_reset(streaming.get()); },
        [&] {
            vocalith_event* event = nullptr;
            return vocalith_stream_next_event(streaming.get(), &event);
        },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call(), VOCALITH_RUNTIME_ERROR);
        EXPECT_EQ(last_error(), "session does not support streaming execution");
    }
}

// Every allocation of the call fails in turn (setup runs before each attempt, undo after the
// one that succeeds); each failure is status 5. Returns the allocations the successful call made.
int fail_each_allocation(const std::function<vocalith_status()>& call, const std::function<void()>& setup,
                         const std::function<void()>& undo) {
    // Tries the call with its first allocation failing, then its second, and so on until nothing
    // fails. A call that makes three allocations fails for n = 0, 1 and 2 and succeeds at n = 3,
    // so n is then the number of allocations made. The limit ends the loop for a call that does
    // not get that far.
    for (long n = 0; n < 10000; ++n) {
        // Runs before arming, so that allocations made by the setup do not use up the countdown.
        if (setup) setup();
        g_allocations_until_failure = n;
        const vocalith_status status = call();
        // Disarmed before anything else happens. After a success the countdown is still at zero or
        // more, and the next allocation made by the test framework or by undo could otherwise
        // throw.
        g_allocations_until_failure = -1;
        if (status == VOCALITH_OK) {
            // Only the successful attempt leaves a handle to release.
            if (undo) undo();
            return static_cast<int>(n);
        }
        EXPECT_EQ(status, VOCALITH_OUT_OF_MEMORY) << "allocation " << n << ": " << last_error();
        EXPECT_EQ(last_error(), "std::bad_alloc");
    }
    ADD_FAILURE() << "the call never succeeded";
    return -1;
}

TEST_F(CapiExceptions, OutOfMemoryInsideHandleWork) {
    // Two creations under one arming: the first meets the failure and must report it as null, and
    // the second shows that the interface works again straight afterwards.
    g_allocations_until_failure = 0;
    vocalith_options* options = vocalith_options_create();
    vocalith_request* request = vocalith_request_create();
    g_allocations_until_failure = -1;
    EXPECT_EQ(options, nullptr);  // the first allocation failed
    EXPECT_NE(request, nullptr);  // the countdown was spent
    // Takes over the request for release at the end of the test; the cases below go on using the
    // raw pointer.
    RequestPtr owned_request(request);
    OptionsPtr owned_options(vocalith_options_create());

    const std::vector<float> samples(64, 0.25F);
    const char* values[] = {"one", "two"};
    // Longer than the buffer that std::string implementations keep inside the object, so copying
    // it has to allocate. A short key could leave a case with no allocation to fail.
    const std::string long_text(100, 'x');
    ModelPtr model = load(R"({"family": "scripted", "echo": true, "tasks": {"tts": ["offline"],
                              "vad": ["streaming"]}})");
    SessionPtr offline = session(model.get());
    SessionPtr detector = session(model.get(), "vad", "streaming");
    vocalith_registry* registry = nullptr;
    vocalith_result* result = nullptr;
    vocalith_event* event = nullptr;
    // Brings the detector back to a fresh stream before each attempt, so that a chunk taken by a
    // failed push does not carry over into the next one.
    const auto restart_stream = [&] { ASSERT_EQ(vocalith_stream_reset(detector.get()), VOCALITH_OK); };
    const struct {
        const char* name;
        std::function<vocalith_status()> call;
        std::function<void()> undo;
        // The engine may have taken a chunk before its event could not be wrapped.
        std::function<void()> setup;
    } cases[] = {
        {"options_set", [&] { return vocalith_options_set(owned_options.get(), long_text.c_str(), "v"); }, {}, {}},
        {"set_text", [&] { return vocalith_request_set_text(request, long_text.c_str(), "en"); }, {}, {}},
        {"set_audio", [&] { return vocalith_request_set_audio(request, samples.data(), 64, 16000, 1); }, {}, {}},
        {"set_voice_audio", [&] { return vocalith_request_set_voice_audio(request, samples.data(), 32, 8000, 2); },
         {}, {}},
        {"set_style_tag", [&] { return vocalith_request_set_style_tag(request, long_text.c_str(), "v"); }, {}, {}},
        {"add_artifact",
         [&] { return vocalith_request_add_artifact(request, 1, long_text.c_str(), samples.data(), 16, nullptr); },
         {}, {}},
        {"set_option_array", [&] { return vocalith_request_set_option_array(request, long_text.c_str(), values, 2); },
         {}, {}},
        {"registry_create", [&] { return vocalith_registry_create(nullptr, &registry); },
         [&] { vocalith_registry_free(registry); }, {}},
        {"session_run", [&] { return vocalith_session_run(offline.get(), request, &result); },
         [&] { vocalith_result_free(result); }, {}},
        {"stream_push", [&] { return vocalith_stream_push(detector.get(), samples.data(), 64, 16000, 1, 0, &event); },
         [&] { vocalith_event_free(event); }, restart_stream},
    };
    // The rows share one request and run in order, so session_run receives the text, audio, tag,
    // artifact and option that the rows before it have set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A count of 0 would mean that the call succeeded at once without passing through the
        // replaced operator new, so no failure would have been tried. The -1 of a call that did
        // not succeed is rejected as well.
        EXPECT_GT(fail_each_allocation(c.call, c.setup, c.undo), 0);
    }
}

}  // namespace
}  // namespace capi_test
