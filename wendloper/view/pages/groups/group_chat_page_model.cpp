/*
 * Runs the conversation screen of one group: which messages are shown, posting text, quick
 * messages, files and meeting points, and leaving or blocking. attach() stores the services and
 * ties their changes to rebuild(), which fetches the record again, decides the view, raises the
 * revision and emits changed(). User actions run as detached coroutines that copy what they need
 * before waiting and check a liveness watch before touching the page again. Separate flags for
 * sending, attaching and reading are cleared only if the page still exists. close() ends the
 * subscriptions and makes later rebuilds and new posts return at once.
 */
#include "view/pages/groups/group_chat_page_model.h"

#include "view/pages/groups/group_actions.h"
#include "view/pages/groups/group_media_screens.h"
#include "view/pages/groups/groups_page_model.h"
#include "view/widgets/page_model.h"

#include "controller/app_service_context.h"
#include "controller/chat_ports.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "media/attachment_file.h"
#include "media/media_exceptions.h"
#include "platform/application_state.h"
#include "platform/file_picker.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "transport/ports/transport_ports.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/pages/groups/groups_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/talkie/talkie_openers.h"
#include "view/widgets/common/express_picker.h"
#include "view/widgets/common/meeting_point_dialog.h"

#include "core/async.h"
#include "core/errors.h"
#include "features/social/nickname_rules.h"

#include <QFileInfo>
#include <QQuickItem>
#include <QTimer>

namespace wendloper {

namespace {

// Null for a type that is not registered, which lets the page work with only some of its services
// present.
template<typename T>
std::shared_ptr<T> registered(const AppServices &services)
{
    return services.contains<T>() ? services.readShared<T>() : nullptr;
}

// Must be called from inside a catch block: it describes the exception being handled, and outside
// a handler there is none.
void logFailure(const char *what)
{
    qCWarning(lcPages).noquote() << what << wendl::describeException(std::current_exception());
}

} // namespace

GroupChatPageModel::GroupChatPageModel(QObject *parent) : QObject(parent) {}

// Destroying the page closes it too, so AppUi is not left with a group view registered for a dead
// object.
GroupChatPageModel::~GroupChatPageModel()
{
    close();
}

// QML calls this once the initial properties are set. A group id assigned earlier is simply
// stored, because rebuild() returns while there are no services; attach() then does the first real
// build.
void GroupChatPageModel::componentComplete()
{
    PageModel::attach(
        this, lcPages, "Failed to attach the group chat page to its services:",
        [&](AppServices &services) {
            attach(services, groupTexts(this));
        }, PageModel::Failure::warning);
}

void GroupChatPageModel::attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts)
{
    services_ = &services;
    texts_ = std::move(texts);
    transport_ = registered<GroupsTransport>(services);
    ui_ = registered<AppUi>(services);
    application_ = registered<ApplicationState>(services);
    // Without an application state the page counts as being in the foreground; otherwise it could
    // never mark anything read.
    resumed_ = !application_ || application_->resumed();
    // Clearing first keeps a repeated attach() from leaving two subscriptions that would each
    // rebuild.
    observers_.clear();
    // Shared by the subscriptions to groups, login, policy and media, since a change in any of
    // them can alter which messages or controls are shown.
    const auto again = [this] { rebuild(); };
    if (transport_) {
        observers_.push_back(transport_->bindableGroups().addNotifier(again));
        observers_.push_back(transport_->bindableGroupsAvailable().addNotifier(again));
        observers_.push_back(transport_->bindablePairingRevision().addNotifier(again));
    }
    if (const std::shared_ptr<TransportLogin> login = registered<TransportLogin>(services)) {
        observers_.push_back(login->bindableCommunicationAllowed().addNotifier(again));
    }
    if (const std::shared_ptr<CommunityPolicyService> policy = registered<CommunityPolicyService>(services)) {
        observers_.push_back(policy->bindableMutedAuthorIds().addNotifier(again));
        observers_.push_back(policy->bindableHiddenContentIds().addNotifier(again));
    }
    if (const std::shared_ptr<GroupMediaScreens> media = registered<GroupMediaScreens>(services)) {
        observers_.push_back(media->bindableAvailable().addNotifier(again));
    }
    if (application_) {
        observers_.push_back(application_->bindableResumed().addNotifier([this] {
            // The previous state is compared before it is overwritten, and resumed_ is updated
            // before rebuild(), which passes visible() on to AppUi.
            const bool resumed = application_->resumed();
            const bool becameResumed = resumed && !resumed_;
            resumed_ = resumed;
            // Only a return to the foreground rebuilds; leaving it blocks reads from now on.
            if (becameResumed) {
                rebuild();
            }
        }));
    }
    // The notifiers report later changes only, so the first view has to be built explicitly.
    rebuild();
}

