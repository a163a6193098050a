#pragma once

#include "core/errors.h"

namespace wendl {

// The router's failure of a send whose receipt wait watched a session that closed first; the
// caller may send once more over another session.
inline constexpr QLatin1StringView kDeliverySessionClosedBeforeReceipt("Delivery session closed before receipt");

// A direct route that does not exist or stopped being current; callers tell it apart from other
// failures of a direct send.
class MeshDirectRouteUnavailable : public StateError {
public:
    explicit MeshDirectRouteUnavailable(QString message = QStringLiteral("No direct route"))
        : StateError(std::move(message))
    {
    }
    const char *typeName() const noexcept override { return "MeshDirectRouteUnavailable"; }
};

} // namespace wendl
