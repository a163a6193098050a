#pragma once

// Ending one's own SOS: the confirmation under the ending's label, then the batch closed through
// the SOS sender and the outcome told in a snack bar.

#include "model/sos_batch.h"

#include "mesh/area/author_update.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class AppLocalizations;
class AppUi;
class SosSenderService;

// Asks for a confirmation under `title`; true only when confirmed.
using EndConfirmation = std::function<QCoro::Task<bool>(QObject *context, QString title)>;

// The confirmation dialog over `context`'s window; dismissing it counts as no.
QCoro::Task<bool> _confirmEnd(QObject *context, QString title);

// The label of an ending: "I no longer need help" for resolved, "False alarm" otherwise.
QString sosEndLabel(wendl::AuthorUpdateStatus status, const AppLocalizations &texts);

// Confirms, then ends `batch` with the ending's fallback text; tells "updateQueued" or, on any
// failure, "updateUnavailable". Nothing happens when not confirmed.
QCoro::Task<> showSosEnd(QObject *context, std::shared_ptr<SosSenderService> sender, std::shared_ptr<AppUi> ui,
                         std::shared_ptr<const AppLocalizations> texts, SosBatch batch,
                         wendl::AuthorUpdateStatus status = wendl::AuthorUpdateStatus::resolved,
                         EndConfirmation confirm = {});

} // namespace wendloper
