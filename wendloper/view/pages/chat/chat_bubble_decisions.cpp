/*
 * Turns a stored message, plus a few facts handed in by the caller, into what a chat bubble shows
 * and offers: menu actions, body and copy text, SOS updates, width, tone, status line, info lines
 * and whether its file may be opened. The functions hold no state and reach no services, so the
 * same input gives the same decision, apart from the time zone used for local times. Some build on
 * others: the body text is the copy text without the location fallback, the SOS decorations start
 * from the filtered updates, and the info status falls back to the status line's wording.
 */
#include "view/pages/chat/chat_bubble_decisions.h"

#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "service/transfers/received_file_check.h"

#include "safety/express_message.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace wendloper {

namespace {

// The side room is taken off the row before the share is applied; the two maximums then cap the
// result. bubbleMaxWidth() is where all four meet.
constexpr double kBubbleSideRoom = 24;
constexpr double kBubbleWidthShare = 0.85;
constexpr double kFileBubbleMaxWidth = 420;
constexpr double kBubbleMaxWidth = 580;

// Pairs an action with the name that stands for it outside C++.
struct ActionName {
    MessageAction action;
    const char *name;
};
// Both lookups below read this one table, so a name produced by one is understood by the other. An
// action added to the enum needs an entry here, or its name comes out empty and cannot be turned
// back into an action. The name "delete" differs from its enumerator because delete is a C++
// keyword.
constexpr ActionName kActionNames[] = {
    {MessageAction::copy, "copy"},     {MessageAction::open, "open"},
    {MessageAction::save, "save"},     {MessageAction::info, "info"},
    {MessageAction::report, "report"}, {MessageAction::deleteMessage, "delete"},
    {MessageAction::endSos, "endSos"},
};

} // namespace

QString messageActionName(MessageAction action)
{
    for (const ActionName &entry : kActionNames) {
        if (entry.action == action) {
            return QString::fromLatin1(entry.name);
        }
    }
    return {};
}

// The match is exact and case-sensitive: "endSos" is found, "endsos" gives nullopt, which callers
// must treat as no action.
std::optional<MessageAction> messageActionFromName(const QString &name)
{
    for (const ActionName &entry : kActionNames) {
        if (name == QLatin1String(entry.name)) {
            return entry.action;
        }
    }
    return std::nullopt;
}

// The order of the push_back calls is the order of the returned list. A received text with content
// gives copy, info, report, delete; a sent file with a path gives open, save, info, delete. Info
// and delete do not depend on the message, so the list is not empty.
std::vector<OfferedAction> decideMessageActions(const Message &message, bool sosBatchFound,
                                                const AppLocalizations &texts, const QString &copyLabel)
{
    std::vector<OfferedAction> actions;
    // Ending is offered to the sender of a still open SOS, and needs the batch as well, because
    // the batch is what the ending step works on.
    if (message.sent && message.sos && !message.sosEnded() && sosBatchFound) {
        actions.push_back({MessageAction::endSos, texts.sosEndAction(), QStringLiteral("checkCircleOutline")});
    }
    // The test uses the text that copying would take, so a quick message can offer copy even when
    // its stored text is empty.
    if (message.messageType == MessageType::text && !bubbleCopyText(message, texts).isEmpty()) {
        actions.push_back({MessageAction::copy, copyLabel, QStringLiteral("contentCopy")});
    }
    // A file without a local path has nothing to open or save yet.
    if (message.messageType == MessageType::file && message.filePath && !message.filePath->isEmpty()) {
        actions.push_back({MessageAction::open, texts.openFile(), QStringLiteral("openInNew")});
        actions.push_back({MessageAction::save, texts.saveFile(), QStringLiteral("download")});
    }
    actions.push_back({MessageAction::info, texts.messageInfo(), QStringLiteral("infoOutline")});
    if (!message.sent) {
        actions.push_back({MessageAction::report, texts.communityReport(), QStringLiteral("flagOutline")});
    }
    actions.push_back({MessageAction::deleteMessage, texts.deleteAction(), QStringLiteral("deleteOutline"), true});
    return actions;
}

// Missing stored text is passed on as an empty string.
QString bubbleCopyText(const Message &message, const AppLocalizations &texts)
{
    return expressText(texts, message.express, message.message.value_or(QString()));
}

QString bubbleBodyText(const Message &message, const AppLocalizations &texts)
{
    const QString text = bubbleCopyText(message, texts);
    return message.location ? message.location->withoutFallback(text) : text;
}

bool bubbleShowsExpressMarker(const Message &message)
{
    // The first operand guards the dereference: a message without a code stops there. A code that
    // does not convert to a known quick message shows no marker.
    return message.express && wendl::fromCode<wendl::ExpressMessage>(wendl::Json(*message.express)).has_value();
}

