#pragma once

#include "core/errors.h"

namespace wendloper {

// An outgoing message with a location while contacts are restricted.
class RestrictedLocationException final : public wendl::StateError {
public:
    RestrictedLocationException()
        : StateError(QStringLiteral("Meeting points are unavailable with restricted contacts"))
    {
    }
    const char *typeName() const noexcept override { return "RestrictedLocationException"; }
};

} // namespace wendloper
