/*
 * Checks the base class that holds a session's options, execution context, storage and state. A
 * session is constructed, then marked prepared, and only then may requests run; the tests follow
 * that order and also try to break it. Failures are compared as text that includes the exception
 * kind, since bad values, unsupported options and calls out of order use different kinds. The last
 * tests cover what a session owns and the cache type, which is used on its own.
 */
#include "engine/runtime/runtime_session_base.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/ggml_handles.h"
#include "engine/options/invalid_request_error.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace {

using namespace engine;
using runtime::RuntimeSessionBase;
using runtime::SessionOptions;

// Asks for the CPU back end with two threads, so the tests need no accelerator. The ownership test
// reads both values back from the context.
SessionOptions cpu_options(runtime::OptionMap options = {}) {
    return SessionOptions{{core::BackendType::cpu, 0, 2, ""}, std::move(options)};
}

// What a call threw, with the kind that carried it, or "ok".
template <typename Call>
std::string outcome(Call&& call) {
    // Each kind gets its own prefix, and the request error is tried first so that a broader
    // handler cannot take it. An exception of another type passes through and fails the test.
    try {
        call();
        return "ok";
    } catch (const runtime::InvalidRequestError& e) {
        return std::string("invalid request: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid argument: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime error: ") + e.what();
    }
}

// A share passes two gates. The constructor parses it and checks that it lies from zero to one;
// prepare then refuses anything but zero, because the base session does not support shared MoE
// resources. So "0.5" constructs and fails later, while "1.5" never gives a session. "-0" passes
// both, since negative zero equals zero, and an empty text counts as not given.
TEST(RuntimeSessionBase, TheMoeCpuShareIsReadAtConstructionAndCheckedAtPrepare) {
    struct Case {
        const char* share;
        std::string construction;
        std::string prepare;
    };
    const std::vector<Case> cases = {
        {"0", "ok", "ok"},
        {"0.0", "ok", "ok"},
        {"-0", "ok", "ok"},
        {"", "ok", "ok"},
        {"0.5", "ok", "invalid argument: session does not support shared MoE resources: moe_cpu_share"},
        {"1", "ok", "invalid argument: session does not support shared MoE resources: moe_cpu_share"},
        {"1.5", "invalid argument: moe_cpu_share must be between zero and one", ""},
        {"-0.25", "invalid argument: moe_cpu_share must be between zero and one", ""},
        {"inf", "invalid request: moe_cpu_share must be a finite float", ""},
        {"nan", "invalid request: moe_cpu_share must be a finite float", ""},
        {"half", "invalid request: moe_cpu_share must be a float", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("share '") + c.share + "'");
        std::unique_ptr<RuntimeSessionBase> session;
        EXPECT_EQ(outcome([&] { session = std::make_unique<RuntimeSessionBase>(cpu_options({{"moe_cpu_share", c.share}})); }),
                  c.construction);
        // When the constructor throws, the pointer stays null and there is nothing to prepare; the
        // prepare column of those rows is empty and is not looked at.
        if (session) {
            EXPECT_EQ(outcome([&] { session->mark_prepared(); }), c.prepare);
        }
    }
}

