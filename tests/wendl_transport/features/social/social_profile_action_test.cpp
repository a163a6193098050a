// The one-shot user action every user-started write, send or publication claims.
#include "features/social/social_profile_action.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wendl {
namespace {

// Covers a permission that can be claimed once and depends on a validity callback. Claiming uses
// it up but leaves it current; retiring, or a callback that answers false or throws, ends it for
// good.
TEST(SocialProfileAction, ClaimSucceedsOnceWhileTheActionStaysCurrent)
{
    SocialProfileAction action([] { return true; });
    EXPECT_TRUE(action.current());
    EXPECT_TRUE(action.claim());
    EXPECT_FALSE(action.claim());
    EXPECT_TRUE(action.current());
    action.retire();
    EXPECT_FALSE(action.current());
    EXPECT_FALSE(action.claim());
}

TEST(SocialProfileAction, AFailingOrThrowingValidityTestRetiresForGood)
{
    struct Case {
        const char *name;
        bool throws;
    };
    for (const Case c : {Case{"answers false", false}, Case{"throws", true}}) {
        SCOPED_TRACE(c.name);
        bool valid = true;
        int asked = 0;
        SocialProfileAction action([&] {
            ++asked;
            if (!valid && c.throws) {
                throw std::runtime_error("screen gone");
            }
            return valid;
        });
        EXPECT_TRUE(action.current());
        valid = false;
        EXPECT_FALSE(action.current());
        valid = true;
        EXPECT_FALSE(action.current());
        EXPECT_FALSE(action.claim());
        EXPECT_TRUE(action.retired());
        // The two calls are the first success and the failure. Once retired, the action answers
        // without asking again, so a callback that recovers cannot revive it.
        EXPECT_EQ(asked, 2);
    }

    // A fresh action whose test fails cannot be claimed at all.
    SocialProfileAction refused([] { return false; });
    EXPECT_FALSE(refused.claim());
    // A refused claim is not recorded as a claim.
    EXPECT_FALSE(refused.claimed());
}

TEST(SocialProfileAction, KeepsThePublicationEpochItsSaveCreated)
{
    SocialProfileAction action([] { return true; });
    EXPECT_EQ(action.publicationEpoch(), nullptr);
    // Compared by pointer, so it is the object's identity that marks the epoch and not the zero it
    // holds.
    const auto epoch = std::make_shared<const int>(0);
    action.setPublicationEpoch(epoch);
    EXPECT_EQ(action.publicationEpoch(), epoch);
}

} // namespace
} // namespace wendl
