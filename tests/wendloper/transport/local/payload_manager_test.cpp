/*
 * Feeds hand-made payloads and progress updates through the handlers a PayloadManager gives out
 * and checks where each ends: at a nearby session, in a message entry, or dropped with a warning.
 * The fixture holds fakes for the session table and the connection map, and its entries append to
 * plain lists. A test first states who is known, then calls receive, then reads the lists. The
 * sender's name comes from the connection map or from the radio devices of the sessions fake.
 * Bytes without a known sender stop there, while files and updates go on under the endpoint id.
 */
#include "transport/local/payload_manager.h"

#include "testing/fake_connection_map.h"
#include "testing/fake_nearby_sessions.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

NearbyPayload bytesPayload(const QByteArray &bytes)
{
    NearbyPayload payload;
    payload.id = 7;
    payload.kind = NearbyPayload::Kind::bytes;
    payload.bytes = bytes;
    return payload;
}

NearbyPayload filePayload()
{
    NearbyPayload payload;
    payload.id = 9;
    payload.kind = NearbyPayload::Kind::file;
    payload.fileLocation = QStringLiteral("/received/9");
    return payload;
}

// Two tests send these same bytes. A nearby session gets them untouched, while from a mapped
// sender without a session they are dropped, so the endpoint and not the content decides which
// rule applies.
const QByteArray kBlockNotice = QByteArrayLiteral(R"({"type":"blacklist_notification","deviceId":"victim"})");

class PayloadManagerTest : public ::testing::Test {
protected:
    // Runs while the fixture is still being constructed, from the initializer of the manager. The
    // lambdas just capture the fixture and touch its lists later, when a payload arrives.
    PayloadManager::MessageEntries entries()
    {
        PayloadManager::MessageEntries out;
        out.onReceiveMessage = [this](QString sender, QByteArray bytes) -> QCoro::Task<> {
            messages.emplace_back(sender, bytes);
            co_return;
        };
        out.onReceiveFilePayload = [this](QString sender, std::int64_t id, QString location) -> QCoro::Task<> {
            files.push_back(sender + QLatin1Char(' ') + QString::number(id) + QLatin1Char(' ') + location);
            co_return;
        };
        out.onFileTransferUpdate = [this](QString sender, NearbyTransferUpdate update) -> QCoro::Task<> {
            updates.push_back(sender + QLatin1Char(' ') + QString::number(update.payloadId));
            co_return;
        };
        return out;
    }

    void receive(const QString &endpoint, NearbyPayload payload)
    {
        run(manager.handlers().onPayload(endpoint, std::move(payload)));
    }

    // The manager is built from these members, so they stand before it: they are ready when its
    // initializer runs, and they are destroyed after it.
    FakeNearbySessions sessions;
    FakeConnectionMap connections;
    QStringList warnings;
    std::vector<std::pair<QString, QByteArray>> messages;
    QStringList files;
    QStringList updates;
    PayloadManager manager{PayloadManager::Collaborators{
        sessions, connections, entries(),
        Logger(QStringLiteral("PayloadManager"), true, [this](LogLevel level, const QString &entry) {
            // Lower levels are left out, so an empty list means that nothing was warned about,
            // whatever else was logged.
            if (level == LogLevel::warning) {
                warnings.append(entry);
            }
        })}};
};

TEST_F(PayloadManagerTest, BytesForANearbySessionReachOnlyThatSessionEvenABlockNotice)
{
    // The endpoint is a nearby session and is mapped to a peer as well. Empty messages at the end
    // therefore show that the session comes before the message entry.
    sessions.sessions.insert(QStringLiteral("ep"));
    connections.endpoints[QStringLiteral("peer")] = QStringLiteral("ep");
    receive(QStringLiteral("ep"), bytesPayload("NSC1 fragment"));
    receive(QStringLiteral("ep"), bytesPayload(kBlockNotice));
    receive(QStringLiteral("ep"), filePayload()); // not for a session: ignored
    ASSERT_EQ(sessions.received.size(), 2u);
    EXPECT_EQ(sessions.received[0], std::pair(QStringLiteral("ep"), QByteArray("NSC1 fragment")));
    EXPECT_EQ(sessions.received[1].second, kBlockNotice);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(files.isEmpty());
}

