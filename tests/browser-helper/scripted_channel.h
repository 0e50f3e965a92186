#pragma once
// A channel that answers polls and waits from a script and records every line the workflow sends.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "browser-helper/src/workflow/channel.h"

namespace browser_helper_test {

class ScriptedChannel final : public workflow::Channel {
 public:
  // Answers in arrival order; once empty, polls see nothing pending and waits ask `on_wait` (the
  // user acting, then the desktop product answering), or see a closed connection without it.
  std::deque<workflow::Pending> polls;
  std::deque<bool> waits;
  std::function<bool()> on_wait;
  std::vector<std::string> lines;
  int poll_count = 0;
  int wait_count = 0;

  void send(protocol::Outgoing message) override { lines.push_back(message.line()); }
  workflow::Pending poll() override {
    ++poll_count;
    if (polls.empty()) return workflow::Pending::Nothing;
    const auto answer = polls.front();
    polls.pop_front();
    return answer;
  }
  bool wait() override {
    ++wait_count;
    if (waits.empty()) return on_wait ? on_wait() : true;
    const bool cancel = waits.front();
    waits.pop_front();
    return cancel;
  }
};

}  // namespace browser_helper_test
