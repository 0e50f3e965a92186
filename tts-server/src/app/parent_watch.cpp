/*
 * Ends the server once a given process is gone. A detached thread blocks in wait_for_process_end,
 * falls back to polling if that fails, then removes the temporary files and exits.
 */
#include "tts-server/src/app/parent_watch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "tts-server/src/os/process_watch.h"
#include "tts-server/src/paths/own_temporaries.h"

namespace qmtts {
namespace {

[[noreturn]] void parent_gone(pid_t pid) {
    std::fprintf(stderr, "quillmarsh-tts: parent %ld is gone, exiting\n", static_cast<long>(pid));
    // _exit flushes no stdio buffers and runs no exit handlers, so flushing and removal come
    // first.
    std::fflush(stderr);
    remove_own_temporaries_before_exit();
    ::_exit(0);
}

void watch(pid_t pid) {
    // Without a way to wait for the process, ask once a second.
    if (!wait_for_process_end(pid)) {
        while (process_exists(pid)) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    parent_gone(pid);
}

}  // namespace

bool watch_parent(pid_t pid) {
    try {
        std::thread(watch, pid).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace qmtts
