#pragma once

// What the public room asks of the transport service: whose account it serves, the public rate of
// each sender and the budget of its own publications.

#include "core/async.h"

#include <QString>

#include <functional>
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
    // Runs `work` once while `live` holds, taking one unit of the budget for outside public posts
    // first (given back when the work fails): StateError "External public publication retired" or
    // "Public rate limit" otherwise.
    virtual wendl::Future<void> publishBitchatPublic(std::function<bool()> live,
                                                     std::function<wendl::Future<void>()> work) = 0;
};

} // namespace wendloper
