#pragma once

#include "core/errors.h"
#include "core/time_source.h"
#include "fastlane/fast_lane_backend.h"
#include "fastlane/private_transfer_control.h"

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
using FastLaneDeferred = wendl::FastLaneDeferred;
// The back-off of fast-lane attempts.
using FastLaneTiming = wendl::FastLaneTiming;

} // namespace wendloper
