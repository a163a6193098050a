// Group files across whole nodes, through each node's group media service as the start-up builds
// it: A and B, B and C on LAN sessions, A and C paired over the mesh that runs through B. A file
// posted on A reaches B and C hop by hop through B's sessions (never as a probe or a block across
// the slow mesh link), C's read mark reaches A, and voice clips reach the talkie side. The links
// the transport offers follow the fast lane, the session, the Noise session, the identity and the
// route they were built over.
#include "wendloper/transport/hub/mesh_lab.h"

#include "media/attachment_file.h"
#include "service/groups/group_media_service.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/ports/peer_connection_request.h"
#include "testing/transport_service_test_access.h"

#include "support/async_test_support.h"
#include "support/pattern_bytes.h"
#include "support/vectors.h"

#include "crypto/crypto.h"
#include "groups/private_group_engine.h"
#include "identity/discovery_identity.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(wendl::crypto::sha256(bytes).toHex());
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class GroupMediaLab : public MeshLab {
public:
    void SetUp() override
    {
        // A post prepares, writes and reads back its file on workers; virtual time waits for them.
        waitForWorkers = true;
        // Sessions only where the lab opens them: A and C never meet over the local network.
        lanDiscovery = false;
        for (int i = 0; i < 3; ++i) {
            add();
        }
        for (const auto &[from, to] : {std::pair{a, b}, std::pair{b, c}}) {
            ASSERT_TRUE(lanPair(from, to));
        }
        ASSERT_TRUE(runUntil([&] { return TransportServiceTestAccess::meshRouter(node(a).service()).hasRoute(node(c).alias()); },
                             std::chrono::seconds(90)));
        ASSERT_TRUE(meshPair(a, c));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(groupMedia(i).available()) << warnings();
        }
        group = everyoneJoins();
    }

    // Every node stops before the lab goes, and what their stops settled runs to its end.
    void TearDown() override
    {
        for (int i = 0; i < size(); ++i) {
            if (node(i).running()) {
                EXPECT_EQ(finish(node(i).stop(), std::chrono::seconds(60)), std::nullopt);
            }
        }
        pump(std::chrono::seconds(1));
    }

    // Every node's group media warnings and failed deliveries, for a failure message.
    std::string warnings()
    {
        std::string text;
        const QRegularExpression failed(QStringLiteral("not committed|delivery failed|maintenance failed|media"),
                                        QRegularExpression::CaseInsensitiveOption);
        for (int i = 0; i < size(); ++i) {
            const std::string name(1, char('A' + i));
            for (const QString &warning : node(i).groupMediaErrors) {
                text += "\n" + name + ": " + warning.toStdString();
            }
            for (const QString &entry : node(i).logEntries) {
                if (entry.contains(failed)) {
                    text += "\n" + name + " log: " + entry.toStdString();
                }
            }
        }
        return text.empty() ? std::string("no group media warnings") : text;
    }

    TransportService &t(int i) { return node(i).service(); }
    wendl::PrivateGroupEngine &engine(int i) { return node(i).groupEngine(); }
    QString member(int i) { return engine(i).localProfile().id; }
    QString everyoneJoins()
    {
        const QList<wendl::PeerProfile> invitees = t(a).groupLinks().groupContacts();
        EXPECT_EQ(invitees.size(), 2);
        wendl::Future<PrivateGroup> created = wendl::share(t(a).groupLinks().createGroup(QStringLiteral("Crew"), invitees));
        EXPECT_TRUE(runUntil([&] { return created.isReady(); }));
        if (created.hasError()) {
            ADD_FAILURE() << wendl::exceptionMessage(created.error()).toStdString();
            return QString();
        }
        const QString id = created.result().id;
        EXPECT_TRUE(runUntil([&] { return t(b).safety().groupById(id) && t(c).safety().groupById(id); }, std::chrono::seconds(60)));
        for (const int i : {b, c}) {
            EXPECT_EQ(finish(t(i).groupLinks().decideGroup(id, true)), std::nullopt);
        }
        EXPECT_TRUE(runUntil(
            [&] {
                for (int i = 0; i < 3; ++i) {
                    const std::optional<SafetyGroup> held = t(i).safety().groupById(id);
                    if (!held || held->members.size() != 3 || held->epoch != 3) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(120)));
        return id;
    }
    // A's post of `content` through its media service; the message reference.
    QString post(const QByteArray &content, const QString &name, bool ptt = false)
    {
        wendl::Future<QString> posted = wendl::share(groupMedia(a).post(
            group, std::make_shared<NamedMemoryFile>(content, name), [] { return true; }, ptt));
        EXPECT_TRUE(runUntil([&] { return posted.isReady(); }, std::chrono::seconds(60)));
        if (!posted.isReady() || posted.hasError()) {
            ADD_FAILURE() << (posted.isReady() ? wendl::exceptionMessage(posted.error()).toStdString() : "pending");
            return QString();
        }
        return posted.result();
    }
    std::optional<GroupMediaPresentation> presentation(int at, const QString &reference)
    {
        std::optional<GroupMediaPresentation> shown;
        EXPECT_EQ(finish([](GroupMediaService &media, QString group, QString reference,
                            std::optional<GroupMediaPresentation> &out) -> QCoro::Task<> {
                      out = co_await media.presentation(group, reference);
                  }(groupMedia(at), group, reference, shown)),
                  std::nullopt);
        return shown;
    }
    std::optional<Message> row(int at, const QString &reference)
    {
        std::optional<Message> found;
        EXPECT_EQ(finish([](DatabaseService &database, QString id, std::optional<Message> &out) -> QCoro::Task<> {
                      out = co_await database.getMessageByUniqueId(id);
                  }(node(at).database(), QStringLiteral("group:") + group + u':' + reference, found)),
                  std::nullopt);
        return found;
    }
    QString attachmentStatus(int at, const QString &reference, int recipient)
    {
        if (const std::optional<SafetyGroup> held = t(at).safety().groupById(group)) {
            for (const wendl::Json &message : held->messages) {
                if (wendl::json::textField(message, "id") == reference) {
                    const wendl::Json *statuses = wendl::json::field(message, "attachmentStatus");
                    return statuses ? wendl::json::textField(*statuses, member(recipient).toStdString().c_str())
                                          .value_or(QString())
                                    : QString();
                }
            }
        }
        return QString();
    }
    // The link the transport's walk on `from` offers to `to`, if any.
    std::shared_ptr<GroupMediaLink> linkTo(int from, int to)
    {
        const QString contact = node(to).contactIdOfSelf();
        for (const std::shared_ptr<GroupMediaLink> &link : t(from).groupLinks().mediaLinks()) {
            if (link->peer.id == contact) {
                return link;
            }
        }
        return nullptr;
    }
    // Parcels of `reference` that A's or B's transfer sent over a mesh link.
    int overTheMesh(const QString &reference, const QString &kind)
    {
        int count = 0;
        for (const int i : {a, b}) {
            for (const TestNode::GroupMediaSent &sent : node(i).groupMediaSent) {
                count += !sent.fast && sent.reference == reference && sent.kind == kind ? 1 : 0;
            }
        }
        return count;
    }

    QString group;
};

TEST_F(GroupMediaLab, AFilePostedOnAReachesBAndCWhileCShowsItGrowAndCsReadMarkReachesA)
{
    ASSERT_FALSE(group.isEmpty());
    const QByteArray content = wendl::test::patternBytes(3 * 1024 * 1024, 3);
    const QString reference = post(content, QStringLiteral("survey.bin"));
    ASSERT_FALSE(reference.isEmpty());
    const std::optional<GroupMediaPresentation> own = presentation(a, reference);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->receivedBytes, content.size());
    EXPECT_TRUE(own->filePath);

    // C's tile, asked again whenever it may have changed: growing byte counts, then the file.
    std::vector<std::int64_t> seen;
    std::optional<wendl::Future<void>> asking;
    std::optional<GroupMediaPresentation> last;
    const auto ask = [&]() -> QCoro::Task<> {
        last = co_await groupMedia(c).presentation(group, reference);
        if (last && (seen.empty() || seen.back() != last->receivedBytes)) {
            seen.push_back(last->receivedBytes);
        }
    };
    EXPECT_TRUE(runUntil(
        [&] {
            if (!asking || asking->isReady()) {
                if (last && last->filePath) {
                    return true;
                }
                asking = wendl::share(ask());
            }
            return false;
        },
        std::chrono::seconds(900)))
        << warnings();
    ASSERT_TRUE(last && last->filePath);
    EXPECT_EQ(last->receivedBytes, content.size());
    EXPECT_FALSE(last->stopped);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [&](std::int64_t bytes) { return bytes > 0 && bytes < content.size(); }));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    ASSERT_TRUE(runUntil([&] { return row(b, reference) && row(b, reference)->filePath; }, std::chrono::seconds(900)))
        << warnings();
    for (const int at : {b, c}) {
        SCOPED_TRACE(at);
        const std::optional<Message> stored = row(at, reference);
        ASSERT_TRUE(stored && stored->filePath);
        EXPECT_EQ(stored->messageType, MessageType::file);
        EXPECT_EQ(sha256Hex(fileBytes(*stored->filePath)), sha256Hex(content));
    }
    EXPECT_EQ(*last->filePath, *row(c, reference)->filePath);
    EXPECT_EQ(overTheMesh(reference, QStringLiteral("query")), 0);
    EXPECT_EQ(overTheMesh(reference, QStringLiteral("block")), 0);

    EXPECT_EQ(finish(groupMedia(c).markRead(group, reference)), std::nullopt);
    EXPECT_TRUE(presentation(c, reference)->read);
    EXPECT_TRUE(runUntil([&] { return attachmentStatus(a, reference, c) == u"read"; }, std::chrono::seconds(300)))
        << attachmentStatus(a, reference, c).toStdString();
    // One's own file marks nothing.
    EXPECT_EQ(finish(groupMedia(a).markRead(group, reference)), std::nullopt);
    EXPECT_FALSE(presentation(a, reference)->read);
}

