#pragma once

// Drives one admitted ring through its native ring: a start (prepare, sound, the completion
// recorded) and a stop (fence, close, the stop recorded, the work released), each run once
// however often it is asked for.

#include "service/finding/finding_ring_journal.h"

#include "core/async.h"

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

namespace platform {
class NativeFindingRing;
}

class FindingRingOperation final : public std::enable_shared_from_this<FindingRingOperation> {
public:
    static constexpr std::chrono::milliseconds maximum{120'000};
    static constexpr std::chrono::milliseconds ramp{1'000};

    // StateError "Unbound finding ring operation" unless the work is an active ring of the
    // journal's account, ownership is held and the journal binds the work to this operation.
    FindingRingOperation(std::function<bool()> live, std::shared_ptr<FindingRingJournal> journal,
                         std::function<bool()> ownershipHeld, std::shared_ptr<platform::NativeFindingRing> ring,
                         FindingRingJournal::Work work);

    const FindingRingJournal::Work &work() const { return work_; }
    bool stopped() const { return stopped_; }
    bool finished() const { return finished_; }

    bool isCurrent();
    // True when the ring sounded and its completion is recorded; a ring that did not stops.
    wendl::Future<bool> start();
    // StateError "Finding native release unconfirmed" when the native ring stayed open; a failed
    // stop runs again when asked again.
    wendl::Future<void> stop();

private:
    QCoro::Task<bool> runStart();
    QCoro::Task<> soundSequence();
    QCoro::Task<> runStop(std::uint64_t serial);

    FindingRingJournal::Work work_;
    std::shared_ptr<FindingRingJournal> journal_;
    std::function<bool()> ownershipHeld_;
    std::shared_ptr<platform::NativeFindingRing> ring_;
    std::function<bool()> live_;
    bool stopped_ = false;
    bool finished_ = false;
    std::optional<wendl::Future<void>> sound_;
    std::optional<wendl::Future<bool>> retirement_;
    std::optional<wendl::Future<void>> stopping_;
    std::optional<wendl::Future<bool>> start_;
    std::uint64_t stopSerial_ = 0;
};

} // namespace wendloper
