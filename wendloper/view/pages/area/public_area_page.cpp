/*
 * Runs the public area page: it gathers what the transport and the other registered services know,
 * decides from it what is shown, and carries the user's publishing flows. Change notifiers and a
 * timer lead to apply(), which rereads the facts, updates the list model and announces the change;
 * view() then builds its map from those facts and the page's own flags. The flows are coroutines
 * sharing one busy flag, and after a wait they check that the page still lives before touching it.
 * attach() must have supplied the transport before anything is listed or sent.
 */
#include "view/pages/area/public_area_page.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/community_policy_service.h"
#include "transport/ports/transport_ports.h"
#include "service/area/area_voice_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "service/shell/shell_ports.h"
#include "view/pages/area/area_ports.h"
#include "view/pages/area/author_update_dialogs.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/pages/talkie/talkie_openers.h"
#include "view/widgets/common/aid_composer.h"
#include "view/widgets/common/express_picker.h"
#include "view/widgets/common/sos_dialog.h"
#include "view/widgets/page_model.h"
#include "view/widgets/popup_host.h"

#include "core/async.h"
#include "core/errors.h"

#include <QMetaObject>
#include <QUrl>

#include <algorithm>

namespace wendloper {

namespace {

const QString kOptionsSheetUrl = QStringLiteral("qrc:/Wendloper/qml/pages/area/PublicOptionsSheet.qml");
const QString kCommunityPageUrl = QStringLiteral("qrc:/Wendloper/qml/pages/safety/CommunityPage.qml");
const QString kSettingsPageUrl = QStringLiteral("qrc:/Wendloper/qml/pages/settings/SettingsPage.qml");

// The order matters: a reach's place here is also its index in the audience estimates, both where
// gather() fills them and where the views read them. The options sheet lists its choices in this
// order too.
constexpr std::array<wendl::AreaReach, 3> kReaches{wendl::AreaReach::close, wendl::AreaReach::surroundings,
                                                   wendl::AreaReach::zone};

// Turns a reach into its index in kReaches, so surroundings gives 1. A reach missing from the
// array would give 3, one past the last estimate, so the array must hold each reach the page can
// select.
int reachIndex(wendl::AreaReach reach)
{
    return int(std::find(kReaches.begin(), kReaches.end(), reach) - kReaches.begin());
}

// Takes the sheet by value because the coroutine's frame must own the data while the popup is
// open.
QCoro::Task<std::optional<QString>> showOptionsSheet(QObject *context, PublicOptionsSheet sheet)
{
    const QVariant answer = co_await showPopup(context, QUrl(kOptionsSheetUrl),
                                               {{QStringLiteral("reaches"), sheet.reaches},
                                                {QStringLiteral("audience"), sheet.audience},
                                                {QStringLiteral("aidEnabled"), sheet.aidEnabled},
                                                {QStringLiteral("talkie"), sheet.talkie},
                                                {QStringLiteral("alertEnabled"), sheet.alertEnabled}});
    // An answer of another type, or an empty string, counts as no choice, so callers have a single
    // case to handle for a sheet closed without a selection.
    if (answer.typeId() != QMetaType::QString || answer.toString().isEmpty()) {
        co_return std::nullopt;
    }
    co_return answer.toString();
}

// The aid composer's publish callback: a free coroutine, so that its frame holds copies of what it
// needs whatever happens to the callback object.
QCoro::Task<> publishAid(QPointer<PublicAreaPage> page, wendl::Liveness::Watch alive,
                         std::shared_ptr<AreaTransport> transport, std::shared_ptr<CommunityPolicyService> policy,
                         AidDraft draft)
{
    // The notice is acknowledged before the post goes out, the same order as in send().
    if (policy) {
        co_await policy->acknowledgePublicNotice();
    }
    // The page may have gone during the wait above. Raising, rather than returning quietly, lets
    // the awaiting composer see that nothing was published.
    if (!alive.alive() || !page || !transport) {
        wendl::raise<wendl::StateError>("Public posting unavailable");
    }
    AreaPublishOptions options;
    options.aid = draft.aid;
    // The reach is read here, after the wait, so the post uses the page's reach at the moment of
    // publishing. A failure of the transport is not caught and passes on to whoever awaits this
    // coroutine.
    QCoro::Task<wendl::AreaPost> publishing = transport->publishArea(draft.text, draft.express, page->reach(), options);
    co_await std::move(publishing);
    // Publishing was another wait, so the page is checked again. Switching to the aid filter
    // brings the list to the kind of post just created and rebuilds it.
    if (alive.alive() && page) {
        page->setAidOnly(true);
    }
}

} // namespace

QString areaLabel(const AppLocalizations &texts, wendl::AreaReach reach)
{
    switch (reach) {
    case wendl::AreaReach::close:
        return texts.areaClose();
    case wendl::AreaReach::surroundings:
        return texts.areaNearby();
    case wendl::AreaReach::zone:
        return texts.areaZone();
    }
    // Reached only by a value outside the enumeration. With no default case in the switch, a
    // compiler can warn when a new reach lacks its label.
    return QString();
}

QString areaAudienceLine(const AppLocalizations &texts, int audience)
{
    return audience > 0 ? texts.areaAudience(audience) : texts.areaNoAudience();
}

// The limit counts UTF-8 bytes, not characters: "é" takes two bytes and many emoji take four, so a
// text can be too long with far fewer characters than the limit's number. The caller trims first.
bool areaTextFits(const QString &trimmed)
{
    return trimmed.toUtf8().size() <= wendl::AreaPost::maxTextBytes;
}

// Works from its arguments alone, without touching the page or the transport, so the same inputs
// give the same view. Null facts are read as default-constructed ones.
PublicAreaView decidePublicArea(const PublicAreaInputs &in, const AppLocalizations &t)
{
    static const PublicAreaFacts none;
    const PublicAreaFacts &f = in.facts ? *in.facts : none;
    // Publishing needs both permission to communicate and being discoverable. The busy state is
    // added separately below, because it also disables controls that do not depend on these two.
    const bool mayPublish = f.communicationAllowed && f.discoverable;
    PublicAreaView v;
    v.compact = in.compact;
    v.appBar = !in.embedded && !in.compact;
    v.aidChip = !f.restricted;
    v.aidCreate = in.aidOnly && !f.restricted;
    v.aidCreateEnabled = mayPublish && !in.busy;
    v.inPersonHint = f.restricted;
    v.invisibleButton = !f.restricted && !f.discoverable;

    // Pointers into the facts' rows spare copying whole posts while filtering and sorting. They
    // stay valid because the rows are not changed within this function.
    std::vector<const AreaCardRow *> shown;
    for (const AreaCardRow &row : f.rows) {
        if (!in.aidOnly || row.post.aid()) {
            shown.push_back(&row);
        }
    }
    // The aid filter lists the latest received first, while the full list keeps the transport's
    // order. The stable sort leaves posts with equal times as they came: times 5, 9, 5 for a, b, c
    // give b, a, c.
    if (in.aidOnly) {
        std::stable_sort(shown.begin(), shown.end(), [](const AreaCardRow *a, const AreaCardRow *b) {
            return a->post.localReceivedAt() > b->post.localReceivedAt();
        });
    }
    for (const AreaCardRow *row : shown) {
        v.postIds.append(row->post.id());
    }
    if (shown.empty()) {
        v.empty = in.aidOnly ? t.aidEmpty() : t.areaEmpty();
    }
    // In the restricted state the audience stays an empty string, along with the hidden composer,
    // reach button and aid chip; the in-person hint is shown instead.
    if (!f.restricted) {
        v.audience = areaAudienceLine(t, f.audience[reachIndex(in.reach)]);
    }
    v.error = in.error.value_or(QString());
    // The button needs enough height as well as the full layout, which is why setHeight()
    // announces its changes.
    v.reachButton = !f.restricted && !in.compact && in.height >= kPublicAreaReachMinimumHeight;
    v.reachEnabled = !in.busy;
    v.reachLabel = areaLabel(t, in.reach);
    v.composer = !f.restricted && !in.aidOnly;
    v.composerEnabled = mayPublish && !in.busy;
    v.optionsEnabled = !in.busy;
    v.sending = in.publishing;
    return v;
}

// Describes the sheet as it stands when opened. It is a snapshot: later changes to the page do not
// reach a sheet that is already showing.
PublicOptionsSheet decidePublicOptions(const PublicAreaInputs &in, const QString &composerText,
                                       const AppLocalizations &t)
{
    static const PublicAreaFacts none;
    const PublicAreaFacts &f = in.facts ? *in.facts : none;
    const bool mayPublish = !in.busy && f.communicationAllowed && f.discoverable;
    PublicOptionsSheet sheet;
    for (const wendl::AreaReach reach : kReaches) {
        // The hop count, written as a string, is the sheet's answer for a reach.
        // showPublishOptions() parses it back, so these values must remain numbers while the other
        // choices remain words.
        sheet.reaches.append(QVariantMap{{QStringLiteral("value"), QString::number(wendl::hops(reach))},
                                         {QStringLiteral("label"), areaLabel(t, reach)},
                                         {QStringLiteral("selected"), reach == in.reach}});
    }
    sheet.audience = areaAudienceLine(t, f.audience[reachIndex(in.reach)]);
    sheet.aidEnabled = mayPublish;
    sheet.talkie = f.voiceOffered;
    // An alert is sent with the composer's words, and send() drops blank text, so a draft of
    // spaces leaves this entry disabled.
    sheet.alertEnabled = mayPublish && !composerText.trimmed().isEmpty();
    return sheet;
}

int AreaPostListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(ids_.size());
}

