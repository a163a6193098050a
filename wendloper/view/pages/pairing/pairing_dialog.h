#pragma once

// Shows one pending pairing request above every screen (a dialog, or the verification page for a
// code comparison) until the user closes it or the transport drops the request; then every
// dialog opened from it closes too. And the offer to verify an existing contact in person.

#include "transport/ports/peer_connection_request.h"
#include "view/pages/pairing/pairing_route.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

class QQuickItem;

namespace wendloper {

class PairingTransport;

// Completes when the dialog or page is closed. `screen` is an item of the calling screen.
QCoro::Task<> showPairingDialog(QQuickItem *screen, PeerConnectionRequest request);

// What the verification offer asks of the transport.
struct VerificationStarter {
    std::function<bool(const QString &peerId)> secureReady;
    std::function<bool(const QString &peerId)> pending;
    std::function<QCoro::Task<>(QString peerId)> request;

    static VerificationStarter of(const std::shared_ptr<PairingTransport> &transport);
};

// Offers to verify the peer in person and, on yes, starts the verification; a failure shows as
// the out-of-reach notice. Completes when the dialog and the start are done.
QCoro::Task<> explainVerification(QQuickItem *screen, QString peerId);
QCoro::Task<> explainVerification(QQuickItem *screen, QString peerId, VerificationStarter starter);

} // namespace wendloper
