#pragma once

// The decisions of one message bubble, free of any screen: the offered actions, the body text and
// what copying takes, the SOS updates shown under the body, the width and colours, the status
// line, the retry control, the message-info lines and whether a file may be opened.

#include "model/message.h"
#include "view/widgets/common/author_update_lines.h"

#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;

// In the order the menus list them.
enum class MessageAction { copy, open, save, info, report, deleteMessage, endSos };

// "copy", "open", "save", "info", "report", "delete", "endSos".
QString messageActionName(MessageAction action);
std::optional<MessageAction> messageActionFromName(const QString &name);

struct OfferedAction {
    MessageAction action;
    QString label;
    // An icon name ("contentCopy", "deleteOutline", ...); see bubbleIconName.
    QString icon;
    // Drawn in the theme's error colour.
    bool destructive = false;
};

// `sosBatchFound`: an SOS sender is registered and holds the SOS batch of this message.
// `copyLabel`: the toolkit's localized copy label.
std::vector<OfferedAction> decideMessageActions(const Message &message, bool sosBatchFound,
                                                const AppLocalizations &texts, const QString &copyLabel);

// The shown body: the reader's quick-message phrase or the stored text, without a location's
// trailing fallback link.
QString bubbleBodyText(const Message &message, const AppLocalizations &texts);
// What copy puts on the clipboard: as the body, the fallback link kept.
QString bubbleCopyText(const Message &message, const AppLocalizations &texts);
// The quick message's code is one of the known ones.
bool bubbleShowsExpressMarker(const Message &message);

struct SosDecorations {
    // The info updates older than the final one (all of them without a final time), oldest first.
    std::vector<SosUpdateEntry> infos;
    // The closing update, when the SOS has ended and its time is known.
    std::optional<SosUpdateEntry> final;
    // "This alert may have been delayed…": an open incoming SOS.
    bool mayBeDelayed = false;
};

// The updates the page collected for `message`, kept when they refer to it, travel between the
// same two devices and carry a stored time, sorted by that time.
std::vector<Message> keptSosUpdates(const Message &message, const std::vector<Message> &updates);
SosDecorations decideSosDecorations(const Message &message, const std::vector<Message> &updates);

// The largest bubble width for the available row width.
double bubbleMaxWidth(double availableWidth, MessageType type);

// A bubble's colours, as QML names them (ChatTone.Alarm): sent, an open incoming SOS, any other
// incoming message.
class ChatTone : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ChatTone only names the tones of a chat bubble")

public:
    enum class Tone { Sent, Alarm, Surface };
    Q_ENUM(Tone)
};
using BubbleTone = ChatTone::Tone;
BubbleTone decideBubbleTone(const Message &message);

struct StatusLine {
    bool visible = false;
    MessageStatus status = MessageStatus::pending;
    QString icon;
    QString text;
};
// A running transfer's status wins over the stored one.
StatusLine decideStatusLine(const Message &message, std::optional<MessageStatus> transferStatus,
                            const AppLocalizations &texts);
QString statusLineIcon(MessageStatus status);
QString statusLineText(MessageStatus status, const AppLocalizations &texts);
QString messageInfoStatusText(MessageStatus status, const AppLocalizations &texts);

// A failed outgoing message whose integrity check did not fail.
bool retryOffered(const Message &message, bool integrityFailed);

// The message-info dialog's lines, label ": " value, in `localeName`'s formats.
QStringList messageInfoLines(const Message &message, const AppLocalizations &texts, const QString &localeName);

// The time in the footer: local hour and minute.
QString bubbleTimeText(const Message &message, const QString &localeName);

// Whether a file may go to the platform's default application. Files we sent always may; a
// received one only when its stored name, its path and its first bytes all say document.
bool fileMayBeOpened(const Message &message, QByteArrayView head);
// How many leading bytes fileMayBeOpened looks at.
inline constexpr qsizetype kOpenCheckHeadBytes = 16;

} // namespace wendloper

namespace wendloper {

// The shared point's lines: coordinates, then accuracy and fix age when known.
QStringList locationPointLines(const wendl::SharedLocation &location, const AppLocalizations &texts);

} // namespace wendloper
