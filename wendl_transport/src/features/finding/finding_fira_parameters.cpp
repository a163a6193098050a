/*
 * Turns FiRa ranging offers and answers into canonical CBOR arrays and back. Both decoders go
 * through head(), which checks size and version and makes a later version come out as none rather
 * than as an error. They then check item count and types and pass the values to the constructor,
 * so a decoded message meets the same address, key and range rules as one built locally.
 */
#include "features/finding/finding_fira_parameters.h"

#include "codec/canonical_cbor.h"
#include "core/errors.h"

#include <QCborArray>
#include <QCborValue>

#include <cmath>

namespace wendl {
namespace {

constexpr std::int64_t kVersion = 1;

// A copy of its own: the caller's buffer may be raw data it changes later.
QByteArray ownCopy(const QByteArray &bytes)
{
    // The pointer-and-size constructor copies the bytes. Copying the QByteArray itself would only
    // share them, and one made by fromRawData would go on pointing into the caller's memory.
    return QByteArray(bytes.constData(), bytes.size());
}

void checkAddress(const QByteArray &address)
{
    if (address.size() != 2 && address.size() != 8) {
        raise<FormatError>("Invalid FiRa address");
    }
}

// A number that is finite, integral and within 1..2147483647; none otherwise.
std::optional<std::int64_t> positiveNative(const QCborValue &value)
{
    if (value.isInteger()) {
        const qint64 number = value.toInteger();
        if (number < 1 || number > FindingFiraOffer::maxNativeInteger) {
            return std::nullopt;
        }
        return number;
    }
    // A double counts when it holds a whole number: 9.0 gives 9, while 9.5 and NaN give none. The
    // range is tested before the cast because converting an out-of-range double to an integer is
    // undefined.
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (!std::isfinite(number) || number < 1 || number > double(FindingFiraOffer::maxNativeInteger) ||
            std::trunc(number) != number) {
            return std::nullopt;
        }
        return std::int64_t(number);
    }
    return std::nullopt;
}

// The array of a version-1 message, or none for a later version.
std::optional<QCborArray> head(QByteArrayView bytes)
{
    // Tested before decoding, so an oversized message is never parsed; exactly 8164 bytes still
    // passes.
    if (bytes.size() > FindingFiraOffer::maxEncodedBytes) {
        raise<FormatError>("Oversized FiRa parameters");
    }
    const QCborValue value = CanonicalCbor::decode(bytes);
    const QCborArray array = value.toArray();
    // toArray() yields an empty array for a value of another type, so the type is tested as well
    // as the emptiness.
    if (!value.isArray() || array.isEmpty()) {
        raise<FormatError>("Invalid FiRa version");
    }
    const QCborValue first = array.at(0);
    // Version 1 or 1.0 goes on, 2 or 2.0 is later, and 0 or 1.5 raises.
    bool later = false;
    if (first.isInteger()) {
        if (first.toInteger() < 1) {
            raise<FormatError>("Invalid FiRa version");
        }
        later = first.toInteger() > kVersion;
    } else if (first.isDouble()) {
        const double number = first.toDouble();
        if (!std::isfinite(number) || number < 1 || std::trunc(number) != number) {
            raise<FormatError>("Invalid FiRa version");
        }
        later = number > double(kVersion);
    } else {
        raise<FormatError>("Invalid FiRa version");
    }
    // Leaves before the other items are looked at, so a later version may lay them out
    // differently.
    if (later) {
        return std::nullopt;
    }
    return array;
}

} // namespace

FindingFiraOffer::FindingFiraOffer(std::int64_t channel, QByteArray peerAddress, std::int64_t preamble,
                                   QByteArray sessionKey)
    : channel_(channel), peerAddress_(ownCopy(peerAddress)), preamble_(preamble), sessionKey_(ownCopy(sessionKey))
{
    checkAddress(peerAddress_);
    if (sessionKey_.size() != sessionKeyBytes) {
        raise<FormatError>("Invalid provisioned FiRa session key");
    }
    if (channel_ < 1 || channel_ > maxNativeInteger || preamble_ < 1 || preamble_ > maxNativeInteger) {
        raise<FormatError>("Invalid provisioned FiRa parameters");
    }
}

QByteArray FindingFiraOffer::encode() const
{
    // The item order is the wire layout that decode() reads by index: address 1, channel 2,
    // preamble 3, key 4.
    return CanonicalCbor::encode(
        QCborArray{qint64(kVersion), peerAddress_, qint64(channel_), qint64(preamble_), sessionKey_});
}

std::optional<FindingFiraOffer> FindingFiraOffer::decode(QByteArrayView bytes)
{
    const std::optional<QCborArray> array = head(bytes);
    if (!array) {
        return std::nullopt;
    }
    if (array->size() < 5 || !array->at(1).isByteArray() || !array->at(4).isByteArray()) {
        raise<FormatError>("Invalid FiRa offer");
    }
    const std::optional<std::int64_t> channel = positiveNative(array->at(2));
    const std::optional<std::int64_t> preamble = positiveNative(array->at(3));
    if (!channel || !preamble) {
        raise<FormatError>("Invalid FiRa offer");
    }
    // The constructor takes the channel before the address, the reverse of the wire order. It also
    // checks the lengths of address and key.
    return FindingFiraOffer(*channel, array->at(1).toByteArray(), *preamble, array->at(4).toByteArray());
}

FindingFiraAnswer::FindingFiraAnswer(QByteArray address) : address_(ownCopy(address))
{
    checkAddress(address_);
}

QByteArray FindingFiraAnswer::encode() const
{
    return CanonicalCbor::encode(QCborArray{qint64(kVersion), address_});
}

std::optional<FindingFiraAnswer> FindingFiraAnswer::decode(QByteArrayView bytes)
{
    const std::optional<QCborArray> array = head(bytes);
    if (!array) {
        return std::nullopt;
    }
    // Items after the address are ignored. An address of 3 bytes passes here and raises in the
    // constructor.
    if (array->size() < 2 || !array->at(1).isByteArray()) {
        raise<FormatError>("Invalid FiRa answer");
    }
    return FindingFiraAnswer(array->at(1).toByteArray());
}

} // namespace wendl
