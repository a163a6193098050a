#pragma once

// The answer to a private Bitchat request (block, refuse, accept). The view collects the choice
// and shows its progress; the page's choice callback applies it under a live check that stops
// holding once the view is no longer on screen and current.

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class ApplicationState;

enum class BitchatRequestChoice { accept = 0, refuse = 1, block = 2 };

// Made by the page once per conversation.
struct BitchatIncomingRequest {
    QString nickname;
    // Lines separated by "\n".
    QString body;
    // Whether the request is still valid (its conversation still current and the page's).
    std::function<bool()> check;
    // Applies a choice under the live check; true when it was applied.
    std::function<wendl::Future<bool>(BitchatRequestChoice, std::function<bool()>)> choose;
};

// Carries a request through QML to the view.
class BitchatRequestHandle : public QObject {
    Q_OBJECT

public:
    explicit BitchatRequestHandle(std::shared_ptr<const BitchatIncomingRequest> request, QObject *parent = nullptr)
        : QObject(parent), request(std::move(request))
    {
    }
    const std::shared_ptr<const BitchatIncomingRequest> request;
};

struct BitchatRequestInputs {
    QString nickname;
    QString body;
    QString unavailableText;
    // May-act on, not stale, surface current.
    bool canAct = false;
    // The job token is set or the parent is busy.
    bool busy = false;
    bool failed = false;
    bool chosen = false;
};

struct BitchatRequestShown {
    QString title;
    QString subtitle;
    QString status;
    bool buttonsShown = true;
    bool buttonsEnabled = false;
};

BitchatRequestShown decideBitchatRequest(const BitchatRequestInputs &inputs, const AppLocalizations &texts);

// The three buttons stack in a column when their labels' widths plus 128 do not fit.
bool bitchatRequestButtonsStack(qreal labelWidths, qreal available);

class BitchatRequestViewModel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatRequestViewModel)
    Q_PROPERTY(QObject *request READ request WRITE setRequest NOTIFY changed)
    Q_PROPERTY(QString unavailableText READ unavailableText WRITE setUnavailableText NOTIFY changed)
    Q_PROPERTY(bool mayAct READ mayAct WRITE setMayAct NOTIFY changed)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY changed)
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)

public:
    explicit BitchatRequestViewModel(QObject *parent = nullptr);
    ~BitchatRequestViewModel() override;

    // Mounts the view over its application's services.
    Q_INVOKABLE void begin();
    void attach(std::shared_ptr<ApplicationState> lifecycle, std::shared_ptr<const AppLocalizations> texts);
    // The route the view is shown on, and whether it is the navigator's current one.
    Q_INVOKABLE void setRoute(QObject *route, bool current);
    // `choice` is a BitchatRequestChoice; `generation` the one the buttons were built with.
    Q_INVOKABLE void choose(int choice, int generation);
    Q_INVOKABLE bool stacks(qreal labelWidths, qreal available) const
    {
        return bitchatRequestButtonsStack(labelWidths, available);
    }
    Q_INVOKABLE void dispose();

    QObject *request() const { return handle_; }
    void setRequest(QObject *request);
    QString unavailableText() const { return unavailableText_; }
    void setUnavailableText(const QString &text);
    bool mayAct() const { return mayAct_; }
    void setMayAct(bool mayAct);
    bool busy() const { return busy_; }
    void setBusy(bool busy);

    QVariantMap view() const;
    BitchatRequestShown decided() const;
    int generation() const { return int(generation_); }
    bool surfaceCurrent() const;
    std::optional<BitchatRequestChoice> chosen() const { return chosen_; }

Q_SIGNALS:
    void changed();

private:
    using Request = std::shared_ptr<const BitchatIncomingRequest>;

    bool canAct() const;
    void moveOn();
    QCoro::Task<> runChoice(BitchatRequestChoice choice, Request request, std::uint64_t generation);

    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<const AppLocalizations> texts_;
    QMetaObject::Connection lifecycleSubscription_;
    QPointer<QObject> handle_;
    Request request_;
    QString unavailableText_;
    bool mayAct_ = false;
    bool busy_ = false;
    QPointer<QObject> route_;
    bool routeKnown_ = false;
    bool routeCurrent_ = false;
    bool mounted_ = false;
    bool disposed_ = false;
    std::uint64_t generation_ = 0;
    bool failed_ = false;
    bool stale_ = false;
    std::optional<std::uint64_t> job_;
    std::uint64_t lastJob_ = 0;
    std::optional<BitchatRequestChoice> chosen_;
};

} // namespace wendloper
