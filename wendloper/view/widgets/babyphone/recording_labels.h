#pragma once

// The pieces the recording screens and the monitor screen share: the text of a recording time,
// what a recording's card says, and the confirmation dialog every recording decision asks.

#include "model/monitor_recording.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <optional>

namespace wendloper {

class AppLocalizations;

inline constexpr const char *kRecordingActionDialogUrl = "qrc:/Wendloper/qml/widgets/babyphone/RecordingActionDialog.qml";

// "m:ss" below an hour, "h:mm:ss" from an hour on, in the locale's digits. With `roundUp` whole
// milliseconds are rounded up to the next second; otherwise the duration is cut to whole seconds.
// A negative duration reads as zero.
QString recordingTimeLabel(std::chrono::microseconds duration, const QString &localeName, bool roundUp = false);

// What a recording's card shows, top to bottom.
struct RecordingSummaryView {
    // The peer's name when one is given (shown as a nickname), else the date.
    QString heading;
    bool nameHeading = false;
    // The date under a name heading; empty when the date is the heading.
    QString date;
    // The duration (laid out left to right), the size and the state, each only when it applies.
    QStringList facts;
    // The index in `facts` of the duration, -1 without one.
    int durationFact = -1;
};

RecordingSummaryView recordingSummary(const MonitorRecording &recording, const std::optional<QString> &peerName,
                                      const QString &localeName, const AppLocalizations &texts);
// The view's fields by name, for RecordingSummary.qml.
QVariantMap recordingSummaryMap(const RecordingSummaryView &view);

// Shows the recording confirmation over `context`'s window: the message, a filled button with
// `action` and Cancel. True only when the action was chosen. The dialog's accessible name is
// `semanticLabel` when not empty, else `action`.
QCoro::Task<bool> recordingActionDialog(QObject *context, QString action, QString message,
                                        QString semanticLabel = {});
// Asks whether a recording is deleted; any way of closing other than Delete answers no.
QCoro::Task<bool> confirmRecordingDeletion(QObject *context, const AppLocalizations &texts);

} // namespace wendloper