void GroupChatPageModel::setGroupId(const QString &groupId)
{
    if (groupId != groupId_) {
        groupId_ = groupId;
        // No message count can be -1, so the next rebuild sees a change and considers scrolling,
        // even when the old and the new group both show 12 messages.
        lastCount_ = -1;
        rebuild();
    }
}

QString GroupChatPageModel::localMemberId() const
{
    return transport_ ? transport_->localGroupMemberId() : QString();
}

// Searches the messages one by one, skipping empty entries. The result belongs to the current
// record, so a caller that keeps it across a rebuild must hold the record as well.
const wendl::Json *GroupChatPageModel::message(const QString &messageId) const
{
    if (!record_) {
        return nullptr;
    }
    for (const wendl::GroupMessage &held : record_->messages) {
        if (held && wendl::json::textField(*held, "id") == messageId) {
            return held.get();
        }
    }
    return nullptr;
}

// The page counts as seen only when the application is in the foreground and this route is on top.
bool GroupChatPageModel::visible() const
{
    return resumed_ && routeCurrent_;
}

// Rebuilding reports the new visibility to AppUi and, on coming to the front, marks read what
// arrived while the page was covered.
void GroupChatPageModel::setRouteCurrent(bool current)
{
    if (current != routeCurrent_) {
        routeCurrent_ = current;
        rebuild();
    }
}

void GroupChatPageModel::rebuild()
{
    if (!services_ || !texts_ || closed_) {
        return;
    }
    // Cleared before the search, so a group no longer in the transport's list leaves a null record
    // and the view is decided without a group.
    record_.reset();
    if (transport_) {
        for (const PrivateGroup &group : transport_->bindableGroups().value()) {
            if (group.id == groupId_) {
                record_ = group.record;
                break;
            }
        }
    }
    const std::shared_ptr<TransportLogin> login = registered<TransportLogin>(*services_);
    GroupChatInputs inputs;
    inputs.group = record_.get();
    inputs.groupsAvailable = transport_ && transport_->groupsAvailable();
    // A missing login service counts as communication allowed, whereas a missing transport makes
    // the group neither available nor permitted.
    inputs.communicationAllowed = !login || login->communicationAllowed();
    inputs.permitted = transport_ && record_ && transport_->groupPermitted(groupId_);
    inputs.localMemberId = transport_ ? transport_->localGroupMemberId() : QString();
    // The view holds bare pointers to messages of record_, so both are always renewed in the same
    // pass; replacing only the record could leave rows() reading freed messages.
    view_ = decideGroupChat(inputs, groupMessageFilter(*services_));
    if (ui_) {
        ui_->setGroupView(this, groupId_, visible());
    }
    const int count = int(view_.shown.size());
    bool follow = false;
    // Scrolling is considered only when the number shown changes. Going from 12 to 13 asks
    // followsNewestMessage() with the stored offset; another rebuild at 13 leaves the reader's
    // position alone.
    if (count != lastCount_) {
        lastCount_ = count;
        follow = followsNewestMessage(scrollOffset_);
    }
    // Unread means written by someone else and not flagged as read; one's own messages never
    // count.
    const bool unread = std::any_of(view_.shown.begin(), view_.shown.end(), [&](const wendl::Json *message) {
        return wendl::json::textField(*message, "author").value_or(QString()) != inputs.localMemberId &&
               !wendl::json::isTrue(*message, "read");
    });
    // Raised before changed(), so bindings woken by the signal already read the new number.
    ++revision_;
    Q_EMIT changed();
    if (follow || unread) {
        const wendl::Liveness::Watch alive = alive_.watch();
        // After the frame that shows the change.
        QTimer::singleShot(0, this, [this, alive, follow, unread] {
            if (!alive.alive() || closed_) {
                return;
            }
            if (follow) {
                Q_EMIT scrollToNewest();
            }
            if (unread) {
                wendl::runDetached(readNow(), QStringLiteral("Marking a group read"));
            }
        });
    }
}

