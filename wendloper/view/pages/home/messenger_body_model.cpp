/*
 * Builds the rows, cards and notice of the conversation list and passes taps on to the application
 * layer's routes. Attaching collects whichever services are registered and watches their state; a
 * watched change reruns one full refresh, which gathers the inputs, lets decideConversationList
 * and decideHomeNotice choose, keeps the results and emits changed. The row getters then turn
 * those kept results into maps for the view. Request and wave cards carry an index that the
 * matching open method takes back, so both sides must read the same kept list. Contact rows carry
 * the device as a map instead, which ConversationOpener turns back into a Device without needing
 * the list model.
 */
#include "view/pages/home/messenger_body_model.h"

#include "controller/app_service_context.h"
#include "controller/dates_controller.h"
#include "controller/devices_controller.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "view/widgets/group_messages.h"
#include "service/core/app_services.h"
#include "service/safety/safety_status_service.h"
#include "service/safety/sos_sender_service.h"
#include "service/shell/app_ui.h"
#include "transport/ports/transport_ports.h"
#include "view/pages/moments/sociable_incoming.h"
#include "view/pages/root/pages_log.h"
#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/social/sociable_runtime.h"
#include "core/async.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"

namespace wendloper {

// The keys must stay the same as those deviceFromMap reads, because a row's device makes the round
// trip through the view as this map. Gender travels as its integer value.
QVariantMap deviceToMap(const Device &device)
{
    return {{QStringLiteral("id"), device.id},
            {QStringLiteral("username"), device.username},
            {QStringLiteral("age"), device.age},
            {QStringLiteral("gender"), int(device.gender)},
            {QStringLiteral("endpointId"), device.endpointId},
            {QStringLiteral("serviceId"), device.serviceId},
            {QStringLiteral("isConnected"), device.isConnected}};
}

// Missing keys fall back to defaults: age 0, empty strings, not connected and an unspecified
// gender.
Device deviceFromMap(const QVariantMap &map)
{
    const int gender = map.value(QStringLiteral("gender"), int(Gender::unspecified)).toInt();
    // The range test comes before the cast, so an integer below male or above unspecified becomes
    // unspecified instead of an enum value that nothing handles. It relies on male and unspecified
    // being the ends of the accepted range. The arguments follow fromNearby's order, which differs
    // from the order of the map's keys.
    return Device::fromNearby(map.value(QStringLiteral("age")).toInt(), map.value(QStringLiteral("endpointId")).toString(),
                              gender >= int(Gender::male) && gender <= int(Gender::unspecified) ? Gender(gender)
                                                                                                 : Gender::unspecified,
                              map.value(QStringLiteral("id")).toString(),
                              map.value(QStringLiteral("isConnected")).toBool(),
                              map.value(QStringLiteral("serviceId")).toString(),
                              map.value(QStringLiteral("username")).toString());
}

MessengerBodyModel::MessengerBodyModel(QObject *parent) : QObject(parent) {}

// Ends a new-conversation sheet that is still running as if it had been dismissed, so its run does
// not outlast the model without a result.
MessengerBodyModel::~MessengerBodyModel()
{
    newConversationClosed(-1);
}

void MessengerBodyModel::componentComplete()
{
    PageModel::attach(
        this, lcPages, "Failed to attach the conversation list to its services:",
        [&](AppServices &services) {
            // English stands in when no localizations are found for this object, so texts_ is set
            // even then. Until this has run texts_ is null, which other methods use as the sign
            // that the list is not attached yet.
            std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
            attach(services, texts ? texts : lookupAppLocalizations(u"en"));
        });
}

// A service that is not registered leaves a null pointer, and the code that uses it later checks
// for that, so the list also works with only some of them. Call this once per model: a second call
// would add another set of observers and connections next to the first.
void MessengerBodyModel::attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts)
{
    texts_ = std::move(texts);
    ui_ = registeredOrNone<AppUi>(services);
    devices_ = registeredOrNone<DevicesController>(services);
    transport_ = registeredOrNone<HomeTransport>(services);
    login_ = registeredOrNone<TransportLogin>(services);
    contacts_ = registeredOrNone<ContactAccessService>(services);
    routes_ = registeredOrNone<HomeRoutes>(services);
    policy_ = registeredOrNone<CommunityPolicyService>(services);
    dates_ = registeredOrNone<DatesController>(services);
    sos_ = registeredOrNone<SosSenderService>(services);
    safety_ = registeredOrNone<SafetyStatusService>(services);
    // Kept as a plain pointer without ownership, so the registry must outlive the calls that use
    // it, in refresh and openWave.
    services_ = &services;
    sociable_ = registeredOrNone<SociableRuntime>(services);
    const auto redraw = [this] { refresh(); };
    if (sociable_) {
        connect(&sociable_->mode(), &SociableModeService::changed, this, [this] { refresh(); });
    }
    if (services.contains<HomeModeration>()) {
        HomeModeration &transport = services.read<HomeModeration>();
        connect(&transport.communityPolicy(), &CommunityPolicyService::hiddenContentIdsChanged, this,
                [this] { refresh(); });
        connect(&transport.blockList(), &BlacklistService::blacklistChanged, this, [this] { refresh(); });
    }
    if (safety_) {
        // The notifier has to be stored: a QPropertyNotifier stops observing as soon as it is
        // destroyed, so dropping the returned object would end the updates at once.
        observers_.push_back(safety_->bindableNotice().addNotifier(redraw));
    }
    if (sos_) {
        observers_.push_back(sos_->bindableFeedback().addNotifier(redraw));
        observers_.push_back(sos_->bindablePending().addNotifier(redraw));
        observers_.push_back(sos_->bindableSendProblem().addNotifier(redraw));
        observers_.push_back(sos_->bindableUnreadableCount().addNotifier(redraw));
    }
    if (devices_) {
        observers_.push_back(devices_->bindableDevices().addNotifier(redraw));
        observers_.push_back(devices_->bindableConversationPartners().addNotifier(redraw));
        observers_.push_back(devices_->bindableDisplayedDevices().addNotifier(redraw));
        observers_.push_back(devices_->bindableLastActivity().addNotifier(redraw));
        // Refresh does not read previews, express codes or unread counts itself; entries() fetches
        // them when it is called. These observers are still needed, because the changed signal at
        // the end of refresh is what tells the view to ask again.
        observers_.push_back(devices_->bindablePreviews().addNotifier(redraw));
        observers_.push_back(devices_->bindableExpressCodes().addNotifier(redraw));
        observers_.push_back(devices_->bindableUnreadCounts().addNotifier(redraw));
    }
    if (transport_) {
        observers_.push_back(transport_->bindableConnectionRequests().addNotifier(redraw));
        observers_.push_back(transport_->bindableIdentityPersisted().addNotifier(redraw));
        observers_.push_back(transport_->bindableGroups().addNotifier(redraw));
        observers_.push_back(transport_->bindableGroupsQuarantined().addNotifier(redraw));
        // The policy is watched only together with a transport, since refresh uses it only to
        // filter the messages of the transport's groups.
        if (policy_) {
            observers_.push_back(policy_->bindableMutedAuthorIds().addNotifier(redraw));
            observers_.push_back(policy_->bindableHiddenContentIds().addNotifier(redraw));
        }
    }
    if (login_) {
        observers_.push_back(login_->bindableUsername().addNotifier(redraw));
    }
    if (contacts_) {
        observers_.push_back(contacts_->bindableRestricted().addNotifier(redraw));
        observers_.push_back(contacts_->bindableNeedsNormalChoice().addNotifier(redraw));
    }
    // addNotifier reports later changes only, so the values that exist already need this first
    // refresh.
    refresh();
}

