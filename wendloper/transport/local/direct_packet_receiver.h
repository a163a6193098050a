#pragma once

// The receiver of the application packets that arrive on a local session: the envelope routes.

#include "transport/ports/transport_context.h"

#include "core/json.h"
#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace wendloper {

class DirectPacketReceiver {
public:
    virtual ~DirectPacketReceiver() = default;

    // A group frame's text from a permitted contact with a mesh link.
    virtual QCoro::Task<> takeDirectFeature(wendl::PeerProfile contact, QString text) = 0;
    // An application packet of a peer the session admitted (not blocked, with conversation consent);
    // `endpointId` names the session's endpoint, and a group media packet gets its direct link.
    virtual QCoro::Task<> takeSessionApplication(QString peerId, wendl::Json map, SessionPtr session,
                                                 QString endpointId) = 0;
};

} // namespace wendloper