// The conditions are tested here and not in rebuild(), because the call arrives later from a timer
// and the page may have been covered, closed or sent to the background since. Messages left unread
// are picked up by the rebuild that follows its return.
QCoro::Task<> GroupChatPageModel::readNow()
{
    if (reading_ || !resumed_ || !routeCurrent_ || closed_ || !transport_) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    reading_ = true;
    // The local copy keeps the transport alive during the wait, even if the page is destroyed.
    const std::shared_ptr<GroupsTransport> transport = transport_;
    try {
        co_await transport->readGroup(groupId_);
    } catch (...) {
        logFailure("Marking a group read failed:");
    }
    if (alive.alive()) {
        reading_ = false;
    }
}

// Falls back to the generic title while the group is unknown, and to nothing before texts are
// attached.
QString GroupChatPageModel::title() const
{
    return record_ ? record_->name() : (texts_ ? texts_->groupTitle() : QString());
}

QString GroupChatPageModel::titleTooltip() const
{
    return wendl::isolatedNickname(title());
}

bool GroupChatPageModel::attachShown() const
{
    if (!view_.postingAllowed || !services_) {
        return false;
    }
    const std::shared_ptr<GroupMediaScreens> media = registered<GroupMediaScreens>(*services_);
    return media && media->bindableAvailable().value();
}

bool GroupChatPageModel::meetingShown() const
{
    return view_.postingAllowed && transport_ && !transport_->restrictedContacts();
}

// texts_ is used without a test because the keys come from a view decided in rebuild(), which does
// not run without texts.
QStringList GroupChatPageModel::notices() const
{
    QStringList out;
    for (const QString &key : view_.noticeKeys) {
        out.append(texts_->text(key));
    }
    return out;
}

// Walks the shown messages from back to front, so a, b, c become rows c, b, a. A row carries just
// the id and ownership; the bubble model looks up the rest by id.
QVariantList GroupChatPageModel::rows() const
{
    QVariantList out;
    const QString local = transport_ ? transport_->localGroupMemberId() : QString();
    for (auto it = view_.shown.rbegin(); it != view_.shown.rend(); ++it) {
        out.append(QVariantMap{
            {QStringLiteral("id"), wendl::json::textField(**it, "id").value_or(QString())},
            {QStringLiteral("mine"), wendl::json::textField(**it, "author").value_or(QString()) == local},
        });
    }
    return out;
}

void GroupChatPageModel::setDraft(const QString &draft)
{
    if (draft != draft_) {
        draft_ = draft;
        Q_EMIT draftChanged();
    }
}

// Only remembered, without a signal; the next rebuild with a changed count uses it to decide
// whether to follow.
void GroupChatPageModel::setScrollOffset(double offset)
{
    scrollOffset_ = offset;
}

void GroupChatPageModel::showError()
{
    if (services_ && texts_) {
        showGroupError(*services_, *texts_);
    }
}

void GroupChatPageModel::send()
{
    wendl::runDetached(sendNow(), QStringLiteral("Posting to a group"));
}

QCoro::Task<> GroupChatPageModel::sendNow()
{
    if (sending_ || closed_ || !transport_ || draft_.trimmed().isEmpty()) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // Kept untrimmed so it can be compared with the field afterwards. A draft of " hi " posts "hi"
    // and is cleared if the field still holds " hi "; after a failure the draft stays for another
    // try.
    const QString remembered = draft_;
    sending_ = true;
    Q_EMIT changed();
    const std::shared_ptr<GroupsTransport> transport = transport_;
    bool failed = false;
    try {
        QCoro::Task<QString> posting = transport->postGroup(groupId_, remembered.trimmed(), GroupPostOptions());
        co_await std::move(posting);
    } catch (...) {
        logFailure("Posting to a group failed:");
        failed = true;
    }
    // Nothing after this point may run on a destroyed page, not even resetting the flag.
    if (!alive.alive()) {
        co_return;
    }
    if (failed) {
        showError();
    } else if (draft_ == remembered) {
        // Text typed while the post was under way stays.
        setDraft(QString());
    }
    sending_ = false;
    Q_EMIT changed();
}

