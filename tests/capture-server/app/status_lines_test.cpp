#include <gtest/gtest.h>

#include "capture-server/src/app/status_lines.h"

namespace qmaudio {
namespace {

TEST(StatusLines, ReadyLineKeysInOrderWithoutSpaces) {
  std::string token(64, 'f');
  EXPECT_EQ(ReadyLine::render(54321, token, "0.5.3", 4242),
            "QUILLMARSH_AUDIO_READY {\"pid\":4242,\"port\":54321,\"token\":\"" + token + "\",\"version\":\"0.5.3\"}\n");
}

TEST(StatusLines, StateLine) {
  EXPECT_EQ(state_line(0), "QUILLMARSH_AUDIO_STATE {\"recording\":0}\n");
  EXPECT_EQ(state_line(2), "QUILLMARSH_AUDIO_STATE {\"recording\":2}\n");
}

}  // namespace
}  // namespace qmaudio
