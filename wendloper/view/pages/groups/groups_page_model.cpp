/*
 * Backs the groups list, the invitation card and the group creation form with QML models that turn
 * the transport's data into ready-to-show values and send the user's choices back to it. Attaching
 * stores the services and texts, subscribes to the properties the screen depends on and publishes
 * a first state; later notifications recompute the view or tell QML to read it again. Recovering,
 * answering and creating share one shape: a busy flag refuses a second start, the transport call
 * is awaited, and the model is touched afterwards only if it still lives. A missing transport is
 * allowed and leaves the screens without groups or contacts.
 */
#include "view/pages/groups/groups_page_model.h"

#include "view/pages/groups/group_actions.h"
#include "view/widgets/page_model.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/pages/groups/groups_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/common/safety_status_dialog.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

namespace {

// Entries without a record are skipped, so the decision functions can dereference each pointer.
// The order is kept here; sorting is left to the page decision.
std::vector<std::shared_ptr<const wendl::PrivateGroup>> records(const QList<PrivateGroup> &groups)
{
    std::vector<std::shared_ptr<const wendl::PrivateGroup>> out;
    for (const PrivateGroup &group : groups) {
        if (group.record) {
            out.push_back(group.record);
        }
    }
    return out;
}

// Call this from inside a catch block: it describes std::current_exception(), which is null once
// the handler has ended.
void logFailure(const char *what)
{
    qCWarning(lcPages).noquote() << what << wendl::describeException(std::current_exception());
}

} // namespace

GroupMessageFilter groupMessageFilter(const AppServices &services)
{
    if (!services.contains<CommunityPolicyService>()) {
        return {};
    }
    // The lambda holds a shared pointer, so the policy outlives any filter that is still in use.
    std::shared_ptr<CommunityPolicyService> policy = services.readShared<CommunityPolicyService>();
    return [policy](const wendl::Json &message) { return policy->showsGroupMessage(message); };
}

GroupsPageModel::GroupsPageModel(QObject *parent) : QObject(parent) {}

GroupsPageModel::~GroupsPageModel() = default;

void GroupsPageModel::componentComplete()
{
    PageModel::attach(
        this, lcPages, "Failed to attach the groups page to its services:",
        [&](AppServices &services) {
            attach(services, groupTexts(this));
        }, PageModel::Failure::warning);
}

void GroupsPageModel::attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts)
{
    services_ = &services;
    texts_ = std::move(texts);
    transport_ = services.contains<GroupsTransport>() ? services.readShared<GroupsTransport>() : nullptr;
    // Dropping the old notifiers lets a second attach start afresh; otherwise one change would
    // trigger several rebuilds.
    observers_.clear();
    // Capturing this is sound because the notifiers live in observers_ and unregister when the
    // model destroys them.
    const auto again = [this] { rebuild(); };
    if (transport_) {
        observers_.push_back(transport_->bindableGroups().addNotifier(again));
        observers_.push_back(transport_->bindableGroupsAvailable().addNotifier(again));
        observers_.push_back(transport_->bindableGroupsQuarantined().addNotifier(again));
        observers_.push_back(transport_->bindablePairingRevision().addNotifier(again));
    }
    if (services.contains<CommunityPolicyService>()) {
        CommunityPolicyService &policy = services.read<CommunityPolicyService>();
        observers_.push_back(policy.bindableMutedAuthorIds().addNotifier(again));
        observers_.push_back(policy.bindableHiddenContentIds().addNotifier(again));
    }
    if (services.contains<ContactAccessService>()) {
        observers_.push_back(services.read<ContactAccessService>().bindableRestricted().addNotifier(again));
    }
    // Notifiers report later changes only, so the state that already exists has to be read once
    // here.
    rebuild();
}

// Recomputes the whole page from the transport's present values instead of patching single cards.
// Before attach there are no texts to build with, so it returns without a signal.
void GroupsPageModel::rebuild()
{
    if (!services_ || !texts_) {
        return;
    }
    const bool available = transport_ && transport_->bindableGroupsAvailable().value();
    const bool partial = transport_ && transport_->bindableGroupsQuarantined().value();
    const QList<PrivateGroup> groups = transport_ ? transport_->bindableGroups().value() : QList<PrivateGroup>();
    const QString local = transport_ ? transport_->localGroupMemberId() : QString();
    view_ = decideGroupsPage(records(groups), available, partial, recovering_, groupMessageFilter(*services_), local,
                             *texts_);
    // The transport's clock decides which messages count as today's; the system clock stands in
    // when there is no transport.
    const QDateTime now = transport_ ? transport_->protocolNow().toDateTime() : QDateTime::currentDateTime();
    cards_.clear();
    for (const GroupCardView &card : view_.cards) {
        // These keys are what the QML delegate reads. lastVisibleTime is left out because it
        // serves the ordering, and timeText stays empty for a group without messages.
        QVariantMap map{
            {QStringLiteral("id"), card.id},
            {QStringLiteral("name"), card.name},
            {QStringLiteral("pending"), card.pending},
            {QStringLiteral("inactive"), card.inactive},
            {QStringLiteral("secondLine"), card.secondLine},
            {QStringLiteral("preview"), card.preview},
            {QStringLiteral("unread"), card.unread},
            {QStringLiteral("unreadLabel"), card.unreadLabel},
            {QStringLiteral("timeText"),
             card.newestTime ? groupCardTimeLabel(*card.newestTime, now, texts_->localeName()) : QString()},
        };
        cards_.append(map);
    }
    Q_EMIT changed();
}

