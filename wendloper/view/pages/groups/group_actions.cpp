/*
 * Gives the group pages their shared steps: finding texts, reporting an error, asking for
 * confirmation, blocking a member, and building or opening the three pages. Blocking runs the
 * confirmation first, then the service calls, and reports a failure as a generic message. The
 * coroutines hold the context in a QPointer because it can be destroyed while they wait, but take
 * the services by reference, so those must outlive the wait.
 */
#include "view/pages/groups/group_actions.h"

#include "l10n/generated/app_localizations.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "view/pages/groups/groups_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/popup_host.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"

namespace wendloper {

namespace {

const QUrl kConfirmUrl(QStringLiteral("qrc:/Wendloper/qml/pages/groups/GroupConfirmDialog.qml"));

} // namespace

std::shared_ptr<const AppLocalizations> groupTexts(const QObject *context)
{
    std::shared_ptr<const AppLocalizations> texts = context ? AppLocalizations::of(context) : nullptr;
    // A null context and a context without texts both fall back to English.
    return texts ? texts : lookupAppLocalizations(u"en");
}

void showGroupError(AppServices &services, const AppLocalizations &texts)
{
    // Without a registered AppUi the message is dropped silently; the caller does its own logging.
    if (services.contains<AppUi>()) {
        services.read<AppUi>().message(QString(), texts.error_generic());
    }
}

QCoro::Task<bool> confirmGroupAction(QPointer<QObject> context, QString title, QString text, QString acceptLabel)
{
    if (!context) {
        co_return false;
    }
    QVariantMap properties{{QStringLiteral("title"), title}, {QStringLiteral("text"), text}};
    // An empty label is left out of the map, so the dialog is not handed an empty text.
    if (!acceptLabel.isEmpty()) {
        properties.insert(QStringLiteral("acceptLabel"), acceptLabel);
    }
    QCoro::Task<QVariant> showing = showPopup(context.data(), kConfirmUrl, properties);
    const QVariant answer = co_await std::move(showing);
    // Only an answer that converts to 1 confirms; an invalid QVariant converts to 0 and so
    // declines. The context is tested again because it may have gone while the popup was open.
    co_return context && answer.toInt() == 1;
}

QCoro::Task<> blockGroupMember(AppServices &services, QPointer<QObject> context, wendl::PeerProfile member)
{
    // The shared pointer lives in the coroutine frame, so the error path can still use the texts
    // after the context is gone.
    const std::shared_ptr<const AppLocalizations> texts = groupTexts(context);
    QCoro::Task<bool> asking =
        confirmGroupAction(context, texts->blockUserConfirm(), wendl::isolatedNickname(member.name));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !context) {
        co_return;
    }
    // The order matters on failure: if add throws, the pairing is not reset. A service that is not
    // registered is skipped without an error, and a throw from either call ends in the same log
    // line and message.
    try {
        if (services.contains<BlacklistService>()) {
            co_await services.read<BlacklistService>().add(member.id);
        }
        if (services.contains<GroupsTransport>()) {
            co_await services.read<GroupsTransport>().resetPairing(member.id);
        }
    } catch (...) {
        qCWarning(lcPages).noquote() << "Blocking a group member failed:"
                                     << wendl::describeException(std::current_exception());
        showGroupError(services, *texts);
    }
}

PageBuilder groupsPageBuilder()
{
    return qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/groups/GroupsPage.qml"),
                          QStringLiteral("groups page"));
}

PageBuilder createGroupPageBuilder()
{
    return qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/groups/CreateGroupPage.qml"),
                          QStringLiteral("group creation page"));
}

// The id is bound into the builder as a page property, so one builder serves one group.
PageBuilder groupChatPageBuilder(QString groupId)
{
    return qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/groups/GroupChatPage.qml"),
                          QStringLiteral("group chat page"), {{QStringLiteral("groupId"), groupId}});
}

wendl::Future<QVariant> openGroups(AppUi &ui)
{
    return ui.open(groupsPageBuilder());
}

wendl::Future<QVariant> openCreateGroup(AppUi &ui)
{
    return ui.open(createGroupPageBuilder());
}

wendl::Future<QVariant> openGroupChat(AppUi &ui, const QString &groupId)
{
    return ui.open(groupChatPageBuilder(groupId));
}

} // namespace wendloper
