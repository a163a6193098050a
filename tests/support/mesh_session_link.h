#pragma once

// A mesh link over an established secure session, as the transport service would attach one: the
// router writes its frames as session packets, and the packets that arrive go into the router's
// receive pipeline. The link leaves the router when the session closes or this object goes.
// Frames the router wrote are recorded, decoded.

#include "core/json.h"
#include "mesh/mesh_link.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

namespace wendl {

class MeshRouter;
class SecureSession;

// A QObject only as the context of its session connections.
class MeshSessionLink : public QObject {
public:
    // Registers `linkId` on `router` over `session` (connected) and waits for the registration.
    static QCoro::Task<std::unique_ptr<MeshSessionLink>> attach(MeshRouter &router, QString linkId,
                                                                SecureSession *session);
    ~MeshSessionLink() override;

    const QString &linkId() const { return linkId_; }
    // MeshWire::decode of every frame written, in order; null where the bytes do not decode.
    const std::vector<Json> &written() const { return *written_; }
    // From now on frames the router writes are recorded but not sent.
    void dropWrites() { *dropping_ = true; }
    // What the receive pipeline raised, in order.
    const std::vector<QString> &receiveErrors() const { return receiveErrors_; }

private:
    MeshSessionLink(MeshRouter &router, QString linkId, SecureSession *session);
    void detach();

    QPointer<MeshRouter> router_;
    QString linkId_;
    QPointer<SecureSession> session_;
    std::shared_ptr<std::vector<Json>> written_ = std::make_shared<std::vector<Json>>();
    std::shared_ptr<bool> dropping_ = std::make_shared<bool>(false);
    std::vector<QString> receiveErrors_;
};

} // namespace wendl
