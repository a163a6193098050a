#include "features/social/social_profile_action.h"

namespace wendl {

SocialProfileAction::SocialProfileAction(std::function<bool()> valid) : valid_(std::move(valid)) {}

bool SocialProfileAction::current()
{
    if (retired_) {
        return false;
    }
    bool valid = false;
    try {
        valid = valid_ && valid_();
    } catch (...) {
        // A validity test that cannot answer means the action is no longer wanted.
        valid = false;
    }
    if (!valid) {
        retired_ = true;
    }
    return valid;
}

bool SocialProfileAction::claim()
{
    if (claimed_ || !current()) {
        return false;
    }
    claimed_ = true;
    return true;
}

} // namespace wendl