// Updates are matched on the reference and on both device ids, so one that names this message but
// comes from another device is dropped. The direction must match too: sender and receiver swapped
// does not count.
std::vector<Message> keptSosUpdates(const Message &message, const std::vector<Message> &updates)
{
    std::vector<Message> kept;
    for (const Message &update : updates) {
        // The tests for sosUpdate and storedAt also let the sort below and decideSosDecorations()
        // dereference both without checking again.
        if (update.sosUpdate && update.sosUpdate->ref == message.uniqueId
            && update.fromDeviceId == message.fromDeviceId && update.toDeviceId == message.toDeviceId
            && update.storedAt) {
            kept.push_back(update);
        }
    }
    // The stable sort keeps updates with equal times in the order they came in.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Message &a, const Message &b) { return *a.storedAt < *b.storedAt; });
    return kept;
}

SosDecorations decideSosDecorations(const Message &message, const std::vector<Message> &updates)
{
    SosDecorations result;
    // Only an SOS carries author updates.
    if (!message.sos) {
        return result;
    }
    const std::vector<Message> kept = keptSosUpdates(message, updates);
    for (const Message &update : kept) {
        // With a final time of 12:00, an info update stored at 11:59 is listed and one stored at
        // exactly 12:00 is not. Without a final time none is held back.
        if (update.sosUpdate->status == wendl::AuthorUpdateStatus::info
            && (!message.sosFinalAt || *update.storedAt < *message.sosFinalAt)) {
            result.infos.push_back({wendl::AuthorUpdateStatus::info, *update.storedAt,
                                    update.message.value_or(QString())});
        }
    }
    // The closing entry is built from the message's own final status and time, so it appears even
    // when no collected update matches. The loop only looks for its text: the first kept update
    // with the same status and the same time supplies it, otherwise the text stays empty.
    if (message.sosFinalStatus && *message.sosFinalStatus != wendl::AuthorUpdateStatus::info && message.sosFinalAt) {
        SosUpdateEntry final{*message.sosFinalStatus, *message.sosFinalAt, QString()};
        for (const Message &update : kept) {
            if (update.sosUpdate->status == *message.sosFinalStatus && *update.storedAt == *message.sosFinalAt) {
                final.text = update.message.value_or(QString());
                break;
            }
        }
        result.final = final;
    }
    result.mayBeDelayed = !message.sosEnded() && !message.sent;
    return result;
}

double bubbleMaxWidth(double availableWidth, MessageType type)
{
    const double limit = type == MessageType::file ? kFileBubbleMaxWidth : kBubbleMaxWidth;
    // A row of 400 gives (400 - 24) * 0.85 = 319.6 for either kind. A row of 1000 gives 829.6, cut
    // to 420 for a file and 580 for the rest. A row narrower than the side room would come out
    // negative and is raised to 0.
    return std::clamp((availableWidth - kBubbleSideRoom) * kBubbleWidthShare, 0.0, limit);
}

// Sent is tested first, so our own open SOS keeps the sent tone. A received SOS drops from Alarm
// to Surface once it has ended.
BubbleTone decideBubbleTone(const Message &message)
{
    if (message.sent) {
        return BubbleTone::Sent;
    }
    return message.sos && !message.sosEnded() ? BubbleTone::Alarm : BubbleTone::Surface;
}

QString statusLineIcon(MessageStatus status)
{
    // The switch has no default, which lets compilers warn when a new status is not handled. The
    // return after it serves values outside the enumerators.
    switch (status) {
    case MessageStatus::pending:
    case MessageStatus::waitingForFile:
        return QStringLiteral("schedule");
    case MessageStatus::encrypting:
    case MessageStatus::encrypted:
    case MessageStatus::sending:
        return QStringLiteral("moreHoriz");
    case MessageStatus::sent:
    case MessageStatus::decrypted:
        return QStringLiteral("done");
    case MessageStatus::delivered:
        return QStringLiteral("doneAll");
    case MessageStatus::read:
        return QStringLiteral("checkCircle");
    case MessageStatus::failed:
        return QStringLiteral("errorOutline");
    case MessageStatus::downloading:
        return QStringLiteral("downloading");
    case MessageStatus::relayed:
        return QStringLiteral("hubOutline");
    case MessageStatus::cancelled:
        return QStringLiteral("stopCircleOutline");
    }
    return QStringLiteral("schedule");
}