void GroupsPageModel::recover()
{
    wendl::runDetached(recoverNow(), QStringLiteral("Recovering the groups"));
}

// Awaitable form of recover(). The rebuild before the await publishes the busy state, and the one
// after it shows the result and frees the page for another attempt.
QCoro::Task<> GroupsPageModel::recoverNow()
{
    if (recovering_ || !transport_) {
        co_return;
    }
    // Taken before the suspension, since the page may be destroyed while the coroutine waits and
    // alive_ could then no longer be asked.
    const wendl::Liveness::Watch alive = alive_.watch();
    recovering_ = true;
    rebuild();
    // The local copy keeps the transport alive through the await even if the model, and with it
    // transport_, goes away.
    const std::shared_ptr<GroupsTransport> transport = transport_;
    bool failed = false;
    try {
        co_await transport->recoverGroups();
    } catch (...) {
        logFailure("Recovering the groups failed:");
        failed = true;
    }
    // This check must precede any use of a member. The failure is kept in a local flag until here
    // because showing the error reads services_ and texts_.
    if (!alive.alive()) {
        co_return;
    }
    if (failed) {
        showGroupError(*services_, *texts_);
    }
    recovering_ = false;
    rebuild();
}

void GroupsPageModel::openCreate()
{
    if (services_ && services_->contains<AppUi>()) {
        openCreateGroup(services_->read<AppUi>());
    }
}

void GroupsPageModel::openGroup(const QString &groupId)
{
    if (services_ && services_->contains<AppUi>()) {
        openGroupChat(services_->read<AppUi>(), groupId);
    }
}

void GroupsPageModel::configureSafety(QObject *context)
{
    if (context) {
        wendl::runDetached(showSafetyStatus(context, true), QStringLiteral("Choosing the safety status groups"));
    }
}

GroupInvitationCardModel::GroupInvitationCardModel(QObject *parent) : QObject(parent) {}

GroupInvitationCardModel::~GroupInvitationCardModel() = default;

void GroupInvitationCardModel::componentComplete()
{
    PageModel::attach(
        this, lcPages, "Failed to attach a group invitation to its services:",
        [&](AppServices &services) {
            attach(services, groupTexts(this));
        }, PageModel::Failure::warning);
}

void GroupInvitationCardModel::attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts)
{
    services_ = &services;
    texts_ = std::move(texts);
    transport_ = services.contains<GroupsTransport>() ? services.readShared<GroupsTransport>() : nullptr;
    // As on the groups page, old subscriptions go first so that attaching again does not double
    // them.
    observers_.clear();
    const auto again = [this] { rebuild(); };
    if (transport_) {
        observers_.push_back(transport_->bindableGroups().addNotifier(again));
        observers_.push_back(transport_->bindablePairingRevision().addNotifier(again));
    }
    if (services.contains<ContactAccessService>()) {
        observers_.push_back(services.read<ContactAccessService>().bindableRestricted().addNotifier(again));
    }
    rebuild();
}

void GroupInvitationCardModel::setGroupId(const QString &groupId)
{
    if (groupId != groupId_) {
        groupId_ = groupId;
        rebuild();
    }
}

// Looks the invitation up again by id on each change, so the card follows its group wherever it
// stands in the list.
void GroupInvitationCardModel::rebuild()
{
    // Cleared first, so a group that has left the list, or an id that matches nothing, leaves no
    // stale record behind.
    record_.reset();
    if (transport_) {
        for (const PrivateGroup &group : transport_->bindableGroups().value()) {
            if (group.id == groupId_) {
                record_ = group.record;
            }
        }
    }
    // A record can only come from the transport, so transport_ is set whenever record_ is. Without
    // a record the default view has both buttons enabled, which is why the button getters also
    // test record_.
    view_ = record_ ? decideInvitation(*record_, transport_->groupPermitted(groupId_), deciding_) : InvitationView();
    Q_EMIT changed();
}

QString GroupInvitationCardModel::notice() const
{
    return texts_ && !view_.noticeKey.isEmpty() ? texts_->text(view_.noticeKey) : QString();
}

void GroupInvitationCardModel::decide(bool accept)
{
    wendl::runDetached(decideNow(accept), QStringLiteral("Answering a group invitation"));
}

