/*
 * Turns one public area post into what its card shows and carries out the card's taps. Free
 * functions decide texts, visibility and actions from plain inputs; AreaCardModel looks its row up
 * on the page by post id at each read, fills those inputs and hands the decision to QML as maps.
 * Since no decision is cached, a new page, post or busy state only has to emit changed. Longer
 * actions run as detached coroutines: they copy what they need from the row before they first
 * wait, and check that the model still lives before using it again.
 */
#include "view/pages/area/area_card.h"

#include "controller/devices_controller.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "l10n/mutual_aid_texts.h"
#include "platform/clipboard.h"
#include "platform/url_launcher.h"
#include "service/account/community_policy_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/pages/area/area_ports.h"
#include "view/pages/area/author_update_dialogs.h"
#include "view/pages/area/public_area_page.h"
#include "view/pages/area/public_voice_preview_page.h"
#include "view/pages/chat/chat_bubble_decisions.h"
#include "view/pages/chat/chat_bubble_ports.h"
#include "view/pages/chat/chat_route.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/pairing/pairing_dialog.h"
#include "view/widgets/common/aid_composer.h"
#include "view/widgets/nickname_text_helper.h"
#include "view/widgets/popup_host.h"
#include "view/widgets/toolkit_menu_labels.h"

#include "core/async.h"
#include "core/errors.h"
#include "safety/express_message.h"

#include <QQuickItem>
#include <QUrl>

