// The transport over the real group engine on C's own database: what it publishes of the stored
// groups, recovery from quarantine, the contact rule, group contacts and the reception path; and
// what the transport builds the engine with.

#include "wendloper/transport/hub/contact_stacks_fixture.h"

#include "service/groups/group_database_store.h"
#include "transport/groups/group_links.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/ports/transport_group_engine.h"
#include "transport/social/social_links.h"

#include "testing/transport_service_test_access.h"

#include "support/expect_error.h"
#include "support/group_media_world.h"

#include "codec/binary_codec.h"
#include "core/json.h"
#include "groups/group_media_transfer.h"
#include "groups/private_group.h"

namespace wendloper::contact_stacks {
namespace {

class TransportGroupsTest : public ContactStacksTest {
public:
    GroupEngineFactory groupEnginesOfC() override { return privateGroupEngines(); }

    void SetUp() override
    {
        ContactStacksTest::SetUp();
        store = std::make_unique<GroupDatabaseStore>(*c->database, [] { return QStringLiteral("b"); });
    }

    // The stored form of group `id` owned by A with members A and C, accepted by C.
    wendl::GroupStore::Records groupRecords(const QString &id, bool damaged = false) const
    {
        wendl::Json manifest = wendl::Json::object();
        manifest["id"] = wendl::json::fromString(id);
        manifest["name"] = "Hikers";
        manifest["owner"] = "a";
        manifest["epoch"] = 1;
        wendl::Json members = wendl::Json::array();
        wendl::Json roster = wendl::Json::array();
        for (const wendl::PeerProfile &member : {a->service->social().profile(), c->service->social().profile()}) {
            members.push_back(member.toJson());
            roster.push_back(wendl::json::fromString(wendl::PrivateGroup::memberCommitment(id, member)));
        }
        manifest["members"] = std::move(members);
        manifest["roster"] = std::move(roster);
        const QString text = wendl::json::writeString(manifest);
        wendl::PrivateGroup group = wendl::PrivateGroup::verifyManifest(
            text, a->service->meshIdentity().signNow(text.toUtf8()));
        group.accepted = true;
        group.joined = {QStringLiteral("a"), QStringLiteral("b")};
        wendl::Json stored = group.toJson(false);
        if (damaged) {
            stored["manifest"] = wendl::json::fromString(text + u' ');
        }
        wendl::GroupStore::Records records;
        records[QStringLiteral("group|") + id] = wendl::json::writeString(stored);
        return records;
    }

    void storeGroups(wendl::GroupStore::Records records) { run(store->commit(std::move(records), {})); }

    // A group packet signed by A, as text after the "GROUP:" prefix.
    QString packetFromA(const QString &group, const QString &kind, const QString &id) const
    {
        const wendl::Json body{{"id", id.toStdString()},    {"kind", kind.toStdString()}, {"group", group.toStdString()},
                               {"epoch", 1},                {"author", "a"},              {"target", "b"},
                               {"createdAt", "2027-01-15T08:00:00.000000Z"}, {"lifetimeMs", 86400000}};
        const QString text = wendl::json::writeString(body);
        const wendl::Json packet{{"body", text.toStdString()},
                                 {"signature", a->service->meshIdentity().signNow(text.toUtf8()).toStdString()}};
        return QStringLiteral("GROUP:") + wendl::json::writeString(packet);
    }

    void announceGroupsOfA()
    {
        TransportServiceTestAccess::groupLinks(*c->service).recordCapabilities(QStringLiteral("a"), true, false);
    }

