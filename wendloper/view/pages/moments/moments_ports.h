#pragma once

// What the moments pages need of the transport: the pending connection requests and the
// moderation state (hidden and muted content, blocked people) the transport applies.

#include "transport/ports/peer_connection_request.h"

#include <QList>
#include <QProperty>

namespace wendloper {

class BlacklistService;
class CommunityPolicyService;

class MomentsTransport {
public:
    virtual ~MomentsTransport() = default;

    virtual QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() = 0;
    virtual CommunityPolicyService &communityPolicy() const = 0;
    virtual BlacklistService &blockList() const = 0;
};

} // namespace wendloper
