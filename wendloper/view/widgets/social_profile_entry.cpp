#include "view/widgets/social_profile_entry.h"

namespace wendloper {

bool socialProfileEntryAvailable(const AppServices &, const QString &)
{
    return false;
}

} // namespace wendloper
