#include "browser-helper/platform/linux/linux_code_signing.h"

#include "browser-helper/platform/linux/linux_peer_credentials.h"
#include "browser-helper/src/peer/code_requirement.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>

namespace platform::linux_os {
namespace {

std::vector<std::string> build_allow_list() {
  std::vector<std::string> digests;
  const std::string configured = QUILLMARSH_BROWSER_HELPER_PEER_SHA256;
  std::size_t start = 0;
  while (start <= configured.size()) {
    const std::size_t comma = std::min(configured.find(',', start), configured.size());
    std::string digest = configured.substr(start, comma - start);
    std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
    if (digest.size() == 64) digests.push_back(std::move(digest));
    start = comma + 1;
  }
  return digests;
}

std::string exe_path(std::int32_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

}  // namespace

std::optional<std::string> sha256_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  std::array<unsigned char, 65536> buffer{};
  while (ok) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count == 0) break;
    if (count < 0) {
      ok = errno == EINTR;
      continue;
    }
    ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) == 1;
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

LinuxCodeSigning::LinuxCodeSigning() : LinuxCodeSigning(build_allow_list(), static_cast<std::int32_t>(::getppid())) {}

LinuxCodeSigning::LinuxCodeSigning(std::vector<std::string> allowed_sha256, std::int32_t parent_pid)
    : allowed_sha256_(std::move(allowed_sha256)), parent_pid_(parent_pid) {}

std::optional<peer::Code> LinuxCodeSigning::guest(const peer::ProcessToken& token) {
  char target[1];
  // A process whose executable cannot even be named has no code to look at.
  if (::readlink(exe_path(token.pid).c_str(), target, sizeof(target)) < 0) return std::nullopt;
  return peer::Code{token.pid, token.start_time};
}

bool LinuxCodeSigning::satisfies(const peer::Code& code, std::string_view requirement) {
  if (requirement != peer::desktop_requirement()) return false;
  // Once the parent is gone the helper belongs to init (or a subreaper), which never started it;
  // and a process that started after the helper cannot be the one that started it (a reused id).
  if (parent_pid_ > 1 && code.pid == parent_pid_) {
    const auto own_start = process_start_time(static_cast<std::int32_t>(::getpid()));
    if (own_start && code.start_time <= *own_start) return true;
  }
  if (allowed_sha256_.empty()) return false;
  const auto digest = sha256_of_file(exe_path(code.pid));
  return digest && std::find(allowed_sha256_.begin(), allowed_sha256_.end(), *digest) != allowed_sha256_.end();
}

}  // namespace platform::linux_os
