/*
 * Tests how microphone and camera permissions are read, requested and reported, and how settings
 * panes are parsed and opened. One simulated system per test stands behind both authorizations and
 * the location opener. A test sets statuses and scripted answers on it, calls PrivacyAccess, then
 * checks the returned words together with what the system counted. Request counts add up over a
 * whole test, so later checks depend on earlier requests.
 */
#include <gtest/gtest.h>

#include "capture-server/platform/simulated/simulated_system.h"
#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/permissions/mic_authorization.h"
#include "capture-server/src/permissions/privacy_access.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;

class PrivacyAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { system_ = std::make_shared<platform::SimulatedSystem>(); }

  // Each call gives a new PrivacyAccess over the same simulated system, so statuses and request
  // counts carry over between instances. The opener captures its own shared pointer and does not
  // refer back to the fixture.
  PrivacyAccess make(std::chrono::milliseconds timeout = PrivacyAccess::kDefaultTimeout) {
    return PrivacyAccess(std::make_shared<SystemMicAuthorization>(system_),
                         std::make_shared<SystemCameraAuthorization>(system_),
                         [system = system_](const std::string& location) { return system->open_location(location); },
                         timeout);
  }

  std::shared_ptr<platform::SimulatedSystem> system_;
};

TEST_F(PrivacyAccessTest, StateWordsOfBothPermissions) {
  // The 7 stands for a raw value outside the four named states. It must read as not_determined.
  const std::pair<int, const char*> cases[] = {{authorization_not_determined, "not_determined"},
                                               {authorization_restricted, "restricted"},
                                               {authorization_denied, "denied"},
                                               {authorization_authorized, "granted"},
                                               {7, "not_determined"}};
  for (const auto& [raw, word] : cases) {
    system_->set_status(MediaType::audio, raw);
    // When audio is denied, video is set to restricted, so a microphone status read from the wrong
    // media type would show up in that case.
    system_->set_status(MediaType::video, raw == authorization_denied ? authorization_restricted : raw);
    EXPECT_EQ(SystemMicAuthorization(system_).status(), word);
  }
  // The two types now hold opposite answers: a camera status taken from audio would read
  // "granted".
  system_->set_status(MediaType::video, authorization_denied);
  system_->set_status(MediaType::audio, authorization_authorized);
  EXPECT_EQ(SystemCameraAuthorization(system_).status(), "denied");
}

TEST_F(PrivacyAccessTest, ParsesKinds) {
  using Kinds = std::optional<std::vector<std::string>>;
  // The order of kinds is kept as given and unknown keys are ignored. An empty list, a repeated
  // kind, an unknown kind, a wrong type or a body that is not an object refuses the whole request
  // instead of dropping the bad part.
  const std::pair<const char*, Kinds> cases[] = {
      {R"({"kinds":["microphone"]})", std::vector<std::string>{"microphone"}},
      {R"({"kinds":["camera","microphone"],"other":1})", std::vector<std::string>{"camera", "microphone"}},
      {R"({"kinds":["microphone","camera"]})", std::vector<std::string>{"microphone", "camera"}},
      {R"({"kinds":[]})", std::nullopt},
      {R"({"kinds":["camera","microphone","camera"]})", std::nullopt},
      {R"({"kinds":["camera","camera"]})", std::nullopt},
      {R"({"kinds":["screen"]})", std::nullopt},
      {R"({"kinds":[1]})", std::nullopt},
      {R"({"kinds":"camera"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["camera"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, kinds] : cases) EXPECT_EQ(PrivacyAccess::parseKinds(body), kinds) << body;
}

TEST_F(PrivacyAccessTest, ParsesPanesAndOpensTheirLocations) {
  EXPECT_EQ(PrivacyAccess::parsePane(R"({"pane":"system"})"), "system");
  // The bodies cover an unknown pane, a wrong type, a missing key, an array in place of an object,
  // and text that is not JSON.
  for (const char* body : {R"({"pane":"keyboard"})", R"({"pane":1})", R"({})", "[]", "nope"})
    EXPECT_EQ(PrivacyAccess::parsePane(body), std::nullopt) << body;

  PrivacyAccess access = make();
  EXPECT_TRUE(access.openSettings("microphone"));
  EXPECT_TRUE(access.openSettings("screen"));
  EXPECT_TRUE(access.openSettings("system"));
  EXPECT_FALSE(access.openSettings("keyboard"));  // nothing is opened for it
  auto opened = system_->opened_locations();
  // Four calls were made but three locations recorded, since the unknown pane never reaches the
  // opener.
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], PrivacyAccess::settingsURL("microphone"));
  EXPECT_NE(opened[0], opened[1]);
  EXPECT_EQ(opened[1], opened[2]);  // screen and system share the section
  EXPECT_NE(PrivacyAccess::settingsURL("camera"), opened[0]);

  // The system's refusal to open must come back as the result, even for a known pane.
  system_->set_open_result(false);
  EXPECT_FALSE(access.openSettings("camera"));
}

