// Whether two lab nodes offer each other the baby monitor, as their standing changes.
#include "app/graph/baby_monitor_availability.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "testing/contact_fingerprints.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;

namespace {

// Two nodes whose owners may both communicate, so that in the test the contact's standing decides
// first and the permission is withdrawn on purpose later.
class BabyMonitorAvailability : public MeshLab {
public:
    void SetUp() override
    {
        for (int n = 0; n < 2; ++n) {
            TestNode &node = add();
            // An adult who agreed to the terms may communicate.
            EXPECT_EQ(finish(node.policy().agree()), std::nullopt);
            // Thirty years back from the node's own today(), so the age does not depend on the
            // date of the run.
            EXPECT_EQ(finish(node.ageGate().submit(node.ageGate().today().addYears(-30))), std::nullopt);
        }
    }
};

TEST_F(BabyMonitorAvailability, OnlyAVerifiedContactWithConsentIsOffered)
{
    ASSERT_TRUE(lanPair(b, a));
    const QString bId = node(b).contactIdOfSelf();
    EXPECT_TRUE(babyMonitorPlatformSupported());
    EXPECT_TRUE(wendl::test::run(prepareMonitorCameraPermission()));
    EXPECT_FALSE(babyMonitorEntryAvailable(node(a).services(), bId)) << "not verified yet";
    EXPECT_FALSE(babyMonitorEntryAvailable(node(a).services(), QString(64, u'x'))) << "a stranger";
    // Hands the fingerprint already known for the contact back as the verified one; this is the
    // single change between the refusal above and the offer below.
    restoreVerifiedFingerprint(node(a).contacts(), bId, node(a).contacts().knownFingerprint(bId));
    ASSERT_TRUE(node(a).service().hasConversationConsent(bId));
    ASSERT_TRUE(node(a).loginController().communicationAllowed());
    EXPECT_TRUE(babyMonitorEntryAvailable(node(a).services(), bId));
    // Takes away the permission to communicate and leaves verification and consent as they are, so
    // the last refusal has one cause.
    node(a).contactAccess.setLoaded(false);
    ASSERT_FALSE(node(a).loginController().communicationAllowed());
    EXPECT_FALSE(babyMonitorEntryAvailable(node(a).services(), bId)) << "communication not allowed";
}

} // namespace
