#pragma once

#include <QString>

#include <optional>

namespace wendloper {

class AppServices;

// What the Bitchat mode runtime asks of the transport service to know that the account it was
// built for is still the one in use.
class BitchatAccountTransport {
public:
    virtual ~BitchatAccountTransport() = default;

    virtual bool isClosed() const = 0;
    // The id of the mesh identity in use; none before one is set.
    virtual std::optional<QString> currentMeshIdentityId() const = 0;
    // Whether this is the transport service registered in `services`.
    virtual bool isTransportOf(const AppServices &services) const = 0;
};

} // namespace wendloper
