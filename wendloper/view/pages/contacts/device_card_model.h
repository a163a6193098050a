#pragma once

// The row of one peer in the conversation list (compact) and the nearby people list (full): its
// status, name, verification mark, subtitle, unread badge and last activity or actions menu. A tap
// opens the conversation when there is history or the peer is online, asks a nearby peer for a
// connection, and otherwise tells that the peer is not reachable.

#include "model/device.h"
#include "service/account/community_policy_service.h"

#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQuickItem>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <vector>

namespace wendloper {

class AppServices;
class ContactAccessService;
class DatesController;
class DevicesController;
class MessagesController;
class ContactsTransport;
class TrustedPeersService;

// The report dialog, which a later screen folder provides; the application registers it.
struct ProfileReportOpener {
    std::function<QCoro::Task<>(QObject *context, ReportedContent content, QString kind, QString authorId,
                                bool anonymousAuthor)>
        open;
};

class DeviceCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant device READ device WRITE setDevice NOTIFY changed)
    Q_PROPERTY(QString ownName READ ownName WRITE setOwnName NOTIFY changed)
    Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY changed)
    Q_PROPERTY(QVariant preview READ preview WRITE setPreview NOTIFY changed)
    Q_PROPERTY(QVariant lastActivity READ lastActivity WRITE setLastActivity NOTIFY changed)
    Q_PROPERTY(int unreadCount READ unreadCount WRITE setUnreadCount NOTIFY changed)
    Q_PROPERTY(QString peerId READ peerId NOTIFY changed)
    Q_PROPERTY(QVariant currentDevice READ currentDeviceValue NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(int status READ statusValue NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(bool verified READ verified NOTIFY changed)
    Q_PROPERTY(int genderMark READ genderMarkValue NOTIFY changed)
    Q_PROPERTY(QString ageText READ ageText NOTIFY changed)
    // The avatar opens the peer's social profile.
    Q_PROPERTY(bool profileAvailable READ profileAvailable NOTIFY changed)
    Q_PROPERTY(QString unreadText READ unreadText NOTIFY changed)
    Q_PROPERTY(QString activityText READ activityText NOTIFY changed)
    Q_PROPERTY(QUrl verificationStatusUrl READ verificationStatusUrl CONSTANT)

public:
    explicit DeviceCardModel(QObject *parent = nullptr);
    ~DeviceCardModel() override;

    void attach(AppServices &services, QQuickItem *screen);

    QVariant device() const { return device_; }
    void setDevice(const QVariant &device);
    QString ownName() const { return ownName_; }
    void setOwnName(const QString &name);
    bool compact() const { return compact_; }
    void setCompact(bool compact);
    QVariant preview() const { return preview_; }
    void setPreview(const QVariant &preview);
    QVariant lastActivity() const { return lastActivity_; }
    void setLastActivity(const QVariant &time);
    int unreadCount() const { return unreadCount_; }
    void setUnreadCount(int count);

    Device current() const;
    QString peerId() const { return given_.id; }
    QVariant currentDeviceValue() const;
    QString name() const { return current().username; }
    DeviceStatus status() const;
    int statusValue() const { return int(status()); }
    QString statusText() const;
    QString subtitle() const;
    bool verified() const;
    int genderMarkValue() const;
    QString ageText() const;
    QString unreadText() const;
    QString activityText() const;
    // The verification status element of the pairing screens; empty while the build has none.
    QUrl verificationStatusUrl() const;

    // Attaches to the services of the QML scope; `screen` is the card.
    Q_INVOKABLE void begin(QQuickItem *screen);
    Q_INVOKABLE void tap();
    // The actions menu's values as it opens.
    Q_INVOKABLE QStringList menu() const;
    Q_INVOKABLE QString menuLabel(const QString &value) const;
    Q_INVOKABLE void choose(const QString &value);
    // The avatar button: the peer's profile, whose start conversation opens the chat.
    Q_INVOKABLE void openProfile();
    bool profileAvailable() const;

    // The operations behind the invokables, for tests that wait for their end.
    QCoro::Task<> openConversation();
    QCoro::Task<> run(QString value);

Q_SIGNALS:
    void changed();

private:
    void openChatPage();
    void watch();
    QCoro::Task<> removeMessages();
    QCoro::Task<> block();
    QCoro::Task<> report();

    AppServices *services_ = nullptr;
    DevicesController *devices_ = nullptr;
    MessagesController *messages_ = nullptr;
    ContactsTransport *transport_ = nullptr;
    TrustedPeersService *trusted_ = nullptr;
    ContactAccessService *access_ = nullptr;
    DatesController *dates_ = nullptr;
    QPointer<QQuickItem> screen_;
    QVariant device_;
    Device given_;
    QString ownName_;
    bool compact_ = false;
    QVariant preview_;
    QVariant lastActivity_;
    int unreadCount_ = 0;
    std::vector<QPropertyNotifier> observers_;
    std::vector<QMetaObject::Connection> connections_;
    wendl::Liveness alive_;
};

} // namespace wendloper