    std::unique_ptr<GroupDatabaseStore> store;
};

TEST_F(TransportGroupsTest, StoredGroupsArePublishedAndAQuarantinedOneIsRecovered)
{
    ASSERT_TRUE(c->service->groupsAvailable());
    EXPECT_TRUE(c->service->bindableGroups().value().isEmpty());

    wendl::GroupStore::Records records = groupRecords(QStringLiteral("g1"));
    for (const auto &[key, text] : groupRecords(QStringLiteral("g2"), true)) {
        records[key] = text;
    }
    storeGroups(records);
    // A restart of the engine reads the store and republishes.
    run(TransportServiceTestAccess::groupEngine(*c->service).start());
    const QList<PrivateGroup> published = c->service->bindableGroups().value();
    ASSERT_EQ(published.size(), 1);
    EXPECT_EQ(published[0].id, QStringLiteral("g1"));
    EXPECT_EQ(published[0].name, QStringLiteral("Hikers"));
    EXPECT_TRUE(published[0].accepted);
    EXPECT_EQ(published[0].joined, (QSet<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(c->service->bindableGroupsQuarantined().value());
    EXPECT_EQ(c->service->safety().unreadableGroups(), QSet<QString>{QStringLiteral("g2")});
    EXPECT_TRUE(c->service->groupPermitted(QStringLiteral("g1")));
    EXPECT_FALSE(c->service->groupPermitted(QStringLiteral("g2")));
    const std::optional<SafetyGroup> safety = c->service->safety().groupById(QStringLiteral("g1"));
    ASSERT_TRUE(safety);
    EXPECT_EQ(safety->members.size(), 2);
    EXPECT_TRUE(safety->isMember(QStringLiteral("a")));

    // Packets of the quarantined group are refused until it is read again.
    announceGroupsOfA();
    EXPECT_EQ(failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._receiveFeature(a->service->social().profile(),
                                                    packetFromA(QStringLiteral("g2"), QStringLiteral("post"),
                                                                QStringLiteral("p1")))),
              QStringLiteral("Group data unavailable; recovery required"));

    storeGroups(groupRecords(QStringLiteral("g2")));
    run(c->service->groupLinks().recoverGroups());
    EXPECT_FALSE(c->service->bindableGroupsQuarantined().value());
    EXPECT_EQ(c->service->bindableGroups().value().size(), 2);
    EXPECT_TRUE(c->service->safety().unreadableGroups().isEmpty());
}

TEST_F(TransportGroupsTest, RecoveryOfAHealthyEngineRestartsNothing)
{
    storeGroups(groupRecords(QStringLiteral("g1")));
    run(c->service->groupLinks().recoverGroups());
    EXPECT_TRUE(c->service->bindableGroups().value().isEmpty()) << "a healthy engine is not started again";
}

TEST_F(TransportGroupsTest, WithContactsRestrictedOnlyRostersOfInPersonContactsArePermitted)
{
    storeGroups(groupRecords(QStringLiteral("g1")));
    run(TransportServiceTestAccess::groupEngine(*c->service).start());
    ASSERT_TRUE(c->service->groupPermitted(QStringLiteral("g1")));
    run(c->contactAccess.setRestricted(true));
    EXPECT_FALSE(c->service->groupPermitted(QStringLiteral("g1"))) << "A is verified but not met in person";
    run(c->contactAccess.setRestricted(false));
    EXPECT_TRUE(c->service->groupPermitted(QStringLiteral("g1")));
}

TEST_F(TransportGroupsTest, GroupContactsAreConsentedContactsThatAnnouncedGroups)
{
    EXPECT_TRUE(c->service->groupLinks().groupContacts().isEmpty());
    announceGroupsOfA();
    ASSERT_EQ(c->service->groupLinks().groupContacts().size(), 1);
    EXPECT_EQ(c->service->groupLinks().groupContacts()[0].id, QStringLiteral("a"));
    c->blacklist.blocked = QStringList{QStringLiteral("a")};
    EXPECT_TRUE(c->service->groupLinks().groupContacts().isEmpty());
}

TEST_F(TransportGroupsTest, GroupFramesOfAContactReachTheEngine)
{
    storeGroups(groupRecords(QStringLiteral("g1")));
    run(TransportServiceTestAccess::groupEngine(*c->service).start());
    announceGroupsOfA();
    const auto receive = [&](const QString &group, const QString &kind, const QString &id) {
        return failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._receiveFeature(a->service->social().profile(), packetFromA(group, kind, id)));
    };
    EXPECT_EQ(receive(QStringLiteral("elsewhere"), QStringLiteral("post"), QStringLiteral("p1")),
              QStringLiteral("Unknown group"));
    EXPECT_EQ(receive(QStringLiteral("g1"), QStringLiteral("post"), QStringLiteral("a|b")),
              QStringLiteral("Invalid packet ID"));
    // A post reaches its kind's handling: this one names no message of its author.
    EXPECT_EQ(receive(QStringLiteral("g1"), QStringLiteral("post"), QStringLiteral("p1")),
              QStringLiteral("Unbound group message"));
    run(c->service->maintainConnections());
    settle();
    EXPECT_TRUE(c->logEntries.filter(QStringLiteral("Group queue flush failed")).isEmpty());
}

template<typename T>
QString failureOfValue(QCoro::Task<T> task)
{
    return failureOf([](QCoro::Task<T> inner) -> QCoro::Task<> { co_await std::move(inner); }(std::move(task)));
}

TEST_F(TransportGroupsTest, OperationsPassTheGateAndTheMeetingPointRule)
{
    storeGroups(groupRecords(QStringLiteral("g1")));
    run(TransportServiceTestAccess::groupEngine(*c->service).start());
    const QString unavailable = QStringLiteral("Groups unavailable");
    c->login.allowed = false;
    EXPECT_EQ(failureOfValue(c->service->groupLinks().createGroup(QStringLiteral("Crew"), {a->service->social().profile()})), unavailable);
    EXPECT_EQ(failureOf(c->service->groupLinks().decideGroup(QStringLiteral("g1"), true)), unavailable);
    EXPECT_EQ(failureOf(c->service->groupLinks().readGroup(QStringLiteral("g1"))), unavailable);
    EXPECT_EQ(failureOf(c->service->groupLinks().leaveGroup(QStringLiteral("g1"))), unavailable);
    EXPECT_EQ(failureOfValue(c->service->groupLinks().postGroup(QStringLiteral("g1"), QStringLiteral("hi"), GroupPostOptions())),
              unavailable);
    EXPECT_EQ(failureOf(c->service->safety().retryArrival(QStringLiteral("g1"), QStringLiteral("m"), 1)), unavailable);
    c->login.allowed = true;

    // Under the contact restriction a meeting point, or a location without an SOS, is refused
    // before the engine; an SOS with its location goes on (and fails there: g1 is no longer
    // permitted).
    run(c->contactAccess.setRestricted(true));
    const wendl::SharedLocation here(515000000, -1000000);
    SafetyGroupPost meeting;
    meeting.meetingPoint = true;
    meeting.location = here;
    const QString refused = QStringLiteral("Meeting point unavailable with restricted contacts");
    EXPECT_EQ(failureOfValue(c->service->safety().postGroup(QStringLiteral("g1"), QStringLiteral("here"), meeting)), refused);
    SafetyGroupPost located;
    located.location = here;
    EXPECT_EQ(failureOfValue(c->service->safety().postGroup(QStringLiteral("g1"), QStringLiteral("here"), located)), refused);
    SafetyGroupPost sos;
    sos.sos = true;
    sos.location = here;
    EXPECT_EQ(failureOfValue(c->service->safety().postGroup(QStringLiteral("g1"), QStringLiteral("help"), sos)),
              QStringLiteral("Group not accepted"));
    run(c->contactAccess.setRestricted(false));

    // The group is C's and A's; A has not announced groups, so nothing leaves C.
    const QString id = failureOfValue(c->service->groupLinks().postGroup(QStringLiteral("g1"), QStringLiteral("hi"), GroupPostOptions()));
    EXPECT_EQ(id, QString());
    EXPECT_EQ(failureOf(c->service->groupLinks().readGroup(QStringLiteral("g1"))), QString());
}

TEST_F(TransportGroupsTest, TheGroupFloorAdmitsJoinedUnblockedMembersOnly)
{
    storeGroups(groupRecords(QStringLiteral("g1")));
    run(TransportServiceTestAccess::groupEngine(*c->service).start());
    const TalkieFloorPort floor = c->service->groupTalkieFloor(QStringLiteral("g1"));
    EXPECT_EQ(floor.maxSpeakers, 16);
    EXPECT_TRUE(floor.accepts(QStringLiteral("a")));
    EXPECT_FALSE(floor.accepts(QStringLiteral("stranger")));
    EXPECT_FALSE(c->service->groupTalkieFloor(QStringLiteral("none")).accepts(QStringLiteral("a")));
    c->blacklist.blocked = QStringList{QStringLiteral("a")};
    EXPECT_FALSE(floor.accepts(QStringLiteral("a")));
    c->blacklist.blocked = QStringList();
    run(c->contactAccess.setRestricted(true));
    EXPECT_FALSE(floor.accepts(QStringLiteral("a"))) << "the group is not permitted";
    run(c->contactAccess.setRestricted(false));
    // A send over a group whose members are unreachable completes without error.
    run(floor.send(wendl::TalkieFloorSignal(QString(24, u'A'), true), [] { return true; }));
}

} // namespace
} // namespace wendloper::contact_stacks

