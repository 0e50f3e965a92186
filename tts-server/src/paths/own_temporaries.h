#pragma once

// Temporary files the server makes for itself next to an output, before renaming them over
// it. Each has a name nobody else owns (the output name, a random part, ".partial"), is
// created exclusively and never through a link, and is recorded for the whole of its life:
// whatever way the server leaves it (a failed write, a termination signal, the parent gone)
// removes it. Only a file the server created is ever removed or renamed: each step first
// checks that the name still holds that very file.

#include <cstdint>
#include <optional>
#include <string>

namespace qmtts {

class OwnTemporary {
public:
    // Created in the folder for the output of that name, open for writing; nothing when it
    // cannot be made.
    static std::optional<OwnTemporary> create(int directory, const std::string& output_name);
    // Whether the folder's names are long enough for a temporary of the output of that name
    // (and so for the output itself); true when the folder does not say.
    static bool fits(int directory, const std::string& output_name);

    // Removes the file unless it was renamed.
    ~OwnTemporary();
    OwnTemporary(OwnTemporary&& other) noexcept;
    OwnTemporary& operator=(OwnTemporary&&) = delete;
    OwnTemporary(const OwnTemporary&) = delete;
    OwnTemporary& operator=(const OwnTemporary&) = delete;

    const std::string& name() const { return name_; }
    int descriptor() const { return fd_; }
    // Closes the descriptor; false when the close reports a failed write.
    bool close();
    // Renames it over the name in the same folder; from then on it is not ours to remove.
    bool rename_to(const std::string& name);

private:
    OwnTemporary(std::uint64_t key, std::string name, int fd) : key_(key), name_(std::move(name)), fd_(fd) {}

    std::uint64_t key_ = 0;  // 0 once renamed, removed or moved from
    std::string name_;
    int fd_ = -1;
};

// Removes every temporary still recorded, and keeps new ones from being made or renamed
// until the process ends. For the ways out that run no destructors.
void remove_own_temporaries_before_exit();

}  // namespace qmtts
