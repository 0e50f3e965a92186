/*
 * Checks how ggml lists, creates and names alternative implementations of a back end on one
 * device. Real devices show the behaviour without variant hooks; a fake registry around the CPU
 * device then exports chosen hooks, which the ggml calls look up by name through get_proc_address.
 * Back ends that should be usable are run on a small addition, since a non-null handle alone
 * proves little. The fake registry and the log capture both rely on global pointers, so only one
 * of each may be live at a time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/support/emulated_run.h"

namespace {

// The list ends at a null entry and must not itself be null.
std::vector<std::string> names_of(const char* const* list) {
    std::vector<std::string> out;
    for (; *list != nullptr; ++list) {
        out.emplace_back(*list);
    }
    return out;
}

ggml_backend_dev_t cpu_device() {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_NE(dev, nullptr);
    return dev;
}

// Collects what the library logs at error level.
struct LogCapture {
    std::string errors;
    // Static because ggml takes a plain function pointer; the object comes back through the user
    // argument.
    static void callback(ggml_log_level level, const char* text, void* user) {
        if (level == GGML_LOG_LEVEL_ERROR) {
            static_cast<LogCapture*>(user)->errors += text;
        }
    }
    // The logger keeps this object's address, so the capture must stay where it was built. The
    // destructor passes null, which puts ggml's default logging back before the object is gone.
    LogCapture() { ggml_log_set(&LogCapture::callback, this); }
    ~LogCapture() { ggml_log_set(nullptr, nullptr); }
};

// A registry wrapping the CPU device that answers a chosen set of the variant hooks.
struct FakeVariantRegistry {
    // The export flags are read at each lookup, so a test can set them after construction. A hook
    // whose flag is false looks absent to the caller.
    bool export_get_impls = false;
    bool export_init_with_impl = false;
    bool export_get_impl = false;
    // Matters only when export_get_impls is set: the hook is then found but returns null, a
    // different case from a missing hook.
    bool get_impls_answers_null = false;

    std::string requested_impl;
    // Keeps the caller's pointer, not a copy of the text, so a test can check that the same
    // address arrived.
    const char* requested_params = nullptr;
    int init_calls = 0;

    ggml_backend_reg reg{};
    ggml_backend_device device{};

    // The hooks are lambdas without captures and get no user data, so they reach the live registry
    // through this pointer.
    static inline FakeVariantRegistry* current = nullptr;
    static constexpr const char* impls[] = {"default", "fast", "tiled", nullptr};

    FakeVariantRegistry() {
        current = this;
        reg.api_version = GGML_BACKEND_API_VERSION;
        reg.iface.get_name = [](ggml_backend_reg_t) { return "FAKE"; };
        reg.iface.get_device_count = [](ggml_backend_reg_t) -> size_t { return 1; };
        reg.iface.get_device = [](ggml_backend_reg_t, size_t) -> ggml_backend_dev_t { return &current->device; };
        reg.iface.get_proc_address = &FakeVariantRegistry::get_proc_address;
        // Copies the CPU device so that its own functions keep working. The reg pointer must be
        // replaced after the copy, which would otherwise overwrite it; as it points into this
        // object, the registry must not be copied or moved.
        device = *cpu_device();
        device.reg = &reg;
    }
    ~FakeVariantRegistry() { current = nullptr; }

    static void* get_proc_address(ggml_backend_reg_t, const char* name) {
        FakeVariantRegistry& self = *current;
        if (self.export_get_impls && std::strcmp(name, "ggml_backend_dev_get_impls") == 0) {
            // The plus sign turns the lambda into a function pointer, which the cast to void*
            // needs.
            return reinterpret_cast<void*>(+[](ggml_backend_dev_t) -> const char* const* {
                return current->get_impls_answers_null ? nullptr : impls;
            });
        }
        if (self.export_init_with_impl && std::strcmp(name, "ggml_backend_dev_init_with_impl") == 0) {
            return reinterpret_cast<void*>(+[](ggml_backend_dev_t, const char* impl, const char* params) -> ggml_backend_t {
                current->requested_impl = impl;
                current->requested_params = params;
                ++current->init_calls;
                // Only "fast" yields a back end, a plain CPU one; "tiled" is listed but answers
                // null, which lets a test see a refusal by the hook.
                return std::strcmp(impl, "fast") == 0 ? ggml_backend_cpu_init() : nullptr;
            });
        }
        if (self.export_get_impl && std::strcmp(name, "ggml_backend_get_impl") == 0) {
            return reinterpret_cast<void*>(+[](ggml_backend_t) -> const char* { return "fast"; });
        }
        return nullptr;
    }
};

// A small graph computed on the back end proves it works.
void expect_backend_computes(ggml_backend_t backend) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(backend, nullptr);
    // With no_alloc the context holds only tensor and graph descriptions, with room for 8 tensors
    // where 3 are used. The data lives in the back end's buffer.
    ggml_init_params params{.mem_size = 8 * ggml_tensor_overhead() + ggml_graph_overhead(), .mem_buffer = nullptr, .no_alloc = true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* sum = ggml_add(ctx, a, b);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, sum);
    // Has to follow the creation of all tensors, as it places those already in the context, and
    // precede ggml_backend_tensor_set, which needs the storage.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    const float av[4] = {1, 2, 3, 4};
    const float bv[4] = {10, 20, 30, 40};
    ggml_backend_tensor_set(a, av, 0, sizeof(av));
    ggml_backend_tensor_set(b, bv, 0, sizeof(bv));
    EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    float out[4] = {};
    ggml_backend_tensor_get(sum, out, 0, sizeof(out));
    EXPECT_EQ(out[0], 11.0f);
    EXPECT_EQ(out[3], 44.0f);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}

TEST(BackendImplVariants, DevicesOfThisBuildHaveOnlyTheDefault) {
    // The fake device is never registered with ggml, so this loop meets only the real ones.
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        EXPECT_EQ(names_of(ggml_backend_dev_get_impls(ggml_backend_dev_get(i))), std::vector<std::string>{"default"});
    }
}

TEST(BackendImplVariants, DefaultNamesCreateTheStandardBackend) {
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not deduce.
    for (const char* impl : {static_cast<const char*>(nullptr), "", "default"}) {
        ggml_backend_t backend = ggml_backend_dev_init_with_impl(cpu_device(), impl, nullptr);
        expect_backend_computes(backend);
        EXPECT_STREQ(ggml_backend_get_impl(backend), "default");
        ggml_backend_free(backend);
    }
}

TEST(BackendImplVariants, UnsupportedNameIsRefusedWithAnError) {
    LogCapture log;
    EXPECT_EQ(ggml_backend_dev_init_with_impl(cpu_device(), "fast", nullptr), nullptr);
    // The message starts with the device's name, which is asked for here rather than fixed in the
    // test.
    EXPECT_EQ(log.errors, std::string(ggml_backend_dev_name(cpu_device())) + ": implementation 'fast' is not supported\n");
}

TEST(BackendImplVariants, RegistryHookReceivesTheNameAndParameters) {
    FakeVariantRegistry fake;
    fake.export_init_with_impl = true;
    const char* params = "n_threads=2";
    ggml_backend_t backend = ggml_backend_dev_init_with_impl(&fake.device, "fast", params);
    EXPECT_EQ(fake.requested_impl, "fast");
    // Compares addresses, not text: the parameters must reach the hook as the same pointer.
    EXPECT_EQ(fake.requested_params, params);
    expect_backend_computes(backend);
    ggml_backend_free(backend);

    // The hook's null answer is passed through; the standard names never reach it.
    EXPECT_EQ(ggml_backend_dev_init_with_impl(&fake.device, "tiled", nullptr), nullptr);
    EXPECT_EQ(fake.requested_impl, "tiled");
    ggml_backend_t standard = ggml_backend_dev_init_with_impl(&fake.device, "default", nullptr);
    // The two calls are "fast" and "tiled"; a count of 3 would mean that "default" had reached the
    // hook too.
    EXPECT_EQ(fake.init_calls, 2);
    ggml_backend_free(standard);

    // Exporting only the creation hook leaves the list and the name at their fallbacks.
    EXPECT_EQ(names_of(ggml_backend_dev_get_impls(&fake.device)), std::vector<std::string>{"default"});
    ggml_backend_t plain = ggml_backend_cpu_init();
    // Redirects the name lookup to the fake registry, which exports no ggml_backend_get_impl here.
    // The back end is freed while the fake device still exists.
    plain->device = &fake.device;
    EXPECT_STREQ(ggml_backend_get_impl(plain), "default");
    ggml_backend_free(plain);
}

TEST(BackendImplVariants, RegistryListsAndNamesItsVariants) {
    FakeVariantRegistry fake;
    fake.export_get_impls = true;
    fake.export_get_impl = true;
    EXPECT_EQ(names_of(ggml_backend_dev_get_impls(&fake.device)), (std::vector<std::string>{"default", "fast", "tiled"}));
    fake.get_impls_answers_null = true;
    // A null answer from the hook gives the same list as no hook at all.
    EXPECT_EQ(names_of(ggml_backend_dev_get_impls(&fake.device)), std::vector<std::string>{"default"});

    ggml_backend_t backend = ggml_backend_cpu_init();
    backend->device = &fake.device;
    // The name comes from the hook alone; this back end was created as an ordinary CPU one.
    EXPECT_STREQ(ggml_backend_get_impl(backend), "fast");
    ggml_backend_free(backend);
}

TEST(BackendImplVariantsDeathTest, NullDeviceIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, test_support::death_test_style());
    // The call runs in a child process, which the assertion aborts. The expected text is a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH(ggml_backend_dev_init_with_impl(nullptr, "fast", nullptr), "GGML_ASSERT\\(device\\) failed");
}

}  // namespace
