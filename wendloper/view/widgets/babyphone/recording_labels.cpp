/*
 * Turns a recording's data into the texts its card shows and asks for confirmation before a
 * recording is acted on. The summary is built as a plain struct, with the duration formatted by
 * the time label, and then converted to a map for QML. Deletion is the general confirmation dialog
 * with fixed texts.
 */
#include "view/widgets/babyphone/recording_labels.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "service/attachments/attachment_names.h"
#include "view/widgets/popup_host.h"

#include <QDateTime>

namespace wendloper {

QString recordingTimeLabel(std::chrono::microseconds duration, const QString &localeName, bool roundUp)
{
    const qint64 micros = std::max<qint64>(0, duration.count());
    // For 1,500,000 microseconds this gives 1 when cut and (1500 + 999) / 1000 = 2 when rounded
    // up. Exactly 1000 ms stays 1. Parts of a millisecond are dropped before rounding up, so
    // 1,000,500 microseconds also gives 1.
    const qint64 s = roundUp ? (micros / 1000 + 999) / 1000 : micros / 1'000'000;
    const auto one = [&](qint64 value) { return LocaleFormat::formatInteger(value, localeName, 1); };
    const auto two = [&](qint64 value) { return LocaleFormat::formatInteger(value, localeName, 2); };
    // 3599 seconds read 59:59, and 3661 seconds read 1:01:01. The leading number is not padded.
    if (s < 3600)
        return one(s / 60) + u':' + two(s % 60);
    return one(s / 3600) + u':' + two((s / 60) % 60) + u':' + two(s % 60);
}

RecordingSummaryView recordingSummary(const MonitorRecording &recording, const std::optional<QString> &peerName,
                                      const QString &localeName, const AppLocalizations &texts)
{
    RecordingSummaryView view;
    // The creation time is read as UTC milliseconds and converted, so the card shows the device's
    // local time.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(monitorRecordingMillis(recording.createdAt()), Qt::UTC)
                                .toLocalTime();
    const QString date = LocaleFormat::formatDate(QStringLiteral("yMMMd"), localeName, local) + u' '
                         + LocaleFormat::formatDate(QStringLiteral("Hm"), localeName, local);
    if (peerName) {
        view.heading = *peerName;
        view.nameHeading = true;
        view.date = date;
    } else {
        view.heading = date;
    }
    if (const std::optional<std::int64_t> ms = recording.durationMs()) {
        // The index is taken before the append, so it is the position the duration is about to
        // get.
        view.durationFact = int(view.facts.size());
        view.facts << recordingTimeLabel(std::chrono::milliseconds(*ms), localeName, true);
    }
    // The size from bytes() comes first, with closedBytes() in its place when that is empty. With
    // neither, the card has no size.
    if (const std::optional<std::int64_t> size = recording.bytes() ? recording.bytes() : recording.closedBytes())
        view.facts << attachmentSizeLabel(*size, texts);
    // A ready recording adds no state text, and pending and deleting share one.
    switch (recording.state()) {
    case MonitorRecordingState::retained:
        view.facts << texts.babyMonitorKept();
        break;
    case MonitorRecordingState::pending:
    case MonitorRecordingState::deleting:
        view.facts << texts.babyMonitorRecordInterrupted();
        break;
    case MonitorRecordingState::ready:
        break;
    }
    return view;
}

QVariantMap recordingSummaryMap(const RecordingSummaryView &view)
{
    return {{QStringLiteral("heading"), view.heading},
            {QStringLiteral("nameHeading"), view.nameHeading},
            {QStringLiteral("date"), view.date},
            {QStringLiteral("facts"), view.facts},
            {QStringLiteral("durationFact"), view.durationFact}};
}

// The strings are taken by value because the coroutine is suspended while the dialog is open and
// the caller's arguments may be gone by then.
QCoro::Task<bool> recordingActionDialog(QObject *context, QString action, QString message, QString semanticLabel)
{
    const QVariant result = co_await showPopup(
        context, QUrl(QString::fromLatin1(kRecordingActionDialogUrl)),
        {{QStringLiteral("action"), action},
         {QStringLiteral("message"), message},
         {QStringLiteral("semanticLabel"), semanticLabel.isEmpty() ? action : semanticLabel}});
    // A result that is empty or not a number converts to 0 and so counts as a refusal.
    co_return result.toInt() == 1;
}

QCoro::Task<bool> confirmRecordingDeletion(QObject *context, const AppLocalizations &texts)
{
    co_return co_await recordingActionDialog(context, texts.deleteAction(), texts.babyMonitorRecordDelete());
}

} // namespace wendloper
