/*
 * Lists the contacts known to the transport as rows for QML and runs the recognition and reset
 * actions on them. Rows are built anew at each read from the transport's state and a local set of
 * busy ids, and changes in either are announced by one signal. Both actions pass through the same
 * guard, which allows one run per contact at a time while other contacts stay usable.
 */
#include "view/pages/contacts/trusted_devices_page_model.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "view/pages/contacts/contacts_ports.h"
#include "view/pages/contacts/contact_actions.h"
#include "view/pages/contacts/contact_decisions.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

TrustedDevicesPageModel::TrustedDevicesPageModel(QObject *parent) : QObject(parent) {}

TrustedDevicesPageModel::~TrustedDevicesPageModel() = default;

// The transport may be missing, in which case the page is empty and its actions do nothing. Old
// observers are dropped before new ones are added, so attaching again does not repeat signals.
void TrustedDevicesPageModel::attach(AppServices &services, QQuickItem *screen)
{
    services_ = &services;
    screen_ = screen;
    transport_ = services.contains<ContactsTransport>() ? &services.read<ContactsTransport>() : nullptr;
    observers_.clear();
    if (transport_) {
        const auto bump = [this] { Q_EMIT changed(); };
        observers_.push_back(transport_->bindableKnownIdentities().addNotifier(bump));
        observers_.push_back(transport_->bindableVerifiedIdentities().addNotifier(bump));
        // A recognition choice made elsewhere (the device card, the chat page) redraws its switch.
        observers_.push_back(transport_->bindableRecognition().addNotifier(bump));
        observers_.push_back(transport_->bindablePairingRevision().addNotifier(bump));
    }
    Q_EMIT changed();
}

void TrustedDevicesPageModel::begin(QQuickItem *screen)
{
    PageModel::attach(this, lcPages, "Failed to attach the saved contacts page to its services:",
                      [&](AppServices &services) { attach(services, screen); });
}

QVariantList TrustedDevicesPageModel::rows() const
{
    QVariantList rows;
    if (!transport_) {
        return rows;
    }
    for (const wendl::PeerProfile &contact : transport_->knownContacts()) {
        SavedContactState state;
        state.id = contact.id;
        state.name = contact.name;
        state.verified = transport_->hasVerifiedIdentity(contact.id);
        state.recognition = transport_->recognitionEnabled(contact.id);
        // The busy flag is the only part of the state that comes from this model; the rest is
        // asked of the transport, contact by contact.
        state.busy = busy_.contains(contact.id);
        const SavedContactRow row = decideSavedContactRow(state);
        // QML reads the row by these key strings, so renaming one needs the same change there.
        rows.append(QVariantMap{{QStringLiteral("id"), row.id},
                                {QStringLiteral("name"), row.name},
                                {QStringLiteral("stateKey"), row.stateKey},
                                {QStringLiteral("showsSwitch"), row.showsSwitch},
                                {QStringLiteral("switchOn"), row.switchOn},
                                {QStringLiteral("actionKey"), row.actionKey},
                                {QStringLiteral("enabled"), row.enabled}});
    }
    return rows;
}

bool TrustedDevicesPageModel::empty() const
{
    return !transport_ || transport_->knownContacts().isEmpty();
}

QCoro::Task<> TrustedDevicesPageModel::guarded(QString peerId, std::function<QCoro::Task<>()> action)
{
    // A second call for a busy id returns without calling its action: with "a" running, another
    // "a" is dropped, while "b" starts.
    if (busy_.contains(peerId)) {
        co_return;
    }
    // Marked before the first suspension, so that no other tap can slip in between the test and
    // the mark.
    busy_.insert(peerId);
    Q_EMIT changed();
    const wendl::Liveness::Watch alive = alive_.watch();
    // The failure is kept so that the mark is removed on both ways out; an exception leaving
    // directly would keep the contact busy for good.
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    // If the page is gone, its set is gone too, and neither it nor the signal may be touched.
    if (alive.alive()) {
        busy_.remove(peerId);
        // Besides freeing the row, this makes QML read the recognition again, so after a failed
        // change the switch shows what the transport holds.
        Q_EMIT changed();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void TrustedDevicesPageModel::setRecognition(const QString &peerId, bool enabled)
{
    if (!transport_) {
        return;
    }
    // The action captures these copies and not the model, since the page may close while it runs.
    // services_ needs no test of its own, because attach sets it before transport_.
    ContactsTransport *transport = transport_;
    AppServices *services = services_;
    QPointer<QQuickItem> screen = screen_;
    wendl::runDetached(guarded(peerId,
                               [services, screen, transport, peerId, enabled]() {
                                   return performContactAction(*services, screen, [transport, peerId, enabled]() {
                                       return transport->setRecognition(peerId, enabled);
                                   });
                               }),
                       QStringLiteral("Changing a contact's recognition"));
}

void TrustedDevicesPageModel::reset(const QString &peerId)
{
    if (!transport_) {
        return;
    }
    // Read once at the tap and passed along, so the kind of reset stays fixed even if the
    // verification changes while the confirmation is open.
    const bool verified = transport_->hasVerifiedIdentity(peerId);
    AppServices *services = services_;
    QPointer<QQuickItem> screen = screen_;
    wendl::runDetached(guarded(peerId,
                               [services, screen, peerId, verified]() {
                                   return confirmContactReset(*services, screen, peerId, verified);
                               }),
                       QStringLiteral("Resetting a contact"));
}

} // namespace wendloper
