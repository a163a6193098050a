// The transport's file members between two whole nodes paired over a LAN session: capability and
// inventory requests over the transfer control, the disk segment limits, the answers a peer gets
// by its standing, and the copies of a control envelope.

#include "wendloper/transport/hub/mesh_lab.h"

#include "model/message.h"
#include "service/messaging/message_files.h"
#include "testing/transport_service_test_access.h"
#include "transport/files/file_control.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/routes/envelope_routes.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "fastlane/private_transfer_control.h"
#include "identity/discovery_identity.h"
#include "support/async_test_support.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <variant>

namespace wendloper::test {
namespace {

constexpr qint64 kSmallLimit = 33'554'432;

class FileControlLab : public MeshLab {
public:
    void SetUp() override
    {
        add();
        add();
        ASSERT_TRUE(lanPair(a, b));
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
    }

    // Runs the task while the clock moves; its value, or its error as text.
    template<typename T>
    std::variant<T, QString> outcome(QCoro::Task<T> task, wendl::Micros timeout = std::chrono::seconds(20))
    {
        wendl::Future<T> future = wendl::share(std::move(task));
        if (!runUntil([&] { return future.isReady(); }, timeout)) {
            return QStringLiteral("pending");
        }
        if (future.hasError()) {
            return wendl::exceptionMessage(future.error());
        }
        return future.result();
    }
    QString said(QCoro::Task<> task) { return finish(std::move(task)).value_or(QStringLiteral("done")); }

    // A scripted peer: A's next "capabilities" request gets `body` as B's answer. It is answered
    // the moment B's session takes the request in, so it reaches A before B's own answer can,
    // which A's transfer control then ignores.
    void scriptCapabilities(wendl::Json body)
    {
        if (!script_) {
            SessionPtr atB;
            for (const SessionPtr &session : node(b).localSessions().sessions()) {
                if (session && session->peerProfile().id == aId) {
                    atB = session;
                }
            }
            ASSERT_TRUE(atB);
            script_ = std::make_unique<QObject>();
            QObject::connect(atB, &wendl::SecureSession::packets, script_.get(),
                             [this](const QByteArray &data) { answerScripted(data); });
        }
        scripted_ = std::move(body);
        node(a).service().fileControl().forgetResume(bId);
    }
    void answerScripted(const QByteArray &data)
    {
        wendl::Json envelope;
        try {
            envelope = ApplicationEnvelope::fromFrame(data).map();
        } catch (const wendl::FormatError &) {
            return;
        }
        const wendl::Json *control = wendl::json::field(envelope, "fastLane");
        if (!scripted_ || !control || !control->is_object() ||
            wendl::json::textField(*control, "method") != QStringLiteral("capabilities")) {
            return;
        }
        const wendl::Json id = control->at("id");
        wendl::Json answer = wendl::Json::object();
        answer["type"] = "pong";
        answer["payload"] = wendl::Json{{"timestamp", id}};
        answer["fastLane"] = wendl::Json{{"id", id}, {"version", 1}, {"kind", "response"}, {"body", *scripted_}};
        scripted_.reset();
        EXPECT_TRUE(node(a).service().fileControl().transferControl()->receive(bId, answer));
    }

    // The file offer A's messaging would send B, handed to B's messaging as if it had arrived.
    void offer(const QString &uniqueId, qint64 size, const QString &hash)
    {
        Message message(node(a).service().protocolNow(), aId, node(a).setup.name, true, bId, node(b).setup.name);
        message.messageType = MessageType::file;
        message.uniqueId = uniqueId;
        message.fileName = QStringLiteral("data.bin");
        message.fileSize = size;
        message.fileHash = hash;
        message.normalize();
        wendl::Json payload = message.toJson();
        payload["filePath"] = nullptr;
        ASSERT_EQ(finish(node(b).messages().onReceiveApplication(aId, ApplicationEnvelope(ApplicationType::file, payload))),
                  std::nullopt);
    }

