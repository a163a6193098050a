#include "testing/transport_service_test_access.h"
#include "transport/files/file_control.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "media/attachment_file.h"
#include "service/storage/feature_store.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_outbox.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/message_service.h"
#include "transport/local/local_sessions.h"
#include "transport/ports/peer_connection_request.h"
#include "transport/routes/envelope_routes.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "session/committed_channel.h"
#include "support/async_test_support.h"
#include "support/pattern_bytes.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>

namespace wendloper::test {
namespace {

// A TCP relay on loopback in front of a LAN host. While held, the bytes of the dialling side wait
// in the relay, in order; the other direction always flows.
class HoldingRelay {
public:
    explicit HoldingRelay(quint16 target) : target_(target)
    {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *inward = server_.nextPendingConnection()) {
                join(inward);
            }
        });
    }
    ~HoldingRelay()
    {
        for (const std::unique_ptr<Pair> &pair : pairs_) {
            QObject::disconnect(pair->inward.get(), nullptr, nullptr, nullptr);
            QObject::disconnect(&pair->outward, nullptr, nullptr, nullptr);
            pair->inward->abort();
            pair->outward.abort();
        }
    }
    HoldingRelay(const HoldingRelay &) = delete;
    HoldingRelay &operator=(const HoldingRelay &) = delete;
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(server_.serverPort()); }
    void hold() { held_ = true; }
    void release()
    {
        held_ = false;
        for (const std::unique_ptr<Pair> &pair : pairs_) {
            pair->outward.write(pair->waiting);
            pair->waiting.clear();
        }
    }
    // The dialling side's bytes held so far.
    qsizetype held() const
    {
        qsizetype total = 0;
        for (const std::unique_ptr<Pair> &pair : pairs_) {
            total += pair->waiting.size();
        }
        return total;
    }

private:
    struct Pair {
        std::unique_ptr<QTcpSocket> inward;
        QTcpSocket outward;
        QByteArray waiting;
    };
    void join(QTcpSocket *inward)
    {
        auto pair = std::make_unique<Pair>();
        Pair *held = pair.get();
        pair->inward.reset(inward);
        // The relay adds no delay of its own: each write goes out at once.
        inward->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QObject::connect(&pair->outward, &QTcpSocket::connected,
                         [held] { held->outward.setSocketOption(QAbstractSocket::LowDelayOption, 1); });
        QObject::connect(inward, &QTcpSocket::readyRead, [this, held] {
            const QByteArray bytes = held->inward->readAll();
            if (held_) {
                held->waiting += bytes;
            } else {
                held->outward.write(bytes);
            }
        });
        QObject::connect(&pair->outward, &QTcpSocket::readyRead,
                         [held] { held->inward->write(held->outward.readAll()); });
        QObject::connect(inward, &QTcpSocket::disconnected, [held] { held->outward.disconnectFromHost(); });
        QObject::connect(&pair->outward, &QTcpSocket::disconnected, [held] { held->inward->disconnectFromHost(); });
        pair->outward.connectToHost(QHostAddress::LocalHost, target_);
        pairs_.push_back(std::move(pair));
    }

    quint16 target_;
    QTcpServer server_;
    std::vector<std::unique_ptr<Pair>> pairs_;
    bool held_ = false;
};

class LanLab : public MeshLab {
public:
    void SetUp() override
    {
        // Imports and digests of large files run on workers; virtual time waits for them.
        waitForWorkers = true;
        add();
        add();
    }
    QList<PeerConnectionRequest> requests(int at) { return node(at).service().bindableConnectionRequests().value(); }