// Rows carry nothing but the post's id; the contents are looked up through the page's row(). A
// post whose contents change under the same id therefore causes no model signal, and the page's
// changed() announces it.
QVariant AreaPostListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= ids_.size() || role != postIdRole) {
        return {};
    }
    return ids_.at(index.row());
}

QHash<int, QByteArray> AreaPostListModel::roleNames() const
{
    return {{postIdRole, "postId"}};
}

// Turns the present rows into the wanted ones by single removals, moves and insertions instead of
// a reset, so that a view can keep the rows that stay. From a, b, c to c, a, d: b is removed, c
// moves to 0, a already fits, d is inserted at 2. Ids are expected to be unique.
void AreaPostListModel::setIds(const QStringList &ids)
{
    // Going backwards keeps the indexes of the rows still to be checked unchanged after a removal.
    for (qsizetype i = ids_.size() - 1; i >= 0; --i) {
        if (!ids.contains(ids_.at(i))) {
            beginRemoveRows(QModelIndex(), int(i), int(i));
            ids_.removeAt(i);
            endRemoveRows();
        }
    }
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (i < ids_.size() && ids_.at(i) == ids.at(i)) {
            continue;
        }
        // Rows before i already match, so the search starts at i. A result of -1 means a new id
        // and leads to the insertion below.
        const qsizetype at = ids_.indexOf(ids.at(i), i);
        if (at > i) {
            // The row moves upwards, so the destination is simply i; Qt's extra one for the target
            // applies when moving down within the same parent.
            beginMoveRows(QModelIndex(), int(at), int(at), QModelIndex(), int(i));
            ids_.move(at, i);
            endMoveRows();
        } else {
            beginInsertRows(QModelIndex(), int(i), int(i));
            ids_.insert(i, ids.at(i));
            endInsertRows();
        }
    }
}