void GroupChatPageModel::express(QQuickItem *context)
{
    wendl::runDetached(expressNow(context), QStringLiteral("Posting a quick message to a group"));
}

QCoro::Task<> GroupChatPageModel::expressNow(QPointer<QQuickItem> context)
{
    if (sending_ || closed_ || !transport_ || !context) {
        co_return;
    }
    const std::shared_ptr<const wendl::PrivateGroup> record = record_;
    if (!record || !transport_->groupPermitted(groupId_)) {
        co_return;
    }
    // The epoch is taken before the picker opens, because the user chooses with this membership in
    // view.
    const std::int64_t epoch = record->epoch();
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<std::optional<wendl::ExpressMessage>> picking = showExpressPicker(context, false, record->name());
    const std::optional<wendl::ExpressMessage> chosen = co_await std::move(picking);
    if (!chosen || !alive.alive() || closed_) {
        co_return;
    }
    // Set only after a choice, so the page does not look busy while the picker is merely open, and
    // cancelling leaves no flag to reset.
    sending_ = true;
    Q_EMIT changed();
    GroupPostOptions options;
    options.express = wendl::code(*chosen);
    // The engine refuses the post when the membership changed while the picker was open.
    options.expectedEpoch = epoch;
    const std::shared_ptr<GroupsTransport> transport = transport_;
    bool failed = false;
    // The readable text in the sender's language goes out together with the message code set in
    // the options.
    try {
        QCoro::Task<QString> posting =
            transport->postGroup(groupId_, LocalizedExpressMessage::text(*chosen, *texts_), options);
        co_await std::move(posting);
    } catch (...) {
        logFailure("Posting a quick message to a group failed:");
        failed = true;
    }
    if (!alive.alive()) {
        co_return;
    }
    if (failed) {
        showError();
    }
    sending_ = false;
    Q_EMIT changed();
}

// Prefers the dedicated attachment notice and falls back to a plain message without a title; with
// neither service the text is not shown.
QCoro::Task<> GroupChatPageModel::notice(QString text)
{
    if (!services_) {
        co_return;
    }
    if (AttachmentNotices *notices = services_->contains<AttachmentNotices>() ? &services_->read<AttachmentNotices>()
                                                                              : nullptr) {
        co_await notices->showAttachmentProblemNotice(std::move(text));
    } else if (ui_) {
        ui_->message(QString(), text);
    }
}

void GroupChatPageModel::attachFile()
{
    wendl::runDetached(attachNow(), QStringLiteral("Posting a file to a group"));
}