TEST_F(PrivacyAccessTest, AsksOnlyUndeterminedKinds) {
  system_->set_status(MediaType::audio, authorization_denied);
  system_->set_status(MediaType::video, authorization_restricted);
  PrivacyAccess access = make();
  // Both states are already decided, so they are reported as they stand and the request counts
  // below stay at zero.
  EXPECT_EQ(access.request({"microphone", "camera"}),
            (JsonObject{{"microphone", "denied"}, {"camera", "restricted"}}));
  EXPECT_EQ(system_->requests(MediaType::audio), 0);
  EXPECT_EQ(system_->requests(MediaType::video), 0);

  system_->set_status(MediaType::audio, authorization_not_determined);
  system_->set_request_answer(MediaType::audio, true, 20ms);
  EXPECT_EQ(access.request({"microphone"}), (JsonObject{{"microphone", "granted"}}));
  EXPECT_EQ(system_->requests(MediaType::audio), 1);

  // A refusal reports the state read afterwards.
  system_->set_status(MediaType::video, authorization_not_determined);
  system_->set_request_answer(MediaType::video, false);
  EXPECT_EQ(access.request({"camera"}), (JsonObject{{"camera", "denied"}}));
}

TEST_F(PrivacyAccessTest, OneBudgetForAllKinds) {
  // The first kind is answered late; the second is still asked but only waits for the
  // rest of the budget, and is reported as read.
  system_->set_status(MediaType::audio, authorization_not_determined);
  system_->set_status(MediaType::video, authorization_not_determined);
  // The microphone's answer uses 300 of the 400 ms, leaving about 100 ms for the camera, whose
  // request is never answered.
  system_->set_request_answer(MediaType::audio, true, 300ms);
  system_->set_request_answer(MediaType::video, std::nullopt);
  PrivacyAccess access = make(400ms);
  auto start = std::chrono::steady_clock::now();
  JsonObject states = access.request({"microphone", "camera"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(states, (JsonObject{{"microphone", "granted"}, {"camera", "not_determined"}}));
  EXPECT_EQ(system_->requests(MediaType::video), 1);
  // The lower bound lies above 300 ms, so it proves that the camera was waited for too. It allows
  // 20 ms of slack below the full budget, and the upper bound is wide for slow machines.
  EXPECT_GE(took, 380ms);
  EXPECT_LT(took, 2s);

  // Once the budget is spent, later kinds are not asked.
  system_->set_status(MediaType::audio, authorization_not_determined);
  system_->set_request_answer(MediaType::audio, std::nullopt);
  // The unanswered microphone request uses up all 50 ms, so nothing is left when the camera's turn
  // comes.
  PrivacyAccess short_budget = make(50ms);
  EXPECT_EQ(short_budget.request({"microphone", "camera"}),
            (JsonObject{{"microphone", "not_determined"}, {"camera", "not_determined"}}));
  // Still the one request from the first half of this test: the camera was reported without being
  // asked.
  EXPECT_EQ(system_->requests(MediaType::video), 1);
}

}  // namespace
}  // namespace qmaudio
