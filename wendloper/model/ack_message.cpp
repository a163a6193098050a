/*
 * Creates receipts, computes their check value and converts them to and from JSON. Reading a
 * receipt does not verify it: fromJson keeps the signature as received, and the caller has to ask
 * verifySignature, which computes the value again from the other fields.
 */
#include "model/ack_message.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"

namespace wendloper {

namespace {

// UTC with milliseconds, or microseconds when the time has any below the millisecond.
QString receiptTime(wendl::Timestamp time)
{
    QString text = time.toIsoUtc();
    if (time.micros() % 1000 == 0) {
        // Cuts the three characters before the last one, relying on six fractional digits and one
        // closing letter: ".123000Z" becomes ".123Z".
        text.remove(text.size() - 4, 3);
    }
    return text;
}

QString textField(const wendl::Json &json, const char *key)
{
    const wendl::Json *value = wendl::json::field(json, key);
    if (!value || !value->is_string()) {
        wendl::raise<wendl::FormatError>(QStringLiteral("Invalid receipt field: ") + QLatin1String(key));
    }
    return wendl::json::toQString(*value);
}

} // namespace

QString ackTypeName(AckType type)
{
    // These names go into the JSON and into the hashed text alike, so changing one breaks the
    // check of receipts made with the old name.
    return type == AckType::read ? QStringLiteral("read") : QStringLiteral("delivered");
}

AckMessage AckMessage::create(AckType ackType, QString fromDeviceId, QString originalMessageId, QString toDeviceId,
                              wendl::Timestamp timestamp)
{
    // The parameters come in another order than the fields, and three of them are plain QStrings,
    // so a swap here would still compile.
    AckMessage ack{std::move(originalMessageId), ackType, std::move(fromDeviceId), std::move(toDeviceId), timestamp, {}};
    // Set last because checkValue reads all the other fields.
    ack.signature = ack.checkValue();
    return ack;
}

QString AckMessage::checkValue() const
{
    // For message "m1" read by "a", written by "b", at 1500 ms the text is "m1:read:a:b:1500".
    // Only whole milliseconds are hashed, so a time that lost its microseconds still passes.
    const QString text = originalMessageId + QLatin1Char(':') + ackTypeName(ackType) + QLatin1Char(':') + fromDeviceId
                         + QLatin1Char(':') + toDeviceId + QLatin1Char(':') + QString::number(timestamp.millis());
    return wendl::hexEncode(wendl::crypto::sha256(text.toUtf8()));
}

bool AckMessage::verifySignature() const
{
    // An exact text comparison, so the same digest in uppercase hex does not pass.
    return signature == checkValue();
}

wendl::Json AckMessage::toJson() const
{
    wendl::Json json = wendl::Json::object();
    json["originalMessageId"] = wendl::json::fromString(originalMessageId);
    json["ackType"] = wendl::json::fromString(ackTypeName(ackType));
    json["fromDeviceId"] = wendl::json::fromString(fromDeviceId);
    json["toDeviceId"] = wendl::json::fromString(toDeviceId);
    json["timestamp"] = wendl::json::fromString(receiptTime(timestamp));
    json["signature"] = wendl::json::fromString(signature);
    return json;
}

AckMessage AckMessage::fromJson(const wendl::Json &json)
{
    AckMessage ack;
    ack.originalMessageId = textField(json, "originalMessageId");
    ack.fromDeviceId = textField(json, "fromDeviceId");
    ack.toDeviceId = textField(json, "toDeviceId");
    // The text is fetched here but parsed only after the signature field was found, so a missing
    // signature is reported before a bad time.
    const QString time = textField(json, "timestamp");
    ack.signature = textField(json, "signature");
    ack.timestamp = wendl::Timestamp::parseIsoOrThrow(time, QStringLiteral("Invalid receipt time"));
    const wendl::Json *type = wendl::json::field(json, "ackType");
    // Unlike the other fields, a missing or non-text type raises nothing. checkValue then hashes
    // "delivered", so a signature made over another name no longer matches.
    ack.ackType = type && type->is_string() && wendl::json::toQString(*type) == QLatin1String("read") ? AckType::read
                                                                                                    : AckType::delivered;
    return ack;
}

bool AckMessage::operator==(const AckMessage &other) const
{
    // A receipt repeated a second later therefore equals the first one.
    return originalMessageId == other.originalMessageId && ackType == other.ackType
           && fromDeviceId == other.fromDeviceId && toDeviceId == other.toDeviceId;
}

QString AckMessage::toString() const
{
    return QStringLiteral("AckMessage{originalMessageId: ") + originalMessageId + QStringLiteral(", ackType: AckType.")
           + ackTypeName(ackType) + QStringLiteral(", fromDeviceId: ") + fromDeviceId + QStringLiteral(", toDeviceId: ")
           + toDeviceId + QStringLiteral(", timestamp: ") + receiptTime(timestamp) + QLatin1Char('}');
}

} // namespace wendloper
