#include "view/pages/chat/chat_page_model.h"

#include "view/widgets/page_model.h"
#include "view/widgets/social_profile_entry.h"

#include "controller/app_service_context.h"
#include "controller/chat_ports.h"
#include "controller/devices_controller.h"
#include "controller/messages_controller.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"

#include "view/pages/chat/chat_bubble_model.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/finding/finding_ports.h"
#include "view/pages/monitor/baby_monitor_page.h"
#include "view/pages/talkie/talkie_openers.h"
#include "view/widgets/common/express_picker.h"
#include "view/widgets/common/meeting_point_dialog.h"

#include "core/async.h"
#include "core/errors.h"
#include "features/social/nickname_rules.h"

#include <QDateTime>

namespace wendloper {

namespace {

template<typename T>
T *find(const AppServices &services)
{
    return services.contains<T>() ? &services.read<T>() : nullptr;
}

} // namespace

ChatPageModel::ChatPageModel(QObject *parent) : QObject(parent) {}

ChatPageModel::~ChatPageModel()
{
    close();
}

void ChatPageModel::attach(AppServices &services, Device peer, std::shared_ptr<const AppLocalizations> texts,
                           QString localeName)
{
    services_ = &services;
    controller_ = &services.read<MessagesController>();
    devices_ = find<DevicesController>(services);
    recorder_ = find<VoiceRecorder>(services);
    transport_ = find<ChatTransport>(services);
    access_ = find<ContactAccessService>(services);
    ageGate_ = find<AgeGateService>(services);
    texts_ = std::move(texts);
    localeName_ = std::move(localeName);
    peer_ = std::move(peer);
    if (const ChatPageHooks *hooks = find<ChatPageHooks>(services); hooks && !hooks_.clearText) {
        hooks_ = *hooks;
    }
    delete findingEntry_.data();
    if (const FindingSearchRoutes *finding = find<FindingSearchRoutes>(services); finding && finding->entry) {
        findingEntry_ = finding->entry(this, peer_.id);
        if (findingEntry_) {
            findingEntry_->setParent(this);
            QObject::connect(findingEntry_.data(), SIGNAL(shownChanged()), this, SIGNAL(changed()));
        }
    }

    // The conversation counts as visible from the page's first build.
    controller_->setChatVisible(true);
    controller_->setCurrentDeviceId(peer_.id);
    const auto bump = [this] { refresh(); };
    connections_.push_back(QObject::connect(&controller_->chatMessages(), &ChatMessagesModel::listChanged, this, bump));
    watchListChanges();
    connections_.push_back(QObject::connect(controller_, &AppLifecycle::changed, this, bump));
    connections_.push_back(QObject::connect(controller_, &MessagesController::events, this,
                                            [this] { Q_EMIT scrollToNewest(false); }));
    observers_.push_back(controller_->bindableSendingFile().addNotifier(bump));
    observers_.push_back(controller_->bindableLoadingMore().addNotifier(bump));
    observers_.push_back(controller_->bindableReviewingVoiceMessage().addNotifier(bump));
    if (recorder_) {
        observers_.push_back(recorder_->bindableRecording().addNotifier(bump));
        observers_.push_back(recorder_->bindableElapsedSeconds().addNotifier(bump));
    }
    if (transport_) {
        observers_.push_back(transport_->bindableConnectionRequests().addNotifier(bump));
        observers_.push_back(transport_->bindableVerifyingPeers().addNotifier(bump));
        observers_.push_back(transport_->bindableRevision().addNotifier(bump));
    }
    if (access_) {
        observers_.push_back(access_->bindableRestricted().addNotifier(bump));
    }
    if (devices_) {
        observers_.push_back(devices_->bindableDevices().addNotifier(bump));
        observers_.push_back(devices_->bindableConversationPartners().addNotifier(bump));
    }
    Q_EMIT changed();
}

void ChatPageModel::watchListChanges()
{
    rowsStale_ = true;
    ChatMessagesModel *list = &controller_->chatMessages();
    const auto stale = [this] { rowsStale_ = true; };
    // Rows inserted at the old end extend the rows; every other change rebuilds them. Marked before
    // the change, so that a view reading rows while it happens never extends a changed list.
    connections_.push_back(QObject::connect(list, &QAbstractItemModel::rowsAboutToBeInserted, this,
                                            [this, list](const QModelIndex &, int first, int) {
                                                if (first != list->rowCount()) {
                                                    rowsStale_ = true;
                                                }
                                            }));
    connections_.push_back(QObject::connect(list, &QAbstractItemModel::rowsAboutToBeRemoved, this, stale));
    connections_.push_back(QObject::connect(list, &QAbstractItemModel::rowsAboutToBeMoved, this, stale));
    connections_.push_back(QObject::connect(list, &QAbstractItemModel::modelAboutToBeReset, this, stale));
    connections_.push_back(QObject::connect(list, &QAbstractItemModel::layoutAboutToBeChanged, this, stale));
    connections_.push_back(QObject::connect(list, &QAbstractItemModel::dataChanged, this, stale));
    if (const CommunityPolicyService *policy = find<CommunityPolicyService>(*services_)) {
        connections_.push_back(QObject::connect(policy, &CommunityPolicyService::mutedAuthorIdsChanged, this, stale));
        connections_.push_back(
            QObject::connect(policy, &CommunityPolicyService::hiddenContentIdsChanged, this, stale));
        connections_.push_back(
            QObject::connect(policy, &CommunityPolicyService::hiddenBitchatIdsChanged, this, stale));
    }
}

void ChatPageModel::begin(const QString &peerId, const QString &peerName, const QString &endpointId)
{
    PageModel::attach(
        this, lcPages, "Failed to attach the chat page to its services:",
        [&](AppServices &services) {
            std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
            if (!texts) {
                texts = lookupAppLocalizations(u"en");
            }
            const QString locale = texts->localeName();
            attach(services,
                   Device::fromNearby(0, endpointId, Gender::unspecified, peerId, false, QString(), peerName),
                   std::move(texts), locale);
        });
}

void ChatPageModel::refresh()
{
    ++revision_;
    Q_EMIT changed();
}

void ChatPageModel::start(QCoro::Task<> task, const char *what)
{
    wendl::runDetached(std::move(task), QString::fromLatin1(what));
}

void ChatPageModel::showError(const QString &text) const
{
    if (AppUi *ui = services_ ? find<AppUi>(*services_) : nullptr) {
        ui->message(texts_->error(), text);
    }
}

Device ChatPageModel::currentDevice() const
{
    if (devices_) {
        for (const Device &device : devices_->devices()) {
            if (device.id == peer_.id) {
                return device;
            }
        }
        for (const Device &device : devices_->conversationPartners()) {
            if (device.id == peer_.id) {
                return device;
            }
        }
    }
    return peer_;
}

QAbstractItemModel *ChatPageModel::messages() const
{
    return controller_ ? &controller_->chatMessages() : nullptr;
}

bool ChatPageModel::loadingMore() const
{
    return controller_ && controller_->isLoadingMore();
}

DeviceStatus ChatPageModel::status() const
{
    return devices_ ? devices_->getDeviceStatus(peer_.id) : DeviceStatus::offline;
}

QString ChatPageModel::statusKey() const
{
    switch (status()) {
    case DeviceStatus::online:
        return QStringLiteral("filter_online");
    case DeviceStatus::nearby:
        return QStringLiteral("filter_nearby");
    case DeviceStatus::offline:
    case DeviceStatus::all:
        return QStringLiteral("filter_offline");
    }
    return QStringLiteral("filter_offline");
}

bool ChatPageModel::compact() const
{
    return composerNeedsCompactLayout(screenHeight_, keyboardInset_, topInset_);
}

double ChatPageModel::composerMaximumHeight() const
{
    return wendloper::composerMaximumHeight(screenHeight_, compact());
}

void ChatPageModel::setMetrics(double screenHeight, double keyboardInset, double topInset)
{
    screenHeight_ = screenHeight;
    keyboardInset_ = keyboardInset;
    topInset_ = topInset;
    Q_EMIT changed();
}

ChatInputBarKind ChatPageModel::inputBar() const
{
    const bool recording = recorder_ && recorder_->bindableRecording().value();
    const bool reviewing = controller_ && controller_->isReviewingVoiceMessage();
    const bool consent = !transport_ || transport_->hasConversationConsent(peer_.id);
    return decideInputBar(recording, reviewing, status(), consent);
}

bool ChatPageModel::sendingFile() const
{
    return controller_ && controller_->isSendingFile();
}

int ChatPageModel::recordingSeconds() const
{
    return recorder_ ? recorder_->bindableElapsedSeconds().value() : 0;
}

VerifyEntry ChatPageModel::verifyEntry() const
{
    if (!transport_) {
        return decideVerifyEntry(false, false, false);
    }
    return decideVerifyEntry(transport_->hasVerifiedIdentity(peer_.id), transport_->isSecureReady(peer_.id),
                             transport_->bindableVerifyingPeers().value().contains(peer_.id));
}

bool ChatPageModel::talkieEnabled() const
{
    return transport_ && transport_->hasConversationConsent(peer_.id);
}

QVariantList ChatPageModel::requestCards() const
{
    QVariantList cards;
    if (!transport_ || !texts_) {
        return cards;
    }
    for (const RequestCard &card :
         requestCardsFor(transport_->bindableConnectionRequests().value(), peer_.id, *texts_)) {
        cards.append(QVariantMap{{QStringLiteral("title"), card.title}, {QStringLiteral("compare"), card.compare}});
    }
    return cards;
}

QString ChatPageModel::blockTextKey() const
{
    return transport_ && transport_->hasKnownIdentity(peer_.id) ? QStringLiteral("blockUserConfirm")
                                                                : QStringLiteral("anonymousBlockHint");
}

QString ChatPageModel::clearText() const
{
    if (!texts_) {
        return {};
    }
    if (hooks_.clearText) {
        return hooks_.clearText(peer_.id, *texts_);
    }
    return texts_->clearConversationConfirm();
}

void ChatPageModel::setDraft(const QString &draft)
{
    if (draft_ != draft) {
        draft_ = draft;
        Q_EMIT draftChanged();
    }
}

QVariantMap ChatPageModel::row(int index, int) const
{
    if (!controller_ || index < 0) {
        return {};
    }
    const QList<Message> &list = controller_->messages();
    if (index >= list.size()) {
        return {};
    }
    // The rows of the whole list decide folding and day headers. Older pages extend them; any
    // other change of the list builds them anew.
    if (rowsStale_) {
        rows_.reset();
        times_.clear();
        rowsStale_ = false;
    }
    const CommunityPolicyService *policy = find<CommunityPolicyService>(*services_);
    rows_.extend(list, [policy](const Message &message) { return !policy || policy->showsPrivateMessage(message); });
    if (const ChatRow *found = rows_.rowAt(index)) {
        const ChatRow &row = *found;
        const Message &message = *row.message;
        const bool outgoing = message.sent;
        if (times_.size() < std::size_t(list.size())) {
            times_.resize(std::size_t(list.size()));
        }
        QString &time = times_[std::size_t(index)];
        if (time.isNull()) {
            const QDateTime local = message.dateTime.toDateTime().toLocalTime();
            time = isolatedTime(LocaleFormat::formatDate(QStringLiteral("jm"), localeName_, local));
        }
        QString text = message.message.value_or(QString());
        if (message.messageType == MessageType::file) {
            text = message.fileName.value_or(QString());
        }
        QVariantList updates;
        for (const Message &update : row.sosUpdates) {
            updates.append(update.message.value_or(QString()));
        }
        return QVariantMap{
            {QStringLiteral("shown"), true},
            {QStringLiteral("uniqueId"), message.uniqueId},
            {QStringLiteral("text"), text},
            {QStringLiteral("outgoing"), outgoing},
            {QStringLiteral("time"), time},
            {QStringLiteral("status"), messageStatusName(message.status)},
            {QStringLiteral("dayKey"), row.dayKey},
            {QStringLiteral("dayText"), row.day ? chatDayText(*row.day, localeName_) : QString()},
            {QStringLiteral("sos"), message.sos},
            {QStringLiteral("sosUpdates"), updates},
            {QStringLiteral("bubble"),
             QVariant::fromValue(std::make_shared<const ChatBubbleRow>(ChatBubbleRow{message, row.sosUpdates}))},
        };
    }
    // Hidden by the community policy, or an SOS update folded into its SOS.
    return QVariantMap{{QStringLiteral("shown"), false}, {QStringLiteral("uniqueId"), list.at(index).uniqueId}};
}

void ChatPageModel::open()
{
    start(openConversation(), "Opening a conversation");
}

QCoro::Task<> ChatPageModel::openConversation()
{
    if (!controller_ || closed_) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<> opening = controller_->openChatWith(peer_.id);
    start(controller_->markConversationAsRead(peer_.id), "Read marking on open");
    co_await std::move(opening);
    if (alive.alive() && !closed_) {
        Q_EMIT scrollToNewest(true);
    }
}

void ChatPageModel::setRouteCurrent(bool current)
{
    if (!controller_ || closed_) {
        return;
    }
    const bool visibleAgain = !controller_->isChatVisible() && current;
    routeCurrent_ = current;
    controller_->setChatVisible(current);
    Q_EMIT changed();
    if (visibleAgain) {
        const wendl::Liveness::Watch alive = alive_.watch();
        // After the next frame, if the page is still the current one.
        QMetaObject::invokeMethod(
            this,
            [this, alive] {
                if (alive.alive() && !closed_ && routeCurrent_) {
                    start(controller_->markConversationAsRead(peer_.id), "Read marking on return");
                }
            },
            Qt::QueuedConnection);
    }
}

void ChatPageModel::scrolledToOldest()
{
    if (controller_ && !closed_) {
        start(controller_->loadMoreMessages(), "Loading older messages");
    }
}

void ChatPageModel::sendDraft()
{
    start(sendDraftNow(), "Sending a draft");
}

QCoro::Task<> ChatPageModel::sendDraftNow()
{
    if (!controller_ || closed_) {
        co_return;
    }
    const DraftDecision decision = decideDraftSend(draft_);
    switch (decision.kind) {
    case DraftDecision::Kind::ignore:
        co_return;
    case DraftDecision::Kind::tooLong:
        showError(texts_->messageTooLong());
        co_return;
    case DraftDecision::Kind::send:
        break;
    }
    setDraft(QString());
    co_await controller_->onSendMessage(decision.text, peer_.id, peerName());
}

void ChatPageModel::micPressed()
{
    if (!controller_ || closed_) {
        return;
    }
    if (recorder_ && recorder_->bindableRecording().value()) {
        start(controller_->stopAndReviewVoiceMessage(), "Stopping a recording");
    } else {
        start(startRecording(), "Starting a recording");
    }
}

QCoro::Task<> ChatPageModel::startRecording()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    const bool started = co_await controller_->startVoiceMessageRecording();
    if (!started && alive.alive() && !closed_) {
        showError(texts_->error_permission());
    }
}

