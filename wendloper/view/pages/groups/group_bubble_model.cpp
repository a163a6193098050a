/*
 * Turns one stored group message into the values its bubble shows, carries out the actions chosen
 * on it, and drives the attachment tile. A new page, message id or revision reruns refresh(),
 * which caches the record, the message and the decided view; the getters format from that cache.
 * The action names written by actionsNow() are the ones selectNow() compares with, so both must
 * change together. The tile keeps separate state: it asks the media service for the file's
 * presentation and asks again when the service's revision moves. After a wait, a model's own
 * members are used only while its liveness watch still holds.
 */
#include "view/pages/groups/group_bubble_model.h"

#include "view/pages/groups/group_actions.h"
#include "view/pages/groups/group_chat_page_model.h"
#include "view/pages/groups/group_media_screens.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "platform/clipboard.h"
#include "platform/file_opener.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/pages/chat/chat_bubble_decisions.h"
#include "view/pages/chat/chat_bubble_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/toolkit_menu_labels.h"
#include "view/widgets/popup_host.h"

#include "core/async.h"
#include "core/errors.h"
#include "features/social/nickname_rules.h"

#include <QFile>
#include <QUrl>

namespace wendloper {

namespace {

// Gives null both for absent services and for a type that is not registered, so callers test a
// single pointer. The contains() check comes first, which makes each service optional here.
template<typename T>
std::shared_ptr<T> registered(const AppServices *services)
{
    return services && services->contains<T>() ? services->readShared<T>() : nullptr;
}

// `name` is the key that comes back through select(), so it stays untranslated; `label` is the
// text to display. Both C strings are read as Latin-1.
QVariantMap action(const char *name, const QString &label, const char *icon)
{
    return QVariantMap{{QStringLiteral("name"), QString::fromLatin1(name)},
                       {QStringLiteral("label"), label},
                       {QStringLiteral("iconName"), QString::fromLatin1(icon)}};
}

// Shows the text without a title. When no AppUi is registered the text is dropped silently, so
// nothing may depend on the user having seen it.
void snack(AppServices *services, const QString &text)
{
    if (const std::shared_ptr<AppUi> ui = registered<AppUi>(services)) {
        ui->message(QString(), text);
    }
}

} // namespace

GroupBubbleModel::GroupBubbleModel(QObject *parent) : QObject(parent) {}

GroupBubbleModel::~GroupBubbleModel() = default;

// The pointer is stored before refresh(), which reads everything through page_. Assigning the page
// already held does nothing and emits no signal.
void GroupBubbleModel::setPage(GroupChatPageModel *page)
{
    if (page != page_) {
        page_ = page;
        refresh();
    }
}

void GroupBubbleModel::setMessageId(const QString &messageId)
{
    if (messageId != messageId_) {
        messageId_ = messageId;
        refresh();
    }
}

// refresh() never reads the number itself; a different value is just the trigger to look the
// message up again. The page's rebuild() raises its own counter whenever it has fetched the record
// anew.
void GroupBubbleModel::setRevision(int revision)
{
    if (revision != revision_) {
        revision_ = revision;
        refresh();
    }
}

// Fetches record and message together, because message_ is a bare pointer to a message held by the
// record; keeping a share in record_ keeps that pointer valid after the page moves on to a newer
// record.
void GroupBubbleModel::refresh()
{
    record_ = page_ ? page_->record() : nullptr;
    message_ = page_ ? page_->message(messageId_) : nullptr;
    const std::shared_ptr<const AppLocalizations> texts = page_ ? page_->texts() : nullptr;
    // Happens before a page is set, for an id the record does not hold, or without texts.
    // changed() is emitted here too, so that bindings read the emptied view.
    if (!message_ || !record_ || !texts) {
        view_ = GroupBubbleView();
        Q_EMIT changed();
        return;
    }
    // A message without an author reads as an empty id, so it counts as someone else's whenever
    // the local member id is known. mine_ and text_ are set first because decideGroupBubble()
    // takes both.
    mine_ = wendl::json::textField(*message_, "author").value_or(QString()) == page_->localMemberId();
    text_ = groupDisplayText(*message_, *texts);
    author_ = groupAuthorName(*record_, *message_);
    view_ = decideGroupBubble(*message_, record_->messages, mine_, text_, *texts);
    Q_EMIT changed();
}

QString GroupBubbleModel::headerTitle() const
{
    const std::shared_ptr<const AppLocalizations> texts = page_ ? page_->texts() : nullptr;
    if (!texts) {
        return QString();
    }
    // SOS is tested first, so a message flagged as both SOS and safety gets the SOS title; one
    // with neither flag gets an empty title.
    return view_.sos ? texts->sosTitle() : view_.safety ? texts->safetyTitle() : QString();
}

// Built anew on each read from the cached view, with the page's current texts. Without texts the
// list is empty even when the view holds updates.
QVariantList GroupBubbleModel::updates() const
{
    const std::shared_ptr<const AppLocalizations> texts = page_ ? page_->texts() : nullptr;
    QVariantList list;
    if (!texts) {
        return list;
    }
    for (const GroupUpdateEntry &update : view_.updates) {
        // authorUpdateLines() takes a SosUpdateEntry, so the view's millisecond time is wrapped in
        // a Timestamp here.
        const SosUpdateEntry entry{update.status, wendl::Timestamp::fromMillis(update.time), update.text};
        const AuthorUpdateLines lines = authorUpdateLines(entry, *texts, texts->localeName());
        list.append(QVariantMap{
            {QStringLiteral("status"), wendl::name(entry.status)},
            {QStringLiteral("icon"), bubbleIconName(lines.icon)},
            {QStringLiteral("header"), lines.header},
            {QStringLiteral("body"), lines.body},
            {QStringLiteral("details"), lines.details},
        });
    }
    return list;
}

QString GroupBubbleModel::delayedText() const
{
    const std::shared_ptr<const AppLocalizations> texts = page_ ? page_->texts() : nullptr;
    // The view stores a catalogue key, not a sentence; the key is resolved on reading. An empty
    // key means there is nothing to show.
    return texts && !view_.delayedKey.isEmpty() ? texts->text(view_.delayedKey) : QString();
}

QVariantMap GroupBubbleModel::location() const
{
    const std::shared_ptr<const AppLocalizations> texts = page_ ? page_->texts() : nullptr;
    if (!view_.location || !texts) {
        return {};
    }
    return QVariantMap{
        {QStringLiteral("lines"), locationPointLines(*view_.location, *texts)},
        {QStringLiteral("openLabel"), texts->locationOpenMap()},
        {QStringLiteral("copyLabel"), texts->locationCopy()},
    };
}

// The stored time counts milliseconds since the epoch and is moved to the device's zone before
// formatting. For example, 3600000 is 01:00 UTC, so a device two hours ahead formats 03:00.
QString GroupBubbleModel::timeText() const
{
    const std::shared_ptr<const AppLocalizations> texts = page_ ? page_->texts() : nullptr;
    if (!message_ || !texts) {
        return QString();
    }
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(groupMessageTime(*message_)).toLocalTime();
    return isolatedTime(LocaleFormat::formatDate(QStringLiteral("jm"), texts->localeName(), local));
}

QString GroupBubbleModel::actionsLabel() const
{
    const std::shared_ptr<const AppLocalizations> texts = page_ ? page_->texts() : nullptr;
    return texts ? texts->messageActions() : QString();
}

// Answers with nothing for a missing service, a message without an attachment and a failed request
// alike. The failure is logged and swallowed so that the action menu and the info lines still open
// without file details.
QCoro::Task<std::optional<GroupFilePresentation>> GroupBubbleModel::presentationOrNone()
{
    // A null page leads to a null service, so the test below also covers the use of page_ further
    // down.
    const std::shared_ptr<GroupMediaScreens> media = registered<GroupMediaScreens>(page_ ? page_->services() : nullptr);
    const wendl::Json *field = message_ ? wendl::json::field(*message_, "attachment") : nullptr;
    if (!media || !field || !field->is_object()) {
        co_return std::nullopt;
    }
    try {
        QCoro::Task<std::optional<GroupFilePresentation>> asking = media->presentation(page_->groupId(), messageId_);
        std::optional<GroupFilePresentation> found = co_await std::move(asking);
        co_return found;
    } catch (...) {
        qCWarning(lcPages).noquote() << "A group file's presentation failed:"
                                     << wendl::describeException(std::current_exception());
    }
    co_return std::nullopt;
}

void GroupBubbleModel::openActions()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // The lambda captures nothing and takes `self` and the watch as parameters. Parameters are
    // copied into the coroutine frame, whereas captures would live in the temporary lambda, which
    // is gone once the coroutine first suspends.
    wendl::runDetached([](GroupBubbleModel *self, wendl::Liveness::Watch alive) -> QCoro::Task<> {
        const QVariantList actions = co_await self->actionsNow();
        // actionsNow() gives an empty list only when the model, page or message went away while it
        // waited; otherwise copy and info are present.
        if (alive.alive() && !actions.isEmpty()) {
            Q_EMIT self->actionsReady(actions);
        }
    }(this, alive), QStringLiteral("Opening a group message's actions"));
}

