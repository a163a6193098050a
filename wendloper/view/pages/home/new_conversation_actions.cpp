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
    if (!choice || !caller || !routes || !ui) {
        co_return;
    }
    if (*choice == int(NewConversationChoice::inPersonAdd) && routes->openInPersonAdd) {
        routes->openInPersonAdd(*ui);
    } else if (*choice == int(NewConversationChoice::createGroup) && routes->openGroupCreation) {
        routes->openGroupCreation(*ui);
    }
}

} // namespace wendloper
