#pragma once

// What the notification controller reads of other services, each looked up on every call so that
// services registered after it (or gone before it) are seen as they are.

#include "model/device.h"
#include "model/message.h"
#include "service/monitor/baby_monitor_alarm.h"
#include "transport/ports/transport_ports.h"

#include "mesh/area/public_area.h"

#include "core/json.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace wendloper {

class NotificationActionService;

class NotificationEnvironment {
public:
    virtual ~NotificationEnvironment() = default;

    // The login's answers.
    virtual bool communicationAllowed() const = 0;
    virtual QString localDeviceId() const = 0;

    // The transport's answers; none of them while no transport is registered.
    virtual bool hasTransport() const = 0;
    virtual QString ownPublicId() const = 0;
    virtual wendl::Timestamp protocolNow() const = 0;
    virtual std::optional<QString> contactIdentityFingerprint(const QString &peerId) const = 0;
    virtual bool hasConversationConsent(const QString &peerId) const = 0;
    virtual QList<PrivateGroup> groups() const = 0;

    // Contacts and moderation.
    virtual bool blocked(const QString &peerId) const = 0;
    virtual bool showsProfile(const QString &peerId) const = 0;
    virtual bool showsGroupMessage(const wendl::Json &post) const = 0;

    // The nearby cooldown in minutes, once the settings have loaded.
    virtual QCoro::Task<qint64> notificationCooldownMinutes() = 0;
    // The stored message, or none (also without a database).
    virtual QCoro::Task<std::optional<Message>> storedMessage(QString uniqueId) = 0;
    // The known device with this id, or none.
    virtual std::optional<Device> knownDevice(const QString &deviceId) const = 0;

    // The public area: every post held, whether one is still among the visible posts, whether the
    // community policy shows it and whether this device wrote it. Nothing without a transport.
    virtual QList<wendl::AreaPost> areaPosts() const { return {}; }
    virtual bool areaPostVisible(const QString &) const { return false; }
    virtual bool showsAreaPost(const wendl::AreaPost &) const { return true; }
    virtual bool isOwnAreaPost(const wendl::AreaPost &) const { return false; }
    // The received SOS messages of `ownId` that have ended; none without a database.
    virtual bool hasDatabase() const { return false; }
    virtual QCoro::Task<std::vector<Message>> endedIncomingSos(QString) { co_return {}; }
    // The service that tells a stamped notification from one a history erasure made stale; none
    // until the notification actions are installed.
    virtual const NotificationActionService *actionService() const { return nullptr; }
};

} // namespace wendloper
