#pragma once

#include "core/errors.h"

namespace wendl {

// Raised when the check a group reception, post or store commit was admitted under turned false;
// nothing of the operation is kept and callers treat it as a quiet abandonment.
class GroupAdmissionCancelled : public WendlError {
public:
    // It carries no message; the argument exists for code that builds every error from one.
    explicit GroupAdmissionCancelled(const QString & = QString()) : WendlError(QString()) {}
    const char *typeName() const noexcept override { return "GroupAdmissionCancelled"; }
};

} // namespace wendl
