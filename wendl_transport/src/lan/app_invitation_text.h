#pragma once

#include "lan/app_invitation.h"
#include "lan/invitation_keys.h"

#include <QString>
#include <QUrl>

namespace wendl {

// An invitation as the joiner reads it: "http://<host>:<port>/wendl/invite/<token>#v=1&signing=
// <key>&recipient=<key>", with a private LAN host and nothing else in any other spelling.
class AppInvitationText final : public AppInvitationQr {
public:
    static constexpr qsizetype maxLength = 65536;

    // FormatError "Oversized app invitation", "Local app invitation address required",
    // "Unsupported app invitation", "Invalid inventory ID", "Invalid invitation public key",
    // "Non-canonical app invitation".
    static std::shared_ptr<AppInvitationText> parse(const QString &text);
    // The origin must already be a local one (see localOrigin).
    AppInvitationText(QString host, int port, QString token, InvitationKeys keys);

    // The host in its canonical form (IPv6 without brackets) and the port of an
    // "http://host:port" address; FormatError "Local app invitation address required" unless the
    // host is a private, zone-free LAN address and the port is written and not 80.
    struct Origin {
        QString host;
        int port = 0;
    };
    static Origin localOrigin(const QUrl &address);

    QString encode() const;
    QUrl page() const;
    QUrl socket() const override;
    std::optional<bool> matches(const PeerProfile &profile) const override;

    const QString &host() const { return host_; }
    int port() const { return port_; }
    const QString &token() const { return token_; }
    const InvitationKeys &keys() const { return keys_; }

private:
    QString authority() const;

    QString host_;
    int port_;
    QString token_;
    InvitationKeys keys_;
};

} // namespace wendl