// Recomputes everything from the services' current state instead of patching the previous result,
// so it may run after any change and in any order. Missing services simply leave their inputs at
// the defaults.
void MessengerBodyModel::refresh()
{
    ConversationListInputs inputs;
    if (transport_) {
        inputs.requests = transport_->bindableConnectionRequests().value();
    }
    if (devices_) {
        // The Around me form lists the displayed devices, the home form the devices with
        // conversations.
        inputs.devices = nearbyOnly_ ? devices_->displayedDevices() : devices_->conversationDevices();
        inputs.lastActivity = devices_->lastActivity();
    }
    // Emptied even when groups cannot be read below, so the pending count never keeps invitations
    // from an earlier refresh.
    invitations_.clear();
    if (transport_ && texts_) {
        const std::shared_ptr<CommunityPolicyService> policy = policy_;
        const QString local = transport_->localGroupMemberId();
        for (const PrivateGroup &listed : transport_->bindableGroups().value()) {
            // A group that is neither accepted nor declined is an open invitation: it is counted,
            // but gets no conversation row. A declined group goes on and keeps its row.
            if (!listed.accepted && !listed.declined) {
                invitations_.append(listed.id);
                continue;
            }
            GroupConversation group;
            group.id = listed.id;
            group.name = listed.name;
            std::vector<const wendl::Json *> visible;
            if (listed.record) {
                // Without a policy this test hides nothing. The preview, the unread count and the
                // activity time below all work on the filtered messages, so a hidden message
                // affects none of them.
                visible = visibleGroupMessages(*listed.record, [policy](const wendl::Json &message) {
                    return !policy || policy->showsGroupMessage(message);
                });
            }
            const QString last = visible.empty() ? QString() : groupDisplayText(*visible.back(), *texts_);
            // Declined wins over any message. Otherwise the last visible message's text is shown,
            // or the member count when that text is empty: a group with 3 joined members and no
            // visible messages shows the count for 3.
            group.subtitle = listed.declined  ? texts_->groupInactive()
                             : last.isEmpty() ? texts_->groupMembersCount(listed.joined.size())
                                              : last;
            group.unread = groupUnreadCount(visible, local);
            group.unreadLabel = group.unread > 0 ? texts_->groupUnreadCount(group.unread) : QString();
            group.activity = 0;
            for (const wendl::Json *message : visible) {
                // Takes the latest time among the messages instead of the last message's time, so
                // a message that is stored later but carries an earlier time does not move the
                // group back. With times 500, 900 and 700 the result is 900; with no visible
                // message it stays 0, which entries() shows as no time.
                group.activity = std::max(group.activity, groupMessageTime(*message));
            }
            inputs.groups.push_back(group);
        }
    }
    inputs.search = search_;
    inputs.nearbyOnly = nearbyOnly_;
    inputs.bitchatRows = bitchatRows_;
    inputs.pendingInvitations = invitations_.size();
    // Fails closed: without the policy the restricted texts apply.
    inputs.restricted = !contacts_ || contacts_->restricted();
    view_ = decideConversationList(inputs);
    waves_.clear();
    for (const PeerConnectionRequest &request : inputs.requests) {
        // Outgoing waves are kept without a further check; an incoming one is kept only when
        // sociableIncomingAvailable accepts it. The requests passed to decideConversationList are
        // not filtered here.
        if (request.wave() &&
            (request.outgoing() || (services_ && sociableIncomingAvailable(*services_, sociable_.get(), request)))) {
            waves_.append(request);
        }
    }
    // Without a transport the identity counts as persisted, so its absence alone does not report a
    // temporary identity.
    const bool persisted = !transport_ || transport_->bindableIdentityPersisted().value();
    HomeSosNotice sos;
    if (sos_) {
        sos.feedback = sos_->feedback().has_value();
        for (const PendingSos &job : sos_->pending()) {
            sos.pendingIds.append(job.id());
        }
        // Must follow the loop that fills pendingIds. A single condition is enough: with no
        // pending job and no send problem, one unreadable record still asks for attention.
        sos.attention = !sos.pendingIds.isEmpty() || sos_->sendProblem() || sos_->unreadableCount() > 0;
    }
    std::optional<QString> safetyKey;
    if (safety_ && safety_->notice()) {
        // The id is part of the key, so dismissing one safety notice does not cover the next:
        // after "safety:7" is dismissed, a notice with id 8 has the key "safety:8".
        safetyKey = QStringLiteral("safety:") + QString::number(safety_->notice()->id);
    }
    notice_ = decideHomeNotice(persisted, contacts_ && contacts_->needsNormalChoice(), dismissed_, sos, safetyKey);
    Q_EMIT changed();
}

