#include "service/finding/finding_presence_lease.h"

namespace wendloper {

FindingPresenceLease::FindingPresenceLease(std::function<bool()> check, std::function<void()> release)
    : check_(std::move(check)), release_(std::move(release))
{
}

bool FindingPresenceLease::current()
{
    if (closed_) {
        return false;
    }
    bool holds = false;
    try {
        holds = check_ && check_();
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        close();
    }
    return holds;
}

void FindingPresenceLease::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    if (std::function<void()> release = std::move(release_)) {
        release();
    }
}

} // namespace wendloper
