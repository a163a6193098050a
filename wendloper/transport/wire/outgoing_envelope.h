#pragma once

// What the transport sends: an application envelope or the raw group frame text "GROUP:" + frame.
// Each is read once where the transport opens it.

#include "model/application_envelope.h"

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

// An envelope on its way out, read once for every step of one send: a group frame, or the JSON an
// application text holds. A text that is no JSON object is kept as it is; the first step that
// needs its map refuses it.
class OutgoingEnvelope {
public:
    static OutgoingEnvelope fromText(const QString &text);
    explicit OutgoingEnvelope(ApplicationEnvelope envelope);
    explicit OutgoingEnvelope(GroupFrame frame);

    const std::optional<GroupFrame> &group() const { return group_; }
    bool isGroup() const { return group_.has_value(); }
    // Whether the text held JSON at all; false for a group frame.
    bool isJson() const { return parsed_.has_value(); }
    // The application map, or none for a group frame or JSON that is no object.
    const wendl::Json *map() const { return parsed_ && parsed_->is_object() ? &*parsed_ : nullptr; }

    wendl::TransmissionPriority priority(bool bulk) const;
    bool isReceipt() const;
    bool isPost() const { return group_ && group_->isPost(); }
    std::optional<QString> custodyReference() const;
    bool carriesDiskSegment() const { return map() && application_map::carriesDiskSegment(*map()); }
    // The bytes that travel; a FormatError "Invalid JSON" for a text that is no JSON object.
    QByteArray encode() const;

private:
    OutgoingEnvelope() = default;

    std::optional<GroupFrame> group_;
    std::optional<wendl::Json> parsed_;
};

} // namespace wendloper