// Entries are appended in menu order: stop, end SOS, copy, info, report, block. Another member's
// plain message with no transfer to stop gives copy, info, report and block; one's own gives copy
// and info.
QCoro::Task<QVariantList> GroupBubbleModel::actionsNow()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::optional<GroupFilePresentation> presentation = co_await presentationOrNone();
    // The wait above may outlast the page or the message, so both are tested again. The watch
    // comes first because the other two tests read members of this object.
    if (!alive.alive() || !page_ || !message_) {
        co_return QVariantList();
    }
    const std::shared_ptr<const AppLocalizations> texts = page_->texts();
    AppServices *services = page_->services();
    QVariantList actions;
    if (groupStopOffered(mine_, *message_, presentation)) {
        actions.append(action("stop", texts->fileStopAction(), "stop_circle"));
    }
    // Ending is offered only on one's own SOS that has not ended, and only when SosEnding can map
    // this message id to a batch, since selectNow() needs that batch to act.
    if (mine_ && view_.sos && !view_.ended) {
        const std::shared_ptr<SosEnding> ending = registered<SosEnding>(services);
        if (ending && ending->batchForReference(messageId_)) {
            actions.append(action("sosEnd", texts->sosEndAction(), "check_circle_outline"));
        }
    }
    // This label comes from the toolkit's own menu labels rather than the catalogue. A locale name
    // that does not parse falls back to English.
    actions.append(
        action("copy", ToolkitMenuLabels::of(AppLocale::parse(texts->localeName()).value_or(AppLocale(u"en"))).copy,
               "content_copy"));
    actions.append(action("info", texts->messageInfo(), "info_outline"));
    if (!mine_) {
        actions.append(action("report", texts->communityReport(), "outlined_flag"));
        actions.append(action("block", texts->block_user(), "block"));
    }
    co_return actions;
}

