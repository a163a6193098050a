/*
 * Turns a message, its flags and an optional transfer snapshot into the one view a file's progress
 * line shows. decideFileProgress tests the cases in a fixed order and the first match returns, so
 * a later case may rely on the earlier ones having failed. A running transfer is laid out by
 * transferView, whose time label comes from fileRemainingTime. All results depend on the arguments
 * alone.
 */
#include "view/pages/chat/file_progress_decisions.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

#include <algorithm>
#include <cmath>

namespace wendloper {

namespace {

// Either the flags or the status is enough, so a message flagged as delivered counts as done even
// while its status still says sending.
bool deliveredOrRead(const Message &message)
{
    return message.isDelivered || message.isRead || message.status == MessageStatus::delivered
           || message.status == MessageStatus::read;
}

// Tells whether the file is still under way, which is what offers the stop button in the transfer
// and waiting states.
bool isActive(const Message &message)
{
    if (deliveredOrRead(message)) {
        return false;
    }
    switch (message.status) {
    case MessageStatus::pending:
    case MessageStatus::sending:
    case MessageStatus::sent:
    case MessageStatus::waitingForFile:
    case MessageStatus::downloading:
        return true;
    case MessageStatus::encrypting:
    case MessageStatus::encrypted:
    case MessageStatus::delivered:
    case MessageStatus::read:
    case MessageStatus::failed:
    case MessageStatus::decrypted:
    case MessageStatus::relayed:
    case MessageStatus::cancelled:
        return false;
    }
    return false;
}

bool transferRuns(MessageStatus status)
{
    return status == MessageStatus::sending || status == MessageStatus::downloading
           || status == MessageStatus::waitingForFile;
}

// A fraction a peer or a clock glitch pushed out of range (or NaN) shows as its nearest bound.
double clampedProgress(double progress)
{
    // NaN fails every comparison, so std::clamp would hand it back unchanged.
    if (std::isnan(progress)) {
        return 0.0;
    }
    return std::clamp(progress, 0.0, 1.0);
}

FileProgressView transferView(const FileTransferSnapshot &transfer, bool active, const AppLocalizations &texts,
                              const QString &localeName)
{
    FileProgressView view;
    view.kind = FileProgressKind::Transfer;
    const bool connecting = transfer.phase == FileTransferPhase::connecting;
    const bool verifying = transfer.phase == FileTransferPhase::verifying;
    const bool sending = transfer.phase == FileTransferPhase::sending;
    // Connecting and verifying have no meaningful fraction, so the bar runs without one.
    view.indeterminate = connecting || verifying;
    view.progress = clampedProgress(transfer.progress);
    const QString percent = LocaleFormat::formatPercent(view.progress, localeName);
    if (connecting) {
        view.labels.append(texts.fileConnectingLabel());
    } else if (verifying) {
        view.labels.append(texts.fileVerifyingLabel());
    } else if (transfer.direct) {
        view.labels.append(texts.fileDirectSendingLabel());
    } else {
        view.labels.append(percent);
    }
    // A direct transfer in its sending phase thus shows the direct label, then the percentage,
    // then any time left; other transfers in that phase start with the percentage.
    if (transfer.direct && sending) {
        view.labels.append(percent);
    }
    // An unknown, zero or negative time adds no label.
    if (sending && transfer.remaining && *transfer.remaining >= wendl::Micros(1)) {
        view.labels.append(texts.fileRemainingLabel(fileRemainingTime(*transfer.remaining, localeName)));
    }
    view.stop = active;
    return view;
}

} // namespace

bool isDiskSizeFile(const Message &message)
{
    return message.fileSize.value_or(0) > kDiskSizeFileBytes;
}

bool needsFastRoute(const Message &message)
{
    return message.fileSize.value_or(0) > kFastRouteFileBytes;
}

FileProgressView decideFileProgress(const Message &message, const FileProgressFlags &flags,
                                    const std::optional<FileTransferSnapshot> &transfer,
                                    const AppLocalizations &texts, const QString &localeName)
{
    const bool done = deliveredOrRead(message);
    const bool cancelled = message.status == MessageStatus::cancelled;
    const bool failed = message.status == MessageStatus::failed;
    FileProgressView view;
    // A failed check outranks consent and transfer, but not a file already delivered, read or
    // cancelled.
    if (flags.integrityFailed && !done && !cancelled) {
        view.kind = FileProgressKind::IntegrityFailed;
        view.text = texts.fileIntegrityFailed();
        return view;
    }
    const bool diskSize = isDiskSizeFile(message);
    // The limit itself is still free: a received file of 33'554'432 bytes skips consent, one byte
    // more asks for it.
    if (diskSize && !message.sent && !failed && !cancelled && !done && !flags.largeFileAccepted) {
        view.kind = FileProgressKind::Consent;
        view.stop = true;
        return view;
    }
    if (diskSize && message.sent && !failed && flags.awaitingAcceptance && !done && !cancelled) {
        view.kind = FileProgressKind::AwaitingRecipient;
        view.text = texts.largeFileWaitingConsent();
        view.stop = true;
        return view;
    }
    const bool active = isActive(message);
    const bool waitingFast = active && !transfer && needsFastRoute(message);
    // Cancelled is settled before the transfer, so a snapshot still marked as running cannot bring
    // the bar back. A cancelled file of one's own shows nothing.
    if (cancelled) {
        if (!message.sent) {
            view.kind = FileProgressKind::Stopped;
            view.text = texts.fileStoppedLabel();
        }
        return view;
    }
    if (transfer && transferRuns(transfer->status)) {
        return transferView(*transfer, active, texts, localeName);
    }
    if (active) {
        // A small file, or one whose transfer exists but does not run, waits without a text.
        view.kind = FileProgressKind::Waiting;
        if (waitingFast) {
            view.text = texts.fileWaitingFastLabel();
        }
        // Connecting is offered only to the sender, and only while the message is pending.
        view.connect = waitingFast && message.sent && message.status == MessageStatus::pending;
        view.stop = true;
    }
    return view;
}

QString fileRemainingTime(wendl::Micros remaining, const QString &localeName)
{
    const qint64 micros = std::max<qint64>(remaining.count(), 0);
    // Any started second counts in full: 61'000'001 microseconds become 62 seconds, shown as 01:02
    // in Latin digits.
    const qint64 seconds = micros / 1'000'000 + (micros % 1'000'000 != 0 ? 1 : 0);
    // The two characters isolate the time as left-to-right text, so minutes stay before seconds
    // inside a right-to-left sentence.
    return QChar(0x2066) + LocaleFormat::formatInteger(seconds / 60, localeName, 2) + QLatin1Char(':')
           + LocaleFormat::formatInteger(seconds % 60, localeName, 2) + QChar(0x2069);
}

} // namespace wendloper
