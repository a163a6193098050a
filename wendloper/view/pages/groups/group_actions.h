#pragma once

// The small routines every group screen shares: the generic error snack bar, the two-button
// confirmation, blocking a member, and the pages of the groups screens with their openers.

#include "service/shell/app_ui.h"

#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace wendloper {

class AppLocalizations;
class AppServices;

// The catalogue of the screen `context` is on, English when it has none.
std::shared_ptr<const AppLocalizations> groupTexts(const QObject *context);

// "Something went wrong. Please try again." as a snack bar.
void showGroupError(AppServices &services, const AppLocalizations &texts);

// The title, the text, Cancel and a filled button (`acceptLabel`, "Continue" when empty); true
// only for the filled button, false for Cancel, a dismissed dialog or a screen that is gone.
QCoro::Task<bool> confirmGroupAction(QPointer<QObject> context, QString title, QString text,
                                     QString acceptLabel = QString());

// Confirms, then blocks the person and forgets their pairing; a failure shows the error.
QCoro::Task<> blockGroupMember(AppServices &services, QPointer<QObject> context, wendl::PeerProfile member);

PageBuilder groupsPageBuilder();
PageBuilder createGroupPageBuilder();
PageBuilder groupChatPageBuilder(QString groupId);

wendl::Future<QVariant> openGroups(AppUi &ui);
wendl::Future<QVariant> openCreateGroup(AppUi &ui);
wendl::Future<QVariant> openGroupChat(AppUi &ui, const QString &groupId);

} // namespace wendloper
