#pragma once

// One monitoring session's tray indicator on the runner's local-media channel: presented, shown,
// for the monitor the capture announced, active, and optionally a recording mark; stoppable at
// any time by the runner, the runtime or the owner's dispose.

#include "model/monitor_recording.h"
#include "platform/local_recording_indication.h"

#include "core/async.h"
#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class LocalMediaIndicators;

// The caller's check that its purpose still holds.
using MediaCurrency = std::function<bool()>;

// The texts and switches of a presentation; the texts come localised from the caller.
struct LocalMediaPresentation {
    QString title;
    QString body;
    QString stop;
    QString stopping;
    bool camera = false;
    bool normalMode = true;
    bool rtl = false;
};

class LocalMediaIndicator : public std::enable_shared_from_this<LocalMediaIndicator> {
public:
    using StopCallback = std::function<QCoro::Task<>()>;

    LocalMediaIndicator(LocalMediaIndicators &owner, wendl::Liveness::Watch ownerAlive, QString token,
                        QString account, bool monitor, StopCallback onStop);

    const QString &token() const { return token_; }
    const QString &account() const { return account_; }
    bool monitor() const { return monitor_; }
    bool stopRequested() const { return stopRequested_; }
    // The runner shows the presentation.
    bool presented() const { return shown_; }

    // StateError "Local media indicator unavailable" or "Local media presentation retired".
    QCoro::Task<> present(LocalMediaPresentation presentation, MediaCurrency current);
    // Monitor only, before the microphone opens. StateError "Local microphone purpose
    // unavailable" or "... retired".
    QCoro::Task<> beforeCapture(MediaCurrency current);
    // StateError "Local media purpose unavailable" or "... retired".
    QCoro::Task<> active(MediaCurrency current);
    // Whether the runner still shows the presentation; a presentation it no longer stands for
    // requests the stop.
    QCoro::Task<bool> refresh();
    // StateError "Recording indicator unavailable", "Typed recording indication unavailable",
    // "Recording indicator not confirmed" (the token then stays held: hide it); FormatError
    // "Invalid inventory ID" for a recording token that is not an id.
    QCoro::Task<> showRecording(QString body, MediaCurrency current, MonitorRecordingKind kind,
                                QString recordingToken);
    // StateError "Recording indicator release uncertain" when the runner does not confirm.
    QCoro::Task<> hideRecording(QString recordingToken);
    // The indication of the recording mark while it holds; else none.
    std::shared_ptr<LocalRecordingIndication> recordingIndication() const;

    // The runner, a "state" that no longer holds, or the owner's dispose ends the session once.
    wendl::Future<void> requestStop();
    // After the session's media are closed: frees the owner's slot. StateError "Recording still
    // owned" while a recording token is held.
    wendl::Future<void> releaseAfterMediaStopped();

private:
    friend class LocalMediaIndicators;

    bool owns() const;
    bool isCurrentOfOwner() const;
    QVariantMap binding() const;
    void retireIndication();
    bool markHolds(const QString &recordingToken, MonitorRecordingKind kind) const;
    QCoro::Task<> runStop();
    QCoro::Task<> runRelease();

    LocalMediaIndicators &owner_;
    wendl::Liveness::Watch ownerAlive_;
    QString token_;
    QString account_;
    bool monitor_;
    StopCallback onStop_;

    bool stopRequested_ = false;
    bool presented_ = false;
    bool shown_ = false;
    bool active_ = false;
    bool stopDone_ = false;
    wendl::SharedTask<void> stopping_;
    wendl::SharedTask<void> releasing_;

    std::optional<QString> recordingToken_;
    MonitorRecordingKind recordingKind_ = MonitorRecordingKind::audio;
    std::shared_ptr<LocalRecordingIndication> indication_;
};

} // namespace wendloper
