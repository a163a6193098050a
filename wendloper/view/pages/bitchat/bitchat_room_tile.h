#pragma once

// The row of the home conversation list that leads to the Bitchat room: shown while the
// registered discovery runtime is current and Bitchat may be read; a tap opens the room page
// only while the list is active and the application is in the foreground.

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AppServices;
class ApplicationState;
class BitchatDiscoveryRuntime;

class BitchatRoomTile : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatRoomTileModel)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)

public:
    explicit BitchatRoomTile(QObject *parent = nullptr);
    ~BitchatRoomTile() override;

    Q_INVOKABLE void begin();
    void attach(AppServices &services, std::shared_ptr<BitchatDiscoveryRuntime> runtime);
    // Opens the room page over `context` when the tap rule holds; true when it did.
    Q_INVOKABLE bool tap(QObject *context);
    Q_INVOKABLE void dispose();

    bool shown() const;
    bool active() const { return active_; }
    void setActive(bool active);

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<BitchatDiscoveryRuntime> runtime_;
    std::shared_ptr<ApplicationState> lifecycle_;
    AppServices *services_ = nullptr;
    QMetaObject::Connection runtimeSubscription_;
    QMetaObject::Connection modeSubscription_;
    bool attached_ = false;
    bool active_ = false;
    bool disposed_ = false;
};

} // namespace wendloper
