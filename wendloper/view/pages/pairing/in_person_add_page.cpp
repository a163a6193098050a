/*
 * Runs the page that adds contacts in person: it brings up Bluetooth, opens an addition window on
 * the transport, sends a pairing request to a chosen peer and ends the window on closing. Contacts
 * already authorized when the page attaches form a baseline, and those authorized later are shown
 * as added. Property notifiers and the steps of the two coroutines all lead to one refresh, which
 * reduces the state to flags and counts, decides the view from them and signals QML. A closed
 * model stays closed.
 */
#include "view/pages/pairing/in_person_add_page.h"

#include "controller/app_service_context.h"
#include "controller/devices_controller.h"
#include "service/core/app_services.h"
#include "view/pages/pairing/pairing_ports.h"
#include "view/pages/chat/chat_route.h"
#include "view/pages/pairing/connection_panel.h"
#include "view/pages/pairing/pairing_card_model.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "core/errors.h"

#include <QPointer>

namespace wendloper {

InPersonAddView decideInPersonAdd(const InPersonAddState &state)
{
    InPersonAddView view;
    // After the request call returns, the page keeps waiting while pairing is in progress and no
    // code request has arrived. With requests at 1 the wait ends.
    view.waiting = state.requesting || (state.requestedPeer && state.pairingInProgress && state.requests == 0);
    // A chosen peer with no pairing in progress, no request and no added contact means the attempt
    // ended without result, which is shown like an explicit failure.
    view.unavailable = state.failed || (!state.requesting && state.requestedPeer && !state.pairingInProgress &&
                                        state.requests == 0 && state.added == 0);
    // The order matters: starting or waiting hides the search even while the window is open. An
    // added contact keeps the page in the searching state after the window has closed, but then
    // neither candidates nor the no-devices notice appear.
    if (state.starting || view.waiting) {
        view.progress = true;
    } else if (state.windowActive || state.added > 0) {
        view.searching = true;
        if (state.requests == 0 && state.added == 0) {
            view.candidatesShown = state.candidates > 0;
            view.noDevices = state.candidates == 0;
        }
    } else {
        view.stopped = true;
    }
    return view;
}

InPersonAddPageModel::InPersonAddPageModel(QObject *parent) : QObject(parent) {}

InPersonAddPageModel::~InPersonAddPageModel()
{
    // Covers a page that goes away without calling close. The transport must therefore still exist
    // when an attached model is destroyed.
    close();
}

void InPersonAddPageModel::begin()
{
    if (transport_) {
        return; // the baseline is taken once per page
    }
    PageModel::attach(
        this, lcPages, "Failed to attach the in-person add page to its services:",
        [&](AppServices &services) {
            DevicesController *devices = services.contains<DevicesController>() ? &services.read<DevicesController>() : nullptr;
            AppUi *ui = services.contains<AppUi>() ? &services.read<AppUi>() : nullptr;
            attach(services.read<PairingTransport>(), devices, ui);
        });
}

void InPersonAddPageModel::attach(PairingTransport &transport, DevicesController *devices, AppUi *ui)
{
    transport_ = &transport;
    devices_ = devices;
    ui_ = ui;
    for (const wendl::PeerProfile &contact : transport.knownContacts()) {
        // A known contact without authorization stays out of the baseline, so it appears as added
        // if it gains authorization while the page is open.
        if (transport.isAuthorizedContact(contact.id)) {
            baseline_.insert(contact.id);
        }
    }
    const auto bump = [this] { refresh(); };
    observers_.push_back(transport.bindableConnectionRequests().addNotifier(bump));
    observers_.push_back(transport.bindableInPersonPeers().addNotifier(bump));
    observers_.push_back(transport.bindableInPersonActive().addNotifier(bump));
    observers_.push_back(transport.bindablePairingRevision().addNotifier(bump));
    observers_.push_back(transport.bindableKnownIdentities().addNotifier(bump));
    observers_.push_back(transport.bindableVerifiedIdentities().addNotifier(bump));
    // The device list decides chatEnabled in addedRows. Without a controller, that flag stays
    // false.
    if (devices_) {
        observers_.push_back(devices_->bindableDevices().addNotifier(bump));
    }
    refresh();
}

QList<PeerConnectionRequest> InPersonAddPageModel::codeRequests() const
{
    QList<PeerConnectionRequest> requests;
    for (const PeerConnectionRequest &request : transport_->bindableConnectionRequests().value()) {
        // Other requests get no card on this page and do not end its waiting state.
        if (request.inPerson() && request.requiresCodeComparison()) {
            requests.append(request);
        }
    }
    return requests;
}

QList<wendl::PeerProfile> InPersonAddPageModel::addedContacts() const
{
    QList<wendl::PeerProfile> added;
    for (const wendl::PeerProfile &contact : transport_->knownContacts()) {
        if (!baseline_.contains(contact.id) && transport_->isAuthorizedContact(contact.id)) {
            added.append(contact);
        }
    }
    return added;
}

QList<wendl::PeerProfile> InPersonAddPageModel::candidateProfiles() const
{
    QList<wendl::PeerProfile> candidates;
    for (const wendl::PeerProfile &peer : transport_->inPersonPeers()) {
        // A discovered id may resolve to a profile with another id. Both are checked, or an
        // authorized contact could be offered as a new candidate.
        const std::optional<wendl::PeerProfile> resolved = transport_->resolveDiscovery(peer.id);
        if (transport_->isAuthorizedContact(peer.id) || (resolved && transport_->isAuthorizedContact(resolved->id))) {
            continue;
        }
        candidates.append(peer);
    }
    return candidates;
}

void InPersonAddPageModel::refresh()
{
    if (!transport_ || closed_) {
        return;
    }
    // Kept for requestRows, whereas addedRows and candidateRows ask the transport again when QML
    // reads them.
    requests_ = codeRequests();
    InPersonAddState state;
    state.starting = starting_;
    state.failed = failed_;
    state.requesting = requesting_;
    state.requestedPeer = requestedPeer_.has_value();
    state.pairingInProgress = transport_->pairingInProgress();
    state.windowActive = transport_->inPersonAdditionActive();
    state.requests = int(requests_.size());
    state.added = int(addedContacts().size());
    state.candidates = int(candidateProfiles().size());
    view_ = decideInPersonAdd(state);
    Q_EMIT changed();
}

QVariantList InPersonAddPageModel::requestRows() const
{
    return pairingCardRows(requests_);
}

QVariantList InPersonAddPageModel::addedRows() const
{
    QVariantList rows;
    if (!transport_) {
        return rows;
    }
    for (const wendl::PeerProfile &contact : addedContacts()) {
        rows.append(QVariantMap{{QStringLiteral("id"), contact.id},
                                {QStringLiteral("nickname"), contact.name},
                                {QStringLiteral("chatEnabled"), chatDevice(contact.id).has_value()}});
    }
    return rows;
}

QVariantList InPersonAddPageModel::candidateRows() const
{
    QVariantList rows;
    if (!transport_) {
        return rows;
    }
    for (const wendl::PeerProfile &peer : candidateProfiles()) {
        // A peer that is not visible is still listed, but its name is withheld from QML.
        rows.append(QVariantMap{{QStringLiteral("id"), peer.id},
                                {QStringLiteral("name"), peer.visible ? peer.name : QString()},
                                {QStringLiteral("known"), peer.visible}});
    }
    return rows;
}

std::optional<Device> InPersonAddPageModel::chatDevice(const QString &contactId) const
{
    // Callers must have checked transport_. Consent alone is not enough: a device with the
    // contact's id must also be in the controller's list.
    if (!devices_ || !transport_->hasConversationConsent(contactId)) {
        return std::nullopt;
    }
    for (const Device &device : devices_->devices()) {
        if (device.id == contactId) {
            return device;
        }
    }
    return std::nullopt;
}

void InPersonAddPageModel::setTopPage(bool top)
{
    if (top != topPage_) {
        topPage_ = top;
        Q_EMIT changed();
    }
}

void InPersonAddPageModel::open()
{
    wendl::runDetached(start(), QStringLiteral("in-person addition start"));
}

void InPersonAddPageModel::retry()
{
    open();
}

QCoro::Task<> InPersonAddPageModel::start()
{
    // retry arrives here too, so starting_ keeps a second run from overlapping one that still
    // waits.
    if (starting_ || !transport_ || closed_) {
        co_return;
    }
    starting_ = true;
    failed_ = false;
    // A leftover peer with no pairing in progress would make decideInPersonAdd report unavailable
    // again during the new attempt.
    requestedPeer_.reset();
    refresh();
    // The watch and the transport pointer live in the coroutine frame, so they remain usable if
    // the model is destroyed during a wait. Liveness has to be tested before a member is touched.
    const wendl::Liveness::Watch alive = alive_.watch();
    PairingTransport *transport = transport_;
    bool failed = false;
    try {
        QCoro::Task<> bluetooth = transport->startBluetooth();
        co_await std::move(bluetooth);
        // While Bluetooth started, the page may have been destroyed, closed or covered by another;
        // in these cases no window opens. A surviving model clears starting_, so that a later
        // retry gets through.
        if (!alive.alive() || closed_ || !topPage_) {
            if (alive.alive()) {
                starting_ = false;
                refresh();
            }
            co_return;
        }
        // Not awaited, so the window need not wait for the whole service to start. The lambda
        // takes the service as a parameter because parameters are copied into the coroutine frame,
        // while captures would die with the temporary closure.
        wendl::runDetached(
            [](PairingTransport *service) -> QCoro::Task<> {
                try {
                    QCoro::Task<> starting = service->start();
                    co_await std::move(starting);
                } catch (const std::exception &) {
                    // The page relies on the addition window alone.
                }
            }(transport),
            QStringLiteral("communication start from the in-person page"));
        // Identifies this window, so that close can end it.
        generation_ = transport->beginInPersonAddition();
    } catch (...) {
        qCDebug(lcPages).noquote() << "In-person addition could not start:"
                                    << wendl::describeException(std::current_exception());
        // Recorded in a local, since the exception may arrive after the model is gone.
        failed = true;
    }
    if (!alive.alive()) {
        co_return;
    }
    failed_ = failed_ || failed;
    starting_ = false;
    refresh();
}

// The id is taken by value: the reference passed on by choose may end before the coroutine
// resumes.
QCoro::Task<> InPersonAddPageModel::request(QString peerId)
{
    // Another peer can be chosen once the earlier pairing is no longer in progress.
    if (!transport_ || closed_ || requesting_ || (requestedPeer_ && transport_->pairingInProgress())) {
        co_return;
    }
    requestedPeer_ = peerId;
    requesting_ = true;
    failed_ = false;
    refresh();
    const wendl::Liveness::Watch alive = alive_.watch();
    // Stays false if the call throws, so an exception and a refusal both end in failed_.
    bool accepted = false;
    try {
        QCoro::Task<bool> requesting = transport_->requestInPersonPeer(peerId);
        accepted = co_await std::move(requesting);
    } catch (...) {
        qCDebug(lcPages).noquote() << "In-person request failed:"
                                    << wendl::describeException(std::current_exception());
    }
    if (!alive.alive()) {
        co_return;
    }
    failed_ = failed_ || !accepted;
    requesting_ = false;
    refresh();
}

void InPersonAddPageModel::choose(const QString &peerId)
{
    wendl::runDetached(request(peerId), QStringLiteral("in-person request"));
}

void InPersonAddPageModel::openChat(const QString &contactId)
{
    if (!transport_ || closed_) {
        return;
    }
    // Looked up again: the device or the consent may have gone since the card was drawn.
    const std::optional<Device> device = chatDevice(contactId);
    if (!device || !ui_) {
        return;
    }
    // The pointer is copied and the device held locally, because a receiver of closeRequested may
    // destroy this model. After that signal no member is touched.
    AppUi *ui = ui_;
    close();
    Q_EMIT closeRequested();
    // Qualified because the member of the same name hides the free function.
    const wendl::Future<QVariant> shown = wendloper::openChat(*ui, *device);
    Q_UNUSED(shown);
}

void InPersonAddPageModel::openConnectionOptions(QObject *page)
{
    wendl::runDetached(showConnectionPanel(page), QStringLiteral("connection panel"));
}

void InPersonAddPageModel::close()
{
    if (closed_) {
        return;
    }
    // Set before the window ends, so a refresh caused by that returns early. It also makes the
    // destructor's call harmless after an explicit close.
    closed_ = true;
    observers_.clear();
    // Without a generation, start never got as far as opening a window.
    if (transport_ && generation_) {
        transport_->endInPersonAddition(*generation_);
    }
}

} // namespace wendloper