// Names that begin with lower-case "moe_" are checked, and others pass, including "MOE_EXPERTS". A
// checked name is either known but unsupported, or unknown, and each has its own message.
TEST(RuntimeSessionBase, PrepareRefusesSharedMoeOptionsAndUnknownMoeNames) {
    struct Case {
        runtime::OptionMap options;
        std::string prepare;
    };
    const std::string unsupported = "invalid argument: session does not support shared MoE resources: ";
    // In the last row the share is zero and thus harmless, so the message names the other option.
    // Were the share refused merely for being present, the message would name it instead.
    const std::vector<Case> cases = {
        {{}, "ok"},
        {{{"experts", "8"}, {"temperature", "0.7"}}, "ok"},
        {{{"MOE_EXPERTS", "8"}}, "ok"},
        {{{"moe_experts", "8"}}, "invalid argument: unknown shared MoE session option: moe_experts"},
        {{{"moe_", "1"}}, "invalid argument: unknown shared MoE session option: moe_"},
        {{{"moe_disk_experts", "1"}}, unsupported + "moe_disk_experts"},
        {{{"moe_pin_experts", "true"}}, unsupported + "moe_pin_experts"},
        {{{"moe_expert_cache_size", "4"}}, unsupported + "moe_expert_cache_size"},
        {{{"moe_disk_expert_read_threads", "2"}}, unsupported + "moe_disk_expert_read_threads"},
        {{{"moe_cpu_expert_layers", "0-3"}}, unsupported + "moe_cpu_expert_layers"},
        // Present with an empty value is still given.
        {{{"moe_pin_experts", ""}}, unsupported + "moe_pin_experts"},
        {{{"moe_cpu_share", "0"}, {"moe_disk_experts", "1"}}, unsupported + "moe_disk_experts"},
    };
    for (const Case& c : cases) {
        // Each row needs a new session, because a successful prepare would carry over and hide a
        // refusal in the next row.
        RuntimeSessionBase session(cpu_options(c.options));
        EXPECT_EQ(outcome([&] { session.mark_prepared(); }), c.prepare);
        // A refused prepare leaves the session unprepared.
        EXPECT_EQ(outcome([&] { session.require_prepared("run"); }),
                  c.prepare == "ok" ? "ok" : "runtime error: session prepare() must be called before run");
    }
}

TEST(RuntimeSessionBase, RequestsRunOnlyAfterPrepare) {
    RuntimeSessionBase session(cpu_options());
    // The caller passes the name of the operation, and it appears unchanged at the end of the
    // message.
    EXPECT_EQ(outcome([&] { session.require_prepared("run"); }),
              "runtime error: session prepare() must be called before run");
    EXPECT_EQ(outcome([&] { session.require_prepared("process_audio_chunk"); }),
              "runtime error: session prepare() must be called before process_audio_chunk");
    // Prepared on one thread, seen on another.
    std::async(std::launch::async, [&] { session.mark_prepared(); }).get();
    // get() waits for the other thread, so the preparation above is complete before this check
    // starts. It also hands over the outcome text computed there.
    EXPECT_EQ(std::async(std::launch::async, [&] { return outcome([&] { session.require_prepared("run"); }); }).get(),
              "ok");
    // Preparing a second time is allowed and leaves the session prepared.
    session.mark_prepared();
    EXPECT_EQ(outcome([&] { session.require_prepared("finalize"); }), "ok");
}

// A second request is refused with an exception and does not queue behind the first. Waiting would
// hang the first check below for good, since it runs on the thread that already holds the lock.
TEST(RuntimeSessionBase, OverlappingMoeRequestsFailAtOnce) {
    RuntimeSessionBase session(cpu_options());
    const std::string overlap = "runtime error: overlapping requests on one MoE session are not supported";
    {
        // The returned lock stands for the running request. Its scope is the enclosing block, so
        // it has to be kept in a variable; a discarded result would be released at once.
        const std::unique_lock<std::mutex> request = session.acquire_moe_execution();
        EXPECT_TRUE(request.owns_lock());
        EXPECT_EQ(outcome([&] { session.acquire_moe_execution(); }), overlap);
        // Another thread does not wait for the running request either.
        EXPECT_EQ(std::async(std::launch::async, [&] { return outcome([&] { session.acquire_moe_execution(); }); }).get(),
                  overlap);
    }
    // The lock is released with the request.
    EXPECT_EQ(outcome([&] { session.acquire_moe_execution(); }), "ok");
}