QCoro::Task<> GroupChatPageModel::attachNow()
{
    const std::shared_ptr<GroupMediaScreens> media = services_ ? registered<GroupMediaScreens>(*services_) : nullptr;
    const std::shared_ptr<FilePicker> picker = services_ ? registered<FilePicker>(*services_) : nullptr;
    if (attaching_ || closed_ || !media || !picker) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    attaching_ = true;
    Q_EMIT changed();
    // The exception is stored and handled after the try block because C++ does not allow co_await
    // inside a catch handler, and the notices below have to be awaited.
    std::exception_ptr failure;
    try {
        const std::optional<PickedFile> picked = co_await picker->pickFile();
        if (picked && alive.alive() && !closed_) {
            // A file of exactly the limit passes and one byte more is refused. Size is checked
            // before posting, so the user gets the specific message.
            if (QFileInfo(picked->path).size() > kMaxGroupFileBytes) {
                QCoro::Task<> shown = notice(texts_->fileTooLarge());
                co_await std::move(shown);
            } else {
                // Tells post() whether the file is still wanted: false once the page is destroyed,
                // closed, covered or in the background. The watch is tested first because the
                // remaining tests read this object.
                const auto wanted = [this, alive] { return alive.alive() && !closed_ && resumed_ && routeCurrent_; };
                QCoro::Task<QString> posting =
                    media->post(groupId_, std::make_shared<NamedPathFile>(picked->path, picked->name), wanted);
                co_await std::move(posting);
            }
        }
    } catch (...) {
        logFailure("Posting a file to a group failed:");
        failure = std::current_exception();
    }
    if (!alive.alive()) {
        co_return;
    }
    if (failure) {
        // Rethrowing the stored exception sorts it by type. The kind is only noted here and acted
        // on below, outside the handlers, where waiting is possible.
        enum class Problem { limit, image, other } problem = Problem::other;
        qint64 limit = 0;
        try {
            std::rethrow_exception(failure);
        } catch (const FastRouteRequiredException &e) {
            problem = Problem::limit;
            limit = e.limit();
        } catch (const ImagePreparationException &) {
            problem = Problem::image;
        } catch (...) {
        }
        AttachmentNotices *notices =
            services_->contains<AttachmentNotices>() ? &services_->read<AttachmentNotices>() : nullptr;
        // The two specific notices need AttachmentNotices; without it, or for any other failure,
        // the general text is shown.
        if (problem == Problem::limit && notices) {
            co_await notices->showAttachmentLimitNotice(limit);
        } else if (problem == Problem::image && notices) {
            co_await notices->showImagePreparationNotice();
        } else {
            QCoro::Task<> shown = notice(texts_->attachmentUnavailable());
            co_await std::move(shown);
        }
    }
    // Tested once more because showing a notice also waits, and the page may have gone in the
    // meantime.
    if (alive.alive()) {
        attaching_ = false;
        Q_EMIT changed();
    }
}

void GroupChatPageModel::meeting(QQuickItem *context)
{
    wendl::runDetached(meetingNow(context), QStringLiteral("Sharing a meeting point with a group"));
}

