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

} // namespace wendl
