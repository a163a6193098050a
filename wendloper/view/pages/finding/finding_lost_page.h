#pragma once

// "I am lost": the decision of what the lost page shows, from a snapshot of its state: the phase,
// the recipients, the status (the countdown rounded up to whole seconds), the notice and which
// actions are offered; and the page model that opens and closes the lost session.

#include "view/pages/finding/finding_page_texts.h"

#include "service/finding/finding_lost_session.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class ApplicationState;
class AuthorizedLocationSource;
class FindingPagesTransport;
class FindingRuntime;
class SosSenderService;

struct FindingLostRecipient {
    QString id;
    QString name;
    bool selected = false;
    // Without it the row is disabled.
    bool changeable = false;
};

struct FindingLostFacts {
    struct Contact {
        QString id;
        QString name;
    };
    // Current, no step running and no close running.
    bool canAct = false;
    bool canPrepareLost = false;
    // The session, once "Send alert" opened one.
    bool session = false;
    bool stopping = false;
    bool sessionClosed = false;
    // The session's alert was sent (it has its SOS batch).
    bool alertSent = false;
    wendl::Micros countdownRemaining{0};
    bool sendingPoint = false;
    bool pendingCapture = false;
    // The sent batch as the SOS sender lists it: found, with an end record, with a position update.
    bool batchListed = false;
    bool batchEnded = false;
    bool batchPointed = false;
    // Without a session: the contacts holding a grant from this user, in the directory's order;
    // with one: its recipients.
    QList<Contact> contacts;
    QSet<QString> chosen;
    std::optional<QString> notice;
};

struct FindingLostView {
    FindingLostPhase phase = FindingLostPhase::ready;
    QList<FindingLostRecipient> recipients;
    QString status;
    std::optional<QString> notice;
    bool onStart = false;
    bool onCancel = false;
    bool onStop = false;
    bool onOpenAccess = false;
    bool onSafe = false;
    bool onResendPoint = false;
    bool onRetry = false;

    bool anySelected() const;
    // "You have not allowed any trusted contacts to find you yet." with the access button.
    bool noAllowedShown() const { return phase == FindingLostPhase::ready && recipients.isEmpty(); }
    // "Choose at least one trusted contact to continue."
    bool chooseShown() const { return phase == FindingLostPhase::ready && !anySelected(); }
    bool startEnabled() const { return anySelected() && onStart; }
    bool safeShown() const
    {
        return onSafe && (phase == FindingLostPhase::active || phase == FindingLostPhase::stopped);
    }
    bool resendShown() const { return onResendPoint && phase == FindingLostPhase::active; }
};

// Whole seconds left, rounded up.
qint64 findingLostCountdownSeconds(wendl::Micros remaining);
FindingLostView decideFindingLostView(const FindingLostFacts &facts, const FindingLostCopy &copy,
                                      const AppLocalizations &texts);

// The page model. The QML page tells it whether its route is on top; a page no longer current
// retires and closes its session, so lost mode lasts only while the page is shown.
class FindingLostPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The lost entry makes the page")
    Q_PROPERTY(bool routeCurrent READ routeCurrent WRITE setRouteCurrent NOTIFY changed)
    Q_PROPERTY(wendloper::FindingLostStrings strings READ strings NOTIFY changed)
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(QVariantList recipients READ recipients NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool noAllowedShown READ noAllowedShown NOTIFY changed)
    Q_PROPERTY(bool chooseShown READ chooseShown NOTIFY changed)
    Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY changed)
    Q_PROPERTY(bool accessOffered READ accessOffered NOTIFY changed)
    Q_PROPERTY(bool cancelOffered READ cancelOffered NOTIFY changed)
    Q_PROPERTY(bool stopOffered READ stopOffered NOTIFY changed)
    Q_PROPERTY(bool resendShown READ resendShown NOTIFY changed)
    Q_PROPERTY(bool safeShown READ safeShown NOTIFY changed)
    Q_PROPERTY(bool retryOffered READ retryOffered NOTIFY changed)