void ChatPageModel::cancelRecording()
{
    if (controller_ && !closed_) {
        controller_->cancelVoiceMessageRecording();
    }
}

void ChatPageModel::sendReview()
{
    if (controller_ && !closed_ && !controller_->isSendingFile()) {
        start(controller_->sendReviewedVoiceMessage(peer_.id, peerName()), "Sending a voice message");
    }
}

void ChatPageModel::pickFile()
{
    if (controller_ && !closed_) {
        start(controller_->pickAndSendFile(peer_.id, peerName()), "Sending a file");
    }
}

bool ChatPageModel::profileAvailable() const
{
    return services_ && !closed_ && socialProfileEntryAvailable(*services_, peer_.id);
}

void ChatPageModel::openProfile(QObject *context)
{
    if (!profileAvailable() || !services_->contains<SocialPeerProfileOpener>()) {
        return;
    }
    const SocialPeerProfileOpener &opener = services_->read<SocialPeerProfileOpener>();
    if (opener.open) {
        wendl::runDetached(opener.open(context, *services_, peer_, [] {}),
                           QStringLiteral("Open a peer's profile from the chat"));
    }
}

void ChatPageModel::pickImage()
{
    if (controller_ && !closed_) {
        start(controller_->pickAndSendImage(peer_.id, peerName()), "Sending an image");
    }
}