// The raw context becomes a QPointer in selectNow(), so a screen destroyed during a dialog or
// request reads as null instead of dangling.
void GroupBubbleModel::select(const QString &chosen, QObject *context)
{
    wendl::runDetached(selectNow(chosen, context), QStringLiteral("A group message action"));
}

// Prefers the full profile from the record. The fallback uses author_ as refresh() left it, so a
// report or a block can still name someone who has left the group.
wendl::PeerProfile GroupBubbleModel::authorProfile() const
{
    const QString authorId = message_ ? wendl::json::textField(*message_, "author").value_or(QString()) : QString();
    if (record_) {
        if (const std::optional<wendl::PeerProfile> member = record_->member(authorId)) {
            return *member;
        }
    }
    // A member the manifest no longer holds: the id and the shown name, without keys.
    wendl::PeerProfile profile;
    profile.id = authorId;
    profile.name = author_;
    return profile;
}

// Runs the one branch whose name matches; an unknown name does nothing. The ids, texts and
// services are copied before any wait, so confirming a stop acts on the message that was chosen
// even if the bubble has been given another one meanwhile.
QCoro::Task<> GroupBubbleModel::selectNow(QString chosen, QPointer<QObject> context)
{
    if (!page_ || !message_ || !context) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::shared_ptr<const AppLocalizations> texts = page_->texts();
    AppServices *services = page_->services();
    const QString groupId = page_->groupId();
    const QString messageId = messageId_;
    if (chosen == u"copy") {
        if (const std::shared_ptr<Clipboard> clipboard = registered<Clipboard>(services)) {
            clipboard->setText(text_);
        }
    } else if (chosen == u"info") {
        const std::optional<GroupFilePresentation> presentation = co_await presentationOrNone();
        // Record and message are read again after the wait, so the lines describe what the bubble
        // holds now. If either is gone, no info is reported.
        if (alive.alive() && context && record_ && message_) {
            Q_EMIT infoReady(texts->messageInfo(), groupInfoLines(*record_, *message_, author_, presentation, *texts),
                             texts->close());
        }
    } else if (chosen == u"stop") {
        const std::shared_ptr<GroupMediaScreens> media = registered<GroupMediaScreens>(services);
        const std::optional<wendl::GroupAttachment> attachment = groupMessageAttachment(*message_);
        if (!media) {
            co_return;
        }
        // The file's name serves as the dialog text, empty when the attachment cannot be read from
        // the message. The same wording is both title and button label.
        QCoro::Task<bool> asking = confirmGroupAction(context, texts->fileStopAction(),
                                                      attachment ? attachment->fileName() : QString(),
                                                      texts->fileStopAction());
        const bool confirmed = co_await std::move(asking);
        if (!confirmed || !context) {
            co_return;
        }
        try {
            co_await media->stopFile(groupId, messageId);
            snack(services, texts->fileStoppedLabel());
        } catch (...) {
            qCWarning(lcPages).noquote() << "Stopping a group file failed:"
                                         << wendl::describeException(std::current_exception());
            snack(services, texts->attachmentUnavailable());
        }
    } else if (chosen == u"sosEnd") {
        // The batch is looked up again rather than carried over from the menu, so choosing the
        // entry does nothing once the SOS no longer has one.
        const std::shared_ptr<SosEnding> ending = registered<SosEnding>(services);
        const std::optional<QString> batch = ending ? ending->batchForReference(messageId) : std::nullopt;
        if (batch) {
            co_await ending->showSosEnd(context, *batch);
        }
    } else if (chosen == u"report" && !mine_) {
        if (const std::shared_ptr<ContentReporting> reporting = registered<ContentReporting>(services)) {
            const wendl::PeerProfile author = authorProfile();
            // The report carries the message's raw "text" field, not the display text in text_,
            // and an empty string when the field is missing.
            ReportedContent content{messageId, wendl::json::textField(*message_, "text").value_or(QString()), author};
            QCoro::Task<> showing = reporting->showContentReport(context, content, QStringLiteral("group"), author.id);
            co_await std::move(showing);
        }
    } else if (chosen == u"block" && !mine_) {
        // blockGroupMember() asks for confirmation and shows its own error, so neither is done
        // here.
        co_await blockGroupMember(*services, context, authorProfile());
    }
}

