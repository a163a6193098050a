#pragma once

// Ending the user's own SOS from wherever it is shown: a confirmation, then the sender's closure,
// and the outcome as a snack bar.

#include "model/sos_batch.h"
#include "view/pages/chat/chat_bubble_ports.h"

#include "mesh/area/author_update.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class AppLocalizations;
class AppServices;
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

// The bubbles' way to the end of an own SOS, over the registered sender.
class SenderSosEnding final : public SosEnding {
public:
    explicit SenderSosEnding(AppServices &services) : services_(services) {}

    std::optional<QString> batchForReference(const QString &uniqueId) const override;
    QCoro::Task<> showSosEnd(QObject *context, QString batchId) override;

private:
    AppServices &services_;
};

} // namespace wendloper
