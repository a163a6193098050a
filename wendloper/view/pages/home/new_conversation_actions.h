#pragma once

#include "view/pages/home/home_ports.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace wendloper {

class AppUi;

// The rows of the new-conversation sheet, by the index the sheet reports.
enum class NewConversationChoice { inPersonAdd = 0, createGroup = 1 };

// Whether the sheet has a row to offer.
bool newConversationAvailable(const HomeRoutes &routes);

// Waits for the sheet's choice and opens the chosen page. A dismissed sheet (no choice), a
// choice without its route, or a calling screen that is gone opens nothing.
QCoro::Task<> showNewConversationActions(QPointer<QObject> caller, wendl::Future<std::optional<int>> sheet,
                                         std::shared_ptr<HomeRoutes> routes, std::shared_ptr<AppUi> ui);

} // namespace wendloper
