/*
 * Wraps a group frame text that starts with "GROUP:" and reads the kind inside it once, when the
 * frame is built. parse accepts only text that has the prefix and fromFrame adds it, so frame can
 * cut it off without checking again.
 */
#include "transport/wire/group_frame.h"

#include "core/json.h"
#include "core/utf8.h"

namespace wendloper {

namespace {

const QString kGroupPrefix = QStringLiteral("GROUP:");

// The JSON object a text holds, or none when it holds anything else or no JSON at all.
std::optional<wendl::Json> objectOf(QStringView text)
{
    try {
        wendl::Json value = wendl::json::parse(text.toString());
        if (value.is_object()) {
            return value;
        }
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

} // namespace

GroupFrame::GroupFrame(QString text) : text_(std::move(text))
{
    // this-> is needed because the local variable hides the method of the same name. text_ is set
    // by then, so the view is valid.
    const std::optional<wendl::Json> frame = objectOf(this->frame());
    const wendl::Json *body = frame ? wendl::json::field(*frame, "body") : nullptr;
    // "body" must be a string holding JSON of its own; a nested object leaves the kind empty.
    if (body && body->is_string()) {
        const std::optional<wendl::Json> inner = objectOf(wendl::json::toQString(*body));
        kind_ = inner ? wendl::json::textField(*inner, "kind") : std::nullopt;
    }
}

bool GroupFrame::is(QStringView text)
{
    return text.startsWith(kGroupPrefix);
}

std::optional<GroupFrame> GroupFrame::parse(QString text)
{
    if (!is(text)) {
        return std::nullopt;
    }
    return GroupFrame(std::move(text));
}

// The prefix is added unconditionally, so pass the frame without it.
GroupFrame GroupFrame::fromFrame(QStringView frame)
{
    return GroupFrame(kGroupPrefix + frame.toString());
}

QStringView GroupFrame::frame() const
{
    return QStringView(text_).sliced(kGroupPrefix.size());
}

// Leaves the prefix out, unlike encode, which sends it along.
QByteArray GroupFrame::frameBytes() const
{
    return wendl::utf8::encode(frame());
}

QByteArray GroupFrame::encode() const
{
    return wendl::utf8::encode(text_);
}

wendl::TransmissionPriority GroupFrame::priority() const
{
    return isReceipt() ? wendl::TransmissionPriority::control : wendl::TransmissionPriority::message;
}

} // namespace wendloper
