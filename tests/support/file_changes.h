#pragma once

// Changes made to a file someone has open, with whether they change its bytes: rewrites made to
// look like no change at all (times restored, with a link added or removed to move the link
// count), plain rewrites, and changes of metadata alone. For tests that a reader judges a file
// by its bytes. Each change keeps the file's size unless it says otherwise; bytes are changed by
// flipping the lowest bit of each, so numbers stay numbers. Works on files of any size.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The other name a change links the file under; beside it, in its folder.
inline std::filesystem::path spare_link_of(const std::filesystem::path& path) {
    return path.parent_path() / (path.filename().native() + ".spare");
}

// Waits until a change made now gets a later status-change time than the file has: the system
// stamps from a coarse clock, and a change within the same tick would look like none.
inline void wait_past_change_time(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.native());
    for (;;) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > status.st_ctim.tv_sec ||
            (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Writes `to` (truncated first, or in place) with the bytes of `from`, each with its lowest bit
// flipped; `from` and `to` may be the same file when written in place.
inline void write_flipped(const std::filesystem::path& from, const std::filesystem::path& to, bool truncate) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    if (in < 0 || out < 0) throw std::runtime_error("cannot open " + from.native() + " or " + to.native());
    std::vector<unsigned char> chunk(4 << 20);
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(in, chunk.data(), chunk.size(), at);
        if (got < 0) throw std::runtime_error("cannot read " + from.native());
        if (got == 0) break;
        for (ssize_t i = 0; i < got; ++i) chunk[static_cast<std::size_t>(i)] ^= 1U;
        if (::pwrite(out, chunk.data(), static_cast<std::size_t>(got), at) != got) {
            throw std::runtime_error("cannot write " + to.native());
        }
        at += got;
    }
    ::close(in);
    ::close(out);
}

// Rewrites the file at its size and sets its access and modification times back.
inline void rewrite_with_times_restored(const std::filesystem::path& path) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) throw std::runtime_error("cannot stat " + path.native());
    write_flipped(path, path, false);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set times");
}

struct FileChange {
    const char* name;
    bool changes_bytes;
    // Before the file is opened (nullptr: nothing).
    void (*prepare)(const std::filesystem::path& path);
    // After it was opened and read.
    void (*apply)(const std::filesystem::path& path);
};

inline const FileChange k_file_changes[] = {
    {"rewritten with its times restored, a link added before", true, nullptr,
     [](const std::filesystem::path& path) {
         std::filesystem::create_hard_link(path, spare_link_of(path));
         rewrite_with_times_restored(path);
     }},
    {"rewritten with its times restored, a link added after", true, nullptr,
     [](const std::filesystem::path& path) {
         rewrite_with_times_restored(path);
         std::filesystem::create_hard_link(path, spare_link_of(path));
     }},
    {"rewritten with its times restored, a link it had when opened removed", true,
     [](const std::filesystem::path& path) { std::filesystem::create_hard_link(path, spare_link_of(path)); },
     [](const std::filesystem::path& path) {
         rewrite_with_times_restored(path);
         std::filesystem::remove(spare_link_of(path));
     }},
    {"rewritten at its size", true, nullptr,
     [](const std::filesystem::path& path) { write_flipped(path, path, false); }},
    {"truncated and written anew", true, nullptr,
     [](const std::filesystem::path& path) {
         const std::filesystem::path copy = spare_link_of(path);
         std::filesystem::copy_file(path, copy);
         write_flipped(copy, path, true);
         std::filesystem::remove(copy);
     }},
    {"mode set to 0600", false, nullptr,
     [](const std::filesystem::path& path) {
         std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
     }},
    {"access time changed alone", false, nullptr,
     [](const std::filesystem::path& path) {
         const timespec times[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
         if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set times");
     }},
    {"renamed away and back", false, nullptr,
     [](const std::filesystem::path& path) {
         const std::filesystem::path away = path.parent_path() / (path.filename().native() + ".away");
         std::filesystem::rename(path, away);
         std::filesystem::rename(away, path);
     }},
};

}  // namespace test_support