TEST_F(GroupMediaLab, AParcelBTurnsDownIsStillTakenAndTheSessionBetweenThemStays)
{
    ASSERT_FALSE(group.isEmpty());
    const QString reference = post(wendl::test::patternBytes(1000, 5), QStringLiteral("note.bin"));
    ASSERT_FALSE(reference.isEmpty());
    const std::shared_ptr<GroupMediaLink> link = linkTo(a, b);
    ASSERT_TRUE(link && link->fast);
    // A block of A's file for C along a route B never bound: B's transfer turns it down.
    const std::optional<SafetyGroup> held = t(a).safety().groupById(group);
    ASSERT_TRUE(held);
    const wendl::GroupMediaHeader header(1, group, held->epoch, member(a), member(c), reference,
                                         QStringLiteral("block"), std::nullopt, QString(64, u'7'), 0);
    const std::shared_ptr<const wendl::GroupMediaSendScope> scope =
        engine(a).mediaSendScope(header, link->peer, link->fast);
    ASSERT_TRUE(scope);
    wendl::Future<wendl::GroupMediaParcel> sealed = wendl::share(scope->seal(QByteArray("block")));
    ASSERT_TRUE(runUntil([&] { return sealed.isReady(); }));
    const wendl::Future<void> sent =
        wendl::share(link->send(sealed.result().bytes(), wendl::TransmissionPriority::media));
    // Its receipt comes back at once rather than the send waiting out its bound.
    ASSERT_TRUE(runUntil([&] { return sent.isReady(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(sent.hasError()) << wendl::exceptionMessage(sent.error()).toStdString();
    EXPECT_TRUE(link->isCurrent());
    EXPECT_EQ(node(a).localSessions().sessions().size(), 1);
}

TEST_F(GroupMediaLab, VoiceClipsReachTheTalkieSideUnlessTheirAuthorIsBlocked)
{
    ASSERT_FALSE(group.isEmpty());
    std::vector<Message> ready;
    QObject context;
    QObject::connect(&groupMedia(c), &GroupMediaService::readyTalkies, &context,
                     [&](const Message &clip) { ready.push_back(clip); });
    const QByteArray clip = wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a"));
    const QString reference = post(clip, QStringLiteral("talkie.m4a"), true);
    ASSERT_FALSE(reference.isEmpty());
    const QString uniqueId = QStringLiteral("group:") + group + u':' + reference;
    ASSERT_TRUE(runUntil([&] { return !ready.empty(); }, std::chrono::seconds(300))) << warnings();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].uniqueId, uniqueId);
    EXPECT_EQ(ready[0].fromDeviceId, member(a));
    EXPECT_EQ(ready[0].toDeviceId, QStringLiteral("group:") + group);
    EXPECT_EQ(ready[0].toDisplayName, QStringLiteral("Crew"));
    EXPECT_TRUE(ready[0].ptt);
    ASSERT_TRUE(ready[0].filePath);
    EXPECT_EQ(fileBytes(*ready[0].filePath), clip);

    std::optional<Message> read;
    EXPECT_EQ(finish([](GroupMediaService &media, QString group, QString id,
                        std::optional<Message> &out) -> QCoro::Task<> { out = co_await media.readTalkie(group, id); }(
                  groupMedia(c), group, uniqueId, read)),
              std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->filePath, ready[0].filePath);
    EXPECT_TRUE(read->ptt);

    // Once C blocks A, a completed clip of A's is neither announced nor read back.
    ASSERT_EQ(finish(node(c).blacklist.add(member(a))), std::nullopt);
    const wendl::GroupAttachment descriptor = wendl::GroupAttachment::make(
        QStringLiteral("talkie.m4a"), clip.size(), sha256Hex(clip), QStringLiteral("audio/mp4"), true);
    groupMedia(c)._received(GroupAttachmentBinding(descriptor, member(a), group, member(c), reference),
                            *ready[0].filePath);
    read.reset();
    EXPECT_EQ(finish([](GroupMediaService &media, QString group, QString id,
                        std::optional<Message> &out) -> QCoro::Task<> { out = co_await media.readTalkie(group, id); }(
                  groupMedia(c), group, uniqueId, read)),
              std::nullopt);
    EXPECT_FALSE(read);
    const QString blocked = post(wendl::test::readVector(QStringLiteral("aac/mono_44100.m4a")),
                                 QStringLiteral("talkie.m4a"), true);
    ASSERT_TRUE(runUntil([&] { return row(b, blocked) && row(b, blocked)->filePath; }, std::chrono::seconds(300)));
    pump(std::chrono::seconds(30));
    EXPECT_EQ(ready.size(), 1u);
}

} // namespace
} // namespace wendloper::test

