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

// One open new-conversation sheet at a time for the screen that shows it: `start` runs the actions
// over the sheet's answer, `finish` gives that answer once (-1 when the sheet was dismissed).
class NewConversationSheetRun {
public:
    // False while a sheet is already open.
    bool start(QObject *caller, std::shared_ptr<HomeRoutes> routes, std::shared_ptr<AppUi> ui);
    void finish(int choice);
    bool open() const { return sheet_.has_value(); }

private:
    std::optional<wendl::Completer<std::optional<int>>> sheet_;
};

} // namespace wendloper
