#include "browser-helper/src/peer/code_signature.h"

#include <gtest/gtest.h>

#include "browser-helper/src/peer/admission.h"
#include "browser-helper/src/peer/code_requirement.h"

namespace peer {
namespace {

struct FakeCredentials final : IPeerCredentials {
  std::uint32_t uid = 501;
  std::optional<PeerCredentials> credentials = PeerCredentials{812, 501};
  std::optional<std::int32_t> pinned_pid = 812;
  bool same = true;
  int held = 0;

  std::uint32_t real_uid() override { return uid; }
  std::optional<PeerCredentials> peer(int) override { return credentials; }
  std::optional<ProcessToken> pin(int, std::int32_t) override {
    if (!pinned_pid) return std::nullopt;
    ++held;
    return ProcessToken{*pinned_pid, 9, 1234};
  }
  bool still_same(const ProcessToken&) override { return same; }
  void release(ProcessToken& token) override {
    --held;
    token.handle = -1;
  }
};

struct FakeSigning final : ICodeSigning {
  bool has_code = true;
  bool desktop = false;
  bool anchor = false;
  std::optional<Code> guest(const ProcessToken& token) override {
    if (!has_code) return std::nullopt;
    return Code{token.pid, token.start_time};
  }
  // Meets the two requirements the check asks about, as configured; other texts never compile.
  std::vector<std::string> asked;
  bool satisfies(const Code&, std::string_view requirement) override {
    asked.emplace_back(requirement);
    if (requirement == desktop_requirement()) return desktop;
    if (requirement == "anchor apple generic") return anchor;
    return false;
  }
};

class CodeSignatureTest : public ::testing::Test {
 protected:
  std::string line() { return refusal_line(verifier.classify(3)); }

  FakeCredentials credentials;
  FakeSigning signing;
  CodeSignature verifier{credentials, signing};
};

TEST_F(CodeSignatureTest, ClassifiesBySigningVerdict) {
  signing.desktop = true;
  signing.anchor = true;
  const auto verdict = verifier.classify(3);
  EXPECT_TRUE(served(verdict));
  EXPECT_EQ(std::get<Identified>(verdict).pid, 812);
  EXPECT_EQ(line(), "");

  signing.desktop = false;
  EXPECT_EQ(line(), "[browser-helper] refused a peer (pid 812, Other)\n");
  signing.anchor = false;
  EXPECT_EQ(line(), "[browser-helper] refused a peer (pid 812, Unsigned)\n");
  EXPECT_EQ(credentials.held, 0);
}

TEST(CodeRequirement, NamesTheDesktopProductItsDeveloperIdChainAndItsMakersTeam) {
  EXPECT_EQ(desktop_requirement("app.quillmarsh.desktop", "ABCDE12345"),
            "identifier \"app.quillmarsh.desktop\" and anchor apple generic"
            " and certificate 1[field.1.2.840.113635.100.6.2.6] exists"
            " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists"
            " and certificate leaf[subject.OU] = \"ABCDE12345\"");
  EXPECT_EQ(desktop_team_id().size(), 10u);
  EXPECT_EQ(desktop_requirement(), desktop_requirement("app.quillmarsh.desktop", desktop_team_id()));
}

TEST_F(CodeSignatureTest, AsksForTheDesktopRequirementThenThePlatformAnchor) {
  EXPECT_EQ(line(), "[browser-helper] refused a peer (pid 812, Unsigned)\n");
  EXPECT_EQ(signing.asked, (std::vector<std::string>{desktop_requirement(), "anchor apple generic"}));
}

TEST_F(CodeSignatureTest, AnotherUserIsUnsignedWhateverItsSignature) {
  signing.desktop = true;
  credentials.credentials = PeerCredentials{77, 0};
  EXPECT_EQ(line(), "[browser-helper] refused a peer (pid 77, Unsigned)\n");
}

TEST_F(CodeSignatureTest, EveryFailedStepIsARefusal) {
  signing.desktop = true;
  struct Case {
    const char* name;
    std::function<void(FakeCredentials&, FakeSigning&)> break_step;
    const char* line;
  };
  const Case cases[] = {
      {"credentials", [](auto& c, auto&) { c.credentials.reset(); }, "[browser-helper] refused a peer (SO_PEERCRED)\n"},
      {"hold", [](auto& c, auto&) { c.pinned_pid.reset(); }, "[browser-helper] refused a peer (pidfd)\n"},
      {"hold_names_other", [](auto& c, auto&) { c.pinned_pid = 813; }, "[browser-helper] refused a peer (pid changed)\n"},
      {"replaced_meanwhile", [](auto& c, auto&) { c.same = false; }, "[browser-helper] refused a peer (pid changed)\n"},
      {"no_code", [](auto&, auto& s) { s.has_code = false; }, "[browser-helper] refused a peer (no code for the peer)\n"},
  };
  for (const auto& c : cases) {
    FakeCredentials fresh_credentials;
    FakeSigning fresh_signing;
    fresh_signing.desktop = true;
    c.break_step(fresh_credentials, fresh_signing);
    CodeSignature fresh{fresh_credentials, fresh_signing};
    EXPECT_EQ(refusal_line(fresh.classify(3)), c.line) << c.name;
    EXPECT_EQ(fresh_credentials.held, 0) << c.name;
  }
}

}  // namespace
}  // namespace peer