namespace wendloper {

namespace {

const QString kAreaConfirmDialogUrl = QStringLiteral("qrc:/Wendloper/qml/pages/area/AreaConfirmDialog.qml");
const QString kSosPrefix = QStringLiteral("SOS\n");

// Tests for the type before reading it, so a missing registry or an unregistered service gives
// null for the caller to check.
template<typename T>
T *find(AppServices *services)
{
    return services && services->contains<T>() ? &services->read<T>() : nullptr;
}

// Non-empty only for a resolved update of an aid post; an empty result tells the caller to keep
// the update's own body.
QString updateLabel(const wendl::AreaPost &post, const wendl::AreaPost &update, const AppLocalizations &t)
{
    const bool resolved = update.update() && update.update()->status == wendl::AuthorUpdateStatus::resolved;
    return post.aid() && resolved ? aidEndedLabel(t, *post.aid()) : QString();
}

} // namespace

// The location takes its fallback out of the text first, so the prefix test sees what remains. One
// prefix is removed, only at the start and only for an SOS post: "SOS\nNeed water" becomes "Need
// water", while an ordinary post with the same text keeps it.
QString areaDisplayText(const wendl::AreaPost &post, const QString &text)
{
    QString shown = post.location() ? post.location()->withoutFallback(text) : text;
    if (post.sos() && shown.startsWith(kSosPrefix)) {
        shown.remove(0, kSosPrefix.size());
    }
    return shown;
}

// Compares local calendar days, not elapsed time: a post received at 23:50 and read at 00:10
// already carries its date, while one from 00:10 read at 23:50 the same day shows the time alone.
QString areaReceivedLine(wendl::Timestamp receivedAt, wendl::Timestamp now, const AppLocalizations &t,
                         const QString &localeName)
{
    const QDateTime received = receivedAt.toDateTime().toLocalTime();
    const QString time = LocaleFormat::formatDate(QStringLiteral("jm"), localeName, received);
    if (received.date() == now.toDateTime().toLocalTime().date()) {
        return t.areaReceived(time);
    }
    return t.areaReceived(LocaleFormat::formatDate(QStringLiteral("yMd"), localeName, received) +
                          QStringLiteral(" · ") + time);
}

// Counts below 1 read as stored only; from 1 on the relay count is shown.
QString areaCustodyLine(int custody, const AppLocalizations &t)
{
    return custody < 1 ? t.areaStored() : t.areaRelayCount(custody);
}

// The values are the strings that actNow compares against, so a new entry here needs a branch
// there. The order of the list is the order that menuActions passes on.
std::vector<AreaCardAction> areaCardActions(const wendl::AreaPost &post, bool own, const AppLocalizations &t,
                                            const QString &copyLabel)
{
    std::vector<AreaCardAction> actions;
    if (own) {
        // An alert or aid post can be updated until it has ended. Any other post also has a limit
        // of three: with two updates the entry is still offered, with three it disappears.
        if (!post.ended() && (post.alert() || post.aid() || post.updates().size() < 3)) {
            actions.push_back({QStringLiteral("update"), t.updateAction()});
        }
        actions.push_back({QStringLiteral("copy"), copyLabel});
        return actions;
    }
    actions.push_back({QStringLiteral("copy"), copyLabel});
    actions.push_back({QStringLiteral("report"), t.communityReport()});
    actions.push_back({QStringLiteral("mute"), t.communityMute()});
    actions.push_back({QStringLiteral("block"), t.block_user()});
    return actions;
}

// Reads nothing but its arguments, so equal inputs give an equal card. Without a row the default
// view comes back. A hidden post still gets its author, received line and actions, but its body,
// aid heading, location, updates and reply stay empty.
AreaCardView decideAreaCard(const AreaCardInputs &in, const AppLocalizations &t, const QString &copyLabel)
{
    AreaCardView v;
    if (!in.row) {
        return v;
    }
    const wendl::AreaPost &post = in.row->post;
    const AreaPostFacts &f = in.row->facts;
    // A flag hides a post until it is revealed, but never an alert. The flag notice below depends
    // on the flag alone, so it stays on the card after revealing and also appears on a flagged
    // alert.
    const bool hidden = f.flagged && !post.alert() && !in.revealed;
    const bool ended = post.ended();
    // An active alert wins over everything else. An aid post turns to "ended" once it is over,
    // whereas an alert that is no longer active and is not an aid post falls back to "normal".
    v.tone = post.activeAlert() ? QStringLiteral("alert")
                                : (post.aid() && ended ? QStringLiteral("ended") : QStringLiteral("normal"));
    if (post.activeAlert()) {
        v.headerSymbol = post.sos() ? QStringLiteral("sos") : QStringLiteral("warning");
    }
    v.authorName = in.row->authorName;
    v.menuEnabled = !in.busy;
    v.hidden = hidden;
    if (f.flagged) {
        v.flagged = t.communityFlagged();
    }
    if (post.sos()) {
        v.sosTitle = t.sosTitle();
    }
    if (!hidden && post.aid()) {
        v.aidHeading = aidCardTitle(t, *post.aid());
        v.aidIcon = aidCategoryIcon(post.aid()->category);
        if (ended) {
            // One false-alarm update anywhere in the list decides the state, whatever updates
            // follow it; otherwise the ending phrase of the aid post is used.
            const bool falseAlarm = std::any_of(post.updates().begin(), post.updates().end(), [](const auto &u) {
                return u.update() && u.update()->status == wendl::AuthorUpdateStatus::falseAlarm;
            });
            v.aidState = falseAlarm ? t.updateFalseAlarm() : aidEndedLabel(t, *post.aid());
        }
    }
    if (hidden) {
        v.showAgain = t.communityShowAgain();
    } else {
        // Needs both a code and a message known for it; an unknown code counts as no express
        // message.
        v.express = post.express() && wendl::fromCode<wendl::ExpressMessage>(wendl::Json(*post.express()));
        v.body = areaDisplayText(post, in.row->text);
        // The label doubles as the condition for playing: openVoice starts the clip only while
        // this text is non-empty, so a hidden post or a missing voice service also blocks the tap.
        if (post.voice() && f.mayUseVoice && in.voiceService) {
            v.voiceLabel = t.voiceMessageLabel();
        }
        v.location = post.location().has_value();
    }
    if (post.activeAlert() && post.sos() && !f.own) {
        v.delayedHint = t.sosMayBeDelayed();
    }
    v.received = areaReceivedLine(post.localReceivedAt(), in.now, t, in.localeName);
    if (!hidden) {
        for (qsizetype i = 0; i < post.updates().size(); ++i) {
            const wendl::AreaPost &update = post.updates().at(i);
            // An update without a status counts as plain information, which also keeps it out of
            // the custody lines below.
            const wendl::AuthorUpdateStatus status =
                update.update() ? update.update()->status : wendl::AuthorUpdateStatus::info;
            const AuthorUpdateLines lines = authorUpdateLines(
                SosUpdateEntry{status, update.localReceivedAt(), update.text()}, t, in.localeName);
            QString body = lines.body;
            // The ending phrase replaces only the body; header, icon and details still come from
            // the update's own lines.
            const QString label = updateLabel(post, update, t);
            if (!label.isEmpty()) {
                body = label;
            }
            QStringList custody;
            if (f.own && post.alert() && status != wendl::AuthorUpdateStatus::info) {
                // Custody counts are matched to updates by index, and a missing count is taken as
                // 0. With three updates and two counts, the third update therefore reads as stored
                // and gets no relay hint.
                const int count = std::size_t(i) < f.updateCustody.size() ? f.updateCustody[std::size_t(i)] : 0;
                custody.append(areaCustodyLine(count, t));
                if (count > 0) {
                    custody.append(t.messageRelayedHint());
                }
            }
            v.updates.append(QVariantMap{{QStringLiteral("status"), wendl::name(status)},
                                         {QStringLiteral("icon"), bubbleIconName(lines.icon)},
                                         {QStringLiteral("header"), lines.header},
                                         {QStringLiteral("body"), body},
                                         {QStringLiteral("details"), lines.details},
                                         {QStringLiteral("detailsLabel"), t.updateOriginalText()},
                                         {QStringLiteral("custody"), custody}});
        }
        if (post.aid() && !f.own && !ended) {
            v.replyShown = true;
            // A pending reply blocks the button only while no request is known. Once there is one,
            // the button can work again, because replyNow then opens the pairing dialog for that
            // request instead of sending another.
            const bool waiting = f.replyPending && !f.replyRequest;
            v.replyEnabled = !in.replying && !waiting && f.canReply;
            // Progress comes before range: a pending reply with canReply false shows a
            // conversation hint, not the out-of-range one. An incoming request asks for consent;
            // an outgoing or still unknown one shows the outgoing hint.
            if (in.replying || f.replyPending) {
                v.replyHint = f.replyRequest && !f.replyRequest->outgoing() ? t.conversationConsentHint()
                                                                            : t.conversationOutgoingHint();
            } else if (!f.canReply) {
                v.replyHint = t.aidOutOfRange();
            }
        }
    }
    // The hint needs the author's own active alert and at least one relay. The custody line below
    // is wider: it appears on any own post that has not ended, and with a count of 0 it says
    // stored.
    if (f.own && post.activeAlert() && f.custody > 0) {
        v.relayedHint = t.messageRelayedHint();
    }
    if (f.own && !ended) {
        v.custodyLine = areaCustodyLine(f.custody, t);
    }
    v.actions = areaCardActions(post, f.own, t, copyLabel);
    return v;
}

// Only the answer 1 confirms, and only if the context still exists; a dialog closed without a
// value converts to 0 and so declines. The strings are taken by value because callers keep the
// task in a local and await it in the next statement, when temporary arguments are already gone.
QCoro::Task<bool> _confirm(QObject *context, QString title, QString body)
{
    if (!context) {
        co_return false;
    }
    const QPointer<QObject> alive(context);
    const QVariant answer = co_await showPopup(context, QUrl(kAreaConfirmDialogUrl),
                                               {{QStringLiteral("title"), title}, {QStringLiteral("text"), body}});
    co_return alive && answer.toInt() == 1;
}

AreaCardModel::AreaCardModel(QObject *parent) : QObject(parent) {}

AreaCardModel::~AreaCardModel()
{
    QObject::disconnect(pageChanged_);
}

QObject *AreaCardModel::page() const
{
    return page_.data();
}

// An object of another type casts to null and counts as no page, which empties the view. The old
// connection is cut before the new page is stored, so changes of a former page no longer reach
// this card.
void AreaCardModel::setPage(QObject *page)
{
    auto *area = qobject_cast<PublicAreaPage *>(page);
    if (area == page_) {
        return;
    }
    QObject::disconnect(pageChanged_);
    page_ = area;
    if (area) {
        pageChanged_ = connect(area, &PublicAreaPage::changed, this, &AreaCardModel::changed);
    }
    Q_EMIT changed();
}

void AreaCardModel::setPostId(const QString &postId)
{
    if (postId != postId_) {
        postId_ = postId;
        Q_EMIT changed();
    }
}

void AreaCardModel::setScreen(QObject *screen)
{
    if (screen != screen_) {
        screen_ = screen;
        Q_EMIT changed();
    }
}

// The row is borrowed from the page, so use it at once and don't hold the pointer across a
// co_await; the coroutines below copy its post and texts first.
const AreaCardRow *AreaCardModel::row() const
{
    return page_ ? page_->row(postId_) : nullptr;
}

AppServices *AreaCardModel::services() const
{
    return page_ ? page_->services() : nullptr;
}

std::shared_ptr<const AppLocalizations> AreaCardModel::texts() const
{
    return page_ ? page_->texts() : nullptr;
}

// Takes the word from the toolkit labels of the texts' locale; a locale name that does not parse
// falls back to English, and missing texts give an empty label.
QString AreaCardModel::copyLabel() const
{
    const std::shared_ptr<const AppLocalizations> t = texts();
    return t ? ToolkitMenuLabels::of(AppLocale::parse(t->localeName()).value_or(AppLocale(u"en"))).copy : QString();
}

// The screen set on the card wins over the page's own. The result can be null, which _confirm
// treats as a refusal.
QObject *AreaCardModel::context() const
{
    if (screen_) {
        return screen_.data();
    }
    return page_ ? page_->screen() : nullptr;
}

void AreaCardModel::notice(const QString &title, const QString &text) const
{
    if (AppUi *ui = find<AppUi>(services())) {
        ui->message(title, text);
    }
}

// Decides afresh on each call. A row implies a page, so page_ can be used without a further test
// after the check below.
AreaCardView AreaCardModel::decided() const
{
    const std::shared_ptr<const AppLocalizations> t = texts();
    const AreaCardRow *shown = row();
    if (!t || !shown) {
        return {};
    }
    AreaCardInputs in;
    in.row = shown;
    in.revealed = page_->revealed(postId_);
    in.busy = busy_;
    in.replying = replying_;
    in.voiceService = page_->voiceService();
    const std::shared_ptr<AreaTransport> transport =
        services() ? registeredOrNone<AreaTransport>(*services()) : nullptr;
    // Without a transport the post's own receive time stands in for now. Both dates then match, so
    // even an older post shows only its time.
    in.now = transport ? transport->areaNow() : shown->post.localReceivedAt();
    in.localeName = t->localeName();
    return decideAreaCard(in, *t, copyLabel());
}

// Spreads a single decision over the map, so its entries agree with one another. The fixed labels
// are read from the texts separately and are empty without them; the menu entries come through
// menuActions.
QVariantMap AreaCardModel::view() const
{
    const AreaCardView v = decided();
    return {
        {QStringLiteral("tone"), v.tone},
        {QStringLiteral("headerSymbol"), v.headerSymbol},
        {QStringLiteral("authorName"), v.authorName},
        {QStringLiteral("menuEnabled"), v.menuEnabled},
        {QStringLiteral("menuTooltip"), texts() ? texts()->messageActions() : QString()},
        {QStringLiteral("hidden"), v.hidden},
        {QStringLiteral("flagged"), v.flagged},
        {QStringLiteral("sosTitle"), v.sosTitle},
        {QStringLiteral("aidHeading"), v.aidHeading},
        {QStringLiteral("aidIcon"), v.aidIcon},
        {QStringLiteral("aidState"), v.aidState},
        {QStringLiteral("showAgain"), v.showAgain},
        {QStringLiteral("express"), v.express},
        {QStringLiteral("expressLabel"), texts() ? texts()->expressMessageLabel() : QString()},
        {QStringLiteral("body"), v.body},
        {QStringLiteral("voiceLabel"), v.voiceLabel},
        {QStringLiteral("hasLocation"), v.location},
        {QStringLiteral("delayedHint"), v.delayedHint},
        {QStringLiteral("received"), v.received},
        {QStringLiteral("updates"), v.updates},
        {QStringLiteral("replyShown"), v.replyShown},
        {QStringLiteral("replyEnabled"), v.replyEnabled},
        {QStringLiteral("replyLabel"), texts() ? texts()->aidReply() : QString()},
        {QStringLiteral("replyHint"), v.replyHint},
        {QStringLiteral("relayedHint"), v.relayedHint},
        {QStringLiteral("custodyLine"), v.custodyLine},
    };
}

QVariantList AreaCardModel::menuActions() const
{
    QVariantList list;
    for (const AreaCardAction &action : decided().actions) {
        list.append(QVariantMap{{QStringLiteral("value"), action.value}, {QStringLiteral("label"), action.label}});
    }
    return list;
}

// Built from the post alone and empty without a location or texts. Whether the card is hidden is
// reflected only in the view's hasLocation.
QVariantMap AreaCardModel::location() const
{
    const AreaCardRow *shown = row();
    const std::shared_ptr<const AppLocalizations> t = texts();
    if (!shown || !shown->post.location() || !t) {
        return {};
    }
    return QVariantMap{
        {QStringLiteral("lines"), locationPointLines(*shown->post.location(), *t)},
        {QStringLiteral("openLabel"), t->locationOpenMap()},
        {QStringLiteral("copyLabel"), t->locationCopy()},
    };
}

void AreaCardModel::reveal()
{
    if (page_) {
        page_->reveal(postId_);
    }
}

void AreaCardModel::act(const QString &value)
{
    wendl::runDetached(actNow(value), QStringLiteral("public card action"));
}

void AreaCardModel::reply()
{
    wendl::runDetached(replyNow(), QStringLiteral("public card reply"));
}

// Decides again at the moment of the tap, so a clip whose label has meanwhile gone is not opened.
void AreaCardModel::openVoice()
{
    const AreaCardRow *shown = row();
    if (shown && decided().voiceLabel.size() > 0) {
        wendl::runDetached(showPublicVoicePreview(QPointer<QObject>(context()), shown->post),
                           QStringLiteral("public voice clip"));
    }
}

void AreaCardModel::openLocationInMaps()
{
    const AreaCardRow *shown = row();
    UrlLauncher *launcher = find<UrlLauncher>(services());
    if (!shown || !shown->post.location() || !launcher) {
        return;
    }
    // The lambda captures nothing and takes its values as parameters: those are copied into the
    // coroutine's frame, while captures would die with the lambda object at the end of this
    // statement. The guarded pointer tells afterwards whether the card is still there to show the
    // notice.
    wendl::runDetached(
        [](QPointer<AreaCardModel> self, UrlLauncher *launcher, QUrl uri) -> QCoro::Task<> {
            const bool launched = co_await launcher->launch(uri);
            if (self && !launched) {
                if (const std::shared_ptr<const AppLocalizations> t = self->texts()) {
                    self->notice(t->error(), t->locationNoMap());
                }
            }
        }(QPointer<AreaCardModel>(this), launcher, shown->post.location()->uri()),
        QStringLiteral("public card map"));
}

// Copies the coordinates, not the address that openLocationInMaps launches.
void AreaCardModel::copyLocation()
{
    const AreaCardRow *shown = row();
    Clipboard *clipboard = find<Clipboard>(services());
    const std::shared_ptr<const AppLocalizations> t = texts();
    if (!shown || !shown->post.location() || !clipboard || !t) {
        return;
    }
    clipboard->setText(shown->post.location()->coordinates());
    notice(t->success(), t->locationCopied());
}

// Runs one menu value to its end; a value without a branch does nothing. The author is resolved
// before the branches, so every value, even copy, needs the transport and ends in the error notice
// without it.
QCoro::Task<> AreaCardModel::actNow(QString value)
{
    const AreaCardRow *shown = row();
    const std::shared_ptr<const AppLocalizations> t = texts();
    AppServices *registry = services();
    if (!shown || !t || !registry) {
        co_return;
    }
    // Taken before the first wait, because the card can be destroyed while a dialog is open. The
    // copies below serve the same end: the row may be gone by the time an answer arrives.
    const wendl::Liveness::Watch alive = alive_.watch();
    const wendl::AreaPost post = shown->post;
    const QString text = shown->text;
    const QString name = shown->authorName;
    const std::shared_ptr<AreaTransport> transport = registeredOrNone<AreaTransport>(*registry);
    try {
        if (!transport) {
            wendl::raise<wendl::StateError>("Public posting unavailable");
        }
        const QString authorId = transport->areaAuthorId(post.profile().id);
        // If the transport gives back the post's own profile id, the author is treated as
        // anonymous, and the dialogs show the anonymous hint instead of the name.
        const bool anonymous = authorId == post.profile().id;
        const QString hint = anonymous ? t->anonymousBlockHint() : isolatedNickname(name);
        if (value == QLatin1String("update")) {
            // The view disables the menu while busy; this check also stops a second update that
            // arrives by another way.
            if (busy_) {
                co_return;
            }
            busy_ = true;
            Q_EMIT changed();
            // The error is held back so that busy_ is cleared on failure as well as on success
            // before the outer handler sees it. Throwing straight through would leave the menu
            // disabled.
            std::exception_ptr failure;
            try {
                QCoro::Task<> updating = showPublicPostUpdate(context(), post);
                co_await std::move(updating);
            } catch (...) {
                failure = std::current_exception();
            }
            if (alive.alive()) {
                busy_ = false;
                Q_EMIT changed();
            }
            if (failure) {
                std::rethrow_exception(failure);
            }
        } else if (value == QLatin1String("report")) {
            if (ContentReporting *reporting = find<ContentReporting>(registry)) {
                QCoro::Task<> reporting_ =
                    reporting->showContentReport(context(), ReportedContent{post.id(), post.text(), post.profile()},
                                                 QStringLiteral("area"), authorId, anonymous);
                co_await std::move(reporting_);
            }
        } else if (value == QLatin1String("mute")) {
            QCoro::Task<bool> asking = _confirm(context(), t->communityMute(), hint);
            const bool confirmed = co_await std::move(asking);
            const std::shared_ptr<CommunityPolicyService> policy = registeredOrNone<CommunityPolicyService>(*registry);
            // The dialog may have outlasted the card, so a confirmation counts only while the
            // model lives.
            if (confirmed && alive.alive() && policy) {
                co_await policy->mute(authorId, true);
            }
        } else if (value == QLatin1String("block")) {
            QCoro::Task<bool> asking = _confirm(context(), t->blockUserConfirm(), hint);
            const bool confirmed = co_await std::move(asking);
            if (confirmed && alive.alive()) {
                // Blocking passes the post's profile id, whereas muting uses the author id
                // resolved above; the two differ unless the author is anonymous.
                co_await transport->blockAreaAuthor(post.profile().id);
            }
        } else if (value == QLatin1String("copy")) {
            if (Clipboard *clipboard = find<Clipboard>(registry)) {
                clipboard->setText(text);
                notice(t->success(), t->messageCopied());
            }
        }
    } catch (...) {
        // Logging needs only the registry, so it happens even when the card is gone. The notice
        // goes through the model and therefore waits for the alive check.
        logAreaScreenFailure(registry, QStringLiteral("A public card action failed: ") +
                                           wendl::describeException(std::current_exception()));
        if (alive.alive()) {
            notice(t->error(), t->error_generic());
        }
    }
}

// Takes the first way that fits: an existing request opens its pairing dialog, an existing
// conversation opens its chat, and otherwise the user is asked before a new request is sent. A
// conversation whose device is not found, or for which the controller or shell is missing, falls
// through to the question.
QCoro::Task<> AreaCardModel::replyNow()
{
    const AreaCardRow *shown = row();
    const std::shared_ptr<const AppLocalizations> t = texts();
    AppServices *registry = services();
    if (replying_ || !shown || !t || !registry) {
        co_return;
    }
    const std::shared_ptr<AreaTransport> transport = registeredOrNone<AreaTransport>(*registry);
    const wendl::AreaPost post = shown->post;
    const QString name = shown->authorName;
    // Asked again at the tap, since the button's state may date from an earlier read of the view.
    if (!transport || !transport->canReplyToAreaPost(post)) {
        co_return;
    }
    if (const std::optional<PeerConnectionRequest> request = transport->areaReplyRequest(post)) {
        if (auto *screen = qobject_cast<QQuickItem *>(context())) {
            // Detached, so this coroutine ends while the dialog stays open. If the context is no
            // QQuickItem, no dialog opens, but the reply still stops here and no second request is
            // sent.
            wendl::runDetached(showPairingDialog(screen, *request), QStringLiteral("area reply pairing"));
        }
        co_return;
    }
    if (const std::optional<QString> conversation = transport->areaConversationId(post)) {
        const std::shared_ptr<DevicesController> devices = registeredOrNone<DevicesController>(*registry);
        AppUi *ui = find<AppUi>(registry);
        if (devices && ui) {
            // Known devices come first and conversation partners after them, so if an id is in
            // both lists, the entry from the devices is opened.
            QList<Device> known = devices->devices();
            known.append(devices->bindableConversationPartners().value());
            for (const Device &device : known) {
                if (device.id == *conversation) {
                    openChat(*ui, device);
                    co_return;
                }
            }
        }
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<bool> asking = _confirm(context(), t->aidReply(), t->aidReplyHint());
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !alive.alive()) {
        co_return;
    }
    // Set only after the confirmation, so declining leaves the button as it was. From here until
    // the request returns, the guard at the top turns further taps away.
    replying_ = true;
    Q_EMIT changed();
    QString outcome;
    QString title = t->aidReply();
    try {
        QCoro::Task<bool> requesting = transport->requestAreaReply(post);
        const bool sent = co_await std::move(requesting);
        // A request that was not sent is no error: it keeps the reply title and says that the
        // contact is unavailable. Only an exception changes the title to the error one.
        outcome = sent ? t->conversationOutgoingTitle(isolatedNickname(name)) : t->contactUnavailable();
    } catch (...) {
        logAreaScreenFailure(registry, QStringLiteral("A chat request from the public area failed: ") +
                                           wendl::describeException(std::current_exception()));
        title = t->error();
        outcome = t->error_generic();
    }
    // Reached after success and failure alike, because the handler above does not rethrow;
    // replying_ is therefore cleared either way, before the notice appears.
    if (alive.alive()) {
        replying_ = false;
        Q_EMIT changed();
        notice(title, outcome);
    }
}

} // namespace wendloper