    QString aId;
    QString bId;
    std::optional<wendl::Json> scripted_;
    std::unique_ptr<QObject> script_;
};

QString hashOf(const char *text)
{
    return wendl::hexEncode(wendl::crypto::sha256(QByteArray(text)));
}

TEST_F(FileControlLab, CapabilitiesAndInventoriesTravelOverTheSessionAtTheThirtyTwoMebibyteLine)
{
    TransportService &atA = node(a).service();
    // The first question fills both caches from B's answer.
    EXPECT_EQ(std::get<bool>(outcome(node(a).service().messagingTransport().supportsLargeFileTransfers(bId))), true);
    EXPECT_EQ(TransportServiceTestAccess::fileControl(atA).resumeAnswer(bId, false), true);
    EXPECT_EQ(TransportServiceTestAccess::fileControl(atA).resumeAnswer(bId, true), true);

    const QString smallHash = hashOf("small");
    const QString largeHash = hashOf("large");
    offer(QStringLiteral("small"), kSmallLimit, smallHash);
    offer(QStringLiteral("large"), kSmallLimit + 1, largeHash);
    const auto inventory = [&](const QString &uniqueId, qint64 size, const QString &hash) {
        return outcome(node(a).service().messagingTransport().requestFileInventory(bId, uniqueId, size, hash));
    };
    using Answer = std::optional<wendl::FileChunkInventory>;

    // A peer that resumes files but not disk-size ones: exactly 32 MiB is still asked for, in
    // 6144-byte blocks; one byte more is not.
    scriptCapabilities(wendl::Json{{"fileResume", 1}});
    const auto small = inventory(QStringLiteral("small"), kSmallLimit, smallHash);
    ASSERT_TRUE(std::holds_alternative<Answer>(small)) << std::get<QString>(small).toStdString();
    ASSERT_TRUE(std::get<Answer>(small).has_value());
    EXPECT_EQ(std::get<Answer>(small)->blockBytes(), 6144);
    EXPECT_FALSE(std::get<Answer>(small)->awaitingAcceptance());
    EXPECT_FALSE(std::get<Answer>(inventory(QStringLiteral("large"), kSmallLimit + 1, largeHash)).has_value());
    EXPECT_EQ(TransportServiceTestAccess::fileControl(atA).resumeAnswer(bId, true), false);

    // With disk-size support (B's own answer) the block size comes from B's answer, with B's
    // consent still pending.
    node(a).service().fileControl().forgetResume(bId);
    const wendl::FileChunkInventory atB = wendl::test::run(node(b).messages().files().incomingFileInventory(
        largeHash, QStringLiteral("large"), bId, aId, kSmallLimit + 1));
    const auto large = inventory(QStringLiteral("large"), kSmallLimit + 1, largeHash);
    ASSERT_TRUE(std::holds_alternative<Answer>(large)) << std::get<QString>(large).toStdString();
    ASSERT_TRUE(std::get<Answer>(large).has_value());
    EXPECT_NE(atB.blockBytes(), 6144);
    EXPECT_EQ(std::get<Answer>(large)->blockBytes(), atB.blockBytes());
    EXPECT_TRUE(std::get<Answer>(large)->awaitingAcceptance());

    // No resume at all, disk-size support or not: no inventory is asked for.
    scriptCapabilities(wendl::Json{{"fileDiskResume", 1}});
    EXPECT_FALSE(std::get<Answer>(inventory(QStringLiteral("small"), kSmallLimit, smallHash)).has_value());
    EXPECT_EQ(TransportServiceTestAccess::fileControl(atA).resumeAnswer(bId, false), false);
    EXPECT_EQ(TransportServiceTestAccess::fileControl(atA).resumeAnswer(bId, true), true);
    // A file B knows nothing of is unavailable there.
    node(a).service().fileControl().forgetResume(bId);
    EXPECT_EQ(std::get<QString>(inventory(QStringLiteral("unknown"), 100, hashOf("unknown"))),
              QStringLiteral("Attachment inventory unavailable"));
}

TEST_F(FileControlLab, DiskSegmentsWithinTheLimitsCrossTheSessionAndOthersAreRefused)
{
    struct Row {
        const char *name;
        QString peer;
        QString uniqueId;
        qint64 offset;
        qint64 length;
        const char *expected;
    };
    const QString u = QStringLiteral("u");
    const std::vector<Row> rows = {
        {"the last block of 2,000,000,000 bytes", bId, u, 1'999'994'880, 5'120, "done"},
        {"one byte beyond the last", bId, u, 1'999'994'880, 5'121, "Invalid disk segment"},
        {"an offset of 8,192", bId, u, 8'192, 16'384, "Invalid disk segment"},
        {"a whole segment", bId, u, 16'384, 16'384, "done"},
        {"more than a segment", bId, u, 0, 16'385, "Invalid disk segment"},
        {"no bytes", bId, u, 0, 0, "Invalid disk segment"},
        {"a negative offset", bId, u, -16'384, 1, "Invalid disk segment"},
        {"no unique id", bId, QString(), 0, 1, "Invalid disk segment"},
        {"a unique id of 129 characters", bId, QString(129, QLatin1Char('u')), 0, 1, "Invalid disk segment"},
        {"a stranger", QStringLiteral("stranger"), u, 0, 1, "Unapproved disk recipient"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(said(node(a).service().messagingTransport().sendFileSegment(row.peer, row.uniqueId, row.offset,
                                                                             QByteArray(row.length, 'x'), false)),
                  QString::fromLatin1(row.expected));
    }

    // Without the session the peer has no direct link left.
    node(a).localSessions().sessions().value(QStringLiteral("lan:0"))->close(QStringLiteral("Disconnected"));
    ASSERT_TRUE(runUntil([&] { return !node(a).service().hasDirectFastRoute(bId); }));
    ASSERT_TRUE(node(a).service().hasConversationConsent(bId));
    EXPECT_EQ(said(node(a).service().messagingTransport().sendFileSegment(bId, u, 0, QByteArray(1, 'x'), false)),
              QStringLiteral("Direct fast link required for disk segments"));
}

TEST_F(FileControlLab, APeerMayStopItsFilesWithoutConsentButLearnsNothingWithoutPermission)
{
    const QString hash = hashOf("offer");
    offer(QStringLiteral("offer"), kSmallLimit + 1, hash);
    ASSERT_EQ(node(b).messages().files().largeFileAccepted().value(), (MessageFiles::FlagMap{{QStringLiteral("offer"), false}}));
    TransportService &atB = node(b).service();
    using Answer = std::optional<wendl::Json>;
    const auto handled = [&](const char *method, wendl::Json body) {
        return std::get<Answer>(outcome(TransportServiceTestAccess::fileControl(atB).handle(aId, QString::fromLatin1(method), std::move(body))));
    };
    const Answer capabilities = handled("capabilities", wendl::Json::object());
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(wendl::json::intField(*capabilities, "fileResume"), 1);
    EXPECT_EQ(wendl::json::intField(*capabilities, "fileDiskResume"), 1);
    EXPECT_EQ(wendl::json::intField(*capabilities, "fastLaneVersion"), 1);
    EXPECT_TRUE(capabilities->contains("fastLaneCapabilities"));
    // The coordinator answers its own methods: a malformed offer is refused.
    EXPECT_EQ(handled("fastOffer", wendl::Json::object()), (wendl::Json{{"accepted", false}}));
    EXPECT_EQ(handled("fileInventory", wendl::Json{{"uniqueId", "offer"}}), (wendl::Json{{"unavailable", true}}));

    // Without conversation consent A is told nothing, but its stop still counts.
    ContactStanding &standingAtB = node(b).contacts();
    const std::optional<wendl::Timestamp> consentUntil = standingAtB.consentUntil(aId);
    ASSERT_TRUE(consentUntil.has_value());
    standingAtB.endConversationConsent(aId);
    ASSERT_EQ(finish(wendl::toTask(TransportServiceTestAccess::discovery(atB).setRecognition(aId, false))), std::nullopt);
    ASSERT_FALSE(atB.hasConversationConsent(aId));
    EXPECT_EQ(handled("capabilities", wendl::Json::object()), wendl::Json::object());
    const wendl::Json inventoryRequest{{"uniqueId", "offer"}, {"fileSize", kSmallLimit + 1}, {"fileHash", hash.toStdString()}};
    EXPECT_EQ(handled("fileInventory", inventoryRequest), wendl::Json::object());
    EXPECT_EQ(handled("fileCancel", wendl::Json{{"uniqueId", "offer"}}), wendl::Json::object());
    EXPECT_TRUE(runUntil([&] {
        const std::optional<Message> stored = wendl::test::run(node(b).repository().getMessageByUniqueId(QStringLiteral("offer")));
        return stored && stored->status == MessageStatus::cancelled;
    }));

    // B let the session go with the consent: A's question finds no route, and A caches nothing.
    TransportService &atA = node(a).service();
    TransportServiceTestAccess::fileControl(atA).forgetResume(bId);
    ASSERT_TRUE(runUntil([&] { return !node(a).connections().getEndpointId(bId); }));
    EXPECT_EQ(std::get<QString>(outcome(node(a).service().messagingTransport().supportsLargeFileTransfers(bId))),
              QStringLiteral("Peer disconnected"));
    EXPECT_FALSE(TransportServiceTestAccess::fileControl(atA).resumeAnswer(bId, false).has_value());
    EXPECT_FALSE(TransportServiceTestAccess::fileControl(atA).resumeAnswer(bId, true).has_value());

    // A permitted contact is one the contact restriction allows.
    standingAtB.setConsentUntil(aId, *consentUntil);
    ASSERT_EQ(finish(wendl::toTask(TransportServiceTestAccess::discovery(atB).setRecognition(aId, true))), std::nullopt);
    ASSERT_TRUE(atB.hasConversationConsent(aId));
    ASSERT_EQ(finish(node(b).contactAccess.setRestricted(true)), std::nullopt);
    ASSERT_FALSE(standingAtB._contactPermitted(aId));
    EXPECT_EQ(handled("capabilities", wendl::Json::object()), wendl::Json::object());
}

// The pair with a real fast lane over the in-memory medium, and no LAN session but the lab's own.
class FileControlLaneLab : public FileControlLab {
public:
    void SetUp() override
    {
        memoryFastLanes = true;
        lanDiscovery = false;
        FileControlLab::SetUp();
    }
};

TEST_F(FileControlLaneLab, AControlEnvelopeSentOnTheFastLaneSucceedsWhenTheEnvelopeRouteFails)
{
    TransportService &service = node(a).service();
    ASSERT_TRUE(openFastLane(a, b));
    const std::shared_ptr<MemoryFastLaneLink> wire = fastLaneBackend(a)->lanes.back()->given;
    const std::shared_ptr<AuthenticatedFastLane> lane = TransportServiceTestAccess::fastLanes(service).lane(bId);
    // The LAN session ends and A forgets B's endpoint: with no mesh link either, B has no envelope
    // route, and the lane is its only way.
    const std::optional<QString> endpoint = node(a).connections().getEndpointId(bId);
    ASSERT_TRUE(endpoint);
    node(a).localSessions().sessions().value(*endpoint)->close(QStringLiteral("Disconnected"));
    ASSERT_TRUE(runUntil([&] { return !node(a).localSessions().sessions().contains(*endpoint); }));
    ASSERT_FALSE(TransportServiceTestAccess::meshRouter(service).hasLinks());
    ASSERT_TRUE(lane->connected());
    const auto routeless = [&] {
        EXPECT_EQ(finish(node(a).connections().unregisterConnection(bId)), std::nullopt);
    };
    const wendl::Json envelope{{"type", "ping"}, {"payload", {{"timestamp", "x"}}}};

    routeless();
    EXPECT_EQ(said(TransportServiceTestAccess::envelopeRoutes(service)._sendTransferControl(bId, envelope)), QStringLiteral("done"));
    ASSERT_TRUE(runUntil([&] { return !node(b).health.heartbeats.empty(); }));
    ASSERT_EQ(node(b).health.heartbeats.size(), 1u);
    EXPECT_EQ(node(b).health.heartbeats.front().first, aId);
    EXPECT_EQ(node(b).health.heartbeats.front().second, (wendl::Json{{"timestamp", "x"}, {"type", "ping"}}));
    // The copy waits for no receipt: it is done while B hears nothing of it.
    wire->link().setFilter(wire->side(), [](QByteArray) -> std::optional<QByteArray> { return std::nullopt; });
    routeless();
    EXPECT_EQ(said(TransportServiceTestAccess::envelopeRoutes(service)._sendTransferControl(bId, envelope)), QStringLiteral("done"));

    // When every copy fails, the last failure is the answer: the lane's, whose link broke before
    // the lane heard of it.
    routeless();
    ASSERT_TRUE(wendl::share(wire->close()).isReady());
    EXPECT_EQ(said(TransportServiceTestAccess::envelopeRoutes(service)._sendTransferControl(bId, envelope)), QStringLiteral("Link closed before commit"));
    ASSERT_TRUE(runUntil([&] { return !lane->connected(); }));
    routeless();
    EXPECT_EQ(said(TransportServiceTestAccess::envelopeRoutes(service)._sendTransferControl(bId, envelope)), QStringLiteral("Peer disconnected"));
    EXPECT_EQ(node(b).health.heartbeats.size(), 1u);
}

TEST_F(FileControlLab, ShutdownFailsTheRequestsStillWaiting)
{
    TransportServiceTestAccess::fileControl(node(b).service()).transferControl()->beginClose(); // B hears no more control
    const wendl::Future<void> waiting =
        wendl::share(node(a).service().messagingTransport().notifyLargeFileReady(bId, QStringLiteral("u")));
    pump(std::chrono::seconds(1));
    ASSERT_FALSE(waiting.isReady());
    EXPECT_EQ(finish(node(a).stop(), std::chrono::seconds(30)), std::nullopt);
    ASSERT_TRUE(waiting.isReady());
    EXPECT_EQ(wendl::exceptionMessage(waiting.error()), QStringLiteral("Private control closed"));
}

} // namespace
} // namespace wendloper::test
