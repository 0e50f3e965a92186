#include "engine/models/cosyvoice3/cosyvoice3_rknn_flow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace engine::models::cosyvoice3 {
namespace {

// Sets the variable for one scope and restores what was there before.
class ScopedApertureVariable {
public:
    explicit ScopedApertureVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv(kName)) previous_ = old;
        set(value);
    }
    ~ScopedApertureVariable() { set(previous_); }

private:
    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(kName, value->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }
    static constexpr const char* kName = "VOCALITH_RKNN_APERTURE_MIB";
    std::optional<std::string> previous_;
};

TEST(CosyVoice3RknnFlowTest, RefusesToBeCreatedWithoutAnNpuRuntime) {
    try {
        CosyVoice3RknnFlow flow({"flow_200.rknn", "flow_1000.rknn"}, 80);
        ADD_FAILURE() << "created";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CosyVoice3 flow estimator RKNN: built without ENGINE_ENABLE_RKNN");
    }
}

TEST(CosyVoice3ApertureBudgetTest, ReadsTheWholeTextAsAPositiveMebibyteCount) {
    const struct {
        std::optional<std::string> text;
        std::int64_t budget;
    } cases[] = {
        {std::nullopt, 3900}, {"512", 512}, {" 512", 512}, {"+7", 7},    {"0", 0},
        {"-5", 0},            {"", 0},      {"512MiB", 0}, {"512 ", 0}, {"99999999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(unset)"));
        ScopedApertureVariable variable(c.text);
        EXPECT_EQ(aperture_budget_mib(), c.budget);
    }
}

}  // namespace
}  // namespace engine::models::cosyvoice3