namespace wendloper::contact_stacks {
namespace {

using test::TransportTrio;

// A and C of a trio, with real fast lanes over the in-memory medium (A joins, C hosts).
class TransportGroupsLaneTest : public ::testing::Test {
public:
    TransportService &c() { return trio.service(TransportTrio::c); }
    QString aId() { return trio.id(TransportTrio::a); }
    // The frames `node` wrote on the lane opened last.
    std::size_t laneFrames(TransportTrio::Node node)
    {
        const std::shared_ptr<MemoryFastLaneLink> &end = trio.laneLink(node);
        return end->link().written(end->side()).size();
    }
    // Moves the clock until the send ends; its error text, or none.
    QString finish(QCoro::Task<> task)
    {
        const wendl::Future<void> sending = wendl::share(std::move(task));
        for (int step = 0; step < 300 && !sending.isReady(); ++step) {
            trio.pump(std::chrono::milliseconds(10));
        }
        if (!sending.isReady()) {
            return QStringLiteral("pending");
        }
        return sending.hasError() ? wendl::exceptionMessage(sending.error()) : QString();
    }

    TransportTrio trio{TransportTrio::Start::contacts, nullptr, TransportTrio::Lanes::memory, privateGroupEngines()};
};

TEST_F(TransportGroupsLaneTest, GroupMediaLinksPreferTheFastLaneAndNeedTheCapability)
{
    TransportServiceTestAccess::groupLinks(c()).recordCapabilities(aId(), true, false);
    ASSERT_TRUE(trio.openFastLane());
    // No group media announced: no link at all.
    EXPECT_TRUE(c().groupLinks().mediaLinks().isEmpty());
    TransportServiceTestAccess::groupLinks(c()).recordCapabilities(aId(), true, true);
    const QList<std::shared_ptr<GroupMediaLink>> links = c().groupLinks().mediaLinks();
    ASSERT_EQ(links.size(), 1);
    const GroupMediaLink link = *links[0];
    EXPECT_EQ(link.peer.id, aId());
    EXPECT_TRUE(link.fast);
    ASSERT_TRUE(link.isCurrent());
    // Anything that is not a probe waits for its receipt: the parcel goes on the lane, and the
    // send ends with A's answer on it.
    const std::size_t sent = laneFrames(TransportTrio::c);
    const std::size_t answered = laneFrames(TransportTrio::a);
    const qsizetype refusedAtA =
        trio.stack(TransportTrio::a).logEntries.filter(QStringLiteral("Direct groupMedia packet refused")).size();
    EXPECT_EQ(finish(link.send(QByteArray("parcel"), wendl::TransmissionPriority::media)), QString());
    EXPECT_EQ(laneFrames(TransportTrio::c), sent + 1);
    EXPECT_EQ(laneFrames(TransportTrio::a), answered + 1);
    // A takes it as a groupMedia packet of its direct link, which A, with no group media of its
    // own, turns down after the lane's receipt.
    EXPECT_EQ(trio.stack(TransportTrio::a).logEntries.filter(QStringLiteral("Direct groupMedia packet refused")).size(),
              refusedAtA + 1);

    // The contact's access is reset: a link built before is no longer current.
    const GroupMediaLink again = *c().groupLinks().mediaLinks().at(0);
    EXPECT_TRUE(again.isCurrent());
    TransportServiceTestAccess::contactStanding(c()).bumpAccessRevision(aId());
    EXPECT_FALSE(again.isCurrent());

    // The lane closes: the link it gave is no longer current, and the next walk offers no lane.
    const GroupMediaLink beforeClose = *c().groupLinks().mediaLinks().at(0);
    ASSERT_TRUE(beforeClose.fast);
    run(trio.laneLink(TransportTrio::c)->close());
    for (int step = 0; step < 300 && TransportServiceTestAccess::fastLanes(c()).lane(aId()); ++step) {
        trio.pump(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(TransportServiceTestAccess::fastLanes(c()).lane(aId()));
    EXPECT_FALSE(beforeClose.isCurrent());
    wendl::test::expectError<wendl::GroupAdmissionCancelled>(
        [&] { run(beforeClose.send(QByteArray("parcel"), wendl::TransmissionPriority::control)); }, QString());
    for (const std::shared_ptr<GroupMediaLink> &other : c().groupLinks().mediaLinks()) {
        EXPECT_FALSE(other->fast);
    }
}

TEST_F(TransportGroupsTest, GroupMediaAttachesOnceAndItsPacketsNeedALinkAndBytes)
{
    auto &engine = dynamic_cast<TransportPrivateGroupEngine &>(TransportServiceTestAccess::groupEngine(*c->service)).engine();
    wendl::test::MemoryGroupMediaFiles files;
    wendl::test::MemoryGroupMediaJournal journal;
    wendl::GroupMediaTransferInputs inputs;
    inputs.engine = &engine;
    inputs.files = &files;
    inputs.journal = &journal;
    inputs.links = [] { return std::vector<wendl::GroupMediaLink>(); };
    inputs.now = [] { return wendl::Timestamp::fromMillis(1'800'000'000'000); };
    const auto transfer = std::make_shared<wendl::GroupMediaTransfer>(std::move(inputs));

    const auto packet = [](wendl::Json payload) {
        return wendl::Json{{"type", "groupMedia"}, {"payload", std::move(payload)}};
    };
    // Nothing attached.
    EXPECT_EQ(failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._receiveApplicationData(QStringLiteral("a"), packet(wendl::json::fromBytes("x")))),
              QStringLiteral("Group media unavailable on this link"));
    const Detach detach = c->service->groupLinks().attachGroupMedia(transfer, [](QString) -> QCoro::Task<> { co_return; });
    wendl::test::expectError<wendl::StateError>([&] { c->service->groupLinks().attachGroupMedia(transfer, {}); },
                                   QStringLiteral("Group media already attached or transport closed"));
    // Attached, but the payload is no byte string, or no link reaches the sender.
    EXPECT_EQ(failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._receiveApplicationData(QStringLiteral("a"), packet("x"))),
              QStringLiteral("Group media unavailable on this link"));
    EXPECT_EQ(failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._receiveApplicationData(QStringLiteral("a"), packet(wendl::json::fromBytes("x")))),
              QStringLiteral("Group media unavailable on this link"));
    // A packet with the link of its path reaches the transfer, which parses it.
    ApplicationIngress from;
    from.groupMediaLink = std::make_shared<GroupMediaLink>();
    from.groupMediaLink->peer = a->service->social().profile();
    from.groupMediaLink->current = [] { return true; };
    EXPECT_NE(failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._receiveApplicationData(QStringLiteral("a"), packet(wendl::json::fromBytes("x")),
                                                            from)),
              QStringLiteral("Group media unavailable on this link"));
    // A well-formed parcel the transfer turns down (a group it does not hold, a signer it does not
    // know) is taken all the same, so that a direct link still sends its receipt.
    const wendl::test::GroupPerson stranger = wendl::test::groupPerson(QStringLiteral("stranger"));
    const wendl::test::GroupPerson self = wendl::test::groupPerson(QStringLiteral("c"));
    for (const QString &kind : {QStringLiteral("block"), QStringLiteral("complete")}) {
        SCOPED_TRACE(kind.toStdString());
        const wendl::GroupMediaParcel parcel = run(wendl::GroupMediaParcel::seal(
            std::nullopt, stranger.profile, 1, QStringLiteral("g-unknown"), stranger.identity, kind,
            QByteArray("bytes"), QStringLiteral("r-1"), QString(64, u'1'), 0, self.profile));
        EXPECT_NO_THROW(run(TransportServiceTestAccess::envelopeRoutes(*c->service)._receiveApplicationData(
            QStringLiteral("a"), packet(wendl::json::fromBytes(parcel.bytes())), from)));
    }
    detach();
    EXPECT_NO_THROW(c->service->groupLinks().attachGroupMedia(transfer, {})());
    run(transfer->close());
}

} // namespace
} // namespace wendloper::contact_stacks

