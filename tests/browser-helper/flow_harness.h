#pragma once
// A workflow frame over the simulated system on a manual clock, with the diagnostic lines kept.
#include <algorithm>
#include <string>
#include <vector>

#include "browser-helper/platform/sim/manual_clock.h"
#include "browser-helper/platform/sim/sim_world.h"
#include "browser-helper/src/ax/real_ax.h"
#include "browser-helper/src/workflow/flow.h"
#include "tests/browser-helper/scripted_channel.h"
#include "tests/browser-helper/wire_summary.h"

namespace browser_helper_test {

inline constexpr const char* kExtensionId = "abcdefghijklmnopabcdefghijklmnop";

struct FlowHarness {
  FlowHarness() {
    // The desktop product answers every wait with continue unless a test scripts otherwise.
    channel.on_wait = [] { return false; };
  }

  bool logged(std::string_view text) const {
    return std::any_of(log_lines.begin(), log_lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  std::string log_text() const {
    std::string all;
    for (const auto& line : log_lines) all += line;
    return all;
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& line : channel.lines) out.push_back(wire_summary(line));
    return out;
  }

  platform::sim::ManualClock clock;
  platform::sim::SimWorld world{clock};
  ax::RealAx ax{world.platform()};
  ScriptedChannel channel;
  std::vector<std::string> log_lines;
  workflow::Diagnostics diagnostics{[this](std::string_view line) { log_lines.emplace_back(line); }};
  protocol::Operation operation{.operation_id = "op-1",
                                .kind = protocol::Kind::Install,
                                .folder = "/Users/me/Library/Quillmarsh/extensions/quillmarsh-ext",
                                .expected_id = kExtensionId,
                                .name = "Quillmarsh",
                                .version = "1.2.3",
                                .extensions_root = "/Users/me/Library/Quillmarsh/extensions"};
  workflow::Flow flow{operation, ax, clock, channel, diagnostics};
};

}  // namespace browser_helper_test
