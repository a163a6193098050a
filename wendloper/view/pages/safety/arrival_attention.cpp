/*
 * Decides whether a banner about arrivals is shown, and keeps it up to date. componentComplete()
 * wraps the services in a set of functions and passes them to attach(), which subscribes to
 * changes; rebuild() then feeds the current values to decideArrivalAttention(), a function without
 * side effects. Property changes, a return to the foreground and a periodic timer all lead to
 * rebuild(), which signals only when the visible result differs.
 */
#include "view/pages/safety/arrival_attention.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/safety/arrival_inbox_service.h"
#include "service/safety/arrival_sender_service.h"
#include "service/shell/app_ui.h"
#include "view/pages/safety/safety_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/safety/arrival_check_ins.h"

#include "core/errors.h"
#include "core/time_source.h"
#include "features/social/nickname_rules.h"

namespace wendloper {

ArrivalAttentionView decideArrivalAttention(const QList<ReceivedArrival> &received,
                                            const std::optional<OutgoingArrival> &trip, wendl::Timestamp now,
                                            bool allowed, const AppLocalizations &l)
{
    const ReceivedArrival *overdue = nullptr;
    bool anyActive = false;
    for (const ReceivedArrival &r : received) {
        // The first overdue arrival in list order wins; the loop still runs on, as anyActive needs
        // the later entries.
        if (!overdue && r.watch.needsAlert(now)) {
            overdue = &r;
        }
        anyActive = anyActive || r.watch.update().state() == wendl::ArrivalState::active;
    }
    const bool tripActive = trip && trip->watch.update().state() == wendl::ArrivalState::active;
    const bool confirm = trip && trip->watch.needsConfirmation(now);
    ArrivalAttentionView view;
    // Ticking can be on with nothing shown: an active arrival may become overdue through time
    // alone, with no property changing, so a later tick has to find it.
    view.ticking = allowed && (tripActive || anyActive);
    if (!allowed || (!confirm && !overdue)) {
        return view;
    }
    view.shown = true;
    // An overdue received arrival goes before the confirmation of the outgoing trip when both
    // apply.
    if (overdue) {
        // The id tells two arrivals by one author apart: going from a1 to b2 leaves the text equal
        // but changes the identifier, which rebuild() compares.
        view.identifier = QStringLiteral("arrival-") + overdue->watch.update().id();
        view.text = l.arrivalOverdue(wendl::isolatedNickname(overdue->origin.authorName));
    } else {
        view.identifier = QStringLiteral("arrival-confirm");
        view.text = l.arrivalConfirmAction();
    }
    return view;
}

ArrivalAttentionModel::ArrivalAttentionModel(QObject *parent) : QObject(parent) {}

ArrivalAttentionModel::~ArrivalAttentionModel() = default;

void ArrivalAttentionModel::componentComplete()
{
    try {
        AppServices &services = AppServiceContext::services(this);
        if (!services.contains<ArrivalInboxService>() || !services.contains<ArrivalSenderService>()) {
            return;
        }
        // The lambdas below keep plain pointers, so these services must outlive the model; AppUi
        // is held shared instead.
        ArrivalInboxService *inbox = &services.read<ArrivalInboxService>();
        ArrivalSenderService *sender = &services.read<ArrivalSenderService>();
        SafetyPagesTransport *transport = services.contains<SafetyPagesTransport>() ? &services.read<SafetyPagesTransport>() : nullptr;
        LoginController *login = services.contains<LoginController>() ? &services.read<LoginController>() : nullptr;
        std::shared_ptr<AppUi> ui = services.contains<AppUi>() ? services.readShared<AppUi>() : nullptr;
        Collaborators c;
        c.received = [inbox] { return inbox->arrivals(); };
        c.trip = [sender] { return sender->current(); };
        c.now = [transport, sender] { return transport ? transport->protocolNow() : sender->now(); };
        // Without a login controller nothing is allowed, so the banner stays hidden and does not
        // tick.
        c.allowed = [login] { return login && login->communicationAllowed(); };
        c.watch = [inbox, sender, login](std::function<void()> changed) {
            std::vector<QPropertyNotifier> out;
            out.push_back(inbox->bindableArrivals().addNotifier(changed));
            out.push_back(sender->bindableCurrent().addNotifier(changed));
            if (login) {
                out.push_back(login->bindableCommunicationAllowed().addNotifier(changed));
            }
            return out;
        };
        c.open = [ui] {
            if (ui) {
                openArrivalCheckIns(*ui);
            }
        };
        c.time = services.contains<wendl::TimeSource>() ? &services.read<wendl::TimeSource>() : nullptr;
        std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
        c.texts = texts ? texts : lookupAppLocalizations(u"en");
        attach(std::move(c));
    } catch (...) {
        qCCritical(lcPages).noquote() << "Failed to attach the arrival banner to its services:"
                                       << wendl::describeException(std::current_exception());
    }
}

void ArrivalAttentionModel::attach(Collaborators collaborators)
{
    c_ = std::move(collaborators);
    attached_ = true;
    if (c_.watch) {
        // Holding the notifiers keeps the subscriptions alive. They report later changes only,
        // hence the rebuild() that follows.
        observers_ = c_.watch([this] { rebuild(); });
    }
    rebuild();
}

void ArrivalAttentionModel::rebuild()
{
    // setForeground() can come before attach(), when the collaborators are still empty and calling
    // them would throw.
    if (!attached_) {
        return;
    }
    const ArrivalAttentionView view = decideArrivalAttention(c_.received(), c_.trip(), c_.now(), c_.allowed(), *c_.texts);
    if (view.ticking && foreground_ && c_.time) {
        // A running timer is kept, so rebuilds between ticks do not put off the next one.
        if (!timer_) {
            timer_ = c_.time->periodic(kTick, [this] { rebuild(); });
        }
    } else {
        timer_.reset();
    }
    // A change of ticking alone emits no signal here.
    const bool differs = view.shown != view_.shown || view.identifier != view_.identifier || view.text != view_.text;
    view_ = view;
    if (differs) {
        Q_EMIT changed();
    }
}

void ArrivalAttentionModel::setForeground(bool foreground)
{
    if (foreground == foreground_) {
        return;
    }
    foreground_ = foreground;
    Q_EMIT foregroundChanged();
    if (!foreground_) {
        timer_.reset();
    }
    // Coming back rebuilds at once with the current time instead of waiting for a tick.
    rebuild();
}

bool ArrivalAttentionModel::timerRunning() const
{
    return timer_ && timer_->isActive();
}

void ArrivalAttentionModel::open()
{
    if (c_.open) {
        c_.open();
    }
}

} // namespace wendloper
