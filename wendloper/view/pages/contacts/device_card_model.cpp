/*
 * Turns one peer's live state into the texts, flags and menu entries of a QML card, and runs the
 * actions chosen on it. Attaching looks up services that may be absent and subscribes to their
 * properties; each notification ends in the same changed signal, after which QML reads the derived
 * values anew. Taps and menu choices start detached coroutines, and those that use the model after
 * a wait take a liveness watch first. The given device fixes the peer's id, while its other data
 * come from the displayed list whenever that list holds the id.
 */
#include "view/pages/contacts/device_card_model.h"

#include "controller/app_service_context.h"
#include "controller/dates_controller.h"
#include "controller/devices_controller.h"
#include "controller/messages_controller.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/contact_access_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/pages/contacts/contacts_ports.h"
#include "view/pages/chat/chat_route.h"
#include "view/pages/contacts/contact_actions.h"
#include "view/pages/contacts/contact_decisions.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/device_value.h"
#include "view/widgets/page_model.h"
#include "view/widgets/social_profile_entry.h"

#include "core/async.h"
#include "core/errors.h"
#include "features/social/nickname_rules.h"

#include <QFile>
#include <QHash>

namespace wendloper {

namespace {

// Gives null for a service that is not registered, so that each feature of the card can fall away
// by itself. The contains test comes first because read returns a reference, which cannot express
// absence.
template<typename T>
T *find(const AppServices &services)
{
    return services.contains<T>() ? &services.read<T>() : nullptr;
}

} // namespace

DeviceCardModel::DeviceCardModel(QObject *parent) : QObject(parent) {}

// Cuts the signal connections while the members still exist. The property observers need no such
// step: a QPropertyNotifier unsubscribes when it is destroyed, which happens with its vector.
DeviceCardModel::~DeviceCardModel()
{
    for (const QMetaObject::Connection &connection : connections_) {
        QObject::disconnect(connection);
    }
}

// Borrows the services and owns none of them. The screen is held in a QPointer and turns null when
// the card item is destroyed, but the service pointers do not clear themselves, so the services
// must outlive their use here. A later call replaces the earlier pointers and subscriptions.
void DeviceCardModel::attach(AppServices &services, QQuickItem *screen)
{
    services_ = &services;
    screen_ = screen;
    devices_ = find<DevicesController>(services);
    messages_ = find<MessagesController>(services);
    transport_ = find<ContactsTransport>(services);
    trusted_ = find<TrustedPeersService>(services);
    access_ = find<ContactAccessService>(services);
    dates_ = find<DatesController>(services);
    watch();
    Q_EMIT changed();
}

void DeviceCardModel::watch()
{
    // Old subscriptions go first, otherwise a second attach would leave two observers for one
    // property and emit twice for one change.
    observers_.clear();
    for (const QMetaObject::Connection &connection : connections_) {
        QObject::disconnect(connection);
    }
    connections_.clear();
    const auto bump = [this] { Q_EMIT changed(); };
    if (devices_) {
        // The returned notifier has to be kept, since dropping it ends the subscription at once.
        observers_.push_back(devices_->bindableDisplayedDevices().addNotifier(bump));
        observers_.push_back(devices_->bindableDevices().addNotifier(bump));
        // Follows the controller's signal besides its two lists; a change announced only by that
        // signal would otherwise leave the card stale.
        connections_.push_back(QObject::connect(devices_, &AppLifecycle::changed, this, bump));
    }
    if (transport_) {
        observers_.push_back(transport_->bindableKnownIdentities().addNotifier(bump));
        observers_.push_back(transport_->bindableVerifiedIdentities().addNotifier(bump));
    }
    if (trusted_) {
        observers_.push_back(trusted_->bindableTrustedPeers().addNotifier(bump));
    }
    if (access_) {
        observers_.push_back(access_->bindableRestricted().addNotifier(bump));
    }
}

void DeviceCardModel::begin(QQuickItem *screen)
{
    PageModel::attach(this, lcPages, "Failed to attach a device card to its services:",
                      [&](AppServices &services) { attach(services, screen); });
}

// Keeps the value twice: the variant as QML set it, for reading back, and the decoded device,
// which supplies the id for lookups and the fallback data. The signal goes out even when the same
// value is set again.
void DeviceCardModel::setDevice(const QVariant &device)
{
    device_ = device;
    given_ = deviceFromVariant(device);
    Q_EMIT changed();
}

void DeviceCardModel::setOwnName(const QString &name)
{
    ownName_ = name;
    Q_EMIT changed();
}

void DeviceCardModel::setCompact(bool compact)
{
    compact_ = compact;
    Q_EMIT changed();
}

void DeviceCardModel::setPreview(const QVariant &preview)
{
    preview_ = preview;
    Q_EMIT changed();
}

void DeviceCardModel::setLastActivity(const QVariant &time)
{
    lastActivity_ = time;
    Q_EMIT changed();
}

void DeviceCardModel::setUnreadCount(int count)
{
    unreadCount_ = count;
    Q_EMIT changed();
}

// Searches the displayed list for the given id and returns a copy, falling back to the device as
// it was given. If the card got id "a" named "Old" and the list now holds "a" named "New", the
// name is "New"; once "a" leaves the list, it is "Old" again.
Device DeviceCardModel::current() const
{
    if (devices_) {
        for (const Device &device : devices_->displayedDevices()) {
            if (device.id == given_.id) {
                return device;
            }
        }
    }
    return given_;
}

QVariant DeviceCardModel::currentDeviceValue() const
{
    return deviceToVariant(current());
}

// Asks the controller by id and not through the list entry, so a peer that is not displayed also
// gets its status. Without a controller the peer counts as offline.
DeviceStatus DeviceCardModel::status() const
{
    return devices_ ? devices_->getDeviceStatus(given_.id) : DeviceStatus::offline;
}

QString DeviceCardModel::statusText() const
{
    // A missing access service counts as not restricted, and a missing transport as not
    // authorized.
    const bool restricted = access_ && access_->restricted();
    const bool authorized = transport_ && transport_->isAuthorizedContact(given_.id);
    return contactTexts(screen_)->text(deviceStatusKey(status(), restricted, authorized));
}

QString DeviceCardModel::subtitle() const
{
    // An invalid or null variant means that there is no preview, while an empty string still
    // counts as one. The choice between preview and status text is left to deviceCardSubtitle.
    std::optional<QString> preview;
    if (preview_.isValid() && !preview_.isNull()) {
        preview = preview_.toString();
    }
    return deviceCardSubtitle(compact_, preview, statusText());
}

bool DeviceCardModel::verified() const
{
    return transport_ && transport_->hasVerifiedIdentity(given_.id);
}

int DeviceCardModel::genderMarkValue() const
{
    return int(genderMark(current().gender, false));
}

QString DeviceCardModel::ageText() const
{
    // An age of zero or less means that none is known to show: 0 gives an empty text, 34 the
    // localized age.
    const int age = current().age;
    return age > 0 ? contactTexts(screen_)->peerAge(age) : QString();
}

QString DeviceCardModel::unreadText() const
{
    return unreadCount_ > 0 ? contactTexts(screen_)->groupUnreadCount(unreadCount_) : QString();
}

QString DeviceCardModel::activityText() const
{
    // Activity is shown in the compact form only, and needs the dates controller to word it.
    if (!compact_ || !dates_ || !lastActivity_.isValid() || lastActivity_.isNull()) {
        return {};
    }
    const QDateTime time = lastActivity_.toDateTime();
    // A valid variant can still fail to convert: one holding the text "abc" gives an invalid time,
    // hence an empty result and no wrong date.
    return time.isValid() ? dates_->getVerboseDateTimeRepresentation(time, *contactTexts(screen_)) : QString();
}

QUrl DeviceCardModel::verificationStatusUrl() const
{
    // QFile wants the ":/" form of a resource path and QML the "qrc:/" form, so the check uses the
    // path as it is and the URL gets "qrc" put before it. An absent resource gives an empty URL.
    static const QString path = QStringLiteral(":/Wendloper/qml/pages/pairing/VerificationStatus.qml");
    return QFile::exists(path) ? QUrl(QStringLiteral("qrc") + path) : QUrl();
}

void DeviceCardModel::tap()
{
    wendl::runDetached(openConversation(), QStringLiteral("Opening a conversation from its card"));
}

void DeviceCardModel::openChatPage()
{
    if (AppUi *ui = services_ ? find<AppUi>(*services_) : nullptr) {
        wendloper::openChat(*ui, current(), ChatEntry::fade);
    }
}

QCoro::Task<> DeviceCardModel::openConversation()
{
    // Passing this test also proves that services_ is set, because attach assigns it together with
    // messages_; the offline branch below relies on that.
    if (!messages_ || !screen_) {
        co_return;
    }
    // The status is read before the wait, so the decision rests on what the card reported at the
    // tap, even if the peer comes or goes during the history lookup.
    const DeviceStatus shown = status();
    const wendl::Liveness::Watch alive = alive_.watch();
    const bool history = co_await messages_->hasConversationHistory(given_.id);
    // The card can be destroyed during the wait. The watch lives in the coroutine's own frame and
    // must be asked first, since reading screen_ on a destroyed model would touch freed memory.
    if (!alive.alive() || !screen_) {
        co_return;
    }
    switch (decideDeviceCardTap(history, shown)) {
    case DeviceCardTap::openChat:
        openChatPage();
        co_return;
    case DeviceCardTap::requestConnection: {
        // The callbacks capture this local pointer and not the model, so they can still run after
        // the card is gone.
        DevicesController *devices = devices_;
        if (!devices) {
            co_return;
        }
        QCoro::Task<> request = devices->requestDevice(
            given_.id, current().endpointId,
            [devices](const QString &, NearbyConnectionStatus status) {
                // Of the statuses reported here, only a made connection refreshes the list; the
                // second callback refreshes it whenever it is called.
                if (status == NearbyConnectionStatus::connected) {
                    devices->refreshDisplayedList();
                }
            },
            [devices](const QString &) { devices->refreshDisplayedList(); }, NearbyRequestScreen{});
        co_await std::move(request);
        co_return;
    }
    case DeviceCardTap::showOffline:
        if (AppUi *ui = find<AppUi>(*services_)) {
            const std::shared_ptr<const AppLocalizations> texts = contactTexts(screen_);
            ui->message(texts->device_offline(), texts->device_not_reachable(wendl::isolatedNickname(name())));
        }
        co_return;
    }
}

// Gathers the facts at the moment of the call and lets deviceCardMenu pick the entries. A missing
// service makes its fact false and does not stop the menu.
QStringList DeviceCardModel::menu() const
{
    DeviceCardMenuInput input;
    input.status = status();
    input.profileAvailable = services_ && socialProfileEntryAvailable(*services_, given_.id);
    input.conversationConsent = transport_ && transport_->hasConversationConsent(given_.id);
    input.trusted = trusted_ && trusted_->isTrusted(given_.id);
    return deviceCardMenu(input);
}

QString DeviceCardModel::menuLabel(const QString &value) const
{
    // Maps an action value to its text key where the two may differ: "block" gives "block_user". A
    // value not in the table serves as its own key.
    static const QHash<QString, QString> keys{
        {QStringLiteral("profile"), QStringLiteral("socialProfileShowProfile")},
        {QStringLiteral("report"), QStringLiteral("communityReport")},
        {QStringLiteral("reset_pairing"), QStringLiteral("resetPairing")},
        {QStringLiteral("connect"), QStringLiteral("connect")},
        {QStringLiteral("disconnect"), QStringLiteral("disconnect")},
        {QStringLiteral("chat"), QStringLiteral("chat")},
        {QStringLiteral("remove_messages"), QStringLiteral("remove_messages")},
        {QStringLiteral("untrust"), QStringLiteral("untrust")},
        {QStringLiteral("block"), QStringLiteral("block_user")}};
    return contactTexts(screen_)->text(keys.value(value, value));
}

bool DeviceCardModel::profileAvailable() const
{
    return services_ && socialProfileEntryAvailable(*services_, given_.id);
}

void DeviceCardModel::openProfile()
{
    const SocialPeerProfileOpener *opener = services_ ? find<SocialPeerProfileOpener>(*services_) : nullptr;
    // A registered opener may still hold an empty function, and calling that would throw, so both
    // are tested.
    if (!opener || !opener->open || !screen_) {
        return;
    }
    // The profile may outlive the card. The guarded pointer then turns null and starting a
    // conversation from there does nothing; otherwise it goes through tap and follows the same
    // decision as a tap on the card.
    QPointer<DeviceCardModel> self(this);
    wendl::runDetached(opener->open(screen_.data(), *services_, current(),
                                    [self] {
                                        if (self) {
                                            self->tap();
                                        }
                                    }),
                       QStringLiteral("Open a peer's profile from its card"));
}

void DeviceCardModel::choose(const QString &value)
{
    wendl::runDetached(run(value), QStringLiteral("A device card action"));
}

// Takes the value by copy, because a reference to the caller's string could dangle once the
// coroutine suspends. A value that matches no branch ends without any effect.
QCoro::Task<> DeviceCardModel::run(QString value)
{
    if (!services_ || !screen_) {
        co_return;
    }
    if (value == QLatin1String("report")) {
        co_await report();
    } else if (value == QLatin1String("profile")) {
        if (const SocialPeerProfileOpener *opener = find<SocialPeerProfileOpener>(*services_); opener && opener->open) {
            QCoro::Task<> showing = opener->open(screen_.data(), *services_, current(), {});
            co_await std::move(showing);
        }
    } else if (value == QLatin1String("connect")) {
        if (devices_) {
            QCoro::Task<> request = devices_->requestDevice(
                given_.id, current().endpointId, [](const QString &, NearbyConnectionStatus) {},
                [](const QString &) {}, NearbyRequestScreen{});
            co_await std::move(request);
        }
    } else if (value == QLatin1String("disconnect")) {
        // As with a connection request, the callback holds the controller and not the card, which
        // may disappear before the disconnect ends.
        if (DevicesController *devices = devices_) {
            QCoro::Task<> disconnecting =
                devices->disconnectDevice(given_.id, [devices] { devices->refreshDisplayedList(); });
            co_await std::move(disconnecting);
        }
    } else if (value == QLatin1String("chat")) {
        openChatPage();
    } else if (value == QLatin1String("remove_messages")) {
        co_await removeMessages();
    } else if (value == QLatin1String("block")) {
        co_await block();
    } else if (value == QLatin1String("reset_pairing") || value == QLatin1String("untrust")) {
        // Both actions share one confirmation flow, and the flag tells them apart: true for
        // "untrust", false for "reset_pairing".
        QCoro::Task<> reset = confirmContactReset(*services_, screen_, given_.id, value == QLatin1String("untrust"));
        co_await std::move(reset);
    }
}

// Asks first and erases only after a yes. The texts are held by a shared pointer in the coroutine
// frame, so they stay valid while the dialog is open.
QCoro::Task<> DeviceCardModel::removeMessages()
{
    const std::shared_ptr<const AppLocalizations> texts = contactTexts(screen_);
    const QString text =
        historyErasureExplanation(*services_, *texts, texts->clearConversationConfirm(), given_.id);
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<bool> asking = confirmContactChoice(screen_, texts->clear(), text);
    const bool confirmed = co_await std::move(asking);
    // The order matters: the answer is a local, the watch tells whether the model still exists,
    // and only then may its members be read.
    if (!confirmed || !alive.alive() || !screen_ || !messages_) {
        co_return;
    }
    // The id and controller are copied so that the erasing action does not depend on the card
    // while it runs.
    MessagesController *messages = messages_;
    const QString peerId = given_.id;
    QCoro::Task<> clearing = performContactAction(
        *services_, screen_, [messages, peerId]() { return messages->clearChatHistory(peerId); });
    co_await std::move(clearing);
}

QCoro::Task<> DeviceCardModel::block()
{
    const std::shared_ptr<const AppLocalizations> texts = contactTexts(screen_);
    // Chooses the wording of the confirmation by whether the peer's identity is known; without a
    // transport it counts as unknown.
    const bool known = transport_ && transport_->hasKnownIdentity(given_.id);
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<bool> asking =
        confirmContactChoice(screen_, texts->block_user(), texts->text(blockConfirmationKey(known)));
    const bool confirmed = co_await std::move(asking);
    // No access to the model comes between the answer and the liveness test, so closing the card
    // during the dialog drops the block even when it was confirmed.
    if (confirmed && alive.alive() && devices_) {
        devices_->blockDevice(given_.id);
    }
}

QCoro::Task<> DeviceCardModel::report()
{
    const ProfileReportOpener *opener = find<ProfileReportOpener>(*services_);
    if (!opener || !opener->open) {
        co_return;
    }
    // One copy serves the whole report, so the content id, the name and the author id agree even
    // if the list changes meanwhile.
    const Device device = current();
    wendl::PeerProfile author;
    author.id = device.id;
    author.name = device.username;
    // Age and gender are set to neutral values and not taken from the device; only its id and name
    // go into the report.
    author.age = 0;
    author.gender = QStringLiteral("unspecified");
    author.visible = true;
    ReportedContent content{CommunityPolicyService::profileContentId(device.id), device.username, author};
    // The author counts as anonymous unless the transport knows the identity, hence also when
    // there is no transport.
    const bool anonymous = !transport_ || !transport_->hasKnownIdentity(device.id);
    QCoro::Task<> showing = opener->open(screen_.data(), content, QStringLiteral("profile"), device.id, anonymous);
    co_await std::move(showing);
}

} // namespace wendloper
