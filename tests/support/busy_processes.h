#pragma once

// Busy processes that take cores from this one: each spins on a core of its own, ends by itself
// after a bounded time and with this process, and is killed and reaped by its pid on destruction.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace test_support {

class BusyProcesses {
public:
    BusyProcesses(int count, unsigned lifetime_seconds) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid < 0) {
                stop();
                throw std::runtime_error("fork failed");
            }
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                alarm(lifetime_seconds);
                volatile std::uint64_t spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            pids_.push_back(pid);
        }
    }
    ~BusyProcesses() { stop(); }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    void stop() {
        for (const pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pids_.clear();
    }

    std::vector<pid_t> pids_;
};

}  // namespace test_support
