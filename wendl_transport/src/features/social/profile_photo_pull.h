#pragma once

#include "core/protocol_clock.h"
#include "features/social/profile_photo_control.h"
#include "files/file_assembler.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace wendl {

// The requester's side of one photo pull: query under a token, adopt the offered descriptor,
// ask for windows of up to 8 missing blocks, check each block against its hash and the whole
// against the digest. idle -> attempting -> requesting -> complete; closed is final, reached by
// `close`, a failed validity test, the clock going back or 90 s after an attempt began.
class ProfilePhotoPull {
public:
    static constexpr Micros attemptLifetime = std::chrono::seconds(90);

    ProfilePhotoPull(std::function<bool()> valid, ProtocolNow now);

    bool active();
    // The query of a new attempt; the received blocks stay. StateError "Profile photo pull
    // retired" once closed.
    ProfilePhotoControl query(QString token);
    // The first request of the attempt, or none (ignored, or nothing missing). FormatError
    // "Conflicting profile photo descriptor".
    std::optional<ProfilePhotoControl> offer(const ReceivedProfilePhotoControl &control);
    // Whether the block was taken. FormatError "Profile photo block integrity failed".
    bool block(const ReceivedProfilePhotoControl &control);
    std::optional<ProfilePhotoControl> nextRequest();
    bool complete();
    // The photo bytes. FormatError "Profile photo incomplete" or "Incomplete or corrupted file".
    QByteArray finish();
    void suspendAttempt();
    void close();

    const std::optional<ProfilePhotoDescriptor> &descriptor() const { return descriptor_; }

private:
    std::function<bool()> valid_;
    ProtocolNow now_;
    std::optional<ProfilePhotoDescriptor> descriptor_;
    std::unique_ptr<FileAssembler> assembler_;
    std::set<qint64> received_;
    std::set<qint64> inFlight_;
    std::optional<QString> token_;
    std::optional<Timestamp> attemptStart_;
    std::optional<Timestamp> attemptEnd_;
    bool closed_ = false;
};

} // namespace wendl
