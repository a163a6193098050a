#pragma once

// The chat page's view of the transport service: consent, identities, pending requests and
// verifications, with a revision that moves whenever one of them may have changed.

#include "controller/chat_ports.h"

#include <QPointer>
#include <QProperty>

#include <vector>

namespace wendloper {

class TransportService;

class TransportChatPort final : public ChatTransport {
public:
    explicit TransportChatPort(TransportService &transport);
    ~TransportChatPort() override;

    bool hasConversationConsent(const QString &peerId) const override;
    bool hasKnownIdentity(const QString &peerId) const override;
    bool hasVerifiedIdentity(const QString &peerId) const override;
    bool isSecureReady(const QString &peerId) const override;
    QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() override;
    QBindable<QStringList> bindableVerifyingPeers() override;
    QBindable<int> bindableRevision() override { return &revision_; }

private:
    void bump() { revision_ = revision_.value() + 1; }

    QPointer<TransportService> transport_;
    // Stand in once the transport is gone.
    QProperty<QList<PeerConnectionRequest>> noRequests_;
    QProperty<QStringList> noVerifications_;
    QProperty<int> revision_{0};
    std::vector<QPropertyNotifier> watches_;
    QMetaObject::Connection changes_;
};

} // namespace wendloper
