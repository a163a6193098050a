#pragma once

// What the Bluetooth LE links need of the mesh router, and the adapter that gives it from the
// real router.

#include "core/json.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "mesh/mesh_direct_ingress.h"
#include "mesh/mesh_link.h"
#include "mesh/mesh_router.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

// What a direct ingress token names: who sent over which link of which medium.
struct BleIngressFacts {
    QString peerId;
    QString linkId;
    wendl::MeshLinkMedium medium = wendl::MeshLinkMedium::unspecified;
};

class BleMeshRouter {
public:
    virtual ~BleMeshRouter() = default;

    // The local mesh identity's id (64 lowercase hexadecimal characters).
    virtual QString localId() const = 0;
    virtual wendl::Timestamp now() const = 0;
    // The timers of the protocol clock.
    virtual wendl::TimeSource &time() = 0;

    virtual QCoro::Task<> addLink(QString linkId, wendl::MeshLinkWrite write, wendl::MeshLinkMedium medium,
                                  wendl::MeshPrioritizedWrite writePrioritized,
                                  wendl::MeshLinkOptions options) = 0;
    virtual void removeLink(const QString &linkId) = 0;
    // One mesh frame that arrived over `linkId`.
    virtual QCoro::Task<> receive(QString linkId, QByteArray bytes) = 0;
    virtual QCoro::Task<> announce() = 0;
    virtual wendl::TransmissionPriority framePriority(const wendl::Json &frame) const = 0;
    // The links over which the router has verified `peerId` as a direct neighbour.
    virtual QSet<QString> directLinkIds(const QString &peerId) const = 0;
    virtual bool ownsDirectIngress(const wendl::MeshDirectIngress &ingress) const = 0;
    // None for a token the router did not issue.
    virtual std::optional<BleIngressFacts> ingressFacts(const wendl::MeshDirectIngress &ingress) const = 0;
};

// The real router. Its receive step is not public, so whoever can reach it hands it in.
class MeshRouterBleAdapter final : public BleMeshRouter {
public:
    using Receive = std::function<QCoro::Task<>(QString linkId, QByteArray bytes)>;

    // `router`, `time` and whatever `receive` uses must outlive the adapter; `now` is the
    // router's own clock.
    MeshRouterBleAdapter(wendl::MeshRouter &router, wendl::ProtocolNow now, wendl::TimeSource &time,
                         Receive receive);

    QString localId() const override;
    wendl::Timestamp now() const override;
    wendl::TimeSource &time() override;
    QCoro::Task<> addLink(QString linkId, wendl::MeshLinkWrite write, wendl::MeshLinkMedium medium,
                          wendl::MeshPrioritizedWrite writePrioritized, wendl::MeshLinkOptions options) override;
    void removeLink(const QString &linkId) override;
    QCoro::Task<> receive(QString linkId, QByteArray bytes) override;
    QCoro::Task<> announce() override;
    wendl::TransmissionPriority framePriority(const wendl::Json &frame) const override;
    QSet<QString> directLinkIds(const QString &peerId) const override;
    bool ownsDirectIngress(const wendl::MeshDirectIngress &ingress) const override;
    std::optional<BleIngressFacts> ingressFacts(const wendl::MeshDirectIngress &ingress) const override;

private:
    wendl::MeshRouter &router_;
    wendl::ProtocolNow now_;
    wendl::TimeSource &time_;
    Receive receive_;
};

} // namespace wendloper