void ChatPageModel::express(QQuickItem *context)
{
    start(sendExpress(context), "Sending a quick message");
}

QCoro::Task<> ChatPageModel::sendExpress(QPointer<QQuickItem> context)
{
    if (!controller_ || closed_ || !talkieEnabled() || !context) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::optional<wendl::ExpressMessage> chosen = co_await showExpressPicker(context, false, peerName());
    // The page may have closed or the consent ended while the picker was open.
    if (!chosen || !alive.alive() || closed_ || !talkieEnabled()) {
        co_return;
    }
    const QString phrase = LocalizedExpressMessage::text(*chosen, *texts_);
    co_await controller_->onSendMessage(phrase, peer_.id, peerName(), wendl::code(*chosen));
}

void ChatPageModel::talkie(QQuickItem *context)
{
    if (controller_ && !closed_ && talkieEnabled() && context) {
        start(showPrivateTalkie(context, peerName(), peer_.id), "Opening the talkie");
    }
}

bool ChatPageModel::babyMonitorShown() const
{
    return services_ && !closed_ && babyMonitorOffered(*services_, peer_.id);
}

bool ChatPageModel::findingShown() const
{
    return services_ && !closed_ && findingEntry_ && findingEntry_->property("shown").toBool();
}

QString ChatPageModel::findingText() const
{
    return texts_ ? texts_->findingSearchContact(peerName()) : QString();
}

