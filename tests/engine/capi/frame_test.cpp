// Versions, status texts, the per-thread last error and the shares between handles.

#include <algorithm>
#include <array>
#include <barrier>
#include <string>
#include <thread>

#include "capi_fixture.h"

namespace capi_test {
namespace {

// Checks what the handles and calls have in common: version and status texts, how the last error
// is set, kept and cleared, and how long handles depend on each other. The plain tests need no
// model, while those on CapiFrameTest use the fixture's registry and scripted files. The last
// error belongs to a thread, so some tests start threads of their own, and the others provoke a
// failure first and then look at what the next call does to its text.
TEST(CapiFrame, VersionsAndStatusTexts) {
    EXPECT_EQ(vocalith_abi_version(), 768);
    EXPECT_STREQ(vocalith_build_version(), "0.9.5");
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {2, "unsupported family"},
        {3, "load failed"},
        {4, "runtime error"},
        {5, "out of memory"},
        {6, "index out of range"},
        {7, "not available"},
        {8, "unknown status"},
        {-1, "unknown status"},
        {1000, "unknown status"},
    };
    for (const auto& c : cases) {
        // The cast lets the table hold numbers that have no enumerator, such as 8, -1 and 1000,
        // which must all give the fallback text.
        EXPECT_STREQ(vocalith_status_string(static_cast<vocalith_status>(c.status)), c.text) << c.status;
    }
}

TEST(CapiFrame, FreshThreadHasEmptyLastErrorAndKeepsANullCheckText) {
    std::string fresh = "unset";
    const char* fresh_pointer = nullptr;
    std::string after_null_check;
    // A new thread is needed because earlier tests may have left a text on the main one.
    std::thread([&] {
        fresh_pointer = vocalith_last_error();
        // The null case is told apart first, since building a std::string from a null pointer is
        // undefined.
        fresh = fresh_pointer == nullptr ? "null" : fresh_pointer;
        vocalith_registry_create(nullptr, nullptr);
        after_null_check = vocalith_last_error();
    }).join();
    EXPECT_EQ(fresh, "");
    EXPECT_EQ(after_null_check, "out_registry must be non-null");
}

TEST(CapiFrame, EveryFreeFunctionAcceptsNull) {
    vocalith_options_free(nullptr);
    vocalith_registry_free(nullptr);
    vocalith_model_free(nullptr);
    vocalith_session_free(nullptr);
    vocalith_request_free(nullptr);
    vocalith_result_free(nullptr);
    vocalith_event_free(nullptr);
}

class CapiFrameTest : public CapiTest {};

TEST_F(CapiFrameTest, GetterAfterFailureKeepsTheFailureText) {
    vocalith_load_settings settings{"nobody", nullptr, nullptr, nullptr};
    vocalith_model* model = nullptr;
    ASSERT_EQ(vocalith_model_load(registry_.get(), "x", &settings, nullptr, &model), VOCALITH_UNSUPPORTED_FAMILY);
    // A successful getter between the failure and the read leaves the failure text alone.
    std::vector<std::string> families;
    for (size_t i = 0; i < vocalith_registry_family_count(registry_.get()); ++i) {
        const char* family = nullptr;
        ASSERT_EQ(vocalith_registry_family(registry_.get(), i, &family), VOCALITH_OK);
        families.emplace_back(family);
    }
    EXPECT_NE(std::find(families.begin(), families.end(), "scripted"), families.end());
    EXPECT_EQ(last_error(), "unsupported family: nobody");
}

TEST_F(CapiFrameTest, SuccessfulEngineWorkClearsTheLastError) {
    // Plants a failure, so that the empty text at the end can only come from the successful call.
    vocalith_registry_create(nullptr, nullptr);
    ASSERT_NE(last_error(), "");
    OptionsPtr options(vocalith_options_create());
    ASSERT_EQ(vocalith_options_set(options.get(), "a", "b"), VOCALITH_OK);
    EXPECT_EQ(last_error(), "");
}

TEST_F(CapiFrameTest, LastErrorIsPerThread) {
    // Both threads fail at the same moment with different texts, then read their own.
    std::barrier both(2);
    // The barrier is used twice by each thread. The first wait lines up the failing calls; the
    // second holds both reads back until both calls have failed. Without the second, a thread
    // could read its text before the other one failed, and an error slot shared by both might go
    // unnoticed.
    std::string first;
    std::string second;
    std::thread a([&] {
        both.arrive_and_wait();
        vocalith_registry_family(nullptr, 0, nullptr);
        both.arrive_and_wait();
        first = vocalith_last_error();
    });
    std::thread b([&] {
        both.arrive_and_wait();
        vocalith_session_run(nullptr, nullptr, nullptr);
        both.arrive_and_wait();
        second = vocalith_last_error();
    });
    a.join();
    b.join();
    EXPECT_EQ(first, "registry and out_family must be non-null");
    EXPECT_EQ(second, "session and out_result must be non-null");
}

TEST_F(CapiFrameTest, HandlesReleaseInAnyOrder) {
    const std::string path = model_file(R"({"family": "scripted", "frames": 4})").string();
    // Has to start in ascending order: next_permutation returns false after the last ordering, so
    // only a sorted start visits all 3! = 6.
    std::array<int, 3> order{0, 1, 2};  // registry, model, session
    do {
        // Each ordering releases all three handles, so each pass builds a new set.
        vocalith_registry* registry = nullptr;
        ASSERT_EQ(vocalith_registry_create(nullptr, &registry), VOCALITH_OK);
        vocalith_model* model = nullptr;
        ASSERT_EQ(vocalith_model_load(registry, path.c_str(), nullptr, nullptr, &model), VOCALITH_OK) << last_error();
        vocalith_session* session = nullptr;
        ASSERT_EQ(vocalith_session_create(model, "tts", "offline", nullptr, nullptr, &session), VOCALITH_OK);
        for (const int which : order) {
            if (which == 0) vocalith_registry_free(registry);
            if (which == 1) vocalith_model_free(model);
            if (which == 2) {
                // The session still works with whatever else is already gone.
                ResultPtr result = run(session, nullptr);
                size_t frames = 0;
                EXPECT_EQ(vocalith_result_audio(result.get(), nullptr, &frames, nullptr, nullptr), VOCALITH_OK);
                // The 4 comes from "frames" in the model file. In the order 0, 1, 2 this result is
                // produced after both the registry and the model have been freed.
                EXPECT_EQ(frames, 4u);
                vocalith_session_free(session);
            }
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace capi_test
