#pragma once

#include "model/monitor_recording.h"

#include <QString>
#include <QVariantMap>

#include <functional>

namespace wendloper {

// Proof that the tray shows the recording mark of one recording, handed to the native recorder.
class LocalRecordingIndication {
public:
    LocalRecordingIndication(QString localMediaToken, QString localMediaAccount, QString localRecordingToken,
                             MonitorRecordingKind kind, std::function<bool()> currency);

    const QString &localMediaToken() const { return localMediaToken_; }
    const QString &localMediaAccount() const { return localMediaAccount_; }
    const QString &localRecordingToken() const { return localRecordingToken_; }
    MonitorRecordingKind kind() const { return kind_; }

    // {"localMediaToken", "localMediaAccount", "localRecordingToken"}.
    QVariantMap fields() const;
    // False for good once retired, or once its issuer says it no longer holds.
    bool current();
    void retire() { retired_ = true; }

private:
    QString localMediaToken_;
    QString localMediaAccount_;
    QString localRecordingToken_;
    MonitorRecordingKind kind_;
    std::function<bool()> currency_;
    bool retired_ = false;
};

} // namespace wendloper