// Joining needs joinEnabled, while declining is not held back by it: with joinEnabled false,
// decideNow(true) returns at once and decideNow(false) goes on to the transport.
QCoro::Task<> GroupInvitationCardModel::decideNow(bool accept)
{
    if (deciding_ || !transport_ || !record_ || (accept && !view_.joinEnabled)) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    deciding_ = true;
    rebuild();
    const std::shared_ptr<GroupsTransport> transport = transport_;
    bool failed = false;
    try {
        co_await transport->decideGroup(groupId_, accept);
    } catch (...) {
        logFailure("Answering a group invitation failed:");
        failed = true;
    }
    // If the card was removed during the await, the outcome is dropped here without an error
    // dialog or a signal.
    if (!alive.alive()) {
        co_return;
    }
    if (failed) {
        showGroupError(*services_, *texts_);
    }
    deciding_ = false;
    rebuild();
}

CreateGroupPageModel::CreateGroupPageModel(QObject *parent) : QObject(parent) {}

CreateGroupPageModel::~CreateGroupPageModel() = default;

void CreateGroupPageModel::componentComplete()
{
    PageModel::attach(
        this, lcPages, "Failed to attach the group creation page to its services:",
        [&](AppServices &services) {
            attach(services, groupTexts(this));
        }, PageModel::Failure::warning);
}

void CreateGroupPageModel::attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts)
{
    services_ = &services;
    texts_ = std::move(texts);
    transport_ = services.contains<GroupsTransport>() ? services.readShared<GroupsTransport>() : nullptr;
    observers_.clear();
    // Nothing is cached on this page, so a signal is enough: the getters recompute from the
    // transport's present contacts.
    const auto again = [this] { Q_EMIT changed(); };
    if (transport_) {
        observers_.push_back(transport_->bindableGroupCapabilities().addNotifier(again));
        observers_.push_back(transport_->bindablePairingRevision().addNotifier(again));
        observers_.push_back(transport_->bindableKnownIdentities().addNotifier(again));
    }
    if (services.contains<BlacklistService>()) {
        observers_.push_back(services.read<BlacklistService>().bindableBlacklist().addNotifier(again));
    }
    Q_EMIT changed();
}

QList<wendl::PeerProfile> CreateGroupPageModel::contacts() const
{
    return transport_ ? transport_->groupContacts() : QList<wendl::PeerProfile>();
}

// Runs anew for each getter call, so rows and button states follow from the same selection, name
// and busy flag.
CreateGroupView CreateGroupPageModel::view() const
{
    return decideCreateGroup(contacts(), selected_, name_, creating_);
}

void CreateGroupPageModel::setName(const QString &name)
{
    // The cut counts UTF-16 code units, as QString does, and happens before the comparison, so
    // name_ never exceeds the limit.
    const QString limited = name.left(wendl::PrivateGroup::maxNameLength);
    if (limited != name_) {
        name_ = limited;
        Q_EMIT changed();
    }
}

QVariantList CreateGroupPageModel::rows() const
{
    QVariantList out;
    for (const CreateGroupRow &row : view().rows) {
        out.append(QVariantMap{{QStringLiteral("id"), row.id},
                               {QStringLiteral("name"), row.name},
                               {QStringLiteral("checked"), row.checked},
                               {QStringLiteral("enabled"), row.enabled}});
    }
    return out;
}

void CreateGroupPageModel::toggle(const QString &contactId, bool checked)
{
    // The selection is frozen while a group is being created.
    if (creating_) {
        return;
    }
    // Checking a selected contact again adds no duplicate. With 14 guests selected one more is
    // accepted; with 15 the next is ignored, since kMaxGroupGuests does not count the owner.
    if (checked && !selected_.contains(contactId)) {
        // A row that is not checked is disabled at the limit.
        if (selected_.size() >= kMaxGroupGuests) {
            return;
        }
        selected_.append(contactId);
    } else if (!checked) {
        selected_.removeAll(contactId);
    }
    Q_EMIT changed();
}

void CreateGroupPageModel::create()
{
    wendl::runDetached(createNow(), QStringLiteral("Creating a group"));
}

QCoro::Task<> CreateGroupPageModel::createNow()
{
    // A name made of spaces alone trims to nothing and is refused, as is an empty selection.
    if (creating_ || !transport_ || name_.trimmed().isEmpty() || selected_.isEmpty()) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    creating_ = true;
    Q_EMIT changed();
    const std::shared_ptr<GroupsTransport> transport = transport_;
    // Resolved against the contacts offered at this moment, so an id selected earlier that is no
    // longer offered is not invited.
    const QList<wendl::PeerProfile> members = groupMembersToCreate(contacts(), selected_);
    // Stays empty when the call throws, and so also tells success from failure after the await.
    std::optional<QString> createdId;
    try {
        const PrivateGroup created = co_await transport->createGroup(name_.trimmed(), members);
        createdId = created.id;
    } catch (...) {
        logFailure("Creating a group failed:");
    }
    if (!alive.alive()) {
        co_return;
    }
    creating_ = false;
    Q_EMIT changed();
    if (createdId) {
        // The last step on success: the page gives way to the new conversation on this signal, so
        // the busy flag is cleared beforehand and no member is used afterwards.
        Q_EMIT created(*createdId);
    } else {
        // The name and the selection are left as they were, so the user can try again from the
        // same form.
        showGroupError(*services_, *texts_);
    }
}

} // namespace wendloper
