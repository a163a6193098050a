#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <memory>
#include <variant>

namespace wendl {

class MeshDirectIngress;
class MeshReceivedLifetime;
class SecureSession;

// A binary frame handed to a session together with where it came from. The bytes are checked
// as a frame when the object is made, so a malformed frame never becomes one.
class SecureSessionFrame {
public:
    // The errors of BinaryCodec::parse for bytes that are not one frame.
    explicit SecureSessionFrame(QByteArray bytes,
                                std::shared_ptr<const MeshDirectIngress> ingress = nullptr,
                                std::shared_ptr<MeshReceivedLifetime> receivedLifetime = nullptr);

    const QByteArray &bytes() const { return bytes_; }
    const std::shared_ptr<const MeshDirectIngress> &ingress() const { return ingress_; }
    const std::shared_ptr<MeshReceivedLifetime> &receivedLifetime() const
    {
        return receivedLifetime_;
    }

private:
    QByteArray bytes_;
    std::shared_ptr<const MeshDirectIngress> ingress_;
    std::shared_ptr<MeshReceivedLifetime> receivedLifetime_;
};

// One message of a link: binary bytes, a text (which no peer of this protocol version sends) or
// a frame with its origin.
using SessionLinkMessage = std::variant<QByteArray, QString, SecureSessionFrame>;

// The bytes a message holds, for the bounds of what a link may keep.
qsizetype linkMessageSize(const SessionLinkMessage &message);

// What a datagram receiver is handed: the opening session (not kept alive), the payload and the
// frame that carried it.
struct ReceivedSessionPacket {
    QPointer<SecureSession> session;
    QByteArray data;
    std::shared_ptr<const SecureSessionFrame> frame;
};

} // namespace wendl
