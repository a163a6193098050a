#pragma once

// A hold on the transport's finding presence announcements while a lost-mode session runs.

#include <functional>

namespace wendloper {

class FindingPresenceLease {
public:
    FindingPresenceLease(std::function<bool()> check, std::function<void()> release);

    bool isClosed() const { return closed_; }
    // False once closed; closes the lease when its check fails or throws.
    bool current();
    // Runs the release once.
    void close();

private:
    std::function<bool()> check_;
    std::function<void()> release_;
    bool closed_ = false;
};

} // namespace wendloper
