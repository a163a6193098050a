/*
 * Turns the state of several services into what the emergency page shows and enables, and opens
 * the matching dialog or route on a tap. componentComplete packs the services into inputs_, which
 * takes a fresh snapshot on each call. A change in an observed property runs rebuild, which passes
 * the snapshot through decideEmergencyPage and emits changed only for a different view. The open
 * methods test that same view before acting. The lost entry stays outside this path: its own
 * object decides whether it is shown.
 */
#include "view/pages/safety/emergency.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "service/relay/relay_mode_service.h"
#include "service/safety/arrival_sender_service.h"
#include "service/safety/safety_status_service.h"
#include "service/shell/app_ui.h"
#include "transport/ports/transport_ports.h"
#include "view/pages/finding/finding_ports.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/safety/arrival_check_ins.h"
#include "view/pages/safety/emergency_express.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/common/safety_status_dialog.h"
#include "view/widgets/common/sos_dialog.h"

#include "core/async.h"
#include "core/errors.h"

#include <QQmlContext>
#include <QQuickItem>

namespace wendloper {

// Depends on its argument alone, so each rule can be checked without services. While a safety send
// runs, safetyEnabled is false but sosEnabled still follows communicationAllowed.
EmergencyPageView decideEmergencyPage(const EmergencyPageInputs &in)
{
    EmergencyPageView view;
    view.sosEnabled = in.communicationAllowed;
    view.safetyEnabled = in.communicationAllowed && in.safetyRegistered && !in.safetySending;
    view.expressEnabled = in.communicationAllowed;
    view.arrivalShown = in.arrivalRegistered;
    view.arrivalEnabled = in.arrivalRegistered && in.communicationAllowed;
    view.arrivalSubtitleKey = in.arrivalRegistered && in.tripHeld ? QStringLiteral("arrivalYourTrip") : QString();
    // Relay mode has no enabled flag and doesn't depend on communicationAllowed, so it stays
    // reachable while communication is forbidden. The self-test, in contrast, stays visible but is
    // disabled then.
    view.relayShown = in.relayRegistered && in.relayRoute;
    view.selfTestShown = in.selfTestRoute;
    view.selfTestEnabled = in.selfTestRoute && in.communicationAllowed;
    return view;
}

EmergencyPageModel::EmergencyPageModel(QObject *parent) : QObject(parent) {}

EmergencyPageModel::~EmergencyPageModel() = default;

void EmergencyPageModel::componentComplete()
{
    try {
        AppServices &services = AppServiceContext::services(this);
        ui_ = registeredOrNone<AppUi>(services);
        routes_ = registeredOrNone<HomeRoutes>(services);
        finding_ = registeredOrNone<FindingLostRoutes>(services);
        // Removes the entry of an earlier run, if there is one; deleting null has no effect, and
        // the QPointer clears itself.
        delete findingEntry_.data();
        if (finding_ && finding_->entry) {
            findingEntry_ = finding_->entry(this);
            if (findingEntry_) {
                // The model becomes the owner, so the entry goes when the model does.
                findingEntry_->setParent(this);
                // The entry is known only as a QObject, hence the string-based connect. A renamed
                // shownChanged would still compile and fail only at run time.
                connect(findingEntry_.data(), SIGNAL(shownChanged()), this, SIGNAL(changed()));
            }
        }
        TransportLogin *login = services.contains<TransportLogin>() ? &services.read<TransportLogin>() : nullptr;
        const std::shared_ptr<SafetyStatusService> safety = registeredOrNone<SafetyStatusService>(services);
        const std::shared_ptr<ArrivalSenderService> arrival = registeredOrNone<ArrivalSenderService>(services);
        const bool relay = services.contains<RelayModeService>();
        const std::shared_ptr<HomeRoutes> routes = routes_;
        // login is a plain pointer and must outlive this closure, while the others are shared.
        // Their values are read anew on each call, but which services exist is settled here once.
        inputs_ = [login, safety, arrival, relay, routes] {
            EmergencyPageInputs in;
            // Without a login, communication counts as forbidden.
            in.communicationAllowed = login && login->communicationAllowed();
            in.safetyRegistered = safety != nullptr;
            in.safetySending = safety && safety->sending();
            in.arrivalRegistered = arrival != nullptr;
            in.tripHeld = arrival && arrival->current().has_value();
            in.relayRegistered = relay;
            in.relayRoute = routes && routes->openRelayMode;
            in.selfTestRoute = routes && routes->openSelfTest;
            return in;
        };
        const auto redraw = [this] { rebuild(); };
        if (login) {
            // The returned notifier must be kept, since destroying it ends the subscription. As a
            // member, observers_ also stops the callbacks when the model goes.
            observers_.push_back(login->bindableCommunicationAllowed().addNotifier(redraw));
        }
        if (safety) {
            observers_.push_back(safety->bindableSending().addNotifier(redraw));
        }
        if (arrival) {
            observers_.push_back(arrival->bindableCurrent().addNotifier(redraw));
        }
        // Notifiers report only later changes, so the first view has to be computed here.
        rebuild();
    } catch (...) {
        // If the lookup fails before inputs_ is set, view_ keeps its defaults and its entries stay
        // off.
        qCWarning(lcPages).noquote() << "The emergency page found no services:"
                                     << wendl::describeException(std::current_exception());
    }
}

void EmergencyPageModel::rebuild()
{
    const EmergencyPageView next = inputs_ ? decideEmergencyPage(inputs_()) : EmergencyPageView();
    // Compares results, not inputs: when one held trip replaces another, tripHeld stays true and
    // nothing is emitted.
    if (next == view_) {
        return;
    }
    view_ = next;
    Q_EMIT changed();
}

QObject *EmergencyPageModel::screen() const
{
    // Climbs from the parent until an object is both a quick item and has a QML context. It
    // returns null if none is found, and the dialog entries then do nothing.
    QObject *at = parent();
    while (at && (!qobject_cast<QQuickItem *>(at) || !qmlContext(at))) {
        at = at->parent();
    }
    return at;
}

void EmergencyPageModel::openSos()
{
    if (QObject *at = screen(); at && view_.sosEnabled) {
        wendl::runDetached(showSosDialog(at), QStringLiteral("SOS composer"));
    }
}

void EmergencyPageModel::openSafety()
{
    if (QObject *at = screen(); at && view_.safetyEnabled) {
        wendl::runDetached(showSafetyStatus(at), QStringLiteral("Safety status"));
    }
}

void EmergencyPageModel::openExpress()
{
    if (QObject *at = screen(); at && view_.expressEnabled) {
        wendl::runDetached(showEmergencyExpress(at), QStringLiteral("Quick message"));
    }
}

void EmergencyPageModel::openArrival()
{
    if (ui_ && view_.arrivalEnabled) {
        openArrivalCheckIns(*ui_);
    }
}

void EmergencyPageModel::openRelay()
{
    if (ui_ && routes_ && view_.relayShown) {
        // relayShown includes the test that openRelayMode is set, so the route can be called
        // without another check.
        routes_->openRelayMode(*ui_);
    }
}

void EmergencyPageModel::openSelfTest()
{
    if (ui_ && routes_ && view_.selfTestEnabled) {
        routes_->openSelfTest(*ui_);
    }
}

bool EmergencyPageModel::findingLostShown() const
{
    // The entry's type is unknown here; a missing "shown" property reads as false.
    return findingEntry_ && findingEntry_->property("shown").toBool();
}

void EmergencyPageModel::openFindingLost()
{
    // finding_ needs no null test, because a shown entry can only have come from it.
    if (QObject *at = screen(); at && findingLostShown() && finding_->open) {
        finding_->open(at);
    }
}

} // namespace wendloper
