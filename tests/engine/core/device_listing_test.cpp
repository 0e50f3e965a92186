/*
 * Checks the text and JSON listings of ggml devices, over registries shared by the whole test
 * process and over records filled in by hand. Text and JsonOfTheMachine call register_fakes first,
 * because the three devices they expect are the CPU device followed by the two fakes. The JSON is
 * compared as raw characters where framing matters and parsed where single values matter. The last
 * test checks that a listing leaves ggml's abort callback as it found it.
 */
#include "engine/core/device_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "engine/core/process_memory.h"
#include "engine/io/json.h"
#include "tests/engine/core/fake_backend_registry.h"

namespace engine::core {
namespace {

using testing::FakeBackendRegistry;
using testing::fake_device;
namespace json = engine::io::json;

constexpr std::size_t k_gib = 1024ull * 1024 * 1024;

// A machine with three registries of one device each: CPU (built in), MTL and BLAS.
struct Registries {
    FakeBackendRegistry metal{"MTL", {metal_device()}};
    // The empty description reaches ggml as a null pointer. The text listing then shows BLAS in
    // its place, while the JSON gives null.
    FakeBackendRegistry blas{"BLAS", {fake_device("BLAS", "", GGML_BACKEND_DEVICE_TYPE_ACCEL)}};

    static testing::FakeDeviceSpec metal_device() {
        // The quotes show the difference between the formats: the text listing prints them as they
        // are, and the JSON has to escape them to parse back to the same string.
        testing::FakeDeviceSpec spec = fake_device("MTL0", "Apple \"M9\" Max");
        spec.memory_free = 6 * k_gib;
        spec.memory_total = 8 * k_gib;
        // In the order async, host_buffer, buffer_from_host_ptr, events: only the middle two are
        // set.
        spec.caps = {false, true, true, false};
        return spec;
    }
    Registries() {
        // The order of registration is the order of listing, so MTL must come before BLAS for the
        // expected output to match.
        metal.register_with_ggml();
        blas.register_with_ggml();
    }
};

void register_fakes() {
    // Constructed on the first call only, so either test may run first or alone and the device
    // count stays at three.
    static Registries registries;
}

std::string cpu_display() {
    // The CPU description differs between machines, so the expected text asks ggml for it.
    return ggml_backend_dev_description(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
}

TEST(DeviceListing, Text) {
    register_fakes();
    std::ostringstream out;
    print_backend_devices(out);
    EXPECT_EQ(out.str(), "available_devices=3\n"
                         "CPU:0 \"" + cpu_display() + "\" [CPU]\n"
                         "MTL:0 \"Apple \"M9\" Max\" [GPU]\n"
                         "BLAS:0 \"BLAS\" [ACCEL]\n"
                         "select with: --backend <cuda|hip|vulkan|metal|webgpu|sycl|cpu> --device <index>\n");
}

TEST(DeviceListing, JsonOfTheMachine) {
    register_fakes();
    std::ostringstream out;
    print_backend_devices_json(out);
    const std::string text = out.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The only newline is the last character, so the whole document sits on one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    // Checked on the raw text because key order is lost once the document is parsed into an
    // object.
    EXPECT_TRUE(text.starts_with("{\"schema_version\":1,\"devices\":["));

    const json::Value root = json::parse(text);
    const auto& devices = root.as_object().at("devices").as_array();
    ASSERT_EQ(devices.size(), 3u);

    const auto& cpu = devices[0].as_object();
    EXPECT_EQ(cpu.at("backend").as_string(), "cpu");
    EXPECT_EQ(cpu.at("type").as_string(), "cpu");
    const auto& memory = cpu.at("memory").as_object();
    const double available = static_cast<double>(available_host_memory_bytes());
    // Free memory moves between the listing and this reading, so a gap of 5 percent of the total
    // is allowed: 1.6 GiB on a 32 GiB machine.
    EXPECT_NEAR(memory.at("free_bytes").as_number(), available, 0.05 * memory.at("total_bytes").as_number());
    EXPECT_LT(memory.at("free_bytes").as_number(), memory.at("total_bytes").as_number());

    const auto& metal = devices[1].as_object();
    EXPECT_EQ(metal.at("backend").as_string(), "metal");
    EXPECT_EQ(metal.at("registry").as_string(), "MTL");
    EXPECT_EQ(metal.at("description").as_string(), "Apple \"M9\" Max");
    EXPECT_EQ(metal.at("type").as_string(), "gpu");
    EXPECT_TRUE(metal.at("pci_bus_id").is_null());
    EXPECT_EQ(metal.at("memory").as_object().at("free_bytes").as_number(), 6.0 * k_gib);
    EXPECT_TRUE(metal.at("caps").as_object().at("host_buffer").as_bool());
    EXPECT_FALSE(metal.at("caps").as_object().at("events").as_bool());

    const auto& blas = devices[2].as_object();
    EXPECT_TRUE(blas.at("backend").is_null());
    EXPECT_TRUE(blas.at("description").is_null());
    EXPECT_EQ(blas.at("type").as_string(), "accel");
    // The BLAS spec leaves both sizes at zero, which is listed as unknown memory and not as zero
    // bytes.
    EXPECT_TRUE(blas.at("memory").is_null());
}

TEST(DeviceListing, JsonOfGivenRecords) {
    std::ostringstream empty;
    print_backend_devices_json(empty, {});
    EXPECT_EQ(empty.str(), "{\"schema_version\":1,\"devices\":[]}\n");

    BackendDeviceInfo gpu;
    gpu.registry = "CUDA";
    gpu.index = 2;
    gpu.display = "RTX";
    gpu.type = "GPU";
    gpu.backend = "cuda";
    gpu.name = "CUDA2";
    gpu.description = "";
    gpu.pci_bus_id = "0000:c1:00.0";
    // The output takes 100 as total_bytes and 60 as free_bytes; 40 does not appear in it.
    gpu.memory = {true, 100, 40, 60};
    gpu.async = true;
    gpu.events = true;
    // Fields left at their defaults, and the type UNKNOWN, come out as null, while index 0 and the
    // false capabilities are still written.
    BackendDeviceInfo odd;
    odd.registry = "<unnamed>";
    odd.type = "UNKNOWN";
    odd.name = "tab\there";
    std::ostringstream out;
    print_backend_devices_json(out, {gpu, odd});
    EXPECT_EQ(out.str(),
              "{\"schema_version\":1,\"devices\":["
              "{\"backend\":\"cuda\",\"registry\":\"CUDA\",\"index\":2,\"name\":\"CUDA2\",\"description\":null,"
              "\"type\":\"gpu\",\"pci_bus_id\":\"0000:c1:00.0\",\"memory\":{\"free_bytes\":60,\"total_bytes\":100},"
              "\"caps\":{\"async\":true,\"host_buffer\":false,\"buffer_from_host_ptr\":false,\"events\":true}},"
              "{\"backend\":null,\"registry\":\"<unnamed>\",\"index\":0,\"name\":\"tab\\there\",\"description\":null,"
              "\"type\":null,\"pci_bus_id\":null,\"memory\":null,"
              "\"caps\":{\"async\":false,\"host_buffer\":false,\"buffer_from_host_ptr\":false,\"events\":false}}"
              "]}\n");
}

void custom_abort(const char*) {}

TEST(DeviceListing, AbortCallbackIsRestored) {
    ggml_set_abort_callback(&custom_abort);
    std::ostringstream out;
    print_backend_devices_json(out);
    // ggml_set_abort_callback returns the callback it replaces, so this call reads the current one
    // and puts ggml's default back for later tests.
    EXPECT_EQ(ggml_set_abort_callback(nullptr), &custom_abort);
}

}  // namespace
}  // namespace engine::core