PublicAreaPage::PublicAreaPage(QObject *parent) : QObject(parent)
{
    // The interval is set here, but the timer starts only in attach(), once there is a transport
    // to read.
    refresh_.setInterval(kPublicAreaRefreshMs);
    connect(&refresh_, &QTimer::timeout, this, &PublicAreaPage::refresh);
}

PublicAreaPage::~PublicAreaPage() = default;

void PublicAreaPage::componentComplete()
{
    LocaleController::followCatalogue(this, [this](std::shared_ptr<const AppLocalizations> texts) {
        texts_ = std::move(texts);
        // The catalogue may arrive before the services are attached. The texts are then just kept,
        // and the apply() at the end of attach() uses them.
        if (services_) {
            apply();
        }
    });
    // No exception may leave QML's construction; a page without its transport lists nothing.
    PageModel::attach(this, lcPages, "Failed to attach the public area page to its services:",
                      [&](AppServices &services) { attach(services, texts_); });
}

// Connects the page to its services. The transport is required and its absence raises; policy,
// login, restriction and blacklist are optional and merely go unobserved when missing.
void PublicAreaPage::attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts)
{
    services_ = &services;
    if (texts) {
        texts_ = std::move(texts);
    }
    if (!texts_) {
        texts_ = lookupAppLocalizations(u"en");
    }
    transport_ = registeredOrNone<AreaTransport>(services);
    if (!transport_) {
        wendl::raise<wendl::StateError>("No transport service is registered");
    }
    policy_ = registeredOrNone<CommunityPolicyService>(services);
    login_ = registeredOrNone<TransportLogin>(services);
    // Every value the page shows that announces its changes rebuilds it; the rest (flags, custody,
    // audience) follows with the posts and the periodic refresh.
    observers_.clear();
    // The notifiers go through schedule() rather than calling apply() directly, so a burst of
    // changes costs one rebuild.
    const auto again = [this] { schedule(); };
    observers_.push_back(transport_->bindableAreaPosts().addNotifier(again));
    // A reply's chat request and its pairing decide the aid cards' chat button.
    observers_.push_back(transport_->bindablePairingRevision().addNotifier(again));
    observers_.push_back(transport_->bindableConnectionRequests().addNotifier(again));
    if (login_) {
        observers_.push_back(login_->bindableCommunicationAllowed().addNotifier(again));
        observers_.push_back(login_->bindableDiscoverable().addNotifier(again));
    }
    if (policy_) {
        observers_.push_back(policy_->bindableHiddenContentIds().addNotifier(again));
        observers_.push_back(policy_->bindableMutedAuthorIds().addNotifier(again));
        observers_.push_back(policy_->bindablePublicNoticeAcknowledged().addNotifier(again));
    }
    if (const std::shared_ptr<ContactRestriction> restriction = registeredOrNone<ContactRestriction>(services)) {
        observers_.push_back(restriction->bindableRestricted().addNotifier(again));
    }
    if (const std::shared_ptr<BlacklistService> blocks = registeredOrNone<BlacklistService>(services)) {
        observers_.push_back(blocks->bindableBlacklist().addNotifier(again));
    }
    // Custody and the audience estimate announce nothing of their own: two small bindings over
    // what they read follow them.
    custody_.setBinding([transport = transport_] { return transport->areaRelayCounts(); });
    observers_.push_back(custody_.addNotifier(again));
    // Each estimate is read inside the binding so that the properties it depends on are tracked.
    // The resulting list serves only to detect a change: gather() asks the transport again for the
    // values shown.
    audience_.setBinding([transport = transport_] {
        QList<int> estimates;
        for (const wendl::AreaReach reach : kReaches) {
            estimates.append(transport->estimatedAreaAudience(reach));
        }
        return estimates;
    });
    observers_.push_back(audience_.addNotifier(again));
    observers_.push_back(transport_->bindableBleLinkCount().addNotifier(again));
    observers_.push_back(transport_->bindableConnectedLanSessions().addNotifier(again));
    refresh_.start();
    apply();
}