GroupAttachmentTileModel::GroupAttachmentTileModel(QObject *parent) : QObject(parent) {}

GroupAttachmentTileModel::~GroupAttachmentTileModel() = default;

std::shared_ptr<GroupMediaScreens> GroupAttachmentTileModel::media() const
{
    return registered<GroupMediaScreens>(page_ ? page_->services() : nullptr);
}

std::shared_ptr<const AppLocalizations> GroupAttachmentTileModel::texts() const
{
    return page_ ? page_->texts() : nullptr;
}

void GroupAttachmentTileModel::setPage(GroupChatPageModel *page)
{
    if (page != page_) {
        page_ = page;
        bind();
    }
}

// Everything remembered about the earlier file is dropped, which forces request() past its
// shortcut. With a page and a non-empty id, the request that bind() starts has a higher number, so
// a late answer for the earlier message is discarded.
void GroupAttachmentTileModel::setMessageId(const QString &messageId)
{
    if (messageId != messageId_) {
        messageId_ = messageId;
        // Another message: the next build asks again.
        seenRevision_.reset();
        presentation_.reset();
        failed_ = false;
        settled_ = false;
        bind();
    }
}

// Ownership matters only when opening the file, so a change needs no new presentation request.
void GroupAttachmentTileModel::setMine(bool mine)
{
    if (mine != mine_) {
        mine_ = mine;
        Q_EMIT changed();
    }
}

QString GroupAttachmentTileModel::waitingLabel() const
{
    const std::shared_ptr<const AppLocalizations> catalogue = texts();
    return catalogue ? catalogue->messageWaitingFileLabel() : QString();
}

// Dropping the old notifier first ends the subscription to the previous page's service. The direct
// request() at the end is needed because addNotifier() reports later changes only, not the current
// value.
void GroupAttachmentTileModel::bind()
{
    revisionObserver_ = QPropertyNotifier();
    if (!page_ || messageId_.isEmpty()) {
        return;
    }
    if (const std::shared_ptr<GroupMediaScreens> service = media()) {
        revisionObserver_ = service->bindableRevision().addNotifier([this] { request(); });
    }
    request();
}

