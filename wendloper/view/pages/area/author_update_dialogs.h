#pragma once

// Ending the user's own SOS from wherever it is shown: a confirmation, then the sender's closure,
// and the outcome as a snack bar. And the author's updates of their own public posts: the status
// choice, the clarification dialog and the ending's confirmation, published through the transport.

#include "model/sos_batch.h"
#include "view/pages/chat/chat_bubble_ports.h"
#include "view/widgets/common/sos_end_dialog.h"

#include "mesh/area/author_update.h"
#include "mesh/area/public_area.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class SosSenderService;

// Logs a failure of the public area screens through the registry's logging service, else the
// pages' category.
void logAreaScreenFailure(const AppServices *services, const QString &text);

// The reader's own label of a status: "Add a clarification", "Situation resolved", "False alarm".
QString authorUpdateStatus(const AppLocalizations &texts, wendl::AuthorUpdateStatus status);

// What the update flow offers on one's own `post`.
struct PublicUpdateChoices {
    // Fewer than 2 updates on an alert or a mutual-aid post, fewer than 3 on any other.
    bool clarification = false;
    // An alert or a mutual-aid post asks for the status; any other post is clarified or nothing.
    bool asksStatus = false;
    // The resolved entry's label: the aid ending, "I no longer need help" on an SOS, else
    // "Situation resolved".
    QString endingLabel;
    // Never on a mutual-aid post.
    bool falseAlarm = false;

    // The dialog's entries, {status, label, icon (an icon font name)}, in their order.
    QVariantList entries(const AppLocalizations &texts) const;
};
PublicUpdateChoices decidePublicUpdateChoices(const wendl::AreaPost &post, const AppLocalizations &texts);

// The title of an ending's confirmation and the words of its fallback text.
QString publicEndingLabel(const wendl::AreaPost &post, wendl::AuthorUpdateStatus status,
                          const AppLocalizations &texts);

// The clarification dialog's rule: "Update: " and the trimmed words, sendable while the words are
// not blank and the whole is at most 2048 UTF-8 bytes; the length error otherwise.
struct InfoUpdateDraft {
    QString formatted;
    bool sendEnabled = false;
    QString error;
};
InfoUpdateDraft decideInfoUpdate(const QString &field, const AppLocalizations &texts);

// The dialogs of the update flow; unset ones are the real dialogs over the context's window.
struct PublicUpdateDialogs {
    // The status chosen in the "Update" dialog, none when dismissed.
    std::function<QCoro::Task<std::optional<wendl::AuthorUpdateStatus>>(QObject *context, PublicUpdateChoices)>
        chooseStatus;
    // The formatted clarification, none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QObject *context)> clarify;
    EndConfirmation confirm;
};

// The whole update flow of the user's own `post`; the outcome is a snack bar. An ending of a post
// that belongs to an SOS batch ends the whole batch through the SOS sender.
QCoro::Task<> showPublicPostUpdate(QObject *context, wendl::AreaPost post, PublicUpdateDialogs dialogs = {});

// The clarification dialog's face: the field's text in, the formatted text, Send's state and the
// error out.
class InfoUpdateDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(QString formatted READ formatted NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    explicit InfoUpdateDialogModel(QObject *parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString &text);
    QString formatted() const { return draft().formatted; }
    bool sendEnabled() const { return draft().sendEnabled; }
    QString error() const { return draft().error; }

Q_SIGNALS:
    void changed();

private:
    InfoUpdateDraft draft() const;

    QString text_;
};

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
