#include "service/moments/moment_check.h"

#include <memory>

namespace wendloper {

bool momentCheckHolds(const MomentCheck &check)
{
    if (!check) {
        return false;
    }
    try {
        return check();
    } catch (...) {
        return false;
    }
}

MomentCheck latchedMomentCheck(MomentCheck check)
{
    // Shared, so that a copy of the check (taken by every step that holds it) copies no captures.
    struct Latch {
        MomentCheck check;
        bool dead = false;
    };
    auto latch = std::make_shared<Latch>(Latch{std::move(check)});
    return [latch] {
        if (!latch->dead) {
            latch->dead = !momentCheckHolds(latch->check);
        }
        return !latch->dead;
    };
}

} // namespace wendloper
