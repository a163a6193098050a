#pragma once

#include <functional>
#include <memory>

namespace wendloper::runner {

// Turns the system's polite termination requests (SIGTERM, SIGINT; console close on Windows)
// into a call on the event-loop thread, so the program can end cleanly.
class TerminationWatch {
public:
    explicit TerminationWatch(std::function<void()> onTerminate);
    ~TerminationWatch();

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace wendloper::runner
