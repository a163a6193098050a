// Group files across whole nodes: A and B, B and C on LAN sessions, A and C paired over the mesh
// that runs through B. A large file travels hop by hop through B's sessions, never as a probe or
// a block across the slow mesh link; a small one reaches C as well.
#include "wendloper/transport/hub/mesh_lab.h"

#include "transport/hub/transport_service_state.h"
#include "transport/ports/peer_connection_request.h"
#include "transport/ports/transport_group_engine.h"

#include "support/async_test_support.h"
#include "support/pattern_bytes.h"

#include "crypto/crypto.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

class GroupMediaLab : public MeshLab {
public:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i) {
            add();
        }
        for (const auto &[from, to] : {std::pair{a, b}, std::pair{b, c}}) {
            ASSERT_TRUE(lanPair(from, to));
        }
        ASSERT_TRUE(runUntil([&] { return node(a).service()._meshRouter().hasRoute(node(c).alias()); },
                             std::chrono::seconds(90)));
        ASSERT_TRUE(meshPair(a, c));
        for (int i = 0; i < 3; ++i) {
            groupMedia(i);
        }
        group = everyoneJoins();
    }

    TransportService &t(int i) { return node(i).service(); }
    wendl::PrivateGroupEngine &engine(int i)
    {
        return dynamic_cast<TransportPrivateGroupEngine &>(*node(i).transportState().groupEngine).engine();
    }
    QString everyoneJoins()
    {
        const QList<wendl::PeerProfile> invitees = t(a).groupContacts();
        EXPECT_EQ(invitees.size(), 2);
        wendl::Future<PrivateGroup> created = wendl::share(t(a).createGroup(QStringLiteral("Crew"), invitees));
        EXPECT_TRUE(runUntil([&] { return created.isReady(); }));
        if (created.hasError()) {
            ADD_FAILURE() << wendl::exceptionMessage(created.error()).toStdString();
            return QString();
        }
        const QString id = created.result().id;
        EXPECT_TRUE(runUntil([&] { return t(b).groupById(id) && t(c).groupById(id); }, std::chrono::seconds(60)));
        for (const int i : {b, c}) {
            EXPECT_EQ(finish(t(i).decideGroup(id, true)), std::nullopt);
        }
        EXPECT_TRUE(runUntil(
            [&] {
                for (int i = 0; i < 3; ++i) {
                    const std::optional<SafetyGroup> held = t(i).groupById(id);
                    if (!held || held->members.size() != 3 || held->epoch != 3) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(120)));
        return id;
    }
    // A's post of a file of `size` bytes; its bytes become A's source.
    QString postFile(qint64 size, quint32 seed)
    {
        const QByteArray content = wendl::test::patternBytes(size, seed);
        wendl::GroupPostRequest request;
        request.attachment = wendl::GroupAttachment::make(
            QStringLiteral("file.bin"), content.size(), QString::fromLatin1(wendl::crypto::sha256(content).toHex()),
            QStringLiteral("application/octet-stream"), false);
        std::optional<QString> id;
        EXPECT_EQ(finish([](wendl::PrivateGroupEngine &engine, QString group, wendl::GroupPostRequest request,
                            std::optional<QString> &out) -> QCoro::Task<> {
                      out = co_await engine.post(group, QStringLiteral("a file"), std::move(request));
                  }(engine(a), group, std::move(request), id)),
                  std::nullopt);
        groupMedia(a).files.addSource(group, id.value_or(QString()), content);
        return id.value_or(QString());
    }
    // Parcels of `reference` that A's or B's loops sent over a mesh link.
    int overTheMesh(const QString &reference, const QString &kind)
    {
        int count = 0;
        for (const int i : {a, b}) {
            for (const LabGroupMedia::Sent &sent : groupMedia(i).sent) {
                count += !sent.fast && sent.reference == reference && sent.kind == kind ? 1 : 0;
            }
        }
        return count;
    }

    QString group;
};

TEST_F(GroupMediaLab, ALargeFileGoesThroughBsSessionsAndASmallOneArrivesToo)
{
    ASSERT_FALSE(group.isEmpty());
    const QString large = postFile(300000, 3);
    // B is a recipient as well as C's way in; either may finish first.
    EXPECT_TRUE(runUntil(
        [&] { return groupMedia(c).files.completed(group, large) && groupMedia(b).files.completed(group, large); },
        std::chrono::seconds(600)))
        << groupMedia(a).warnings.join(u'\n').toStdString();
    EXPECT_EQ(overTheMesh(large, QStringLiteral("query")), 0);
    EXPECT_EQ(overTheMesh(large, QStringLiteral("block")), 0);
    for (const int at : {b, c}) {
        for (const auto &[offset, writes] : groupMedia(at).files.incoming(group, large)->writes.asKeyValueRange()) {
            EXPECT_EQ(writes, 1) << "offset " << offset;
        }
    }

    const QString small = postFile(20000, 4);
    EXPECT_TRUE(runUntil([&] { return groupMedia(c).files.completed(group, small); }, std::chrono::seconds(600)));
}

} // namespace
} // namespace wendloper::test