void ChatPageModel::findContact(QQuickItem *context)
{
    const FindingSearchRoutes *finding = services_ ? find<FindingSearchRoutes>(*services_) : nullptr;
    if (findingShown() && context && finding && finding->open) {
        finding->open(context, peerName(), peer_.id);
    }
}

void ChatPageModel::babyMonitor(QQuickItem *context)
{
    if (babyMonitorShown() && context) {
        start(showBabyMonitor(context, peerName(), peer_.id), "Opening the baby monitor");
    }
}

bool ChatPageModel::meetingPointShown() const
{
    return !(access_ && access_->bindableRestricted().value());
}

void ChatPageModel::meetingPoint(QQuickItem *context)
{
    start(sendMeetingPoint(context), "Sending a meeting point");
}

QCoro::Task<> ChatPageModel::sendMeetingPoint(QPointer<QQuickItem> context)
{
    if (!controller_ || closed_ || !meetingPointShown() || !context) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // A position only while the age gate allows it and contacts stay unrestricted.
    const auto canSend = [this, alive] {
        return alive.alive() && ageGate_ && ageGate_->allowed() && meetingPointShown();
    };
    const std::optional<MeetingPointDraft> draft =
        co_await showMeetingPointDialog(context, wendl::isolatedNickname(peerName()), canSend);
    // The page may have closed or contacts become restricted while the form was open.
    if (!draft || !alive.alive() || closed_ || !meetingPointShown()) {
        co_return;
    }
    co_await controller_->onSendMessage(draft->wireText(), peer_.id, peerName(), std::nullopt, draft->location);
}

