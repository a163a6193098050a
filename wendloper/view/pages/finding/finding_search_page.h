#pragma once

// The search page's decision of what its view shows, from a snapshot of the page's state.

#include "view/pages/finding/finding_search_view.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppServices;
class ApplicationState;
class FindingFeedbackSelection;
class FindingPermissionQuery;
class FindingRuntime;
class FindingSeekerSession;
class QueuedFindingRing;

struct FindingSearchPageFacts {
    // The page is current: mounted, its route on top, the runtime open for this profile and the
    // application in the foreground.
    bool current = false;
    bool busy = false;
    bool resolving = false;
    bool queryPending = false;
    bool runtimeAvailable = false;
    bool searching = false;
    bool stopped = false;
    // The page's queued ring, and whether the outbox still holds it.
    bool ringKnown = false;
    bool ringPending = false;
    // The contact's live outbox entry is a stop of a ring: a new ring would meet it.
    bool ringStopPending = false;
    bool canFeedback = false;
    bool canPrepareSearch = false;
    bool feedbackBlocked = false;
    bool selectionHeld = false;
    bool uwbBlocked = false;
    bool uwbSessionHeld = false;
    std::optional<wendl::FindingSignalReading> reading;
    std::optional<double> uwbMetres;
    bool sound = false;
    bool haptic = false;
    std::optional<QString> notice;
};

// What the page runs for each control.
struct FindingSearchPageActions {
    FindingSearchView::Action start;
    FindingSearchView::Action stop;
    FindingSearchView::Action ring;
    FindingSearchView::Action stopRing;
    FindingSearchView::Action retry;
    std::function<void(bool)> sound;
    std::function<void(bool)> haptic;
};

// Nothing runs and finding is available.
bool findingSearchCanAct(const FindingSearchPageFacts &facts);
// "Pending" while the queued ring or the contact's stop of a ring is in the outbox, "Search
// stopped" once a search ended with no query running, empty otherwise. While a stop is in the
// outbox no ring is offered: a new ring would find the outbox full.
FindingSearchView decideFindingSearchPageView(const FindingSearchPageFacts &facts, const FindingSearchCopy &copy,
                                              const AppLocalizations &texts, const QString &name,
                                              const FindingSearchPageActions &actions);

// The search page's model: asks the contact, runs the search, rings the contact's device and
// stops the ring, through the finding runtime; its presenter carries the view of every rebuild.
// Every step applies its outcome only while the page stays current and no newer retirement ran.
class FindingSearchPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The search entry makes the page")
    Q_PROPERTY(wendloper::FindingSearchPresenter *presenter READ presenter CONSTANT)
    Q_PROPERTY(bool routeCurrent READ routeCurrent WRITE setRouteCurrent NOTIFY routeCurrentChanged)

public:
    using Preparation = std::function<wendl::Future<bool>(std::function<bool()> live)>;
    // A known ring is forgotten at most this long after it left the outbox.
    static constexpr std::int64_t deliveredRingMs = 120'000;

    explicit FindingSearchPage(QObject *parent = nullptr);
    ~FindingSearchPage() override;

    // StateError without a runtime.
    void attach(AppServices &services, QString peer, QString name, Preparation prepareNotifications);

    FindingSearchPresenter *presenter() { return &presenter_; }
    bool routeCurrent() const { return routeCurrent_; }
    void setRouteCurrent(bool current);
    bool current() const;
    const FindingSearchPageFacts &facts() const { return facts_; }

    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void ring();
    Q_INVOKABLE void stopRing();
    Q_INVOKABLE void retry();
    // The running search's sound and vibration; both off stops the feedback.
    Q_INVOKABLE void setFeedback(bool sound, bool haptic);

Q_SIGNALS:
    void routeCurrentChanged();

private:
    using Ring = std::shared_ptr<const QueuedFindingRing>;
    static QCoro::Task<> runPrepare(QPointer<FindingSearchPage> page, int generation);
    static QCoro::Task<> runResolve(QPointer<FindingSearchPage> page, int generation);
    static QCoro::Task<> runRing(QPointer<FindingSearchPage> page, int generation,
                                 std::shared_ptr<FindingPermissionQuery> query);
    static QCoro::Task<> runStopRing(QPointer<FindingSearchPage> page, int generation);
    static QCoro::Task<> runRetry(QPointer<FindingSearchPage> page, int generation);
    void ask(bool ring);
    void startQuery(std::function<bool()> live);
    void observe();
    void retire();
    static QCoro::Task<> runStopFeedback(QPointer<FindingSearchPage> page,
                                         std::shared_ptr<FindingFeedbackSelection> selection);
    void stopFeedback();
    void lifecycleChanged();
    void completeResumeWait();
    void rememberRing(Ring ring);
    void armRingTimer(std::int64_t ms);
    // A question the contact never answers ends without a change event: the page looks again
    // once its lifetime has passed, and each second after while it still runs.
    void armQueryExpiry(wendl::Micros delay);
    void queryExpiryDue();
    bool ringPending() const;
    bool ringStopPending() const;
    bool liveAt(int generation) const { return current() && generation_ == generation; }
    void rebuild();

    AppServices *services_ = nullptr;
    std::shared_ptr<FindingRuntime> runtime_;
    QString peer_;
    QString name_;
    Preparation prepare_;
    bool routeCurrent_ = true;
    int generation_ = 0;
    bool busy_ = false;
    bool resolving_ = false;
    bool stopped_ = false;
    bool searching_ = false;
    std::shared_ptr<FindingPermissionQuery> query_;
    bool ringRequested_ = false;
    std::shared_ptr<FindingSeekerSession> session_;
    std::shared_ptr<FindingFeedbackSelection> feedback_;
    bool sound_ = false;
    bool haptic_ = false;
    // None in a registry without one: the page then counts as in the foreground, and as in the
    // foreground while a permission dialog it opened shows.
    std::shared_ptr<ApplicationState> lifecycle_;
    int pendingDialogs_ = 0;
    std::optional<wendl::Completer<void>> resumeWait_;
    Ring knownRing_;
    bool ringExpiryArmed_ = false;
    // The protocol clock.
    std::shared_ptr<wendl::TimeSource> time_;
    std::unique_ptr<wendl::Timer> ringTimer_;
    std::unique_ptr<wendl::Timer> queryTimer_;
    std::optional<QString> notice_;
    FindingSearchPageFacts facts_;
    FindingSearchPresenter presenter_;
    QList<QMetaObject::Connection> subscriptions_;
};

// The page over its model, as a route's page under `parent` (its QML context); none when the
// page cannot be made, which is logged.
QObject *createFindingSearchPage(AppServices &services, QString peer, QString name,
                                 FindingSearchPage::Preparation prepareNotifications, QObject *parent);

} // namespace wendloper