    std::optional<Message> row(int at, const QString &uniqueId)
    {
        return wendl::test::run(node(at).repository().getMessageByUniqueId(uniqueId));
    }
    bool delivered(int at, const QString &uniqueId)
    {
        const std::optional<Message> stored = row(at, uniqueId);
        return stored && stored->status == MessageStatus::delivered;
    }
    wendl::Json outboxRecord(int at, const QString &uniqueId)
    {
        FeatureStore records(node(at).database());
        const std::optional<QString> data = wendl::test::run(records.read(MessageOutbox::kNamespace, uniqueId));
        return data ? wendl::json::parse(*data) : wendl::Json();
    }
    // A sends `bytes` to B as a disk-size file; its id once B holds the offer and A waits for
    // B's consent, none otherwise.
    std::optional<QString> offerToB(const QByteArray &bytes, const QString &name)
    {
        wendl::Future<Message> sending = wendl::share(node(a).messages().files().sendPortableFile(
            std::make_shared<NamedMemoryFile>(bytes, name), node(b).contactIdOfSelf(), node(b).setup.name));
        if (!runUntil([&] { return sending.isReady(); }, std::chrono::seconds(60)) || sending.hasError()) {
            return std::nullopt;
        }
        const QString id = sending.result().uniqueId;
        const bool held = runUntil([&] {
            return node(b).messages().files().largeFileAccepted().value() == MessageFiles::FlagMap{{id, false}} &&
                   outboxRecord(a, id).value("fileAwaitingAcceptance", false);
        });
        return held ? std::optional<QString>(id) : std::nullopt;
    }
    // The virtual time at which B first holds part of `uniqueId`, caught the moment B's transfer
    // shows progress (the whole file may cross within one step of the clock).
    struct FirstSegment {
        std::optional<wendl::Micros> at;
        std::shared_ptr<FileTransferState> receiving;
        QPropertyNotifier progress;
        QPropertyNotifier transfers;
    };
    std::unique_ptr<FirstSegment> watchFirstSegment(const QString &uniqueId)
    {
        auto first = std::make_unique<FirstSegment>();
        FirstSegment *watch = first.get();
        QBindable<MessageFiles::TransferMap> transfers = node(b).messages().files().fileTransfers();
        const auto follow = [this, watch, transfers, uniqueId] {
            const MessageFiles::TransferMap map = transfers.value();
            const auto found = map.find(uniqueId);
            if (found == map.end() || found->second == watch->receiving) {
                return;
            }
            watch->receiving = found->second;
            watch->progress = watch->receiving->progress().addNotifier([this, watch] {
                if (!watch->at && watch->receiving->progress().value() > 0.0) {
                    watch->at = clock.elapsed();
                }
            });
        };
        watch->transfers = transfers.addNotifier(follow);
        follow();
        return first;
    }
};

QString sha256Hex(const QByteArray &bytes)
{
    return wendl::hexEncode(wendl::crypto::sha256(bytes));
}

TEST_F(LanLab, TwoNodesPairOverLoopbackAndAChatCrossesWithItsReceipt)
{
    ASSERT_NE(node(b).lanPort(), 0);
    EXPECT_EQ(node(b).lanUrl(), QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(node(b).lanPort()));
    const std::optional<QString> endpoint = lanConnect(a, b);
    ASSERT_EQ(endpoint, QStringLiteral("lan:0"));
    ASSERT_TRUE(runUntil([&] { return requests(a).size() == 1 && requests(b).size() == 1; }));
    const PeerConnectionRequest atA = requests(a).front();
    PeerConnectionRequest atB = requests(b).front();
    EXPECT_EQ(atA.code().size(), 6);
    EXPECT_EQ(atA.code(), atB.code());
    EXPECT_TRUE(atA.outgoing());
    EXPECT_TRUE(atA.waiting()); // asked for here: accepted at once
    EXPECT_FALSE(atB.waiting());
    EXPECT_EQ(finish(atB.accept()), std::nullopt);

    const QString aId = node(a).contactIdOfSelf();
    const QString bId = node(b).contactIdOfSelf();
    ASSERT_TRUE(runUntil([&] {
        return node(a).service().hasKnownIdentity(bId) && node(b).service().hasKnownIdentity(aId) &&
               node(a).connections().getEndpointId(bId) == QStringLiteral("lan:0");
    }));
    EXPECT_TRUE(TransportServiceTestAccess::meshRouter(node(a).service()).hasLink(QStringLiteral("lan:0")));
    EXPECT_TRUE(requests(a).isEmpty());
    EXPECT_TRUE(requests(b).isEmpty());

    EXPECT_EQ(finish(node(a).send(bId, QStringLiteral("l-1"), QStringLiteral("over the LAN"), true)), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return receivedCount(node(b).received, QStringLiteral("l-1")) == 1; }));
    EXPECT_EQ(node(b).received.front().from, aId);

    // The next session of A is the next number.
    EXPECT_EQ(lanConnect(a, b), QStringLiteral("lan:1"));
}

