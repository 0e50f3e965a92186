#include "tts-server/src/paths/own_temporaries.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "tts-server/src/os/secure_random.h"
#include "tts-server/src/paths/file_identity.h"

namespace qmtts {
namespace {

// Tries before giving up on a taken name; a random part collides only by design of another.
constexpr int k_attempts = 8;
constexpr std::size_t k_random_bytes = 8;
constexpr std::string_view k_suffix = ".partial";

struct Entry {
    int directory = -1;  // a duplicate of the folder's descriptor, owned here
    std::string name;
    FileIdentity identity;
};

// Every live temporary of the process, so the ways out can find them. The lock is held
// around each create, rename and removal, so a way out never sees one half made.
struct Registry {
    std::mutex lock;
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next_key = 1;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Whether the folder's entry is still the file that was created there.
bool still_ours(const Entry& entry) {
    const std::optional<FileIdentity> now = entry_identity(entry.directory, entry.name);
    return now && now->same_file(entry.identity);
}

void forget(std::map<std::uint64_t, Entry>& entries, std::uint64_t key) {
    const auto found = entries.find(key);
    if (found == entries.end()) return;
    ::close(found->second.directory);
    entries.erase(found);
}

void remove_entry(const Entry& entry) {
    if (still_ours(entry)) ::unlinkat(entry.directory, entry.name.c_str(), 0);
}

std::optional<std::string> random_part() {
    std::array<std::uint8_t, k_random_bytes> bytes{};
    if (!secure_random_bytes(bytes)) return std::nullopt;
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text.push_back(k_digits[byte >> 4]);
        text.push_back(k_digits[byte & 0x0F]);
    }
    return text;
}

}  // namespace

bool OwnTemporary::fits(int directory, const std::string& output_name) {
    const long longest = ::fpathconf(directory, _PC_NAME_MAX);
    if (longest < 0) return true;
    // The output name, a dot, two hex digits per random byte and the suffix.
    return output_name.size() + 1 + 2 * k_random_bytes + k_suffix.size() <= static_cast<std::size_t>(longest);
}

std::optional<OwnTemporary> OwnTemporary::create(int directory, const std::string& output_name) {
    Registry& shared = registry();
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        const std::optional<std::string> part = random_part();
        if (!part) return std::nullopt;
        std::string name = output_name + "." + *part + std::string(k_suffix);
        const std::lock_guard guard(shared.lock);
        const int fd =
            ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        const std::optional<FileIdentity> identity = identity_of(fd);
        const int folder = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
        if (!identity || folder < 0) {
            // Just made and not yet known to anyone: ours to remove.
            ::unlinkat(directory, name.c_str(), 0);
            ::close(fd);
            if (folder >= 0) ::close(folder);
            return std::nullopt;
        }
        const std::uint64_t key = shared.next_key++;
        shared.entries.emplace(key, Entry{folder, name, *identity});
        return OwnTemporary(key, std::move(name), fd);
    }
    return std::nullopt;
}

OwnTemporary::OwnTemporary(OwnTemporary&& other) noexcept
    : key_(std::exchange(other.key_, 0)), name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

OwnTemporary::~OwnTemporary() {
    close();
    if (key_ == 0) return;
    Registry& shared = registry();
    const std::lock_guard guard(shared.lock);
    const auto found = shared.entries.find(key_);
    if (found != shared.entries.end()) remove_entry(found->second);
    forget(shared.entries, key_);
}

bool OwnTemporary::close() {
    if (fd_ < 0) return true;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
}

bool OwnTemporary::rename_to(const std::string& name) {
    if (key_ == 0) return false;
    Registry& shared = registry();
    const std::lock_guard guard(shared.lock);
    const auto found = shared.entries.find(key_);
    if (found == shared.entries.end()) return false;
    const Entry& entry = found->second;
    if (!still_ours(entry) ||
        ::renameat(entry.directory, entry.name.c_str(), entry.directory, name.c_str()) != 0) {
        return false;
    }
    forget(shared.entries, std::exchange(key_, 0));
    return true;
}

void remove_own_temporaries_before_exit() {
    Registry& shared = registry();
    // Taken for good: nothing may be created or renamed between this and the end.
    shared.lock.lock();
    for (const auto& [key, entry] : shared.entries) remove_entry(entry);
}

}  // namespace qmtts
