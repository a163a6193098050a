#pragma once

#include "features/social/social_profile_action.h"

#include <memory>

namespace wendloper {

// The protocol library's user-gesture token, as the screens hand it to services.
using SocialProfileAction = wendl::SocialProfileAction;
using SocialProfileActionPtr = std::shared_ptr<SocialProfileAction>;

} // namespace wendloper
