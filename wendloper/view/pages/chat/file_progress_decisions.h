#pragma once

// What the progress line under a file message shows, free of any screen: integrity failure,
// consent to receive, waiting for the recipient, the running transfer, waiting for a fast route
// or the stopped state, decided in that order.

#include "model/message.h"
#include "service/transfers/file_transfer_state.h"

#include "core/time_source.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>

namespace wendloper {

class AppLocalizations;

// Above this a file is received only after the recipient agrees.
inline constexpr std::int64_t kDiskSizeFileBytes = 33'554'432;
// Above this a file needs a fast route.
inline constexpr std::int64_t kFastRouteFileBytes = 262'144;

// A missing size counts as 0.
bool isDiskSizeFile(const Message &message);
bool needsFastRoute(const Message &message);

// The states of the progress line, as QML names them (FileProgress.Transfer).
class FileProgress : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("FileProgress only names the states of a file's progress line")

public:
    enum class Kind { Nothing, IntegrityFailed, Consent, AwaitingRecipient, Transfer, Waiting, Stopped };
    Q_ENUM(Kind)
};

using FileProgressKind = FileProgress::Kind;

// A running transfer as read from its FileTransferState.
struct FileTransferSnapshot {
    MessageStatus status = MessageStatus::sending;
    FileTransferPhase phase = FileTransferPhase::sending;
    double progress = 0.0;
    std::optional<wendl::Micros> remaining;
    bool direct = false;
};

// The message service's flags for one file.
struct FileProgressFlags {
    bool integrityFailed = false;
    bool largeFileAccepted = false;
    bool awaitingAcceptance = false;
};

struct FileProgressView {
    FileProgressKind kind = FileProgressKind::Nothing;
    // The line's text: integrity failure, waiting for the recipient or for a fast route, stopped.
    QString text;
    bool stop = false;
    bool connect = false;
    // The transfer's bar.
    bool indeterminate = false;
    double progress = 0.0;
    // The texts beside the bar, in order: phase or percentage, the percentage again, time left.
    QStringList labels;
};

FileProgressView decideFileProgress(const Message &message, const FileProgressFlags &flags,
                                    const std::optional<FileTransferSnapshot> &transfer,
                                    const AppLocalizations &texts, const QString &localeName);

// Minutes (at least two digits) and seconds of `remaining` rounded up to the next second, in the
// locale's digits, between U+2066 and U+2069.
QString fileRemainingTime(wendl::Micros remaining, const QString &localeName);

} // namespace wendloper