// Reads everything the decisions need in one pass, so that the view, the cards and the send checks
// work from the same snapshot until the next apply().
PublicAreaFacts PublicAreaPage::gather() const
{
    PublicAreaFacts f;
    if (!transport_ || !texts_) {
        return f;
    }
    try {
        const QStringList hidden = policy_ ? policy_->hiddenContentIds() : QStringList();
        f.restricted = transport_->restrictedContacts();
        // Without a login service both values are false, which leaves the page readable but
        // disables publishing.
        f.communicationAllowed = login_ && login_->bindableCommunicationAllowed().value();
        f.discoverable = login_ && login_->discoverable();
        for (std::size_t i = 0; i < kReaches.size(); ++i) {
            f.audience[i] = transport_->estimatedAreaAudience(kReaches[i]);
        }
        const QMap<QString, int> custody = transport_->areaRelayCounts();
        for (const wendl::AreaPost &post : transport_->visibleAreaPosts()) {
            if (hidden.contains(post.id())) {
                continue;
            }
            AreaCardRow row{post, expressText(*texts_, post.express(), post.text()), post.profile().name, {}};
            AreaPostFacts &facts = row.facts;
            facts.own = transport_->isOwnAreaPost(post);
            facts.flagged = transport_->isAreaFlagged(post);
            facts.custody = custody.value(post.id(), 0);
            // Custody counts are added in the order of the post's updates, so the two lists match
            // by index. An update unknown to the map counts as 0.
            for (const wendl::AreaPost &update : post.updates()) {
                facts.updateCustody.push_back(custody.value(update.id(), 0));
            }
            // The reply state is asked for on aid posts only; other posts keep the defaults of
            // these fields.
            if (post.aid()) {
                facts.canReply = transport_->canReplyToAreaPost(post);
                facts.replyPending = transport_->areaReplyPending(post);
                facts.replyRequest = transport_->areaReplyRequest(post);
            }
            facts.mayUseVoice = post.voice() && transport_->mayUseAreaVoice(post);
            f.rows.push_back(std::move(row));
        }
        f.voiceOffered = voiceService() && transport_->areaVoicePermitted();
    } catch (...) {
        qCWarning(lcPages).noquote() << "The public area could not be read:"
                                     << wendl::describeException(std::current_exception());
    }
    return f;
}

