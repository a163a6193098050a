#pragma once

// The nearby Bitchat people as rows of the "Around me" list, and the place where a failed Bitchat
// start can be tried again. It keeps no state: it shows the runtime as it is at each notice.

#include "view/pages/bitchat/bitchat_private_opener.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AppServices;
class ApplicationState;
class BitchatDiscoveryRuntime;

class BitchatPeople : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatPeopleModel)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(bool routeCurrent READ routeCurrent WRITE setRouteCurrent NOTIFY changed)
    Q_PROPERTY(bool showPeople READ showPeople WRITE setShowPeople NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool retrying READ retrying NOTIFY changed)
    Q_PROPERTY(QVariantList people READ people NOTIFY changed)

public:
    explicit BitchatPeople(QObject *parent = nullptr);
    ~BitchatPeople() override;

    Q_INVOKABLE void begin();
    void attach(AppServices &services, std::shared_ptr<BitchatDiscoveryRuntime> runtime);
    Q_INVOKABLE void dispose();
    void setPageMaker(BitchatPrivatePageMaker maker) { pageMaker_ = std::move(maker); }

    bool shown() const;
    bool active() const { return active_; }
    void setActive(bool active);
    bool routeCurrent() const { return routeCurrent_; }
    void setRouteCurrent(bool current);
    bool showPeople() const { return showPeople_; }
    void setShowPeople(bool show);
    QString query() const { return query_; }
    void setQuery(const QString &query);
    // Shown and the runtime failed.
    bool failed() const;
    bool retrying() const;
    // The runtime's people whose nickname contains the query, each {"key", "id", "nickname"}; none
    // unless people are to be shown and Bitchat can be read.
    QVariantList people() const;

    // The retry button: awaits the runtime's retry when the tap rule holds; true when it started.
    Q_INVOKABLE bool retry();
    // Opens the private chat page of `id` over `context` when the tap rule holds and `id` is
    // still among the people; true when it did.
    Q_INVOKABLE bool tap(const QString &id, QObject *context);

Q_SIGNALS:
    void changed();

private:
    // The tap rule, with `readable` asking that Bitchat can be read too.
    bool surface(bool readable) const;

    std::shared_ptr<BitchatDiscoveryRuntime> runtime_;
    std::shared_ptr<ApplicationState> lifecycle_;
    AppServices *services_ = nullptr;
    BitchatPrivatePageMaker pageMaker_ = openBitchatPrivatePage;
    QMetaObject::Connection runtimeSubscription_;
    QMetaObject::Connection modeSubscription_;
    QString query_;
    bool active_ = false;
    bool routeCurrent_ = true;
    bool showPeople_ = false;
    bool disposed_ = false;
};

} // namespace wendloper