public:
    using Preparation = std::function<wendl::Future<bool>(std::function<bool()> live)>;
    using OpenAccess = std::function<void(QObject *lostPage)>;

    explicit FindingLostPage(QObject *parent = nullptr);
    ~FindingLostPage() override;

    // StateError without a runtime or an SOS sender.
    void attach(AppServices &services, std::shared_ptr<AuthorizedLocationSource> positions,
                Preparation prepareNotifications, OpenAccess openAccess);

    bool routeCurrent() const { return routeCurrent_; }
    void setRouteCurrent(bool current);
    bool current() const;
    const FindingLostView &view() const { return view_; }
    const std::shared_ptr<FindingLostSession> &session() const { return session_; }

    FindingLostStrings strings() const;
    QString phase() const;
    QVariantList recipients() const;
    QString status() const { return view_.status; }
    QString notice() const { return view_.notice.value_or(QString()); }
    bool noAllowedShown() const { return view_.noAllowedShown(); }
    bool chooseShown() const { return view_.chooseShown(); }
    bool startEnabled() const { return view_.startEnabled(); }
    bool accessOffered() const { return view_.onOpenAccess; }
    bool cancelOffered() const { return view_.onCancel; }
    bool stopOffered() const { return view_.onStop; }
    bool resendShown() const { return view_.resendShown(); }
    bool safeShown() const { return view_.safeShown(); }
    bool retryOffered() const { return view_.onRetry; }

    Q_INVOKABLE void setChosen(const QString &peer, bool chosen);
    Q_INVOKABLE void start();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void resendPoint();
    // "I no longer need help": stops the search first, then asks to end the sent SOS.
    Q_INVOKABLE void safe();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void openAccess();
    // Builds the view again from the services' state.
    Q_INVOKABLE void rebuild();

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> runStart(QPointer<FindingLostPage> page);
    static QCoro::Task<> runClose(QPointer<FindingLostPage> page, std::shared_ptr<FindingLostSession> session);
    static QCoro::Task<> runPoint(QPointer<FindingLostPage> page);
    static QCoro::Task<> runRetry(QPointer<FindingLostPage> page);
    static QCoro::Task<> runSafe(QPointer<FindingLostPage> page);
    void lifecycleChanged();
    void completeResumeWait();
    bool canAct() const { return current() && !busy_ && !closing_; }
    void retire();
    wendl::Future<void> close(std::shared_ptr<FindingLostSession> session);
    void stopSession(bool reset);
    void adopt(std::shared_ptr<FindingLostSession> session);
    void dropSession();
    FindingLostFacts facts() const;
    QString storageText() const;
    std::shared_ptr<const AppLocalizations> texts() const;

    AppServices *services_ = nullptr;
    std::shared_ptr<FindingRuntime> runtime_;
    std::shared_ptr<FindingPagesTransport> transport_;
    std::shared_ptr<SosSenderService> sender_;
    std::shared_ptr<AppUi> ui_;
    // None in a registry without one: the page then counts as in the foreground.
    std::shared_ptr<ApplicationState> lifecycle_;
    // Permission dialogs the page opened and has not seen closed; the application is not in the
    // foreground while one shows.
    int pendingDialogs_ = 0;
    std::optional<wendl::Completer<void>> resumeWait_;
    std::shared_ptr<AuthorizedLocationSource> positions_;
    Preparation prepare_;
    OpenAccess openAccess_;
    QSet<QString> chosen_;
    std::shared_ptr<FindingLostSession> session_;
    std::optional<wendl::Future<void>> closing_;
    QTimer tick_;
    bool routeCurrent_ = true;
    bool busy_ = false;
    bool stopping_ = false;
    bool reset_ = false;
    int generation_ = 0;
    std::optional<QString> notice_;
    FindingLostView view_;
    QList<QMetaObject::Connection> subscriptions_;
    QMetaObject::Connection sessionChanges_;
    QPropertyNotifier batchesNotifier_;
};

// The page over its model, as a route's page under `parent` (its QML context); none when the
// page cannot be made, which is logged.
QObject *createFindingLostPage(AppServices &services, std::shared_ptr<AuthorizedLocationSource> positions,
                               FindingLostPage::Preparation prepareNotifications, FindingLostPage::OpenAccess openAccess,
                               QObject *parent);

} // namespace wendloper
