#pragma once

// The validity tests moments are sent, stored and shown under.

#include <functional>

namespace wendloper {

using MomentCheck = std::function<bool()>;

// True when `check` answers true; a throw counts as false.
bool momentCheckHolds(const MomentCheck &check);
// Once false (or throwing), false for good.
MomentCheck latchedMomentCheck(MomentCheck check);

} // namespace wendloper