bool PublicAreaPage::voiceService() const
{
    return services_ && services_->contains<AreaVoiceService>();
}

void PublicAreaPage::refresh()
{
    apply();
}

// Merges several notifications into one queued apply(). Three properties changing before control
// returns to the event loop give one rebuild. Waiting for the loop also lets the change that
// notified finish first, and Qt drops the call if the page is destroyed meanwhile.
void PublicAreaPage::schedule()
{
    if (applyPosted_) {
        return;
    }
    applyPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before apply(), so that a change announced during the rebuild can queue
            // another one.
            applyPosted_ = false;
            apply();
        },
        Qt::QueuedConnection);
}

// The single place where facts, list and view are brought together. The facts are replaced first,
// since decided() reads them, and the list is updated before changed() is emitted, so listeners
// find both in step.
void PublicAreaPage::apply()
{
    // Reading the bindings keeps them evaluated, so that their next change notifies again.
    (void)custody_.value();
    (void)audience_.value();
    facts_ = gather();
    // Revealed marks are kept for posts still gathered, whether or not the aid filter shows them.
    // A post that leaves the facts loses its mark and would have to be revealed again on its
    // return.
    QSet<QString> listed;
    for (const AreaCardRow &row : facts_.rows) {
        listed.insert(row.post.id());
    }
    revealed_.intersect(listed);
    const PublicAreaView view = decided();
    list_.setIds(view.postIds);
    Q_EMIT changed();
    // The focus is requested once in the page's life, when the wanted post first appears in the
    // shown list. Until then each apply() checks again, so a post that arrives late is still
    // focused.
    if (!focusDone_ && postId_ && view.postIds.contains(*postId_)) {
        focusDone_ = true;
        focusPending_ = true;
        Q_EMIT focusRequested();
    }
}

// Repeats the focus request one time, for a listener that could not act on the first. Further
// calls do nothing.
void PublicAreaPage::focusShown()
{
    if (focusPending_) {
        focusPending_ = false;
        Q_EMIT focusRequested();
    }
}

// The facts are passed by address, so the inputs are for immediate use and must not be kept beyond
// the next apply().
PublicAreaInputs PublicAreaPage::inputs() const
{
    PublicAreaInputs in;
    in.facts = &facts_;
    in.embedded = embedded_;
    in.compact = compact_;
    in.height = height_;
    in.reach = reach_;
    in.busy = busy_;
    in.publishing = publishing_;
    in.aidOnly = aidOnly_;
    in.error = error_;
    return in;
}

PublicAreaView PublicAreaPage::decided() const
{
    return texts_ ? decidePublicArea(inputs(), *texts_) : PublicAreaView{};
}

