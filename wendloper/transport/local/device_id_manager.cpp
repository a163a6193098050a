#include "transport/local/device_id_manager.h"

#include "transport/local/connection_registry.h"
#include "transport/local/device_service.h"

#include "crypto/crypto.h"

namespace wendloper {

namespace {

constexpr QChar kIdSeparator = QLatin1Char('@');
constexpr QChar kFieldSeparator = QLatin1Char('|');
constexpr qsizetype kTemporaryDigits = 6;

Gender genderOfCode(const QString &code)
{
    if (code == QLatin1String("M")) {
        return Gender::male;
    }
    if (code == QLatin1String("F")) {
        return Gender::female;
    }
    if (code == QLatin1String("O")) {
        return Gender::other;
    }
    return Gender::unspecified;
}

} // namespace

QString DeviceIdManager::extractDisplayName(const QString &endpointName)
{
    const qsizetype at = endpointName.indexOf(kIdSeparator);
    return at < 0 ? endpointName : endpointName.left(at);
}

std::optional<QString> DeviceIdManager::extractDeviceIdFromName(const QString &endpointName)
{
    const qsizetype at = endpointName.indexOf(kIdSeparator);
    if (at < 0) {
        return std::nullopt;
    }
    return endpointName.mid(at + 1);
}

NearbyDisplayName DeviceIdManager::parseDisplayName(const QString &text)
{
    const QStringList pieces = extractDisplayName(text).split(kFieldSeparator);
    if (pieces.size() < 3) {
        return NearbyDisplayName{text, 0, Gender::other};
    }
    bool ok = false;
    const int age = pieces.at(1).toInt(&ok, 10);
    return NearbyDisplayName{pieces.at(0), ok ? age : 0, genderOfCode(pieces.at(2))};
}

QString DeviceIdManager::generateTemporaryId(const QString &endpointId)
{
    const QByteArray digest = wendl::crypto::sha256(endpointId.toUtf8()).toHex();
    return QLatin1String(kTemporaryPrefix) + QString::fromLatin1(digest.left(kTemporaryDigits));
}

QCoro::Task<> DeviceIdManager::updateTemporaryId(QString temporaryId, QString realId, DeviceService &devices,
                                                 ConnectionRegistry &connections, Logger log)
{
    if (!isTemporary(temporaryId)) {
        log.warning(QStringLiteral("Attempted to update non-temporary ID: ") + temporaryId);
        co_return;
    }
    const std::optional<QString> endpointId = connections.getEndpointId(temporaryId);
    if (!endpointId) {
        log.warning(QStringLiteral("Could not find endpoint for temporary ID: ") + temporaryId);
        co_return;
    }
    connections.updateMapping(*endpointId, temporaryId, realId);
    QCoro::Task<> recording = devices.updateDeviceIdMapping(temporaryId, realId);
    co_await std::move(recording);
}

} // namespace wendloper
