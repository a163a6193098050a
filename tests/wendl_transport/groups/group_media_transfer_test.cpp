#include "support/expect_error.h"
#include "support/group_media_world.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// The chain A - B - C: p1 authors, the owner sits between, p2 is the far recipient.
constexpr int kB = 0;
constexpr int kA = 1;
constexpr int kC = 2;

} // namespace

TEST(GroupMediaTransfer, AFileCrossesAChainAndTheReadAcknowledgementComesBack)
{
    GroupMediaWorld w;
    const QByteArray content = patternBytes(20000);
    const QString reference = w.post(kA, content);
    w.settle();
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join(u'\n').toStdString();
    ASSERT_TRUE(w.at(kC).files.completed(w.group, reference));
    ASSERT_TRUE(w.at(kB).files.completed(w.group, reference));
    for (const int at : {kB, kC}) {
        for (const auto &[offset, writes] : w.at(at).files.incoming(w.group, reference)->writes.asKeyValueRange()) {
            EXPECT_EQ(writes, 1) << "offset " << offset;
        }
    }
    EXPECT_EQ(w.attachmentStatus(kA, reference, kC), "delivered");
    EXPECT_EQ(w.jobCount(kA, QStringLiteral("delivered"), QStringLiteral("complete")), 2);

    run(w.node(kC).markRead(w.group, reference));
    w.settle();
    EXPECT_EQ(w.attachmentStatus(kA, reference, kC), "read");
    EXPECT_EQ(w.attachmentStatus(kA, reference, kB), "delivered");
    EXPECT_EQ(w.jobCount(kA, QStringLiteral("delivered"), QStringLiteral("complete")), 1);
    EXPECT_EQ(w.jobCount(kC, QStringLiteral("read"), QStringLiteral("complete")), 1);
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join(u'\n').toStdString();
}
