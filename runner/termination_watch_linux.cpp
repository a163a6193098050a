#include "termination_watch.h"

#include "runner_log.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace wendloper::runner {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void onSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here: wake the event loop through the pipe.
    [[maybe_unused]] ssize_t written = ::write(g_pipe[1], &byte, 1);
}

} // namespace

struct TerminationWatch::Private {
    std::function<void()> onTerminate;
    std::unique_ptr<QSocketNotifier> notifier;
    struct sigaction previousTerm {};
    struct sigaction previousInt {};
};

TerminationWatch::TerminationWatch(std::function<void()> onTerminate) : d_(std::make_unique<Private>())
{
    d_->onTerminate = std::move(onTerminate);
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcRunner) << "Termination signals are not watched: no pipe";
        return;
    }
    d_->notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(d_->notifier.get(), &QSocketNotifier::activated, d_->notifier.get(), [this] {
        char buffer[16];
        while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
        }
        d_->onTerminate();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &d_->previousTerm);
    sigaction(SIGINT, &action, &d_->previousInt);
}

TerminationWatch::~TerminationWatch()
{
    sigaction(SIGTERM, &d_->previousTerm, nullptr);
    sigaction(SIGINT, &d_->previousInt, nullptr);
    d_->notifier.reset();
    for (int &fd : g_pipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

} // namespace wendloper::runner
