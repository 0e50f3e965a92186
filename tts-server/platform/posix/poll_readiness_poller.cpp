// poll: every wait passes the whole list, which the front door's bound keeps to a few
// thousand entries. The form for systems without epoll.
#include <poll.h>

#include <cerrno>
#include <unordered_map>

#include "tts-server/src/os/readiness_poller.h"

namespace qmtts {
namespace {

class PortablePoller final : public ReadinessPoller {
public:
    bool watch(int fd) override {
        if (slots_.contains(fd)) return true;
        slots_.emplace(fd, entries_.size());
        entries_.push_back(pollfd{fd, POLLIN, 0});
        return true;
    }

    void forget(int fd) override {
        const auto found = slots_.find(fd);
        if (found == slots_.end()) return;
        // The last entry takes the place of the one that goes.
        const std::size_t slot = found->second;
        slots_.erase(found);
        if (slot + 1 != entries_.size()) {
            entries_[slot] = entries_.back();
            slots_[entries_[slot].fd] = slot;
        }
        entries_.pop_back();
    }

    bool wait(std::chrono::milliseconds timeout, std::vector<int>& ready) override {
        ready.clear();
        const int count = ::poll(entries_.data(), static_cast<nfds_t>(entries_.size()), static_cast<int>(timeout.count()));
        if (count < 0) return errno == EINTR;
        for (const pollfd& entry : entries_) {
            if (entry.revents != 0) ready.push_back(entry.fd);
        }
        return true;
    }

private:
    std::vector<pollfd> entries_;
    std::unordered_map<int, std::size_t> slots_;
};

}  // namespace

std::unique_ptr<ReadinessPoller> open_portable_readiness_poller() {
    return std::make_unique<PortablePoller>();
}

#if !defined(__linux__)
std::unique_ptr<ReadinessPoller> open_readiness_poller() {
    return open_portable_readiness_poller();
}
#endif

}  // namespace qmtts