QCoro::Task<> GroupChatPageModel::meetingNow(QPointer<QQuickItem> context)
{
    if (closed_ || !transport_ || !context || transport_->restrictedContacts()) {
        co_return;
    }
    const std::shared_ptr<const wendl::PrivateGroup> record = record_;
    if (!record) {
        co_return;
    }
    const std::int64_t epoch = record->epoch();
    const std::shared_ptr<BlacklistService> blocks = registered<BlacklistService>(*services_);
    const QString local = transport_->localGroupMemberId();
    QStringList names;
    // Lists the people the dialog names as recipients: members who have joined, without oneself
    // and without blocked ones. With oneself, B and a blocked C joined, only B is named. Without a
    // block list service nobody is filtered out.
    for (const wendl::PeerProfile &member : record->members()) {
        if (record->joined.contains(member.id) && member.id != local && !(blocks && blocks->isBlacklisted(member.id))) {
            names.append(wendl::isolatedNickname(member.name));
        }
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::shared_ptr<AgeGateService> gate = registered<AgeGateService>(*services_);
    const std::shared_ptr<GroupsTransport> transport = transport_;
    // Lets the dialog ask again at any time whether sending is allowed. It captures shared
    // pointers and the watch, not the page, so it can be called after the page is gone; without an
    // age gate service the answer is no.
    const auto canSend = [alive, gate, transport] {
        return alive.alive() && gate && gate->allowed() && !transport->restrictedContacts();
    };
    QCoro::Task<std::optional<MeetingPointDraft>> form =
        showMeetingPointDialog(context, names.join(QStringLiteral(", ")), canSend);
    const std::optional<MeetingPointDraft> draft = co_await std::move(form);
    if (!draft || !alive.alive() || closed_ || transport->restrictedContacts()) {
        co_return;
    }
    // If the form opened at epoch 7 and the group is now at 8, the people named in it may be
    // wrong, so an error is shown and nothing is posted. The same epoch goes into the options to
    // cover a change after this check.
    if (!record_ || record_->epoch() != epoch) {
        showError();
        co_return;
    }
    GroupPostOptions options;
    options.meetingPoint = true;
    options.expectedEpoch = epoch;
    // The place is optional; when given, it travels as a JSON string next to the text.
    if (draft->location) {
        options.location = wendl::json::writeString(draft->location->toJson());
    }
    try {
        QCoro::Task<QString> posting = transport->postGroup(groupId_, draft->wireText(), options);
        co_await std::move(posting);
    } catch (...) {
        logFailure("Sharing a meeting point with a group failed:");
        if (alive.alive()) {
            showError();
        }
    }
}

// The conditions are checked again at the press, so a button that is out of date does nothing.
void GroupChatPageModel::talkie(QQuickItem *context)
{
    if (context && talkieShown() && record_) {
        wendl::runDetached(showGroupTalkie(context, groupId_, record_->name()), QStringLiteral("Opening the group talkie"));
    }
}

void GroupChatPageModel::leave(QQuickItem *context)
{
    wendl::runDetached(leaveNow(context), QStringLiteral("Leaving a group"));
}

QCoro::Task<> GroupChatPageModel::leaveNow(QPointer<QQuickItem> context)
{
    if (closed_ || !transport_ || !context) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<bool> asking = confirmGroupAction(context.data(), texts_->groupLeave(), texts_->groupLeaveNotice());
    const bool confirmed = co_await std::move(asking);
    // The page may have been closed while the question was open; leaving then needs a new
    // confirmation.
    if (!confirmed || !alive.alive() || closed_) {
        co_return;
    }
    const std::shared_ptr<GroupsTransport> transport = transport_;
    // A failed leave shows the error and keeps the screen open; closeRequested() is emitted only
    // after the transport has succeeded.
    try {
        co_await transport->leaveGroup(groupId_);
    } catch (...) {
        logFailure("Leaving a group failed:");
        if (alive.alive()) {
            showError();
        }
        co_return;
    }
    if (alive.alive()) {
        Q_EMIT closeRequested();
    }
}

std::optional<wendl::PeerProfile> GroupChatPageModel::memberProfile(const QString &memberId) const
{
    return record_ ? record_->member(memberId) : std::nullopt;
}

// One entry for each member in the record, oneself included; `blockable` is false only for
// oneself, matching the refusal in block().
QVariantList GroupChatPageModel::members() const
{
    QVariantList out;
    if (!record_) {
        return out;
    }
    const QString local = transport_ ? transport_->localGroupMemberId() : QString();
    const QString owner = record_->owner();
    for (const wendl::PeerProfile &member : record_->members()) {
        out.append(QVariantMap{{QStringLiteral("id"), member.id},
                               {QStringLiteral("name"), member.name},
                               {QStringLiteral("owner"), member.id == owner},
                               {QStringLiteral("blockable"), member.id != local}});
    }
    return out;
}

// Joins the label and the names into one line: two invitees give the label, a colon, and both
// names separated by a comma. Empty when nobody is invited.
QString GroupChatPageModel::invitedLine() const
{
    if (!record_ || record_->invited.isEmpty() || !texts_) {
        return QString();
    }
    QStringList names;
    for (const wendl::PeerProfile &profile : record_->invited) {
        names.append(wendl::isolatedNickname(profile.name));
    }
    return texts_->groupInvitees() + QStringLiteral(": ") + names.join(QStringLiteral(", "));
}

// Refuses ids the record does not hold and one's own id, whatever the screen offered. The profile
// is passed on as a copy, so a later rebuild does not affect the running confirmation.
void GroupChatPageModel::block(QQuickItem *context, const QString &memberId)
{
    const std::optional<wendl::PeerProfile> member = memberProfile(memberId);
    if (!member || !services_ || !transport_ || memberId == transport_->localGroupMemberId()) {
        return;
    }
    wendl::runDetached(blockGroupMember(*services_, context, *member), QStringLiteral("Blocking a group member"));
}

// May be called repeatedly, and the destructor calls it again. closed_ is set first so that no
// rebuild can register the group view with AppUi after it has been cleared here.
void GroupChatPageModel::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    observers_.clear();
    if (ui_) {
        ui_->clearGroupView(this);
    }
}

} // namespace wendloper