// Empty until the texts are known. Some entries, such as inPersonHint and invisible, carry their
// text instead of a flag and are an empty string when not to be shown.
QVariantMap PublicAreaPage::view() const
{
    if (!texts_) {
        return {};
    }
    const PublicAreaView v = decided();
    return {
        {QStringLiteral("appBar"), v.appBar},
        {QStringLiteral("title"), texts_->areaTitle()},
        {QStringLiteral("sosTooltip"), texts_->sosSend()},
        {QStringLiteral("communityTooltip"), texts_->communityTitle()},
        {QStringLiteral("aidChip"), v.aidChip},
        {QStringLiteral("aidChipLabel"), texts_->aidTitle()},
        {QStringLiteral("aidOnly"), aidOnly_},
        {QStringLiteral("aidCreate"), v.aidCreate},
        {QStringLiteral("aidCreateLabel"), texts_->aidCreate()},
        {QStringLiteral("aidCreateEnabled"), v.aidCreateEnabled},
        {QStringLiteral("inPersonHint"), v.inPersonHint ? texts_->inPersonContactsOnlyHint() : QString()},
        {QStringLiteral("invisible"), v.invisibleButton ? texts_->areaInvisible() : QString()},
        {QStringLiteral("empty"), v.empty},
        {QStringLiteral("audience"), v.audience},
        {QStringLiteral("error"), v.error},
        {QStringLiteral("reachButton"), v.reachButton},
        {QStringLiteral("reachEnabled"), v.reachEnabled},
        {QStringLiteral("reachLabel"), v.reachLabel},
        {QStringLiteral("composer"), v.composer},
        {QStringLiteral("composerEnabled"), v.composerEnabled},
        {QStringLiteral("optionsEnabled"), v.optionsEnabled},
        {QStringLiteral("optionsTooltip"), texts_->areaPublishOptions()},
        {QStringLiteral("sending"), v.sending},
        {QStringLiteral("compact"), v.compact},
    };
}

// The pointer leads into facts_.rows, which apply() replaces, so it must not be held across a
// rebuild or a wait. Null means the id is not among the gathered posts.
const AreaCardRow *PublicAreaPage::row(const QString &postId) const
{
    for (const AreaCardRow &row : facts_.rows) {
        if (row.post.id() == postId) {
            return &row;
        }
    }
    return nullptr;
}

void PublicAreaPage::reveal(const QString &postId)
{
    if (row(postId) && !revealed_.contains(postId)) {
        revealed_.insert(postId);
        Q_EMIT changed();
    }
}

void PublicAreaPage::setEmbedded(bool embedded)
{
    if (embedded != embedded_) {
        embedded_ = embedded;
        Q_EMIT changed();
    }
}

void PublicAreaPage::setCompact(bool compact)
{
    if (compact != compact_) {
        compact_ = compact;
        Q_EMIT changed();
    }
}

void PublicAreaPage::setPostId(const QString &postId)
{
    const std::optional<QString> next = postId.isEmpty() ? std::nullopt : std::optional<QString>(postId);
    if (next != postId_) {
        postId_ = next;
        // Before attach() there are no facts to search; the id then waits for the first apply().
        // Afterwards the rebuild lets a post already in the list be focused at once.
        if (services_) {
            apply();
        }
    }
}

void PublicAreaPage::setHeight(double height)
{
    if (height != height_) {
        height_ = height;
        Q_EMIT changed();
    }
}

void PublicAreaPage::setDraft(const QString &draft)
{
    if (draft != draft_) {
        draft_ = draft;
        Q_EMIT draftChanged();
    }
}

void PublicAreaPage::setScreen(QObject *screen)
{
    if (screen != screen_) {
        screen_ = screen;
        Q_EMIT changed();
    }
}

QObject *PublicAreaPage::context() const
{
    // Without a screen the page itself serves as the dialogs' context. The cast is needed because
    // this method is const while the dialogs take a mutable object.
    return screen_ ? screen_.data() : const_cast<PublicAreaPage *>(this);
}

void PublicAreaPage::setAidOnly(bool on)
{
    if (on != aidOnly_) {
        aidOnly_ = on;
        // A full apply() is needed here, unlike in the layout setters, because the filter changes
        // which ids the list holds and their order.
        apply();
    }
}

