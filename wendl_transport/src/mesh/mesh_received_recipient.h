#pragma once

#include "core/timestamp.h"

#include <QString>

namespace wendl {

class MeshRouter;

// Binds a delivered packet to the own identity it was addressed to; its flags only ever turn on.
class MeshReceivedRecipient {
public:
    const MeshRouter *router = nullptr;
    QString recipientId;
    QString senderId;
    Timestamp deadline;
    Timestamp lastSample;
    bool revoked = false;
    bool notCurrentIdentity = false;
    bool expired = false;
};

} // namespace wendl
