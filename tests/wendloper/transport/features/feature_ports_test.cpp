/*
 * Checks the table that holds one receiver per feature kind: its name mapping, the life of an
 * attached receiver and the bookkeeping for packets that find no receiver. Attaching hands back a
 * detach callable, and a slot is emptied either by that callable or by taking the receiver out.
 * The dispose callback runs once, whichever way comes first. Each test builds its own table, so
 * counts and slots start empty.
 */
#include "transport/features/area_voice_endpoint.h"
#include "transport/features/feature_ports.h"

#include "service/core/logging_service.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace wendloper;

namespace {

TEST(FeaturePortsTest, EveryFeatureKindHasItsEntry)
{
    // Every feature that receives packets through the transport, in registry order.
    const QStringList expected = {"contactMoments", "socialProfile", "areaVoice", "groupMedia", "babyMonitor", "finding"};
    QStringList names;
    for (const FeatureKind kind : kFeatureKinds) {
        names << featureKindName(kind);
        // The round trip through the name catches a kind whose name can be written but not read
        // back.
        EXPECT_EQ(featureKindFromName(featureKindName(kind)), kind);
    }
    EXPECT_EQ(names, expected);
    EXPECT_FALSE(featureKindFromName(u"talkie"));
    EXPECT_FALSE(featureKindFromName(u""));

    const std::shared_ptr<FeaturePorts> ports = FeaturePorts::create();
    for (const FeatureKind kind : kFeatureKinds) {
        EXPECT_FALSE(ports->attached(kind)) << featureKindName(kind).toStdString();
        EXPECT_EQ(ports->unattachedCount(kind), 0);
    }
}

TEST(FeaturePortsTest, AttachHoldsOneReceiverPerKindUntilItsOwnDetach)
{
    const std::shared_ptr<FeaturePorts> ports = FeaturePorts::create();
    int disposed = 0;
    const auto first = std::make_shared<AreaVoiceEndpoint>();
    // The result is engaged only when the slot was free and the receiver non-null, so it has to be
    // tested before the callable is used.
    const std::optional<FeaturePorts::Detach> detach =
        ports->attach<FeatureKind::areaVoice>(first, [&disposed] { ++disposed; });
    ASSERT_TRUE(detach);
    EXPECT_EQ(ports->get<FeatureKind::areaVoice>(), first);
    EXPECT_FALSE(ports->attached(FeatureKind::groupMedia)); // slots are apart

    // The slot is taken; a null receiver never attaches.
    EXPECT_FALSE(ports->attach<FeatureKind::areaVoice>(std::make_shared<AreaVoiceEndpoint>()));
    EXPECT_FALSE(ports->attach<FeatureKind::babyMonitor>(nullptr));

    EXPECT_TRUE((*detach)());
    EXPECT_EQ(disposed, 1);
    EXPECT_FALSE(ports->attached(FeatureKind::areaVoice));
    EXPECT_FALSE((*detach)()); // a second detach does nothing
    EXPECT_EQ(disposed, 1);

    // A stale detach leaves the next receiver alone.
    const auto second = std::make_shared<AreaVoiceEndpoint>();
    ASSERT_TRUE(ports->attach<FeatureKind::areaVoice>(second));
    // The slot is full again here, with a receiver of the same kind, so a detach must recognise
    // its own attachment and not merely find the slot occupied.
    EXPECT_FALSE((*detach)());
    EXPECT_EQ(ports->get<FeatureKind::areaVoice>(), second);

    // Taking empties the slot and runs its dispose once; the detach made before then is spent.
    int mediaDisposed = 0;
    const auto media = std::make_shared<GroupMediaReceiver>();
    const std::optional<FeaturePorts::Detach> mediaDetach =
        ports->attach<FeatureKind::groupMedia>(media, [&mediaDisposed] { ++mediaDisposed; });
    ASSERT_TRUE(mediaDetach);
    EXPECT_EQ(ports->take<FeatureKind::groupMedia>(), media);
    EXPECT_EQ(mediaDisposed, 1);
    EXPECT_FALSE((*mediaDetach)());
    EXPECT_EQ(mediaDisposed, 1);
    EXPECT_EQ(ports->take<FeatureKind::groupMedia>(), nullptr);

    // A detach that outlives its table does nothing.
    const auto monitor = std::make_shared<BabyMonitorReceiver>();
    std::optional<FeaturePorts::Detach> late;
    {
        const std::shared_ptr<FeaturePorts> gone = FeaturePorts::create();
        // The table dies at the end of this block while the callable lives on, so holding a detach
        // must not keep its table alive.
        late = gone->attach<FeatureKind::babyMonitor>(monitor);
    }
    ASSERT_TRUE(late);
    EXPECT_FALSE((*late)());
}

TEST(FeaturePortsTest, UnattachedPacketsAreCountedAndLoggedOncePerKind)
{
    QStringList entries;
    const Logger log(QStringLiteral("Transport"), true,
                     [&entries](LogLevel level, const QString &entry) {
                         EXPECT_EQ(level, LogLevel::debug);
                         entries << entry;
                     });
    const std::shared_ptr<FeaturePorts> ports = FeaturePorts::create();
    for (int i = 0; i < 3; ++i) {
        // Three drops of one kind raise its counter to 3 but write a single entry; the later
        // babyMonitor drop writes its own, which makes two entries in all.
        ports->dropUnattached(FeatureKind::finding, log);
    }
    ports->dropUnattached(FeatureKind::babyMonitor, log);
    EXPECT_EQ(ports->unattachedCount(FeatureKind::finding), 3);
    EXPECT_EQ(ports->unattachedCount(FeatureKind::babyMonitor), 1);
    EXPECT_EQ(ports->unattachedCount(FeatureKind::socialProfile), 0);
    // An assertion that stops the test, because the lines below index both entries.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_TRUE(entries[0].contains(QStringLiteral("Dropped a finding packet: no receiver attached"))) << entries[0].toStdString();
    EXPECT_TRUE(entries[1].contains(QStringLiteral("babyMonitor"))) << entries[1].toStdString();
}

} // namespace