// Called on binding and on each move of the service's revision. The previous presentation stays in
// place until the new answer arrives, so the tile does not blank in between.
void GroupAttachmentTileModel::request()
{
    const std::shared_ptr<GroupMediaScreens> service = media();
    const std::optional<std::int64_t> revision =
        service ? std::optional<std::int64_t>(service->bindableRevision().value()) : std::nullopt;
    // Settled at revision 4 and bound again at 4, the tile just repeats changed(); at revision 5
    // it asks again. Without a service the revision is empty, and two empty ones also compare
    // equal.
    if (settled_ && seenRevision_ == revision && (revision || !service)) {
        Q_EMIT changed();
        return;
    }
    seenRevision_ = revision;
    // Numbers the request so that answers may arrive out of order: with 7 and 8 both under way,
    // the answer to 7 finds requestNumber_ at 8 and returns without storing anything.
    const int number = ++requestNumber_;
    if (!service) {
        // Without the service, a request that completes at once with nothing.
        presentation_.reset();
        failed_ = false;
        settled_ = true;
        Q_EMIT changed();
        return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // The service is passed as a shared pointer, so the coroutine keeps it alive while waiting,
    // even if the tile is destroyed.
    wendl::runDetached([](GroupAttachmentTileModel *self, std::shared_ptr<GroupMediaScreens> service, QString groupId,
                          QString messageId, int number, wendl::Liveness::Watch alive) -> QCoro::Task<> {
        std::optional<GroupFilePresentation> result;
        bool failed = false;
        // A failure becomes a flag instead of leaving the coroutine, so it passes the same
        // latest-request check as a result and can then be shown by the tile.
        try {
            result = co_await service->presentation(groupId, messageId);
        } catch (...) {
            failed = true;
        }
        // Only the latest request's answer is shown.
        if (!alive.alive() || number != self->requestNumber_) {
            co_return;
        }
        self->presentation_ = result;
        self->failed_ = failed;
        self->settled_ = true;
        Q_EMIT self->changed();
    }(this, service, page_->groupId(), messageId_, number, alive), QStringLiteral("A group file's presentation"));
}

std::optional<wendl::GroupAttachment> GroupAttachmentTileModel::attachment() const
{
    const wendl::Json *message = page_ ? page_->message(messageId_) : nullptr;
    return message ? groupMessageAttachment(*message) : std::nullopt;
}

GroupAttachmentContentView GroupAttachmentTileModel::content() const
{
    const std::optional<wendl::GroupAttachment> file = attachment();
    const std::shared_ptr<const AppLocalizations> catalogue = texts();
    if (!file || !catalogue) {
        return {};
    }
    // Opening is offered only when the last request succeeded and gave a local path; a file that
    // is still on its way has no path to open.
    const bool openAction = media() && presentation_ && presentation_->filePath && !failed_;
    return decideGroupAttachmentContent(*file, presentation_, failed_, opening_, openAction, *catalogue);
}

void GroupAttachmentTileModel::open()
{
    wendl::runDetached(openNow(), QStringLiteral("Opening a group file"));
}

// Each reason for not opening is raised as an exception, so one handler logs it and shows the same
// notice. No path inside the try block returns early, which is why the busy flag is cleared in one
// place at the end.
QCoro::Task<> GroupAttachmentTileModel::openNow()
{
    if (opening_ || !page_) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    AppServices *services = page_->services();
    const std::shared_ptr<const AppLocalizations> catalogue = texts();
    const std::shared_ptr<GroupMediaScreens> service = media();
    const std::optional<wendl::GroupAttachment> file = attachment();
    const QString groupId = page_->groupId();
    const QString messageId = messageId_;
    const bool mine = mine_;
    opening_ = true;
    Q_EMIT changed();
    try {
        // The presentation is requested afresh instead of using the cached one, because the path
        // may have changed since the tile was last drawn.
        const std::optional<GroupFilePresentation> current =
            service ? co_await service->presentation(groupId, messageId) : std::nullopt;
        if (!alive.alive() || !current || !current->filePath || !file) {
            wendl::raise<wendl::StateError>("File unavailable");
        }
        // A received file goes to the default application only when it is a document, whatever
        // its sender named it.
        QFile stored(*current->filePath);
        const QByteArray head = stored.open(QIODevice::ReadOnly) ? stored.read(kOpenCheckHeadBytes) : QByteArray();
        const std::shared_ptr<FileOpener> opener = registered<FileOpener>(services);
        // Both names must pass: the one given in the message and the stored path, which is what
        // the opener actually receives. Checking just one would let the other bring in a different
        // file type.
        if (!opener || !groupFileMayBeOpened(mine, file->fileName(), head) ||
            !groupFileMayBeOpened(mine, *current->filePath, head)) {
            wendl::raise<wendl::StateError>("File not opened");
        }
        const bool opened = co_await opener->open(QUrl::fromLocalFile(*current->filePath));
        if (!opened) {
            wendl::raise<wendl::StateError>("File not opened");
        }
        // Reached only after the opener reported success, so a received file that failed to open
        // stays unread. One's own files are not marked.
        if (!mine) {
            co_await service->markRead(groupId, messageId);
        }
    } catch (...) {
        qCWarning(lcPages).noquote() << "Opening a group file failed:"
                                     << wendl::describeException(std::current_exception());
        if (alive.alive() && catalogue) {
            snack(services, catalogue->attachmentUnavailable());
        }
    }
    if (alive.alive()) {
        opening_ = false;
        Q_EMIT changed();
    }
}

} // namespace wendloper
