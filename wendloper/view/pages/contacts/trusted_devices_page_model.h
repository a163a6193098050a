#pragma once

// The saved-contacts page: one row per contact the transport knows, with its verification state,
// the recognition switch of a verified contact and its untrust or reset action. An action marks
// its contact busy until it ends, so that a second tap on the same contact does nothing.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQuickItem>
#include <QSet>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "core/liveness.h"

#include <functional>
#include <vector>

namespace wendloper {

class AppServices;
class ContactsTransport;

class TrustedDevicesPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)

public:
    explicit TrustedDevicesPageModel(QObject *parent = nullptr);
    ~TrustedDevicesPageModel() override;

    void attach(AppServices &services, QQuickItem *screen);

    // Each row: id, name, stateKey, showsSwitch, switchOn, actionKey, enabled.
    QVariantList rows() const;
    bool empty() const;
    bool busy(const QString &peerId) const { return busy_.contains(peerId); }

    // Attaches to the services of the QML scope; `screen` is the page.
    Q_INVOKABLE void begin(QQuickItem *screen);
    Q_INVOKABLE void setRecognition(const QString &peerId, bool enabled);
    Q_INVOKABLE void reset(const QString &peerId);

    // The action guard: nothing while the contact is busy; else marks it busy for the action's
    // whole run, also when it fails, after which the failure passes on.
    QCoro::Task<> guarded(QString peerId, std::function<QCoro::Task<>()> action);

Q_SIGNALS:
    void changed();

private:
    AppServices *services_ = nullptr;
    ContactsTransport *transport_ = nullptr;
    QPointer<QQuickItem> screen_;
    QSet<QString> busy_;
    std::vector<QPropertyNotifier> observers_;
    wendl::Liveness alive_;
};

} // namespace wendloper