// Committed packets of every kind a session's receivers take, each malformed or refused by its
// receiver: each still gets its receipt, B logs and counts the refusal, and long after the
// committed channel's bound the same session still carries a text.
TEST_F(LanLab, PacketsItsReceiversRefuseGetTheirReceiptsAndTheSessionStays)
{
    ASSERT_TRUE(lanPair(a, b));
    const QString bId = node(b).contactIdOfSelf();
    const std::optional<QString> endpoint = node(a).connections().getEndpointId(bId);
    ASSERT_TRUE(endpoint);
    LocalSessions &sessions = TransportServiceTestAccess::localSessions(node(a).service());
    const SessionPtr session = sessions.sessions().value(*endpoint);
    const std::shared_ptr<wendl::CommittedChannel> channel = sessions.committedChannel(*endpoint);
    ASSERT_TRUE(session && channel);
    const EnvelopeRoutes &routes = TransportServiceTestAccess::envelopeRoutes(node(b).service());

    const auto application = [](const char *type, wendl::Json payload) {
        wendl::Json map = wendl::Json::object();
        map["type"] = type;
        map["payload"] = std::move(payload);
        return wendl::BinaryCodec::frame(wendl::BinaryFrameType::application, wendl::BinaryCodec::encodeMap(map));
    };
    wendl::Json moment = wendl::Json::object();
    moment["data"] = wendl::json::fromBytes("not a moment");
    wendl::Json floor = wendl::Json::object();
    floor["kind"] = "talkieFloor";
    floor["version"] = 1;
    wendl::Json file = wendl::Json::object();
    file["uniqueId"] = "f-1";
    file["fromDeviceId"] = "someone else";
    file["toDeviceId"] = "nobody";
    file["fileName"] = "x.txt";
    struct Case {
        const char *name;
        QByteArray bytes;
        QString receiver;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"malformed moment", application("moment", 7), QStringLiteral("moment"), true},
        {"moment without its session receipt", application("moment", moment), QStringLiteral("moment"), true},
        {"malformed social profile", application("profile", "x"), QStringLiteral("profile"), false},
        {"malformed profile photo", application("profilePhoto", 7), QStringLiteral("profilePhoto"), false},
        {"malformed floor signal", application("talkieFloor", floor), QStringLiteral("talkieFloor"), true},
        {"malformed group media parcel", application("groupMedia", wendl::json::fromBytes("x")),
         QStringLiteral("groupMedia"), true},
        {"group media as text", application("groupMedia", "x"), QStringLiteral("groupMedia"), true},
        {"malformed group frame", QByteArray("GROUP:{"), QStringLiteral("group"), true},
        {"group frame of no group", QByteArray(R"(GROUP:{"kind":"post","groupId":"nowhere"})"),
         QStringLiteral("group"), true},
        {"file of another sender", application("file", file), QStringLiteral("file"), true},
        {"malformed chat", application("chat", wendl::Json::object()), QStringLiteral("chat"), true},
        {"type of no receiver", application("nonsense", wendl::Json::object()), QStringLiteral("unknown"), true},
        {"malformed finding control", application("finding", 7), QStringLiteral("finding"), false},
        {"malformed monitor signal", application("babyMonitor", 7), QStringLiteral("babyMonitor"), false},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::int64_t before = routes.refusedDirectPackets(entry.receiver);
        const qsizetype logged = node(b).logEntries.size();
        EXPECT_EQ(finish(channel->send(entry.bytes, true, wendl::TransmissionPriority::message),
                         std::chrono::seconds(120)),
                  std::nullopt);
        EXPECT_EQ(routes.refusedDirectPackets(entry.receiver), before + (entry.refused ? 1 : 0));
        const QString line = QStringLiteral("Direct %1 packet refused: ").arg(entry.receiver);
        EXPECT_EQ(std::any_of(node(b).logEntries.begin() + logged, node(b).logEntries.end(),
                              [&](const QString &logEntry) { return logEntry.contains(line); }),
                  entry.refused);
    }

    pump(std::chrono::seconds(100));
    EXPECT_EQ(sessions.sessions().value(*endpoint), session);
    EXPECT_FALSE(channel->isClosed());
    EXPECT_EQ(finish(node(a).send(bId, QStringLiteral("l-after"), QStringLiteral("still here"), true)), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return receivedCount(node(b).received, QStringLiteral("l-after")) == 1; }));
    EXPECT_EQ(sessions.sessions().value(*endpoint), session);
}

