#pragma once

#include "core/json.h"
#include "core/timestamp.h"

#include <QString>

#include <optional>

namespace wendloper {

enum class AckType { delivered, read };

QString ackTypeName(AckType type);

// A delivered or read receipt for one private message. Immutable; the signature is a check value
// over the other fields (it detects damage and mix-ups, not forgery).
struct AckMessage {
    QString originalMessageId;
    AckType ackType = AckType::delivered;
    // The reader of the acknowledged message.
    QString fromDeviceId;
    // The author of the acknowledged message.
    QString toDeviceId;
    wendl::Timestamp timestamp;
    QString signature;

    // The time given, or now, with its check value.
    static AckMessage create(AckType ackType, QString fromDeviceId, QString originalMessageId, QString toDeviceId,
                             wendl::Timestamp timestamp);

    // Lowercase hex SHA-256 of "<id>:<type>:<from>:<to>:<epoch milliseconds>".
    QString checkValue() const;
    bool verifySignature() const;

    // The six keys in their fixed order; "timestamp" UTC with three fractional digits (six when
    // there are microseconds).
    wendl::Json toJson() const;
    // FormatError "Invalid receipt field: <key>" for a missing or non-text field, FormatError for
    // an unparsable time; an unknown
    // "ackType" reads as delivered (and then fails its check).
    static AckMessage fromJson(const wendl::Json &json);

    // Receipts are equal by message, type and devices; time and signature take no part.
    bool operator==(const AckMessage &other) const;
    QString toString() const;
};

} // namespace wendloper