namespace wendloper::test {
namespace {

// The lab's nodes with real fast lanes over the in-memory medium: A joins, B hosts.
class GroupMediaLaneLab : public GroupMediaLab {
public:
    void SetUp() override
    {
        memoryFastLanes = true;
        GroupMediaLab::SetUp();
    }
};

TEST_F(GroupMediaLaneLab, LinksFollowTheLaneTheSessionTheNoiseSessionTheIdentityAndTheRoute)
{
    ASSERT_FALSE(group.isEmpty());
    const QString bId = node(b).contactIdOfSelf();
    const QString cId = node(c).contactIdOfSelf();
    // B over its LAN session, C over the mesh.
    const std::shared_ptr<GroupMediaLink> session = linkTo(a, b);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->fast);
    EXPECT_TRUE(session->isCurrent());
    std::shared_ptr<GroupMediaLink> mesh = linkTo(a, c);
    ASSERT_TRUE(mesh);
    EXPECT_FALSE(mesh->fast);
    EXPECT_TRUE(mesh->isCurrent());
    EXPECT_EQ(node(a).localSessions().sessions().size(), 1) << "no session between A and C";

    // A fast lane to B is preferred to the session; once it closes, the next walk yields the
    // session again, which does not depend on the lane.
    ASSERT_TRUE(openFastLane(a, b));
    FakeFastLaneBackend::Prepared &prepared = *fastLaneBackend(a)->lanes.back();
    const wendl::MemorySessionLink &wire = prepared.given->link();
    const std::size_t written = wire.written(prepared.given->side()).size();
    const std::shared_ptr<GroupMediaLink> fast = linkTo(a, b);
    ASSERT_TRUE(fast);
    EXPECT_EQ(finish(fast->send(QByteArray("parcel"), wendl::TransmissionPriority::control)), std::nullopt);
    EXPECT_EQ(wire.written(prepared.given->side()).size(), written + 1) << "sent over the lane";
    ASSERT_EQ(finish(prepared.given->close()), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !TransportServiceTestAccess::fastLanes(t(a)).lane(bId); }));
    EXPECT_FALSE(fast->isCurrent());
    const std::shared_ptr<GroupMediaLink> back = linkTo(a, b);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->fast);
    EXPECT_TRUE(back->isCurrent()) << "the direct session's link";

    // C's private mesh Noise session is replaced (C closed its side; A's next chat opens another).
    MeshNoiseSessions &noiseA = TransportServiceTestAccess::meshNoise(node(a).service());
    const QPointer<wendl::SecureSession> first = noiseA.record(cId).session;
    ASSERT_TRUE(first);
    EXPECT_EQ(finish(TransportServiceTestAccess::meshNoise(node(c).service())
                         ._closeMeshPrivate(node(a).contactIdOfSelf(), QStringLiteral("Session ended"))),
              std::nullopt);
    EXPECT_EQ(finish(node(a).send(cId, QStringLiteral("m-1"), QStringLiteral("again"), false)), std::nullopt);
    ASSERT_TRUE(runUntil([&] {
        const QPointer<wendl::SecureSession> now = noiseA.record(cId).session;
        return now && now != first;
    }, std::chrono::seconds(60)));
    EXPECT_FALSE(mesh->isCurrent());
    mesh = linkTo(a, c);
    ASSERT_TRUE(mesh);
    EXPECT_FALSE(mesh->fast);
    EXPECT_TRUE(mesh->isCurrent());

    // A rotates its public identity.
    wendl::Future<bool> rotated = TransportServiceTestAccess::discovery(t(a)).rotate(true);
    ASSERT_TRUE(runUntil([&] { return rotated.isReady(); }));
    ASSERT_TRUE(rotated.result());
    EXPECT_FALSE(mesh->isCurrent());
    EXPECT_TRUE(session->isCurrent()) << "a session link does not hang on the public identity";
    ASSERT_TRUE(runUntil([&] { return linkTo(a, c) && !linkTo(a, c)->fast; }, std::chrono::seconds(60)));
    mesh = linkTo(a, c);
    ASSERT_TRUE(mesh->isCurrent());

    // B, the only way to C, goes: the route goes with it, and so do both links.
    ASSERT_EQ(finish(node(b).stop(), std::chrono::seconds(60)), std::nullopt);
    EXPECT_FALSE(session->isCurrent());
    EXPECT_TRUE(runUntil([&] { return !mesh->isCurrent(); }, std::chrono::seconds(120)));
    EXPECT_FALSE(linkTo(a, c));
    EXPECT_FALSE(linkTo(a, b));
}

} // namespace
} // namespace wendloper::test
