// One callback for the engine's and the tensor library's log messages.

#include <ggml.h>

#include <mutex>
#include <string>
#include <vector>

#include "capi_fixture.h"
#include "engine/debug/logging.h"

namespace capi_test {
namespace {

// Installs a callback through the C interface and checks what reaches it from two sources: the
// engine's own log function and ggml's log hook. Collector stores each message as a Received, and
// ggml_says calls whatever function ggml currently holds. The callback is state of the whole
// process, so the fixture removes it after each test, before its collector goes away.
struct Received {
    vocalith_log_level level;
    std::string message;
    void* user;
};

// Gathers messages for one test. The interface takes a plain function and a user pointer, so
// callback is static and finds its collector through that pointer.
struct Collector {
    std::mutex mutex;
    std::vector<Received> received;

    static void callback(vocalith_log_level level, const char* message, void* user) {
        auto* self = static_cast<Collector*>(user);
        // Guards the list in case messages arrive from more than one thread.
        std::lock_guard lock(self->mutex);
        self->received.push_back({level, message, user});
    }
};

// The function the bridge handed to the tensor library, called as the library would.
void ggml_says(ggml_log_level level, const char* text) {
    // Both values come from ggml itself, so the message takes the path the bridge installed, with
    // the user pointer the bridge chose.
    ggml_log_callback callback = nullptr;
    void* user = nullptr;
    ggml_log_get(&callback, &user);
    ASSERT_NE(callback, nullptr);
    callback(level, text, user);
}

class CapiLoggingBridge : public ::testing::Test {
protected:
    // A destructor's body runs before the members are destroyed, so the callback is gone while the
    // collector still exists.
    ~CapiLoggingBridge() override { vocalith_log_set(nullptr, nullptr); }
    Collector collector;
};

TEST_F(CapiLoggingBridge, EngineLinesArriveOneLevelUpWithTheirNewline) {
    vocalith_log_set(&Collector::callback, &collector);
    const struct {
        engine::debug::LogLevel level;
        vocalith_log_level expected;
        const char* line;
    } cases[] = {
        {engine::debug::LogLevel::debug, VOCALITH_LOG_DEBUG, "[debug][capi] one\n"},
        {engine::debug::LogLevel::info, VOCALITH_LOG_INFO, "[info][capi] one\n"},
        {engine::debug::LogLevel::warning, VOCALITH_LOG_WARNING, "[warning][capi] one\n"},
        {engine::debug::LogLevel::error, VOCALITH_LOG_ERROR, "[error][capi] one\n"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that the size check proves one message per log call.
        collector.received.clear();
        engine::debug::log_message(c.level, "capi", "one");
        ASSERT_EQ(collector.received.size(), 1u);
        EXPECT_EQ(collector.received[0].level, c.expected);
        EXPECT_EQ(collector.received[0].message, c.line);
        EXPECT_EQ(collector.received[0].user, &collector);
    }
}

TEST_F(CapiLoggingBridge, TensorLibraryLevelsPassThroughAndUnknownOnesBecomeNone) {
    vocalith_log_set(&Collector::callback, &collector);
    const struct {
        int level;
        vocalith_log_level expected;
    } cases[] = {{0, VOCALITH_LOG_NONE}, {1, VOCALITH_LOG_DEBUG},        {2, VOCALITH_LOG_INFO},
                 {3, VOCALITH_LOG_WARNING}, {4, VOCALITH_LOG_ERROR}, {5, VOCALITH_LOG_CONTINUATION},
                 {6, VOCALITH_LOG_NONE}};
    for (const auto& c : cases) {
        collector.received.clear();
        // The table holds plain numbers so that 6, which must arrive as VOCALITH_LOG_NONE, can be
        // tried as well. The text must come through unchanged, without a newline added.
        ggml_says(static_cast<ggml_log_level>(c.level), "piece");
        ASSERT_EQ(collector.received.size(), 1u) << c.level;
        EXPECT_EQ(collector.received[0].level, c.expected) << c.level;
        EXPECT_EQ(collector.received[0].message, "piece");
    }
}

TEST_F(CapiLoggingBridge, RemovingTheCallbackSilencesBothSources) {
    vocalith_log_set(nullptr, nullptr);  // nothing installed yet: harmless
    vocalith_log_set(&Collector::callback, &collector);
    // Kept from before the removal, so that the old adapter can still be called afterwards. It has
    // to stay callable and deliver nothing.
    ggml_log_callback installed = nullptr;
    void* user = nullptr;
    ggml_log_get(&installed, &user);
    vocalith_log_set(nullptr, nullptr);
    engine::debug::log_message(engine::debug::LogLevel::error, "capi", "late");
    // A message the library routes through the adapter it had before the removal.
    installed(GGML_LOG_LEVEL_ERROR, "late", user);
    EXPECT_TRUE(collector.received.empty());
    // Removing the callback must also leave the engine's logging switched off.
    EXPECT_FALSE(engine::debug::log_enabled());
}

TEST_F(CapiLoggingBridge, ReinstallingReplacesTheUserPointer) {
    Collector second;
    vocalith_log_set(&Collector::callback, &collector);
    vocalith_log_set(&Collector::callback, &second);
    engine::debug::log_message(engine::debug::LogLevel::info, "capi", "to second");
    // The second installation replaces the first instead of adding to it, so the one message
    // reaches only the second collector.
    EXPECT_TRUE(collector.received.empty());
    ASSERT_EQ(second.received.size(), 1u);
    EXPECT_EQ(second.received[0].user, &second);
}

}  // namespace
}  // namespace capi_test
