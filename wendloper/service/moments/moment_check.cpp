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
    auto dead = std::make_shared<bool>(false);
    return [dead, check = std::move(check)] {
        if (!*dead) {
            *dead = !momentCheckHolds(check);
        }
        return !*dead;
    };
}

} // namespace wendloper
