// epoll: a wait costs what is ready, not what is watched, so thousands of held connections
// are cheap. Level-triggered: a socket whose bytes were not all taken is reported again.
#if defined(__linux__)
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "tts-server/src/os/readiness_poller.h"

namespace qmtts {
namespace {

class EpollPoller final : public ReadinessPoller {
public:
    explicit EpollPoller(int epoll) : epoll_(epoll) {}
    ~EpollPoller() override { ::close(epoll_); }
    EpollPoller(const EpollPoller&) = delete;
    EpollPoller& operator=(const EpollPoller&) = delete;

    bool watch(int fd) override {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void forget(int fd) override { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

    bool wait(std::chrono::milliseconds timeout, std::vector<int>& ready) override {
        ready.clear();
        std::array<epoll_event, 256> events{};
        const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(timeout.count()));
        if (count < 0) return errno == EINTR;
        for (int i = 0; i < count; ++i) ready.push_back(events[static_cast<std::size_t>(i)].data.fd);
        return true;
    }

private:
    int epoll_;
};

}  // namespace

std::unique_ptr<ReadinessPoller> open_readiness_poller() {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return nullptr;
    return std::make_unique<EpollPoller>(epoll);
}

}  // namespace qmtts
#endif
