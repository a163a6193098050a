#pragma once

#include "core/errors.h"
#include "core/time_source.h"
#include "fastlane/private_transfer_control.h"

#include <algorithm>

namespace wendloper {

// The peer did not answer a file call (a time-out or a state error on the way).
class FilePeerUnavailable final : public wendl::StateError {
public:
    FilePeerUnavailable() : StateError(QStringLiteral("File peer unavailable")) {}
    const char *typeName() const noexcept override { return "FilePeerUnavailable"; }
};

// The recipient has no incoming-file capacity now ("fileBusy").
class FileReceiverBusy final : public wendl::WendlError {
public:
    FileReceiverBusy() : WendlError(QStringLiteral("File receiver busy")) {}
    const char *typeName() const noexcept override { return "FileReceiverBusy"; }
};

// The peer takes no disk-size files.
class LargeFileUnsupportedException final : public wendl::WendlError {
public:
    LargeFileUnsupportedException() : WendlError(QStringLiteral("Large file transfers unsupported")) {}
    const char *typeName() const noexcept override { return "LargeFileUnsupportedException"; }
};

// A disk-size file waits for the recipient's consent.
class LargeFileConsentPending final : public wendl::WendlError {
public:
    LargeFileConsentPending() : WendlError(QStringLiteral("Large file awaits acceptance")) {}
    const char *typeName() const noexcept override { return "LargeFileConsentPending"; }
};

// The peer's transfer control, or our own outgoing window, asked us to wait `retryAfter`.
using PrivateTransferControlThrottled = wendl::PrivateTransferControlThrottled;

// The fast lane cannot be opened now; ask again later.
class FastLaneDeferred final : public wendl::WendlError {
public:
    FastLaneDeferred() : WendlError(QStringLiteral("Fast lane deferred")) {}
    const char *typeName() const noexcept override { return "FastLaneDeferred"; }
};

// The back-off of fast-lane attempts.
struct FastLaneTiming {
    static constexpr wendl::Micros kFirstDelay = std::chrono::seconds(3);
    static constexpr wendl::Micros kMaxDelay = std::chrono::seconds(300);

    // 3 s doubled once per step, at most 300 s.
    static constexpr wendl::Micros retryDelay(int step)
    {
        wendl::Micros delay = kFirstDelay;
        for (int i = 0; i < step && delay < kMaxDelay; ++i) {
            delay *= 2;
        }
        return std::min(delay, kMaxDelay);
    }
};

} // namespace wendloper