// Unchanged text returns early and emits nothing, so a view that writes the value back does not
// start another refresh. The new text is stored before the signal, but the rows still match the
// old search until refresh has run.
void MessengerBodyModel::setSearchText(const QString &text)
{
    if (text == search_) {
        return;
    }
    search_ = text;
    Q_EMIT searchTextChanged();
    refresh();
}

QVariantList MessengerBodyModel::requests() const
{
    QVariantList rows;
    // Request cards belong to the home form; in the Around me form they only keep the empty state away.
    if (nearbyOnly_) {
        return rows;
    }
    int index = 0;
    for (const PeerConnectionRequest &request : view_.requests) {
        const bool compare = request.inCompareStage();
        // No request is skipped in this loop, so the index equals the position in view_.requests,
        // which openRequest relies on. The title is filled only in the compare stage.
        rows.append(QVariantMap{
            {QStringLiteral("index"), index++},
            {QStringLiteral("compare"), compare},
            {QStringLiteral("title"),
             compare && texts_ ? texts_->verificationRequestTitle(wendl::isolatedNickname(request.name())) : QString()},
            {QStringLiteral("peerId"), request.peerId()},
            {QStringLiteral("name"), request.name()},
            {QStringLiteral("code"), request.code()},
            {QStringLiteral("outgoing"), request.outgoing()},
            {QStringLiteral("showCode"), true},
            {QStringLiteral("showActions"), true},
            {QStringLiteral("showHeader"), true}});
    }
    return rows;
}

