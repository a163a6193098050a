/*
 * Posts, replaces and closes desktop notifications over a D-Bus connection and turns a click on
 * one into a call of the tap handler. initialize() subscribes to the server's signals, asks the
 * server for its information and keeps the sender of that reply as the owner whose signals count.
 * show() fills two maps, from the caller's id to the server's id and from the server's id to the
 * payload, which the signal slots and cancel() then consult. A change of the service's owner and
 * dispose() empty both maps.
 */
#include "platform/dbus_notifications.h"

#include "core/async.h"
#include "core/errors.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

namespace wendloper {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");

// Makes a pending D-Bus call awaitable. An error reply is returned as a message and not thrown, so
// callers that care must test its type.
QCoro::Task<QDBusMessage> answer(QDBusPendingCall call)
{
    wendl::Completer<QDBusMessage> done;
    auto *watcher = new QDBusPendingCallWatcher(call);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [done, watcher]() mutable {
        done.complete(watcher->reply());
        // Deferred deletion, because the watcher is still emitting the signal this lambda handles.
        watcher->deleteLater();
    });
    const wendl::Future<QDBusMessage> reply = done.future();
    co_return co_await reply;
}

class DbusNotificationFacility final : public QObject, public NotificationFacility {
    Q_OBJECT

public:
    explicit DbusNotificationFacility(QDBusConnection bus) : bus_(std::move(bus)) {}
    ~DbusNotificationFacility() override { dispose(); }

    QCoro::Task<bool> initialize(NotificationFacilitySettings settings, NotificationTapHandler onTap) override
    {
        if (disposed_ || !bus_.isConnected()) {
            co_return false;
        }
        appName_ = settings.appName;
        onTap_ = std::move(onTap);
        // While owner_ is empty both slots drop what they receive, so subscribing before the reply
        // lets no signal through early.
        listen();
        // The object can be destroyed while the call is pending. The pointer is tested before any
        // member is read afterwards.
        QPointer<DbusNotificationFacility> self(this);
        const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                                 QStringLiteral("GetServerInformation"));
        const QDBusMessage reply = co_await answer(bus_.asyncCall(call));
        if (!self || disposed_ || reply.type() != QDBusMessage::ReplyMessage) {
            co_return false;
        }
        // The name's owner answered: only its signals count from now on.
        owner_ = reply.service();
        co_return true;
    }

    QCoro::Task<> show(NotificationToast toast) override
    {
        if (disposed_) {
            wendl::raise<wendl::StateError>("Notifications disposed");
        }
        // Zero asks the server for a new notification. If toast 7 is first shown with 0 and the
        // server answers 42, showing toast 7 again sends 42 and replaces it in place.
        const uint replaces = serverIds_.value(toast.id, 0);
        // The list alternates action keys and labels. Without a payload it stays empty, as a click
        // would have nothing to deliver.
        QStringList actions;
        if (toast.payload) {
            actions << kDefaultAction << toast.openLabel;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        // Order and types must match Notify's signature: application, replaced id, icon, title,
        // body, actions, hints, timeout. A timeout of -1 leaves the expiry to the server.
        call << appName_ << replaces << QString() << toast.title << toast.body << actions << QVariantMap() << -1;
        QPointer<DbusNotificationFacility> self(this);
        const QDBusMessage reply = co_await answer(bus_.asyncCall(call));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            wendl::raise<wendl::StateError>(QStringLiteral("Notification refused: ") + reply.errorName());
        }
        // A facility disposed during the wait must not refill the maps that dispose() emptied.
        if (!self || disposed_) {
            co_return;
        }
        const uint serverId = reply.arguments().constFirst().toUInt();
        // Dropped even when the server reuses the id: if 42 had a payload and the new toast has
        // none, the old payload would otherwise still answer a click.
        forgetServerId(replaces);
        serverIds_.insert(toast.id, serverId);
        if (toast.payload) {
            payloads_.insert(serverId, *toast.payload);
        }
    }

    QCoro::Task<> cancel(int id) override
    {
        const auto found = serverIds_.constFind(id);
        if (disposed_ || found == serverIds_.constEnd()) {
            co_return;
        }
        // Copied out, because forgetServerId() erases the entry that the iterator points to.
        const uint serverId = *found;
        // Forgotten before the request is sent, so a click that arrives while the close is pending
        // finds no payload.
        forgetServerId(serverId);
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                           QStringLiteral("CloseNotification"));
        call << serverId;
        co_await answer(bus_.asyncCall(call));
    }

    QCoro::Task<std::optional<QString>> launchPayload() override
    {
        // A click on this desktop reaches the running process only.
        co_return std::nullopt;
    }

    void stopCallbacks() override
    {
        onTap_ = {};
        if (!listening_) {
            return;
        }
        listening_ = false;
        // The arguments must equal those used in listen(), otherwise the subscription is not found
        // and stays active.
        bus_.disconnect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                        SLOT(onActionInvoked(uint, QString, QDBusMessage)));
        bus_.disconnect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                        SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
        watcher_.reset();
    }

    // May run more than once, as the destructor calls it too: stopCallbacks() returns early when
    // nothing is subscribed, and clearing empty maps changes nothing.
    void dispose() override
    {
        stopCallbacks();
        disposed_ = true;
        serverIds_.clear();
        payloads_.clear();
    }