// busy blocks the controls through a whole flow, while publishing marks just the part in which the
// post is being sent. A confirmation on screen is therefore busy without showing as sending.
void PublicAreaPage::setBusy(bool busy, bool publishing)
{
    busy_ = busy;
    publishing_ = publishing;
    Q_EMIT changed();
}

void PublicAreaPage::showError(const QString &text)
{
    error_ = text;
    Q_EMIT changed();
    Q_EMIT scrollToEnd(false);
}

void PublicAreaPage::runFlow(QCoro::Task<> flow)
{
    wendl::runDetached(std::move(flow), QStringLiteral("public area flow"));
}

// Publishes a preset or the draft: checks, asks where needed, acknowledges the notice, then hands
// the post to the transport. The early checks return before busy is set, so they have nothing to
// undo.
QCoro::Task<> PublicAreaPage::send(AreaSendOptions options)
{
    if (busy_ || !transport_ || !texts_) {
        co_return;
    }
    const QString text = options.preset.value_or(draft_).trimmed();
    if (text.isEmpty()) {
        co_return;
    }
    // The composer's state may be out of step with the facts, and presets and alerts arrive by
    // other ways, so the conditions are checked here as well.
    if (facts_.restricted || !facts_.communicationAllowed || !facts_.discoverable) {
        co_return;
    }
    if (!areaTextFits(text)) {
        showError(texts_->areaTooLong());
        co_return;
    }
    // Keeps the draft as it was at the start, because the field can change during the waits. The
    // comparison after publishing decides whether it may be cleared.
    const QString remembered = draft_;
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::shared_ptr<AreaTransport> transport = transport_;
    const std::shared_ptr<CommunityPolicyService> policy = policy_;
    const std::shared_ptr<const AppLocalizations> t = texts_;
    error_.reset();
    setBusy(true, false);

    const bool acknowledged = policy && policy->publicNoticeAcknowledged();
    // An alert is confirmed even when the notice was acknowledged earlier; an ordinary post asks
    // only until then. Without a policy service nothing counts as acknowledged, so each ordinary
    // post asks. publicConfirmed skips the question in both cases.
    if (!options.publicConfirmed && (options.alert || !acknowledged)) {
        const QString title = options.alert ? t->areaAlert() : t->areaTitle();
        const QString body = options.alert ? t->areaAlertNotice() + QStringLiteral("\n\n") + t->outdoorSafetySummary() +
                                                 QStringLiteral("\n\n") + t->areaIntro()
                                           : t->areaIntro();
        QCoro::Task<bool> asking = hooks_.confirm ? hooks_.confirm(context(), title, body)
                                                  : _confirm(context(), title, body);
        const bool confirmed = co_await std::move(asking);
        if (!alive.alive()) {
            co_return;
        }
        if (!confirmed) {
            setBusy(false, false);
            co_return;
        }
    }
    if (policy) {
        co_await policy->acknowledgePublicNotice();
        if (!alive.alive()) {
            co_return;
        }
    }
    setBusy(true, true);
    std::optional<QString> failure;
    try {
        AreaPublishOptions publish;
        publish.alert = options.alert;
        QCoro::Task<wendl::AreaPost> publishing = transport->publishArea(text, options.express, reach_, publish);
        co_await std::move(publishing);
    } catch (const wendl::StateError &error) {
        // The rate limit is recognised by the error's exact message, so that wording must stay the
        // same where it is raised; otherwise the user gets the general error instead of the
        // request to wait.
        failure = error.message() == QLatin1String("Public rate limit") ? t->areaWait() : t->error_generic();
    } catch (...) {
        logAreaScreenFailure(services_, QStringLiteral("A public post failed: ") +
                                  wendl::describeException(std::current_exception()));
        failure = t->error_generic();
    }
    if (!alive.alive()) {
        co_return;
    }
    if (failure) {
        showError(*failure);
    } else {
        // A preset never came from the field, so it leaves the draft alone. Words typed while the
        // post was on its way also stay: "Hello" sent and then edited to "Hello again" is not
        // cleared.
        if (!options.preset && draft_ == remembered) {
            setDraft(QString());
        }
        Q_EMIT scrollToEnd(true);
    }
    setBusy(false, false);
}

