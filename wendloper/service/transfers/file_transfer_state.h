#pragma once

#include "model/message.h"

#include "core/time_source.h"
#include "core/timestamp.h"

#include <QObject>
#include <QProperty>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendloper {

// What a running transfer is doing.
enum class FileTransferPhase {
    connecting, // waiting for a route fast enough for this file
    sending,    // content moving
    verifying,  // a complete disk-size file is being checked
};

// One running transfer as the file bubbles show it.
class FileTransferState final : public QObject {
    Q_OBJECT

public:
    FileTransferState(MessageStatus status, QString uniqueId, wendl::Timestamp now,
                      std::optional<std::int64_t> payloadId = std::nullopt,
                      std::optional<QString> tempFilePath = std::nullopt)
        : uniqueId(std::move(uniqueId)), payloadId(payloadId), tempFilePath(std::move(tempFilePath)),
          lastActivity(now), status_(status)
    {
    }

    const QString uniqueId;
    std::optional<std::int64_t> payloadId;
    std::optional<QString> tempFilePath;
    // The content runs over a direct fast lane.
    bool direct = false;
    // Creation, then every progress step.
    wendl::Timestamp lastActivity;

    QBindable<double> progress() { return &progress_; }
    QBindable<MessageStatus> status() { return &status_; }
    QBindable<FileTransferPhase> phase() { return &phase_; }
    // Estimated time left.
    QBindable<std::optional<wendl::Micros>> remaining() { return &remaining_; }

private:
    QProperty<double> progress_{0.0};
    QProperty<MessageStatus> status_;
    QProperty<FileTransferPhase> phase_{FileTransferPhase::sending};
    QProperty<std::optional<wendl::Micros>> remaining_;
};

} // namespace wendloper
