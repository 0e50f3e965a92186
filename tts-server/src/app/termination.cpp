/*
 * Hands three termination signals to a detached thread that takes one with sigwait, cleans up and
 * raises it again. Blocking comes before the thread starts, since sigwait needs the signals
 * blocked and a new thread inherits the mask.
 */
#include "tts-server/src/app/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "tts-server/src/paths/own_temporaries.h"

namespace qmtts {
namespace {

sigset_t termination_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
    return signals;
}

[[noreturn]] void wait_and_end(sigset_t signals) {
    int received = SIGTERM;
    while (::sigwait(&signals, &received) != 0) {
    }
    remove_own_temporaries_before_exit();
    // The default action again, delivered to this thread alone: the process ends by the signal.
    ::signal(received, SIG_DFL);
    // Unblocking the received signal alone keeps another pending one from ending the process in
    // its place. Should raise return, the exit status still tells the signal: 128 + 15 = 143 for
    // SIGTERM.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, received);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(received);
    ::_exit(128 + received);
}

}  // namespace

bool end_cleanly_on_termination() {
    const sigset_t signals = termination_signals();
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
    try {
        std::thread(wait_and_end, signals).detach();
        return true;
    } catch (const std::system_error&) {
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return false;
    }
}

}  // namespace qmtts
