#pragma once
// The code-signing verdict on Linux, where executables carry no signatures: a peer counts as the
// desktop product when it is the process that started the helper, or when its executable's SHA-256
// is one of the digests the helper was built with. There is no requirement language: the desktop
// requirement of this build is the only text it can judge; every other one (the platform anchor
// included) is not met.
#include <string>
#include <vector>

#include "browser-helper/src/peer/peer_platform.h"

namespace platform::linux_os {

class LinuxCodeSigning final : public peer::ICodeSigning {
 public:
  // The build's allow-list and this process's parent.
  LinuxCodeSigning();
  LinuxCodeSigning(std::vector<std::string> allowed_sha256, std::int32_t parent_pid);

  std::optional<peer::Code> guest(const peer::ProcessToken& token) override;
  bool satisfies(const peer::Code& code, std::string_view requirement) override;

 private:
  std::vector<std::string> allowed_sha256_;  // lower-case hex
  std::int32_t parent_pid_;
};

// Lower-case hex SHA-256 of a file's contents, or nothing when it cannot be read.
std::optional<std::string> sha256_of_file(const std::string& path);

}  // namespace platform::linux_os