// There is no default label: a kind without a case here ends up as the empty string, the same as
// no notice.
QString MessengerBodyModel::notice() const
{
    switch (notice_.kind) {
    case HomeNoticeKind::sosDelivery:
        return QStringLiteral("sosDelivery");
    case HomeNoticeKind::sosPending:
        return QStringLiteral("sosPending");
    case HomeNoticeKind::temporaryIdentity:
        return QStringLiteral("temporaryIdentity");
    case HomeNoticeKind::normalChoice:
        return QStringLiteral("normalChoice");
    case HomeNoticeKind::safetyStatus:
        return QStringLiteral("safetyStatus");
    case HomeNoticeKind::none:
        break;
    }
    return QString();
}

// The order and choice of rows come from the last refresh, while names, previews, times and unread
// counts are read from the services now.
QVariantList MessengerBodyModel::entries() const
{
    const QString ownName = login_ ? login_->bindableUsername().value() : QString();
    const QHash<QString, QDateTime> activity = devices_ ? devices_->lastActivity() : QHash<QString, QDateTime>();
    const QHash<QString, QString> previews = devices_ ? devices_->previews() : QHash<QString, QString>();
    const QHash<QString, std::int64_t> express =
        devices_ ? devices_->expressCodes() : QHash<QString, std::int64_t>();
    const QHash<QString, std::int64_t> unread = devices_ ? devices_->unreadCounts() : QHash<QString, std::int64_t>();
    QVariantList rows;
    for (const ConversationEntry &entry : view_.entries) {
        if (entry.group) {
            const GroupConversation &group = *entry.group;
            // The different prefixes keep keys apart when a group and a contact share an id: "a1"
            // gives "group-card-a1" here and "contact-a1" below.
            rows.append(QVariantMap{{QStringLiteral("key"), QStringLiteral("group-card-") + group.id},
                                    {QStringLiteral("groupId"), group.id},
                                    {QStringLiteral("name"), group.name},
                                    {QStringLiteral("subtitle"), group.subtitle},
                                    {QStringLiteral("activityText"),
                                     group.activity > 0 && dates_ && texts_
                                         ? dates_->getVerboseDateTimeRepresentation(
                                               QDateTime::fromMSecsSinceEpoch(group.activity).toLocalTime(), *texts_)
                                         : QString()},
                                    {QStringLiteral("unreadCount"), qint64(group.unread)},
                                    {QStringLiteral("unreadLabel"), group.unreadLabel}});
            continue;
        }
        const QString id = entry.device.id;
        // Looked up with constFind so that a missing code stays distinct from a stored code of 0:
        // the first is passed on as nullopt, the second as a value.
        const auto code = express.constFind(id);
        const QString fallback = previews.value(id);
        const QString preview =
            texts_ ? expressText(*texts_, code == express.constEnd() ? std::nullopt : std::optional(*code), fallback)
                   : fallback;
        const auto last = activity.constFind(id);
        // A contact without recorded activity gets an empty variant instead of an invalid date,
        // and one without an unread entry counts as 0.
        rows.append(QVariantMap{{QStringLiteral("key"), QStringLiteral("contact-") + id},
                                {QStringLiteral("device"), deviceToMap(entry.device)},
                                {QStringLiteral("ownName"), ownName},
                                {QStringLiteral("compact"), true},
                                {QStringLiteral("preview"), preview},
                                {QStringLiteral("lastActivity"), last == activity.constEnd() ? QVariant() : QVariant(*last)},
                                {QStringLiteral("unreadCount"), qint64(unread.value(id, 0))}});
    }
    return rows;
}

// A notice with an empty key cannot be dismissed. For the others the key joins dismissed_, and the
// refresh lets decideHomeNotice choose again with it.
void MessengerBodyModel::dismissNotice()
{
    if (notice_.key.isEmpty()) {
        return;
    }
    dismissed_.insert(notice_.key);
    refresh();
}

void MessengerBodyModel::openRequest(int index)
{
    if (index < 0 || index >= view_.requests.size() || !routes_ || !routes_->showPairingDialog || !ui_) {
        return;
    }
    // Copied, not referenced: a refresh while the dialog is being opened replaces view_, and a
    // reference into it would dangle.
    const PeerConnectionRequest request = view_.requests.at(index);
    if (request.inCompareStage()) {
        // The dialog opens over this model's parent; the cast gives null when the parent is not a
        // QQuickItem.
        routes_->showPairingDialog(qobject_cast<QQuickItem *>(parent()), request);
    }
}