TEST_F(PayloadManagerTest, BytesThatAreNoBlockNoticeReachTheMessageServiceUnchanged)
{
    connections.endpoints[QStringLiteral("peer")] = QStringLiteral("ep");
    sessions.radioDevices.insert(QStringLiteral("ep-radio"), QStringLiteral("radio-peer"));
    // Near misses of a block notice: another type, a longer type name, a number as type, an array
    // instead of an object, JSON cut short, bytes that are no text, and nothing at all.
    const std::vector<QByteArray> cases = {
        QByteArrayLiteral(R"({"type":"chat","payload":{}})"),
        QByteArrayLiteral(R"({"type":"blacklist_notification_v2"})"),
        QByteArrayLiteral(R"({"type":7})"),
        QByteArrayLiteral(R"(["blacklist_notification"])"),
        QByteArrayLiteral("{\"type\":\"blacklist_notification\""), // cut short
        QByteArray("\xff\xfe not text", 12),
        QByteArray(),
    };
    for (const QByteArray &bytes : cases) {
        receive(QStringLiteral("ep"), bytesPayload(bytes));
    }
    receive(QStringLiteral("ep-radio"), bytesPayload("from the radio table"));
    // Seven cases and the one message from the radio device make eight. The check is fatal because
    // the loop below indexes the list.
    ASSERT_EQ(messages.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(messages[i], std::pair(QStringLiteral("peer"), cases[i])) << i;
    }
    EXPECT_EQ(messages.back().first, QStringLiteral("radio-peer"));
    EXPECT_TRUE(warnings.isEmpty());
}

TEST_F(PayloadManagerTest, ABlockNoticeFromAMappedSenderIsLoggedAndDropped)
{
    connections.endpoints[QStringLiteral("peer")] = QStringLiteral("ep");
    receive(QStringLiteral("ep"), bytesPayload(kBlockNotice));
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Block notice from peer dropped")));
    // Dropping the notice also leaves the sender connected: the connection map saw no removal.
    EXPECT_TRUE(connections.unregistered.empty());
}

TEST_F(PayloadManagerTest, BytesWithoutASenderAreDroppedAndFilesAndUpdatesGoOnUnderTheEndpoint)
{
    receive(QStringLiteral("stranger"), bytesPayload("hello"));
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("cannot be decrypted")));

    receive(QStringLiteral("stranger"), filePayload());
    NearbyTransferUpdate update;
    update.payloadId = 9;
    run(manager.handlers().onTransferUpdate(QStringLiteral("stranger"), update));
    connections.endpoints[QStringLiteral("peer")] = QStringLiteral("ep");
    receive(QStringLiteral("ep"), filePayload());
    // The direct call must name the sender just as the handler does: the mapped endpoint gives
    // "peer 9", the unmapped one above gave "stranger 9".
    run(manager.handleTransferUpdate(QStringLiteral("ep"), update));
    receive(QStringLiteral("ep"), NearbyPayload{}); // another kind: ignored
    EXPECT_EQ(files, (QStringList{QStringLiteral("stranger 9 /received/9"), QStringLiteral("peer 9 /received/9")}));
    EXPECT_EQ(updates, (QStringList{QStringLiteral("stranger 9"), QStringLiteral("peer 9")}));
}

TEST_F(PayloadManagerTest, AFailingMessageEntryStopsAtTheHandler)
{
    connections.endpoints[QStringLiteral("peer")] = QStringLiteral("ep");
    PayloadManager failing{PayloadManager::Collaborators{
        sessions, connections,
        PayloadManager::MessageEntries{[](QString, QByteArray) -> QCoro::Task<> {
                                           // The co_return behind the throw makes the lambda a
                                           // coroutine, so the error travels in the returned task
                                           // and not out of the call itself.
                                           throw wendl::FormatError(QStringLiteral("Invalid message"));
                                           co_return;
                                       },
                                       {}, {}},
        Logger(QStringLiteral("PayloadManager"), true, [this](LogLevel, const QString &entry) { warnings.append(entry); })}};
    run(failing.handlers().onPayload(QStringLiteral("ep"), bytesPayload("x")));
    // The file and progress entries are not attached: counted and logged once.
    run(failing.handlers().onPayload(QStringLiteral("ep"), filePayload()));
    run(failing.handlers().onTransferUpdate(QStringLiteral("ep"), NearbyTransferUpdate{}));
    // Three calls give two entries: one for the error thrown and one for the first entry found
    // unattached. The progress update after it adds no line.
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Nearby payload failed: ")));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Invalid message")));
    EXPECT_TRUE(warnings[1].contains(QStringLiteral("unattached message entry: onReceiveFilePayload")));
}

} // namespace
} // namespace wendloper
