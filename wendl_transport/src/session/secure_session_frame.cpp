/*
 * Parses a frame's bytes during construction, so a throw leaves no object behind, and measures
 * each kind of link message in bytes.
 */
#include "session/secure_session_frame.h"

#include "codec/binary_codec.h"

namespace wendl {

SecureSessionFrame::SecureSessionFrame(QByteArray bytes,
                                       std::shared_ptr<const MeshDirectIngress> ingress,
                                       std::shared_ptr<MeshReceivedLifetime> receivedLifetime)
    : bytes_(std::move(bytes)), ingress_(std::move(ingress)),
      receivedLifetime_(std::move(receivedLifetime))
{
    BinaryCodec::parse(bytes_);
}

qsizetype linkMessageSize(const SessionLinkMessage &message)
{
    if (const auto *bytes = std::get_if<QByteArray>(&message)) {
        return bytes->size();
    }
    if (const auto *text = std::get_if<QString>(&message)) {
        // QString counts UTF-16 units of two bytes each, so a text of 5 units counts as 10.
        return text->size() * qsizetype(sizeof(QChar));
    }
    return std::get<SecureSessionFrame>(message).bytes().size();
}

} // namespace wendl
