#pragma once

// The notices the transport raises through the notification controller. The controller is
// registered after the transport, so the transport's callbacks look this port up on every call
// and an event before it exists raises nothing.

#include "model/device.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace wendl {
class AreaPost;
}

namespace wendloper {

struct PrivateGroup;

class TransportNotices {
public:
    virtual ~TransportNotices() = default;
    virtual void showAreaAlertNotification(const wendl::AreaPost &post) = 0;
    virtual void showGroupReceivedNotification(const PrivateGroup &group, const QString &details) = 0;
    virtual QCoro::Task<> recognizePeer(QString peerId, QString text) = 0;
    virtual void showUserNearbyNotification(const Device &device) = 0;
};

} // namespace wendloper
