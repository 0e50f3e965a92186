/*
 * Checks that a composite source makes several tensor sources look like one, translating each
 * public name to a component index and an inner name. The fixture puts two in-memory sources
 * behind one routing table, and the tests call every kind of accessor through it. Bad routing
 * tables are refused when the composite is constructed, before any lookup.
 */
#include "engine/assets/composite_tensor_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/engine/assets/assets_test_support.h"

namespace engine::assets {
namespace {

using assets_test::error_of;
using assets_test::f32_bytes;
using ::testing::ElementsAre;

class CompositeTensorSourceTest : public ::testing::Test {
protected:
    // Both components hold a tensor named x with different shapes and values, so a lookup routed
    // to the wrong component shows up at once.
    CompositeTensorSourceTest() {
        auto first = std::make_shared<assets_test::MemoryTensorSource>();
        first->add("x", "F32", {2}, f32_bytes({1, 2}));
        auto second = std::make_shared<assets_test::MemoryTensorSource>();
        second->add("x", "F32", {1}, f32_bytes({3}));
        second->add("n", "I64", {}, assets_test::i64_bytes(9));
        composite_ = std::make_shared<const CompositeTensorSource>(
            "packed.gguf", std::vector<CompositeTensorSource::Component>{{"talker", first}, {"vocoder", second}},
            std::unordered_map<std::string, CompositeTensorSource::Route>{
                {"talker/x", {0, "x"}}, {"vocoder/x", {1, "x"}}, {"vocoder/n", {1, "n"}}});
    }

    std::shared_ptr<const CompositeTensorSource> composite_;
};

TEST_F(CompositeTensorSourceTest, RoutesCompositeNamesToInnerNames) {
    EXPECT_EQ(composite_->source_path(), "packed.gguf");
    std::vector<std::string> names;
    for (const TensorMetadata& record : composite_->tensors()) {
        names.push_back(record.name);
    }
    // The routes come from an unordered map, so this ascending order has to be made by the
    // composite.
    EXPECT_THAT(names, ElementsAre("talker/x", "vocoder/n", "vocoder/x"));
    EXPECT_TRUE(composite_->has_tensor("vocoder/x"));
    EXPECT_FALSE(composite_->has_tensor("x"));
    EXPECT_EQ(composite_->require_metadata("vocoder/x").name, "vocoder/x");
    EXPECT_EQ(composite_->require_tensor_data("talker/x").name, "talker/x");
    EXPECT_THAT(composite_->require_f32("talker/x", {2}), ElementsAre(1, 2));
    EXPECT_THAT(*composite_->optional_f32("vocoder/x", std::nullopt), ElementsAre(3));
    EXPECT_FALSE(composite_->optional_f32("missing", std::nullopt).has_value());
    EXPECT_EQ(composite_->require_i64_scalar("vocoder/n"), 9);
    // A shape error quotes the inner name x because the component raises it; an unrouted name
    // fails in the composite and is quoted as given.
    EXPECT_EQ(error_of([&] { composite_->require_f32("talker/x", {3}); }), "tensor shape mismatch for x");
    EXPECT_EQ(error_of([&] { composite_->require_metadata("missing"); }), "missing packed tensor: missing");

    assets_test::CpuTensors cpu;
    ggml_tensor* tensor = cpu.tensor(GGML_TYPE_F32, {2});
    // A ggml tensor needs backend memory before data can be set in it, so allocation comes first.
    cpu.allocate();
    composite_->set_backend_f32_tensor(tensor, "talker/x", {2});
    EXPECT_THAT(core::read_tensor_f32(tensor), ElementsAre(1, 2));
}

TEST_F(CompositeTensorSourceTest, RefusesRoutesToNoComponent) {
    const auto make = [](std::vector<CompositeTensorSource::Component> sources, std::size_t index) {
        try {
            CompositeTensorSource("p", std::move(sources), {{"a", {index, "x"}}});
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    // With one component the only valid index is 0, so 1 is just past the end.
    EXPECT_EQ(make({{"one", std::make_shared<assets_test::MemoryTensorSource>()}}, 1),
              "composite tensor route names no component: a");
    EXPECT_EQ(make({{"one", nullptr}}, 0), "composite tensor source component has no source: one");
}

}  // namespace
}  // namespace engine::assets
