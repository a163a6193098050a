#pragma once

// The baby monitor on the transport: the one stream of received monitor signals, the attachment
// the live monitor ports share, and the ports themselves with the monitor's contact rule and its
// local route.

#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include <QString>

#include <memory>

namespace wendloper {

class BabyMonitorSignalStream;
class ContactStanding;
class EnvelopeRoutes;
class FeaturePorts;
class LocalSessions;
struct BabyMonitorAttachment;

// What the monitor links read of the rest of the service.
class BabyMonitorLinksPort {
public:
    virtual ~BabyMonitorLinksPort() = default;

    // Communication allowed with conversation consent, a permitted contact, not blocked.
    virtual bool floorContactAllowed(const QString &peerId) const = 0;
};

class BabyMonitorLinks {
public:
    BabyMonitorLinks(TransportContext context, BabyMonitorLinksPort &port, ContactStanding &contacts,
                     LocalSessions &local, EnvelopeRoutes &routes, std::shared_ptr<FeaturePorts> features);
    ~BabyMonitorLinks();
    BabyMonitorLinks(const BabyMonitorLinks &) = delete;
    BabyMonitorLinks &operator=(const BabyMonitorLinks &) = delete;

    // The port of one monitor session with a contact; ArgumentError for a malformed session id.
    BabyMonitorPort port(const QString &peerId, const QString &sessionId);
    // The floor rule, contacts not restricted, and a verified fingerprint that is still the known
    // one: whose monitor signals are taken in and sent.
    bool contactAllowed(const QString &peerId) const;
    // Monitor signals of admitted contacts, for the ports to filter.
    const std::shared_ptr<BabyMonitorSignalStream> &signalStream() const { return signals_; }

private:
    // A connected LAN session whose authenticated peer is the contact.
    bool localRoute(const QString &peerId) const;
    // The attachment the live monitor ports share; made with the first of them.
    std::shared_ptr<BabyMonitorAttachment> sharedAttachment();

    TransportContext context_;
    BabyMonitorLinksPort &port_;
    ContactStanding &contacts_;
    LocalSessions &local_;
    EnvelopeRoutes &routes_;
    const std::shared_ptr<FeaturePorts> features_;
    const std::shared_ptr<BabyMonitorSignalStream> signals_;
    std::weak_ptr<BabyMonitorAttachment> attachment_;
};

} // namespace wendloper
