/*
 * Joins a sheet that the screen draws to a coroutine that acts on its answer: the coroutine waits
 * on a future, and finishing the run completes that future and lets the matching route open.
 */
#include "view/pages/home/new_conversation_actions.h"

#include "service/shell/app_ui.h"

namespace wendloper {

bool newConversationAvailable(const HomeRoutes &routes)
{
    return bool(routes.openInPersonAdd) || bool(routes.openGroupCreation);
}

QCoro::Task<> showNewConversationActions(QPointer<QObject> caller, wendl::Future<std::optional<int>> sheet,
                                         std::shared_ptr<HomeRoutes> routes, std::shared_ptr<AppUi> ui)
{
    const std::optional<int> choice = co_await sheet;
    // Checked after the wait, because the caller can be destroyed while the sheet is open; its
    // QPointer is then null.
    if (!choice || !caller || !routes || !ui) {
        co_return;
    }
    if (*choice == int(NewConversationChoice::inPersonAdd) && routes->openInPersonAdd) {
        routes->openInPersonAdd(*ui);
    } else if (*choice == int(NewConversationChoice::createGroup) && routes->openGroupCreation) {
        routes->openGroupCreation(*ui);
    }
}

bool NewConversationSheetRun::start(QObject *caller, std::shared_ptr<HomeRoutes> routes, std::shared_ptr<AppUi> ui)
{
    if (sheet_) {
        return false;
    }
    sheet_.emplace();
    wendl::runDetached(showNewConversationActions(caller, sheet_->future(), std::move(routes), std::move(ui)),
                       QStringLiteral("New conversation"));
    return true;
}

void NewConversationSheetRun::finish(int choice)
{
    if (!sheet_) {
        return;
    }
    // Copied out and the slot emptied before completing, so whatever runs on completion can
    // already start a new sheet.
    wendl::Completer<std::optional<int>> sheet = *sheet_;
    sheet_.reset();
    sheet.complete(choice < 0 ? std::nullopt : std::optional<int>(choice));
}

} // namespace wendloper