TEST_F(LanLab, BehindBOverTheLanCIsReachedOverTheMesh)
{
    add();
    for (const auto &[from, to] : {std::pair{a, b}, std::pair{b, c}}) {
        ASSERT_TRUE(lanConnect(from, to));
        ASSERT_TRUE(runUntil([&, &from = from, &to = to] { return node(to).request(node(from).alias()).has_value() || !requests(to).isEmpty(); }));
        PeerConnectionRequest request = requests(to).front();
        ASSERT_EQ(finish(request.accept()), std::nullopt);
        ASSERT_TRUE(runUntil([&, &from = from, &to = to] { return node(from).service().hasKnownIdentity(node(to).contactIdOfSelf()); }));
    }
    ASSERT_TRUE(runUntil([&] { return TransportServiceTestAccess::meshRouter(node(a).service()).hasRoute(node(c).alias()); },
                         std::chrono::seconds(90)));
    ASSERT_TRUE(meshPair(a, c));
    const QString cId = node(c).contactIdOfSelf();
    const std::int64_t relayed = node(b).relayed();
    EXPECT_EQ(finish(node(a).send(cId, QStringLiteral("r-1"), QStringLiteral("via B"), true)), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return receivedCount(node(c).received, QStringLiteral("r-1")) == 1; }));
    EXPECT_EQ(receivedCount(node(b).received, QStringLiteral("r-1")), 0);
    EXPECT_GT(node(b).relayed(), relayed);
}

