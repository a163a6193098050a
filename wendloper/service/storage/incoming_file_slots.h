#pragma once

#include "repository/incoming_file_domain.h"

#include "core/errors.h"
#include "core/timestamp.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <set>

namespace wendloper {

class DatabaseTransaction;

// "IncomingFileDomain.private", "IncomingFileDomain.group", "IncomingFileDomain.public".
QString incomingFileDomainName(IncomingFileDomain domain);

// The receiver is busy: the file may be offered again later. Other receivers raise it with the
// same text when their own limits are reached.
class IncomingFileCapacityReached : public wendl::StateError {
public:
    IncomingFileCapacityReached() : StateError(QStringLiteral("Incoming file capacity reached")) {}
    const char *typeName() const noexcept override { return "IncomingFileCapacityReached"; }
};

// The limits every sender shares on this device.
inline constexpr int kIncomingFileRowLimit = 128;
inline constexpr int kIncomingPublicFileRowLimit = 126;
inline constexpr std::int64_t kIncomingFileIdleSeconds = 86'400;
inline constexpr int kIncomingFileSlotCount = 2;
inline constexpr std::int64_t kIncomingFileSlotIdleMillis = 90'000;
inline constexpr std::int64_t kIncomingBufferedChunkLimit = 67'108'864;

// The named arguments of IncomingFileSlots::claim.
struct IncomingFileClaimOptions {
    // Bytes about to be buffered in incoming_chunks; checked against the 64 MiB budget.
    std::int64_t newBytes = 0;
    // New chunks arrived: refresh the slot even when it is held already.
    bool progress = false;
    IncomingFileDomain replacingDomain = IncomingFileDomain::privateDomain;
    // A new small file of this sender may displace the sender's older small file.
    std::optional<QString> replacingSender;
};

// The two receive slots: at most two files receive at the same time. A small file holds its slot
// while its slot record (feature_records "private_file_slots") is younger than 90 s; a disk-size
// file holds one for as long as its incoming_files row exists. Every call runs inside the
// caller's transaction; `now` is the caller's current time.
class IncomingFileSlots {
public:
    static inline const QString kNamespace = QStringLiteral("private_file_slots");

    using ClaimOptions = IncomingFileClaimOptions;

    // Takes or keeps a slot for `fileId`; returns the active ids, this one included. Throws
    // IncomingFileCapacityReached when no slot is free or the chunk budget would be exceeded.
    static std::set<QString> claim(DatabaseTransaction &transaction, const QString &fileId,
                                   wendl::Timestamp now, ClaimOptions options = {});

    // claim for a file that holds its slot already (its row exists and its own record is live, or
    // it has none and is disk-size) and needs none of the other holders: the chunk budget is
    // checked and the record refreshed as claim does, without sweeping the other records (the
    // next claim or active does). Returns false, having done nothing, for any other file.
    static bool keepHeld(DatabaseTransaction &transaction, const QString &fileId, wendl::Timestamp now,
                         const ClaimOptions &options);

    // Drops lapsed slot records (90 s old, stamped in the future, or without a row) and returns
    // the ids that hold a slot.
    static std::set<QString> active(DatabaseTransaction &transaction, wendl::Timestamp now);

    // The exact number of chunk bytes stored in incoming_chunks.
    static std::int64_t bufferedBytes(DatabaseTransaction &transaction);
};

} // namespace wendloper