// busy is not set while the picker is open; send() sets it later. That is why the page's state is
// checked again after the choice.
QCoro::Task<> PublicAreaPage::express()
{
    if (busy_ || !texts_) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    const wendl::AreaReach before = reach_;
    QCoro::Task<std::optional<wendl::ExpressMessage>> picking =
        hooks_.expressPicker ? hooks_.expressPicker(context()) : showExpressPicker(context(), true);
    const std::optional<wendl::ExpressMessage> chosen = co_await std::move(picking);
    // The pick was made for the reach shown at the start. If the reach has changed since, the
    // message is dropped rather than sent to a different range.
    if (!chosen || !alive.alive() || reach_ != before) {
        co_return;
    }
    AreaSendOptions options;
    options.preset = LocalizedExpressMessage::text(*chosen, *texts_);
    options.express = wendl::code(*chosen);
    options.publicConfirmed = true;
    co_await send(std::move(options));
}

QCoro::Task<> PublicAreaPage::showPublishOptions()
{
    if (busy_ || !texts_) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    PublicOptionsSheet sheet = decidePublicOptions(inputs(), draft_, *texts_);
    QCoro::Task<std::optional<QString>> asking =
        hooks_.options ? hooks_.options(context(), std::move(sheet)) : showOptionsSheet(context(), std::move(sheet));
    const std::optional<QString> choice = co_await std::move(asking);
    if (!choice || !alive.alive()) {
        co_return;
    }
    bool number = false;
    // Words and reaches share one answer. "alert" fails to parse and gives 0 with number false, so
    // the flag must be tested too, or the 0 could be taken for a hop count.
    const std::optional<wendl::AreaReach> reach = wendl::areaReachOf(choice->toLongLong(&number));
    if (number && reach) {
        // No new facts are needed: the estimates for all reaches were already gathered, so
        // announcing the change is enough for the audience line to follow.
        reach_ = *reach;
        Q_EMIT changed();
    } else if (*choice == QLatin1String("alert")) {
        AreaSendOptions options;
        options.alert = true;
        co_await send(std::move(options));
    } else if (*choice == QLatin1String("aid")) {
        co_await showAidComposer();
    } else if (*choice == QLatin1String("talkie")) {
        if (hooks_.openTalkie) {
            hooks_.openTalkie(context());
        } else {
            wendl::runDetached(showPublicTalkie(QPointer<QObject>(context())), QStringLiteral("public talkie"));
        }
    }
}

QCoro::Task<> PublicAreaPage::showAidComposer()
{
    if (busy_) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // Stays busy for as long as the composer is open, which holds back the page's other publishing
    // flows.
    setBusy(true, false);
    std::function<QCoro::Task<>(AidDraft)> publish =
        [page = QPointer<PublicAreaPage>(this), alive, transport = transport_, policy = policy_](AidDraft draft) {
            return publishAid(page, alive, transport, policy, std::move(draft));
        };
    QCoro::Task<> composing = hooks_.aidComposer ? hooks_.aidComposer(context(), std::move(publish))
                                                 : wendloper::showAidComposer(context(), std::move(publish));
    co_await std::move(composing);
    if (alive.alive()) {
        setBusy(false, false);
    }
}

void PublicAreaPage::openSos()
{
    wendl::runDetached(showSosDialog(context()), QStringLiteral("SOS from the public area"));
}

void PublicAreaPage::openCommunity()
{
    // Without a registered AppUi there is nowhere to open a page, and the request is ignored.
    if (services_ && services_->contains<AppUi>()) {
        services_->read<AppUi>().open(qmlPageBuilder(kCommunityPageUrl, QStringLiteral("The community page"),
                                                     {{QStringLiteral("acceptanceRequired"), false}}));
    }
}

void PublicAreaPage::openSettings()
{
    if (services_ && services_->contains<AppUi>()) {
        services_->read<AppUi>().open(qmlPageBuilder(kSettingsPageUrl, QStringLiteral("The settings page"),
                                                     {{QStringLiteral("embedded"), false}}));
    }
}

} // namespace wendloper