TEST(RuntimeSessionBase, OwnsItsOptionsContextAndStorage) {
    // The caller's options change after construction, and the session must still see "4": it holds
    // its own copy, not a reference.
    runtime::OptionMap given = {{"steps", "4"}};
    SessionOptions options = cpu_options(given);
    RuntimeSessionBase session(options);
    options.options["steps"] = "8";
    EXPECT_EQ(session.options().options.at("steps"), "4");

    const core::ExecutionContext& context = session.execution_context();
    // A fatal check, because the tensor code below allocates its buffer on this back end.
    ASSERT_NE(context.backend(), nullptr);
    EXPECT_EQ(context.backend_type(), core::BackendType::cpu);
    EXPECT_EQ(context.config().threads, 2);
    EXPECT_EQ(context.moe_cpu_share(), 0.0f);

    EXPECT_TRUE(session.artifacts().empty());
    EXPECT_EQ(session.cache().size(), 0u);
    EXPECT_TRUE(session.workspace().f32.empty());

    // The entry is stored through one call and read through another, so artifacts() must return a
    // reference to the session's own map. The shape 2 by 2 matches the four values.
    session.artifacts()["speaker"] = {3, {2, 2}, std::vector<float>{1, 2, 3, 4}};
    EXPECT_EQ(std::get<std::vector<float>>(session.artifacts().at("speaker").data).size(), 4u);

    // The executor runs on the session's own back end.
    core::GgmlContextPtr inputs(ggml_init({ggml_tensor_overhead(), nullptr, true}));
    ggml_tensor* x = ggml_new_tensor_1d(inputs.get(), GGML_TYPE_F32, 2);
    // The context has room for one tensor header and was created with no_alloc set, so x has no
    // memory until this call places it in a back end buffer. Values can be set only after that.
    // The buffer is declared after the session and the context, and is therefore freed before
    // both.
    core::BackendBufferPtr buffer(ggml_backend_alloc_ctx_tensors(inputs.get(), context.backend()));
    const float values[] = {1.5f, -2.0f};
    ggml_backend_tensor_set(x, values, 0, sizeof(values));
    core::GgmlContextPtr graph(ggml_init({ggml_tensor_overhead(), nullptr, true}));
    // y is a new header in the second context, computed from x, which lives in the first. No
    // buffer is allocated for y here; the executor provides its memory.
    ggml_tensor* y = ggml_neg(graph.get(), x);
    // The result is read from y after run() returns, so the executor has to keep the memory of the
    // output alive beyond the call.
    EXPECT_EQ(session.graph_executor().run(graph.get(), y, 1, 2).runs, 2.0);
    float result[2] = {};
    ggml_backend_tensor_get(y, result, 0, sizeof(result));
    // Both numbers are exact in binary and negation does not round, so plain equality is right
    // here.
    EXPECT_EQ(result[0], -1.5f);
    EXPECT_EQ(result[1], 2.0f);
}

// A lookup has to match both name and stored type; a wrong type gives null, just as a missing name
// does, and does not throw.
TEST(RuntimeCache, FindsAValueOnlyUnderItsNameAndType) {
    runtime::RuntimeCache cache;
    cache.emplace<std::vector<int>>("tokens", std::vector<int>{1, 2, 3});
    cache.emplace<std::string>("voice", "alto");
    ASSERT_NE(cache.find<std::vector<int>>("tokens"), nullptr);
    EXPECT_EQ(cache.find<std::vector<int>>("tokens")->size(), 3u);
    EXPECT_EQ(cache.find<std::string>("tokens"), nullptr);
    EXPECT_EQ(cache.find<std::string>("missing"), nullptr);
    // Replacing a value may change its type.
    cache.emplace<int>("voice", 7);
    EXPECT_EQ(cache.find<std::string>("voice"), nullptr);
    // as_const selects the const lookup, so this line covers that overload too.
    EXPECT_EQ(*std::as_const(cache).find<int>("voice"), 7);
    cache.erase("voice");
    EXPECT_FALSE(cache.contains("voice"));
    // "tokens" is still there: neither replacing nor erasing "voice" touched it.
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
