#pragma once

// What the home page and its conversation list need of services and of pages built above them:
// the transport's start and the state it shows, and the routes the application layer installs.

#include "model/device.h"
#include "service/core/app_services.h"
#include "transport/ports/peer_connection_request.h"
#include "transport/ports/transport_ports.h"

#include <QCoro/QCoroTask>
#include <QQuickItem>
#include <QList>
#include <QProperty>

#include <functional>
#include <memory>

namespace wendloper {

class AppUi;
class BlacklistService;
class CommunityPolicyService;

// The transport as the home page sees it.
class HomeTransport {
public:
    virtual ~HomeTransport() = default;
    // Starts communication once, and only while it is allowed.
    virtual QCoro::Task<> start() = 0;
    // Completes when the Bluetooth start that runs now has ended; at once when none runs.
    virtual QCoro::Task<> pendingBluetoothStart() = 0;
    virtual QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() = 0;
    // False while the mesh identity could not be read from or written to the secure store.
    virtual QBindable<bool> bindableIdentityPersisted() = 0;
    // The group engine's groups, and whether it set aside records it could not read; none and
    // false for a transport without groups.
    virtual QBindable<QList<PrivateGroup>> bindableGroups() { return &noGroups_; }
    virtual QBindable<bool> bindableGroupsQuarantined() { return &notQuarantined_; }
    virtual QString localGroupMemberId() const { return QString(); }

private:
    QProperty<QList<PrivateGroup>> noGroups_;
    QProperty<bool> notQuarantined_{false};
};

// The moderation state the transport applies (hidden content, blocked people), which the
// conversation list follows; registered beside the transport.
class HomeModeration {
public:
    virtual ~HomeModeration() = default;
    virtual CommunityPolicyService &communityPolicy() const = 0;
    virtual BlacklistService &blockList() const = 0;
};

// Pages of features above the home page, installed by the application layer. A route that is
// not set leaves its entry point out.
struct HomeRoutes {
    std::function<void(AppUi &, const Device &)> openChat;
    std::function<void(AppUi &)> openInPersonAdd;
    // `screen` is the item the dialog opens over.
    std::function<void(QQuickItem *screen, const PeerConnectionRequest &)> showPairingDialog;
    // The connection test and the relay mode page.
    std::function<void(AppUi &)> openSelfTest;
    std::function<void(AppUi &)> openRelayMode;
    // The connection health screen with the field test.
    std::function<void(AppUi &)> openDiagnostics;
    // The moments pages over the registered moment runtime; `context` is the opening item.
    std::function<bool()> momentsAvailable;
    std::function<void(QObject *context)> openMoments;
    // The group creation page once the group engine started, the groups page otherwise.
    std::function<void(AppUi &)> openGroupCreation;
    // A group's conversation, and the groups page.
    std::function<void(AppUi &, const QString &groupId)> openGroup;
    std::function<void(AppUi &)> openGroups;
};

// The registered instance of T, or none.
template<typename T>
std::shared_ptr<T> registeredOrNone(const AppServices &services)
{
    return services.contains<T>() ? services.readShared<T>() : nullptr;
}

} // namespace wendloper
