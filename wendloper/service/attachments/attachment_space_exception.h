#pragma once

#include "core/errors.h"

namespace wendloper {

// The attachment directory's volume has too little usable space. Carries no message; the screens
// show their own notice for it.
class AttachmentSpaceException : public wendl::WendlError {
public:
    AttachmentSpaceException() : WendlError(QString()) {}
    const char *typeName() const noexcept override { return "AttachmentSpaceException"; }
};

} // namespace wendloper
