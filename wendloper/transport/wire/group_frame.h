#pragma once

// The raw group frame text "GROUP:" + frame that the transport sends beside application
// envelopes; read once where the transport opens it.

#include "session/transmission_scheduler.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

namespace wendloper {

// A private group frame: "GROUP:" followed by the group engine's frame text.
class GroupFrame {
public:
    static bool is(QStringView text);
    // The frame a text holds, or none without the prefix.
    static std::optional<GroupFrame> parse(QString text);
    // A frame from the group engine's frame text.
    static GroupFrame fromFrame(QStringView frame);

    // The whole text, prefix included.
    const QString &text() const { return text_; }
    // The frame after the prefix, as the group engine reads it.
    QStringView frame() const;
    QByteArray frameBytes() const;
    // The bytes that travel: the UTF-8 of the whole text (no binary frame).
    QByteArray encode() const;

    // The "kind" inside the frame's "body" text, or none when a layer does not decode.
    const std::optional<QString> &innerKind() const { return kind_; }
    bool isReceipt() const { return kind_ == QLatin1String("receipt"); }
    bool isPost() const { return kind_ == QLatin1String("post"); }
    // Receipts are control, every other frame a message.
    wendl::TransmissionPriority priority() const;

private:
    explicit GroupFrame(QString text);

    QString text_;
    std::optional<QString> kind_;
};

} // namespace wendloper
