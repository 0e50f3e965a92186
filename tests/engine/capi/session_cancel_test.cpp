// A session's cancel check: asked on the calling thread while a run, a preparation or a stream
// call works, it stops the call early with status 4 and the last error "cancelled"; removed, it
// is asked no more. The scripted model asks it every few milliseconds while it waits, as a
// model asks it between decode steps.

#include <atomic>
#include <string>
#include <thread>

#include "capi_fixture.h"

namespace capi_test {
namespace {

// Answers true from its n-th question on, counting the questions and the threads asking.
struct CancelAfter {
    explicit CancelAfter(int from) : answer_true_from(from) {}

    int answer_true_from;
    int asked = 0;
    std::thread::id asker;
    bool other_thread_asked = false;

    static int ask(void* user) {
        auto& self = *static_cast<CancelAfter*>(user);
        if (self.asked++ == 0) self.asker = std::this_thread::get_id();
        if (std::this_thread::get_id() != self.asker) self.other_thread_asked = true;
        return self.asked >= self.answer_true_from ? 1 : 0;
    }
};

// Long enough that a call that ignored its check could not end a test of this file in time.
constexpr const char* k_slow_model = R"({"family": "scripted", "delay_ms": 600000})";

TEST_F(CapiTest, ACancelledCallStopsEarlyWithTheCancelledText) {
    ModelPtr model = load(k_slow_model);
    RequestPtr request(vocalith_request_create());
    ASSERT_EQ(vocalith_request_set_text(request.get(), "hello", "en"), VOCALITH_OK);
    struct Case {
        const char* mode;
        const char* call;
    };
    const Case cases[] = {{"offline", "run"}, {"streaming", "stream_start"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        SessionPtr created = session(model.get(), "tts", c.mode);
        CancelAfter cancel(3);
        ASSERT_EQ(vocalith_session_set_cancel(created.get(), &CancelAfter::ask, &cancel), VOCALITH_OK);
        vocalith_result* result = nullptr;
        const vocalith_status status = std::string(c.call) == "run"
                                           ? vocalith_session_run(created.get(), request.get(), &result)
                                           : vocalith_stream_start(created.get(), request.get());
        EXPECT_EQ(status, VOCALITH_RUNTIME_ERROR);
        EXPECT_EQ(last_error(), "cancelled");
        EXPECT_EQ(result, nullptr);
        // Not asked again once it said stop, and only on the calling thread.
        EXPECT_EQ(cancel.asked, 3);
        EXPECT_FALSE(cancel.other_thread_asked);
    }
}

TEST_F(CapiTest, ARemovedCancelCheckIsNotAskedAndTheSessionStaysUsable) {
    ModelPtr model = load(R"({"family": "scripted", "delay_ms": 20})");
    SessionPtr created = session(model.get());
    CancelAfter always(1);
    ASSERT_EQ(vocalith_session_set_cancel(created.get(), &CancelAfter::ask, &always), VOCALITH_OK);
    vocalith_result* result = nullptr;
    EXPECT_EQ(vocalith_session_run(created.get(), nullptr, &result), VOCALITH_RUNTIME_ERROR);
    // Removing the check leaves the failed run's text in place.
    ASSERT_EQ(vocalith_session_set_cancel(created.get(), nullptr, &always), VOCALITH_OK);
    EXPECT_EQ(last_error(), "cancelled");
    ResultPtr finished = run(created.get(), nullptr);
    EXPECT_NE(finished, nullptr);
    EXPECT_EQ(always.asked, 1);

    // A check that never says stop lets the run finish.
    CancelAfter never(1 << 30);
    ASSERT_EQ(vocalith_session_set_cancel(created.get(), &CancelAfter::ask, &never), VOCALITH_OK);
    EXPECT_NE(run(created.get(), nullptr), nullptr);
    EXPECT_GT(never.asked, 0);

    EXPECT_EQ(vocalith_session_set_cancel(nullptr, &CancelAfter::ask, &never), VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "session must be non-null");
}

}  // namespace
}  // namespace capi_test
