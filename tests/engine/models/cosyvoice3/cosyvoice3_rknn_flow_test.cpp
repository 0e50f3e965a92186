/*
 * Pins two behaviours around the RKNN flow estimator: construction throws a fixed message in a
 * build without that runtime, and the aperture budget is parsed strictly from text.
 */
#include "engine/models/cosyvoice3/cosyvoice3_rknn_flow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"

namespace engine::models::cosyvoice3 {
namespace {

TEST(CosyVoice3RknnFlowTest, RefusesToBeCreatedWithoutAnNpuRuntime) {
    try {
        CosyVoice3RknnFlow flow({"flow_200.rknn", "flow_1000.rknn"}, 80);
        ADD_FAILURE() << "created";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CosyVoice3 flow estimator RKNN: built without ENGINE_ENABLE_RKNN");
    }
}

TEST(CosyVoice3ApertureBudgetTest, ReadsTheWholeTextAsAPositiveMebibyteCount) {
    // Absent text gives the default of 3900, but text that is present and unusable gives 0, even
    // when empty. Leading space and a plus sign pass; trailing characters and overflow do not.
    const struct {
        std::optional<std::string> text;
        std::int64_t budget;
    } cases[] = {
        {std::nullopt, 3900}, {"512", 512}, {" 512", 512}, {"+7", 7},    {"0", 0},
        {"-5", 0},            {"", 0},      {"512MiB", 0}, {"512 ", 0}, {"99999999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(unset)"));
        testing::ScopedApertureBudget variable(c.text);
        EXPECT_EQ(aperture_budget_mib(), c.budget);
    }
}

}  // namespace
}  // namespace engine::models::cosyvoice3