TEST_F(LanLab, AFortyMegabyteFileWaitsForConsentIsAcceptedAndArrivesWhole)
{
    ASSERT_TRUE(lanPair(a, b));
    const QString bId = node(b).contactIdOfSelf();
    const QByteArray bytes = wendl::test::patternBytes(40'000'000, 40);
    const QString hash = sha256Hex(bytes);

    wendl::Future<Message> sending = wendl::share(node(a).messages().files().sendPortableFile(
        std::make_shared<NamedMemoryFile>(bytes, QStringLiteral("forty.bin")), bId, node(b).setup.name));
    ASSERT_TRUE(runUntil([&] { return sending.isReady(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(sending.hasError()) << wendl::exceptionMessage(sending.error()).toStdString();
    const QString id = sending.result().uniqueId;

    // B holds the offer and A waits for B's consent: nothing of the content has crossed.
    ASSERT_TRUE(runUntil([&] {
        return node(b).messages().files().largeFileAccepted().value() == MessageFiles::FlagMap{{id, false}} &&
               outboxRecord(a, id).value("fileAwaitingAcceptance", false);
    }));
    EXPECT_EQ(row(a, id)->status, MessageStatus::pending);
    EXPECT_EQ(node(a).messages().files().largeFileAwaitingAcceptance().value(), (MessageFiles::FlagMap{{id, true}}));
    pump(std::chrono::seconds(5)); // the sender's next attempt still finds the offer pending
    EXPECT_EQ(row(a, id)->status, MessageStatus::pending);
    EXPECT_FALSE(row(b, id)->filePath);

    // B accepts: its "fileReady" lets A go on at once, segment by segment over the session.
    EXPECT_EQ(finish(node(b).messages().files().acceptLargeFile(id)), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return delivered(a, id) && delivered(b, id); }, std::chrono::seconds(600)));
    const std::optional<Message> received = row(b, id);
    ASSERT_TRUE(received && received->filePath);
    QFile file(*received->filePath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), 40'000'000);
    EXPECT_EQ(sha256Hex(file.readAll()), hash);
    EXPECT_EQ(received->fileHash, hash);
    EXPECT_TRUE(node(a).messages().files().largeFileAwaitingAcceptance().value().empty());
}

// B accepts while A's retry waits for B's receipt of the file's metadata: that metadata reaches B
// after the acceptance and ahead of A's answer to B's "fileReady", and A's first segment still
// follows at once. Between the acceptance and the first segment the clock stands still unless
// the segment does not come without it: only a time-out could then let the file go on.
TEST_F(LanLab, AnAcceptanceThatMeetsTheSendersRetryLetsTheFirstSegmentGoAtOnce)
{
    HoldingRelay relay(node(b).lanPort());
    ASSERT_TRUE(lanPair(a, b, relay.url()));
    const QByteArray bytes = wendl::test::patternBytes(MessageFiles::kSmallFileBytes + 1'000'000, 41);
    const std::optional<QString> id = offerToB(bytes, QStringLiteral("retried.bin"));
    ASSERT_TRUE(id);
    MessageFiles &atA = node(a).messages().files();
    ASSERT_FALSE(atA.holdsFileAttempts());

    // A's next scheduled retry sends the metadata again and waits for B's receipt, which cannot
    // come while the relay holds what A writes.
    relay.hold();
    ASSERT_TRUE(runUntil([&] { return atA.holdsFileAttempts(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(workUntil([&] { return relay.held() > 0; }));

    // B accepts; A takes the notice while its retry still waits, and its answer queues behind
    // the retry's metadata.
    const std::unique_ptr<FirstSegment> first = watchFirstSegment(*id);
    const wendl::Micros accepted = clock.elapsed();
    const wendl::Future<void> accepting = wendl::share(node(b).messages().files().acceptLargeFile(*id));
    ASSERT_TRUE(workUntil([&] { return atA.largeFileAwaitingAcceptance().value().empty(); }));
    ASSERT_FALSE(outboxRecord(a, *id).value("fileAwaitingAcceptance", false));
    ASSERT_TRUE(atA.holdsFileAttempts());
    relay.release();

    if (!workUntil([&] { return first->at.has_value(); })) {
        ASSERT_TRUE(runUntil([&] { return first->at.has_value(); }, std::chrono::seconds(60)));
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(*first->at - accepted).count(), 1'000);
    ASSERT_TRUE(workUntil([&] { return accepting.isReady(); }));
    EXPECT_FALSE(accepting.hasError()) << wendl::exceptionMessage(accepting.error()).toStdString();

    ASSERT_TRUE(runUntil([&] { return delivered(a, *id) && delivered(b, *id); }, std::chrono::seconds(600)));
    const std::optional<Message> received = row(b, *id);
    ASSERT_TRUE(received && received->filePath);
    EXPECT_EQ(received->fileHash, sha256Hex(bytes));
}

// B's answer to A's first file-capabilities question comes only after A's 10 s wait: the silence
// is not taken for "no disk-size files", and the offer asks again instead of giving up.
TEST_F(LanLab, AFileCapabilitiesQuestionThatTimesOutIsAskedAgainBeforeTheOfferGivesUp)
{
    HoldingRelay relay(node(b).lanPort());
    ASSERT_TRUE(lanPair(a, b, relay.url()));
    const QString bId = node(b).contactIdOfSelf();
    TransportService &atA = node(a).service();
    ASSERT_FALSE(TransportServiceTestAccess::fileControl(atA).resumeAnswer(bId, true).has_value());
    const QByteArray bytes = wendl::test::patternBytes(MessageFiles::kSmallFileBytes + 1'000'000, 42);

    relay.hold();
    wendl::Future<Message> sending = wendl::share(node(a).messages().files().sendPortableFile(
        std::make_shared<NamedMemoryFile>(bytes, QStringLiteral("late.bin")), bId, node(b).setup.name));
    ASSERT_TRUE(workUntil([&] { return relay.held() > 0; }));
    // The question waits in the relay past A's wait for its answer.
    pump(std::chrono::seconds(12));
    EXPECT_FALSE(TransportServiceTestAccess::fileControl(atA).resumeAnswer(bId, true).has_value()) << "silence cached as an answer";
    relay.release();

    ASSERT_TRUE(runUntil([&] { return sending.isReady(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(sending.hasError()) << wendl::exceptionMessage(sending.error()).toStdString();
    const QString id = sending.result().uniqueId;
    EXPECT_TRUE(runUntil([&] {
        return node(b).messages().files().largeFileAccepted().value() == MessageFiles::FlagMap{{id, false}} &&
               outboxRecord(a, id).value("fileAwaitingAcceptance", false);
    }, std::chrono::seconds(60)));
    EXPECT_EQ(TransportServiceTestAccess::fileControl(atA).resumeAnswer(bId, true), std::optional<bool>(true));
}

// No DNS-SD on the network: contacts that paired over the LAN find each other again only by the
// addresses they reached each other at. Each node comes back on its port, as the program does on
// its default one.
class LanRestartLab : public LanLab {
public:
    LanRestartLab()
    {
        lanDiscovery = false;
        keepLanPort = true;
    }
    bool online(int at, int other)
    {
        return node(at).connections().isReady(node(other).contactIdOfSelf());
    }
    // A text of `from` to the contact `toId`, stored as the chat stores it; its id.
    QString sendText(int from, const QString &toId, const QString &toName, const QString &text)
    {
        wendl::Future<std::optional<Message>> sending =
            wendl::share(node(from).messages().sendMessage(text, toId, toName));
        EXPECT_TRUE(runUntil([&] { return sending.isReady(); }));
        EXPECT_FALSE(sending.hasError());
        return sending.isReady() && !sending.hasError() && sending.result() ? sending.result()->uniqueId : QString();
    }
};

TEST_F(LanRestartLab, WithoutDnsSdBothRestartsReconnectByMaintenanceAndDeliverTheWaitingText)
{
    // B joins A's address, as from its connection panel.
    ASSERT_TRUE(lanPair(b, a));
    ASSERT_TRUE(runUntil([&] { return online(a, b) && online(b, a); }));
    // A few maintenance passes while both run.
    pump(std::chrono::seconds(30));

    for (const int restarted : {b, a}) {
        SCOPED_TRACE(restarted == b ? "B restarted" : "A restarted");
        const int other = restarted == a ? b : a;
        const QString restartedId = node(restarted).contactIdOfSelf();
        const QString restartedName = node(restarted).setup.name;
        QString waiting;
        restart(restarted, false, [&] {
            waiting = sendText(other, restartedId, restartedName, QStringLiteral("while you were away"));
        });
        ASSERT_FALSE(waiting.isEmpty());
        ASSERT_FALSE(online(restarted, other));
        // Within two maintenance passes of the restarted node.
        EXPECT_TRUE(runUntil([&] { return online(a, b) && online(b, a); }, std::chrono::seconds(21)));
        EXPECT_TRUE(runUntil([&] { return delivered(other, waiting); }, std::chrono::seconds(60)));
        const std::optional<Message> arrived = row(restarted, waiting);
        ASSERT_TRUE(arrived);
        EXPECT_EQ(arrived->message, QStringLiteral("while you were away"));
    }
}

} // namespace
} // namespace wendloper::test
