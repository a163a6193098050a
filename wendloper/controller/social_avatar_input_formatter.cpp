/*
 * Reduces the input to its cleaned avatar symbol, or to empty text without one.
 */
#include "controller/social_avatar_input_formatter.h"

#include "features/social/composed_profile_avatar.h"

namespace wendloper {

QString SocialAvatarInputFormatter::project(const QString &text) const
{
    return wendl::ComposedProfileAvatar::cleanSymbol(text).value_or(QString());
}

} // namespace wendloper
