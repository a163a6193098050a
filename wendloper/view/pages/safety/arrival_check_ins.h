#pragma once

// The arrival check-ins page: the own trip, its deliveries and the check-ins others entrusted to
// this device, with every action on them. The decisions are pure functions of what the services
// hold; the page model exposes their result and one invokable per action.

#include "model/outgoing_arrival.h"
#include "service/safety/arrival_origin.h"
#include "service/safety/safety_transport.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/timestamp.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class Timer;
class TimeSource;
}

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class ArrivalInboxService;
class ArrivalRuntime;
class ArrivalSenderService;
class DatabaseService;
class SafetyPagesTransport;

struct ArrivalPageInputs {
    std::optional<OutgoingArrival> trip;
    QList<ArrivalDelivery> deliveries;
    bool busy = false;
    int senderUnreadable = 0;
    bool senderFailed = false;
    QList<ReceivedArrival> received;
    int inboxUnreadable = 0;
    int alarmFailures = 0;
    bool refreshFailed = false;
    // The protocol clock and the local wall clock.
    wendl::Timestamp now;
    QDateTime wallNow;
    QList<SafetyGroup> groups;
    // A target with no delivery issue now.
    std::function<bool(const PrivateTarget &)> reachable;
    bool use24Hour = true;
    // The time of the last message received from an author, when known.
    QHash<QString, QDateTime> lastMessages;
};

// Received check-ins: alerting first, then active, then the sooner alert, then by id descending.
bool arrivalBefore(const ReceivedArrival &a, const ReceivedArrival &b, wendl::Timestamp now);

// Opens the page on the application's navigator.
wendl::Future<QVariant> openArrivalCheckIns(AppUi &ui);

// The whole page as QML reads it: "trouble", "receivedFirst", "trip" (a map or absent), "intro",
// "introEnabled", "createAfterTrip", "deliveries" and "received" (lists of maps).
QVariantMap decideArrivalPage(const ArrivalPageInputs &inputs, const AppLocalizations &l);

// Opens the page from a screen; available while the arrival feature is installed.
class ArrivalPageLauncher : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool available READ available NOTIFY availableChanged)

public:
    explicit ArrivalPageLauncher(QObject *parent = nullptr) : QObject(parent) {}
    void classBegin() override {}
    void componentComplete() override;
    bool available() const { return ui_ != nullptr; }
    Q_INVOKABLE void open();

Q_SIGNALS:
    void availableChanged();

private:
    std::shared_ptr<AppUi> ui_;
};

class ArrivalCheckInsPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    // Set by the page from its window and the application state.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

public:
    static constexpr std::chrono::seconds kTick{60};

    explicit ArrivalCheckInsPageModel(QObject *parent = nullptr);
    ~ArrivalCheckInsPageModel() override;

    // Looks the services up once; without the arrival feature the page stays empty.
    Q_INVOKABLE void begin();
    void attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts);

    QVariantMap view() const { return view_; }
    bool active() const { return active_; }
    void setActive(bool active);
    bool timerRunning() const;
    // The inputs of the next build; the local wall clock is the time source's now.
    ArrivalPageInputs inputs() const;

    Q_INVOKABLE void confirmArrival();
    Q_INVOKABLE void extend(int minutes);
    Q_INVOKABLE void cancelTrip();
    Q_INVOKABLE void retryDelivery(const QString &token);
    Q_INVOKABLE void abandonDelivery(const QString &token);
    Q_INVOKABLE void removeReceived(const QString &id);
    Q_INVOKABLE void retryRefresh();
    // Opens the creation dialog over the window of `context`, an item of the page.
    Q_INVOKABLE void create(QObject *context);
    // Rebuilds now (also what the timer does).
    Q_INVOKABLE void rebuild();

    // Runs an action; a failure shows the generic error and changes nothing else.
    QCoro::Task<> _act(std::function<QCoro::Task<>()> action);
    // Settles once the actions started from the page are done.
    int pendingActions() const { return pending_; }

Q_SIGNALS:
    void changed();
    void activeChanged();

private:
    void startTimer();
    void lookUpLastMessages();

    AppServices *services_ = nullptr;
    ArrivalSenderService *sender_ = nullptr;
    ArrivalInboxService *inbox_ = nullptr;
    ArrivalRuntime *runtime_ = nullptr;
    SafetyPagesTransport *transport_ = nullptr;
    DatabaseService *database_ = nullptr;
    wendl::TimeSource *time_ = nullptr;
    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<const AppLocalizations> texts_;
    std::vector<QPropertyNotifier> observers_;
    std::unique_ptr<wendl::Timer> timer_;
    QHash<QString, QDateTime> lastMessages_;
    QSet<QString> asked_;
    QVariantMap view_;
    bool active_ = true;
    int pending_ = 0;
    wendl::Liveness alive_;
};

} // namespace wendloper