private Q_SLOTS:
    void onActionInvoked(uint serverId, const QString &action, const QDBusMessage &message)
    {
        // Any client of the bus may send this signal: only the service's owner counts, and only
        // for a notification this process posted; the payload is our own.
        if (owner_.isEmpty() || message.service() != owner_ || action != kDefaultAction) {
            return;
        }
        const auto found = payloads_.constFind(serverId);
        if (found == payloads_.constEnd() || !onTap_) {
            return;
        }
        // Payload and handler are copied first, because the handler may call dispose() or
        // stopCallbacks(), which empty the members while it runs.
        const QString payload = *found;
        NotificationTapHandler tap = onTap_;
        tap(payload);
    }

    void onNotificationClosed(uint serverId, uint, const QDBusMessage &message)
    {
        if (!owner_.isEmpty() && message.service() == owner_) {
            // After this a new show() of the same toast finds no server id and posts a fresh
            // notification instead of replacing a closed one.
            forgetServerId(serverId);
        }
    }

private:
    void listen()
    {
        if (listening_) {
            return;
        }
        listening_ = true;
        // An empty service name subscribes to the signal from whichever sender, which is why the
        // slots compare the sender with owner_.
        bus_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(onActionInvoked(uint, QString, QDBusMessage)));
        bus_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
        watcher_ = std::make_unique<QDBusServiceWatcher>(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange);
        // The new owner is empty when the service leaves the bus; both slots then ignore signals
        // until another owner appears.
        connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString &, const QString &, const QString &newOwner) {
                    // A new server knows none of the old ids.
                    owner_ = newOwner;
                    serverIds_.clear();
                    payloads_.clear();
                });
    }

    void forgetServerId(uint serverId)
    {
        // Zero is what show() passes when the toast had no earlier notification.
        if (serverId == 0) {
            return;
        }
        payloads_.remove(serverId);
        // The map is keyed by the caller's id, so finding a server id takes a scan.
        for (auto it = serverIds_.begin(); it != serverIds_.end();) {
            it = it.value() == serverId ? serverIds_.erase(it) : std::next(it);
        }
    }

    QDBusConnection bus_;
    QString appName_;
    NotificationTapHandler onTap_;
    // The bus name of the server's connection, not the well-known service name; empty while no
    // server is known.
    QString owner_;
    QHash<int, uint> serverIds_;
    QHash<uint, QString> payloads_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    bool listening_ = false;
    bool disposed_ = false;
};

} // namespace

std::unique_ptr<NotificationFacility> createDbusNotificationFacility(QDBusConnection bus)
{
    return std::make_unique<DbusNotificationFacility>(std::move(bus));
}

std::unique_ptr<NotificationFacility> createSystemNotificationFacility()
{
    return createDbusNotificationFacility(QDBusConnection::sessionBus());
}

} // namespace wendloper

#include "dbus_notifications_linux.moc"
