#pragma once

// How a text will be cut into Bitchat messages before it is sent, with Send and Cancel. The view
// acts only while it is on screen and current.

#include "bitchat/bitchat_announcement.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace wendloper {

class AppLocalizations;
class ApplicationState;

// The plan with its check and handlers, carried through QML to the view.
class BitchatTextPreviewHandle : public QObject {
    Q_OBJECT

public:
    BitchatTextPreviewHandle(wendl::BitchatTextPlan plan, std::function<bool()> check,
                             std::function<void(const wendl::BitchatTextPlan &)> send, std::function<void()> cancel,
                             QObject *parent = nullptr)
        : QObject(parent), plan(std::move(plan)), check(std::move(check)), send(std::move(send)),
          cancel(std::move(cancel))
    {
    }
    const wendl::BitchatTextPlan plan;
    const std::function<bool()> check;
    const std::function<void(const wendl::BitchatTextPlan &)> send;
    const std::function<void()> cancel;
};

struct BitchatTextPreviewShown {
    QString title;
    // One per part of the plan, each in its own direction.
    QVariantList cards;
    // "Write a message" when the text is blank.
    QString hint;
    QString cancelLabel;
    QString sendLabel;
    bool sendEnabled = false;
};

BitchatTextPreviewShown decideBitchatTextPreview(const wendl::BitchatTextPlan &plan, const AppLocalizations &texts);

class BitchatTextPreviewModel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatTextPreviewModel)
    Q_PROPERTY(QObject *handle READ handle WRITE setHandle NOTIFY changed)
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)

public:
    explicit BitchatTextPreviewModel(QObject *parent = nullptr);
    ~BitchatTextPreviewModel() override;

    Q_INVOKABLE void begin();
    void attach(std::shared_ptr<ApplicationState> lifecycle, std::shared_ptr<const AppLocalizations> texts);
    Q_INVOKABLE void setRoute(QObject *route, bool current);
    Q_INVOKABLE void cancel(int generation);
    Q_INVOKABLE void send(int generation);
    Q_INVOKABLE void dispose();

    QObject *handle() const { return handle_; }
    void setHandle(QObject *handle);
    QVariantMap view() const;
    int generation() const { return int(generation_); }
    bool surfaceCurrent() const;

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<const AppLocalizations> texts_;
    QMetaObject::Connection lifecycleSubscription_;
    QPointer<BitchatTextPreviewHandle> handle_;
    QPointer<QObject> route_;
    bool routeCurrent_ = false;
    bool mounted_ = false;
    bool disposed_ = false;
    bool sending_ = false;
    std::uint64_t generation_ = 0;
};

} // namespace wendloper
