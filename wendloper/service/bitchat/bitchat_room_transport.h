#pragma once

// What the public room asks of the transport service: whose account it serves and the public
// rate of each sender.

#include <QString>

#include <optional>

namespace wendloper {

class DatabaseService;

class BitchatRoomTransport {
public:
    virtual ~BitchatRoomTransport() = default;

    virtual bool usesDatabase(const DatabaseService &database) const = 0;
    // The signed-in user id; none while nobody is signed in.
    virtual std::optional<QString> signedInUserId() const = 0;
    // True when one more public frame of `sourceId` over `linkId` is within its rate; `counted`
    // for posts (messages and files).
    virtual bool claimBitchatPublicIngress(const QString &sourceId, bool counted, const QString &linkId) = 0;
};

} // namespace wendloper