void ChatPageModel::connectPeer()
{
    if (!devices_ || closed_ || !connectEnabled()) {
        return;
    }
    DevicesController *devices = devices_;
    start(devices->requestDevice(
              peer_.id, peer_.endpointId,
              [devices](const QString &, NearbyConnectionStatus status) {
                  if (status == NearbyConnectionStatus::connected) {
                      devices->refreshDisplayedList();
                  }
              },
              [devices](const QString &) { devices->refreshDisplayedList(); }, NearbyRequestScreen{}),
          "Requesting a conversation");
}

void ChatPageModel::openRequest(int index)
{
    if (!transport_ || !hooks_.openRequest) {
        return;
    }
    const QList<RequestCard> cards =
        requestCardsFor(transport_->bindableConnectionRequests().value(), peer_.id, *texts_);
    if (index >= 0 && index < cards.size()) {
        hooks_.openRequest(cards.at(index).request);
    }
}

void ChatPageModel::verify()
{
    if (verifyEnabled() && hooks_.verify) {
        hooks_.verify(peer_.id);
    }
}

void ChatPageModel::clearConversation()
{
    if (!controller_ || closed_) {
        return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    start([](ChatPageModel *page, MessagesController *controller, QString peerId,
             wendl::Liveness::Watch alive) -> QCoro::Task<> {
        try {
            co_await controller->clearChatHistory(peerId);
        } catch (...) {
            if (alive.alive()) {
                page->showError(page->texts_->error_generic());
            }
        }
    }(this, controller_, peer_.id, alive), "Clearing a conversation");
}

void ChatPageModel::block()
{
    if (devices_ && !closed_) {
        devices_->blockDevice(peer_.id);
    }
    // The conversation closes with the page, not when the page object is finally deleted.
    close();
    Q_EMIT closeRequested();
}

void ChatPageModel::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    for (const QMetaObject::Connection &connection : connections_) {
        QObject::disconnect(connection);
    }
    connections_.clear();
    observers_.clear();
    if (controller_) {
        controller_->closeChat();
    }
}

} // namespace wendloper