QString statusLineText(MessageStatus status, const AppLocalizations &texts)
{
    switch (status) {
    case MessageStatus::pending:
        return texts.messagePendingLabel();
    case MessageStatus::encrypting:
    case MessageStatus::encrypted:
    case MessageStatus::sending:
        return texts.messageSendingLabel();
    case MessageStatus::sent:
    case MessageStatus::decrypted:
        return texts.messageSentLabel();
    case MessageStatus::delivered:
        return texts.messageDeliveredLabel();
    case MessageStatus::read:
        return texts.messageReadLabel();
    case MessageStatus::failed:
        return texts.failed();
    // Waiting for a file shares its icon with pending but has its own wording here.
    case MessageStatus::waitingForFile:
        return texts.messageWaitingFileLabel();
    case MessageStatus::downloading:
        return texts.messageReceivingLabel();
    case MessageStatus::relayed:
        return texts.messageRelayedLabel();
    case MessageStatus::cancelled:
        return texts.fileStoppedLabel();
    }
    return {};
}

// Tells apart states that the status line merges. A decrypted message reads as sent there and as
// received here; encrypting and encrypted share one label there and get separate ones here.
QString messageInfoStatusText(MessageStatus status, const AppLocalizations &texts)
{
    switch (status) {
    case MessageStatus::encrypting:
        return texts.encryption();
    case MessageStatus::encrypted:
        return texts.encryption_enabled();
    case MessageStatus::decrypted:
        return texts.received();
    default:
        return statusLineText(status, texts);
    }
}

StatusLine decideStatusLine(const Message &message, std::optional<MessageStatus> transferStatus,
                            const AppLocalizations &texts)
{
    StatusLine line;
    // For a received message stored as decrypted, a transfer status of downloading makes the line
    // visible with the "downloading" icon; without the transfer the line is hidden. Icon and text
    // are filled in either way.
    line.status = transferStatus.value_or(message.status);
    line.visible = message.sent || line.status == MessageStatus::waitingForFile
                   || line.status == MessageStatus::downloading || line.status == MessageStatus::failed;
    line.icon = statusLineIcon(line.status);
    line.text = statusLineText(line.status, texts);
    return line;
}

bool retryOffered(const Message &message, bool integrityFailed)
{
    // This reads the stored status, not a running transfer's, so retry waits until the failure is
    // recorded in the message.
    return message.sent && message.status == MessageStatus::failed && !integrityFailed;
}

QString bubbleTimeText(const Message &message, const QString &localeName)
{
    return isolatedTime(LocaleFormat::formatDate(QStringLiteral("jm"), localeName, message.dateTime.toDateTime().toLocalTime()));
}

QStringList messageInfoLines(const Message &message, const AppLocalizations &texts, const QString &localeName)
{
    const auto line = [](const QString &label, const QString &value) { return label + QStringLiteral(": ") + value; };
    // Names and the date keep their own direction: a right-to-left date (its day period, its
    // order) laid out left to right reads scrambled.
    const auto isolated = [](const QString &text) { return QChar(0x2068) + text + QChar(0x2069); };
    // The date and the time are both formatted from this one local value, so they cannot fall on
    // different sides of midnight.
    const QDateTime local = message.dateTime.toDateTime().toLocalTime();
    QStringList lines{
        line(texts.fromLabel(), isolated(message.fromDisplayName)),
        line(texts.toLabel(), isolated(message.toDisplayName)),
        line(texts.dateLabel(), isolated(LocaleFormat::formatDate(QStringLiteral("yMd"), localeName, local)
                                         + QLatin1Char(' ')
                                         + LocaleFormat::formatDate(QStringLiteral("jm"), localeName, local))),
        line(texts.filter_status_title(), messageInfoStatusText(message.status, texts)),
    };
    if (message.status == MessageStatus::relayed) {
        lines.append(texts.messageRelayedHint());
    }
    if (message.messageType == MessageType::file) {
        lines.append(line(texts.fileLabel(), message.fileName.value_or(QString())));
    }
    return lines;
}

bool fileMayBeOpened(const Message &message, QByteArrayView head)
{
    if (!message.filePath || message.filePath->isEmpty()) {
        return false;
    }
    // Returns before the head is looked at, so for a sent file the bytes do not matter.
    if (message.sent) {
        return true;
    }
    // Both the announced name and the name on disk must pass with the same bytes, since the two
    // can differ. When no name was announced, the disk name takes its place and is checked twice.
    const QString onDisk = QFileInfo(*message.filePath).fileName();
    return receivedFileOpenCheck(message.fileName.value_or(onDisk), head) == ReceivedFileKind::document
           && receivedFileOpenCheck(onDisk, head) == ReceivedFileKind::document;
}

} // namespace wendloper

namespace wendloper {

QStringList locationPointLines(const wendl::SharedLocation &location, const AppLocalizations &texts)
{
    QStringList lines{location.coordinates()};
    if (location.accuracyMeters()) {
        lines.append(texts.locationAccuracy(*location.accuracyMeters()));
    }
    if (location.fixAgeSeconds()) {
        // The age is kept in seconds and shown in minutes, hence the division.
        lines.append(texts.locationAge(*location.fixAgeSeconds() / 60));
    }
    return lines;
}

} // namespace wendloper
