#include "browser-helper/src/protocol/outgoing.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

using namespace std::string_literals;

struct LineCase {
  const char* label;
  Outgoing message;
  std::string line;
};

class OutgoingCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(OutgoingCases, WritesCompactLine) { EXPECT_EQ(GetParam().message.line(), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Lines, OutgoingCases,
    ::testing::Values(
        LineCase{"hello", Hello{.trusted = true}, "{\"type\":\"hello\",\"trusted\":true,\"version\":\"0.1.1\"}\n"},
        LineCase{"hello_untrusted", Hello{.trusted = false}, "{\"type\":\"hello\",\"trusted\":false,\"version\":\"0.1.1\"}\n"},
        LineCase{"phase", PhaseMessage{Phase::CheckingDeveloperMode}, "{\"type\":\"phase\",\"phase\":\"checking_developer_mode\"}\n"},
        LineCase{"phase_completed", PhaseMessage{Phase::Completed}, "{\"type\":\"phase\",\"phase\":\"completed\"}\n"},
        LineCase{"paused_focus", Paused{PauseReason::FocusLost}, "{\"type\":\"paused\",\"reason\":\"FOCUS_LOST\"}\n"},
        LineCase{"paused_profile", Paused{PauseReason::ProfileSelectionRequired},
                 "{\"type\":\"paused\",\"reason\":\"PROFILE_SELECTION_REQUIRED\"}\n"},
        LineCase{"paused_permission", Paused{PauseReason::AwaitingPermission},
                 "{\"type\":\"paused\",\"reason\":\"awaiting_permission\"}\n"},
        LineCase{"result_bare", Result{.ok = true, .error_code = std::nullopt, .extension_id = std::nullopt, .elapsed_ms = 0}, "{\"type\":\"result\",\"ok\":true,\"elapsedMs\":0}\n"},
        LineCase{"result_ok", Result{.ok = true, .error_code = std::nullopt, .extension_id = "abcdefghijklmnopabcdefghijklmnop", .elapsed_ms = 18446744073709551615u},
                 "{\"type\":\"result\",\"ok\":true,\"extensionId\":\"abcdefghijklmnopabcdefghijklmnop\",\"elapsedMs\":18446744073709551615}\n"},
        LineCase{"result_error", Result{.ok = false, .error_code = ErrorCode::ChooserTimeout, .extension_id = std::nullopt, .elapsed_ms = 1500},
                 "{\"type\":\"result\",\"ok\":false,\"errorCode\":\"CHOOSER_TIMEOUT\",\"elapsedMs\":1500}\n"},
        LineCase{"fixed_error", fixed_error_result(),
                 "{\"type\":\"result\",\"ok\":false,\"errorCode\":\"INTERNAL_ERROR\",\"elapsedMs\":0}\n"},
        LineCase{"escaping",
                 Result{.ok = true, .error_code = std::nullopt, .extension_id = "q\"b\\t\tn\nr\rf\fb\be\x1b" "u\x1f" "s/d\x7f" "\xC3\xA9\xE2\x80\xA8\0z"s, .elapsed_ms = 1},
                 "{\"type\":\"result\",\"ok\":true,\"extensionId\":\"q\\\"b\\\\t\\tn\\nr\\rf\\fb\\be\\u001bu\\u001fs/d\x7f\xC3\xA9\xE2\x80\xA8\\u0000z\",\"elapsedMs\":1}\n"}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

TEST(Outgoing, EveryErrorCodeHasItsWireText) {
  const char* expected[] = {"CHROME_NOT_FOUND", "PACKAGE_INVALID", "ACCESSIBILITY_DENIED", "PROFILE_SELECTION_REQUIRED",
                            "UI_NOT_SUPPORTED", "FOCUS_LOST", "DEVELOPER_MODE_BLOCKED", "CHOOSER_TIMEOUT",
                            "EXTENSION_LOAD_FAILED", "CANCELLED", "INTERNAL_ERROR"};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Outgoing message = Result{.ok = false, .error_code = static_cast<ErrorCode>(i), .extension_id = std::nullopt, .elapsed_ms = 0};
    EXPECT_EQ(message.line(), std::string("{\"type\":\"result\",\"ok\":false,\"errorCode\":\"") + expected[i] +
                                  "\",\"elapsedMs\":0}\n");
  }
}

TEST(Outgoing, EveryPhaseHasItsWireText) {
  const char* expected[] = {"checking_permission", "opening_chrome", "awaiting_profile", "checking_developer_mode",
                            "loading_extension", "reloading_extension", "awaiting_user_action", "verifying", "completed"};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(Outgoing(PhaseMessage{static_cast<Phase>(i)}).line(),
              std::string("{\"type\":\"phase\",\"phase\":\"") + expected[i] + "\"}\n");
  }
}

}  // namespace
}  // namespace protocol