namespace wendloper::contact_stacks {
namespace {

// C's engine is the fake that keeps the values the transport built it with.
using GroupEngineValuesTest = ContactStacksTest;

TEST_F(GroupEngineValuesTest, TheEngineReadsTheServicesContactsRulesListingAndTalkFloors)
{
    ASSERT_NE(groups, nullptr);
    const GroupEngineValues &values = groups->values;
    EXPECT_TRUE(values.groupContacts().isEmpty()) << "A announced no groups";
    TransportServiceTestAccess::groupLinks(*c->service).recordCapabilities(QStringLiteral("a"), true, false);
    ASSERT_EQ(values.groupContacts().size(), 1);
    EXPECT_EQ(values.groupContacts()[0].id, QStringLiteral("a"));
    EXPECT_EQ(values.ownProfile().id, QStringLiteral("b"));
    const std::int64_t revision = values.peerRevision(QStringLiteral("a"));
    TransportServiceTestAccess::contactStanding(*c->service).bumpAccessRevision(QStringLiteral("a"));
    EXPECT_GT(values.peerRevision(QStringLiteral("a")), revision);
    c->blacklist.blocked = QStringList{QStringLiteral("a")};
    EXPECT_TRUE(values.blocked(QStringLiteral("a")));
    EXPECT_TRUE(values.groupContacts().isEmpty()) << "a blocked contact is no group contact";
    c->blacklist.blocked = QStringList();

    // A change in the engine republishes its listing.
    groups->groupsAtStart = {PrivateGroup{QStringLiteral("g1"), QStringLiteral("Hikers"), 1, true, false, {}, {}}};
    groups->quarantined = true;
    values.groupsChanged();
    EXPECT_EQ(c->service->bindableGroups().value(), groups->groupsAtStart);
    EXPECT_TRUE(c->service->bindableGroupsQuarantined().value());

    // A floor signal the engine observed reaches that group's floor, and nothing once the transport is closed.
    std::vector<wendl::TalkieFloorObservation> seen;
    QObject context;
    c->service->groupTalkieFloor(QStringLiteral("g1")).observations.listen(
        &context, [&seen](const wendl::TalkieFloorObservation &observation) { seen.push_back(observation); });
    const wendl::PeerProfile speaker = a->service->social().profile();
    const wendl::TalkieFloorSignal signal(QString(24, u'T'), true);
    values.talkieFloorObserved(QStringLiteral("g1"), speaker, signal);
    settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].scope, QStringLiteral("group:g1"));
    EXPECT_EQ(seen[0].peerId, speaker.id);
    EXPECT_EQ(seen[0].peerName, speaker.name);
    run(c->service->shutdown());
    values.talkieFloorObserved(QStringLiteral("g1"), speaker, signal);
    settle();
    EXPECT_EQ(seen.size(), 1u);
}

} // namespace
} // namespace wendloper::contact_stacks