void MessengerBodyModel::setBitchatRows(bool rows)
{
    if (bitchatRows_ != rows) {
        bitchatRows_ = rows;
        // Before attaching there is nothing to list, so only the change is announced; the refresh
        // at the end of attach picks up the stored value. setNearbyOnly works the same way.
        if (texts_) {
            refresh();
        } else {
            Q_EMIT changed();
        }
    }
}

void MessengerBodyModel::setNearbyOnly(bool nearbyOnly)
{
    if (nearbyOnly_ != nearbyOnly) {
        nearbyOnly_ = nearbyOnly;
        if (texts_) {
            refresh();
        } else {
            Q_EMIT changed();
        }
    }
}

QVariantList MessengerBodyModel::waves() const
{
    QVariantList cards;
    if (!texts_) {
        return cards;
    }
    int index = 0;
    for (const PeerConnectionRequest &request : waves_) {
        QVariantMap card = sociableRequestCard(request, *texts_);
        // The index is the position in waves_, which openWave uses to find the request again, so a
        // card must not be left out of this loop.
        card.insert(QStringLiteral("index"), index++);
        cards.append(card);
    }
    return cards;
}

// Outgoing waves have cards too, but there is nothing to answer, so only a received one opens. The
// call returns without waiting for the page that it starts.
void MessengerBodyModel::openWave(int index)
{
    if (index < 0 || index >= waves_.size() || !services_ || waves_.at(index).outgoing()) {
        return;
    }
    wendl::runDetached(showSociableIncoming(this, *services_, waves_.at(index), sociable_),
                       QStringLiteral("Show a received wave"));
}

bool MessengerBodyModel::groupRecoveryShown() const
{
    return transport_ && transport_->bindableGroupsQuarantined().value();
}

void MessengerBodyModel::openGroup(const QString &groupId)
{
    if (routes_ && routes_->openGroup && ui_) {
        routes_->openGroup(*ui_, groupId);
    }
}

// Offers the action chosen by the last refresh only when its route is installed, so the empty
// state does not show a button that leads nowhere. An empty key stays empty.
QString MessengerBodyModel::emptyActionKey() const
{
    if (!routes_ || !ui_) {
        return {};
    }
    const QString &key = view_.emptyActionKey;
    if (key == QLatin1String("inPersonAddTitle")) {
        return routes_->openInPersonAdd ? key : QString();
    }
    return key.isEmpty() || newConversationAvailable(*routes_) ? key : QString();
}

bool MessengerBodyModel::selfTestShown() const
{
    return view_.emptyShown && ui_ && routes_ && routes_->openSelfTest;
}

void MessengerBodyModel::openEmptyAction()
{
    // Asking emptyActionKey again also guards the calls below: a non-empty result means that
    // routes_, ui_ and the needed route are set.
    const QString key = emptyActionKey();
    if (key == QLatin1String("inPersonAddTitle")) {
        // The sheet is requested only when its run accepts the start; the view reports the end
        // through newConversationClosed, which finishes the same run.
        routes_->openInPersonAdd(*ui_);
    } else if (key == QLatin1String("newConversation") && sheet_.start(this, routes_, ui_)) {
        Q_EMIT newConversationSheetRequested();
    }
}

void MessengerBodyModel::newConversationClosed(int choice)
{
    sheet_.finish(choice);
}

void MessengerBodyModel::openSelfTest()
{
    // The visibility test doubles as the guard for the pointers and the route used in the call.
    if (selfTestShown()) {
        routes_->openSelfTest(*ui_);
    }
}

void MessengerBodyModel::openGroups()
{
    if (routes_ && routes_->openGroups && ui_) {
        routes_->openGroups(*ui_);
    }
}

ConversationOpener::ConversationOpener(QObject *parent) : QObject(parent) {}

// Looks up the routes at each call and does nothing when openChat or AppUi is missing. Exceptions
// from the lookup or the route are logged here and do not reach the caller, since Qt does not
// support exceptions passing through its signal and slot calls.
void ConversationOpener::open(const QVariantMap &device)
{
    try {
        AppServices &services = AppServiceContext::services(this);
        const std::shared_ptr<HomeRoutes> routes = registeredOrNone<HomeRoutes>(services);
        if (routes && routes->openChat && services.contains<AppUi>()) {
            routes->openChat(services.read<AppUi>(), deviceFromMap(device));
        }
    } catch (...) {
        qCWarning(lcPages).noquote() << "Failed to open the conversation:"
                                     << wendl::describeException(std::current_exception());
    }
}

} // namespace wendloper
