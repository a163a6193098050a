/*
 * Sends files from device A to device B and reads the outcome from both devices' databases, with
 * each asynchronous call run to its end by run(). The usual path is a send through A's file
 * service, a wait that drives the pair until both rows are delivered, then a look at B's stored
 * content. Tests that need odd or broken transfers build the metadata, chunk and closing payloads
 * by hand and pass them to a device's receiver, past the transport. The outbox helpers read and
 * replace the stored record directly, which exposes the retry state or sets it up. The unnamed
 * namespace gives each including test file its own copy.
 */
#pragma once

// Two messaging devices with their own database files and attachment directories, joined by loop
// transports and transfer-control links on one manual clock, and what file tests read of them.

#include "service/storage/feature_store.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_outbox.h"
#include "testing/messaging_pair.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::run;

namespace {

// The SHA-256 as hex text, the form in which message rows and payloads carry a file's hash.
QString digest(const QByteArray &bytes)
{
    return wendl::hexEncode(wendl::crypto::sha256(bytes));
}

struct FileTransferTest : ::testing::Test {
    // The order of the members matters: the directory outlives the pair whose files lie in it, and
    // a and b refer into *pair, so pair must not be replaced.
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    MessagingDevice &a = pair->a;
    MessagingDevice &b = pair->b;

    // Closing runs in the destructor body, before the pair and then the directory are destroyed.
    ~FileTransferTest() override { run(pair->close()); }

    Message send(const QByteArray &bytes, const QString &name = QStringLiteral("data.bin"),
                 PortableFileOptions options = {})
    {
        return run(a.files().sendPortableFile(std::make_shared<NamedMemoryFile>(bytes, name), b.id,
                                              b.profile.name, std::move(options)));
    }
    std::optional<Message> stored(MessagingDevice &device, const QString &uniqueId)
    {
        return run(device.repository().getMessageByUniqueId(uniqueId));
    }
    // A missing row records a test failure and gives `failed`, so the caller's comparison goes on
    // without reading an empty optional.
    MessageStatus statusOf(MessagingDevice &device, const QString &uniqueId)
    {
        const std::optional<Message> row = stored(device, uniqueId);
        EXPECT_TRUE(row) << "no row for " << uniqueId.toStdString();
        return row ? row->status : MessageStatus::failed;
    }
    // Made for polling: a row that does not exist yet is just not delivered, and no failure is
    // recorded.
    bool delivered(MessagingDevice &device, const QString &uniqueId)
    {
        const std::optional<Message> row = stored(device, uniqueId);
        return row && row->status == MessageStatus::delivered;
    }
    // Waits until both rows of the file are delivered; gives B's copy.
    Message arrived(const Message &sent, int limitMs = 60'000)
    {
        // Both rows are needed: B has its copy first, and A's row follows when the receipt comes
        // back.
        EXPECT_TRUE(pair->waitFor([&] { return delivered(b, sent.uniqueId) && delivered(a, sent.uniqueId); },
                                  limitMs))
            << "file of " << sent.fileSize.value_or(-1) << " bytes";
        // After a timeout B may have no row; the sent message is then returned and the test runs
        // on with its failure recorded.
        return stored(b, sent.uniqueId).value_or(sent);
    }
    QByteArray contentOf(const Message &message)
    {
        // A message without a path opens an empty name, which fails the expectation and gives
        // empty bytes.
        QFile file(message.filePath.value_or(QString()));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << message.filePath.value_or(QString()).toStdString();
        return file.readAll();
    }
    // The "file" payloads A handed to the transport since `from`.
    std::vector<wendl::Json> filePayloads(std::size_t from = 0)
    {
        std::vector<wendl::Json> out;
        // Works on a copy of the list. A `from` at or past its end gives an empty result.
        const auto sent = a.transport.sent;
        for (std::size_t i = from; i < sent.size(); ++i) {
            if (sent[i].type() == QLatin1String("file")) {
                out.push_back(sent[i].json()["payload"]);
            }
        }
        return out;
    }
    ApplicationEnvelope envelope(const wendl::Json &payload) { return ApplicationEnvelope(ApplicationType::file, payload); }
    // The metadata A would send for a file of `size` bytes.
    wendl::Json metadata(const QString &uniqueId, qint64 size, const QString &hash,
                         const QString &name = QStringLiteral("data.bin"))
    {
        Message message(pair->time.now(), a.id, a.profile.name, true, b.id, b.profile.name);
        message.messageType = MessageType::file;
        message.uniqueId = uniqueId;
        message.fileName = name;
        message.fileSize = size;
        message.fileHash = hash;
        message.normalize();
        wendl::Json json = message.toJson();
        // Set outright, so the key is present and null whatever toJson writes for an unset path.
        json["filePath"] = nullptr;
        return json;
    }
    // The offset is written as given, so repeated, overlapping or out-of-order chunks can be built
    // as well.
    wendl::Json chunk(const QString &uniqueId, qint64 offset, const QByteArray &bytes)
    {
        return wendl::Json{{"uniqueId", wendl::json::fromString(uniqueId)},
                           {"offset", offset},
                           {"chunk", wendl::json::fromString(wendl::base64Encode(bytes))}};
    }
    wendl::Json done(const QString &uniqueId, const QString &hash)
    {
        return wendl::Json{{"uniqueId", wendl::json::fromString(uniqueId)},
                           {"done", true},
                           {"hash", wendl::json::fromString(hash)}};
    }
    // The sender's id is passed beside the payload, so a test can deliver the same payload as if
    // from another device.
    void receive(MessagingDevice &device, const wendl::Json &payload, const QString &from = QStringLiteral("a"))
    {
        run(device.messages().onReceiveApplication(from, envelope(payload)));
    }
    // Looks in a copy of the map and returns shared ownership, so the state stays readable after
    // the service drops the transfer. Null means that no transfer is listed.
    std::shared_ptr<FileTransferState> transfer(MessagingDevice &device, const QString &uniqueId)
    {
        const MessageFiles::TransferMap map = device.files().fileTransfers().value();
        const auto found = map.find(uniqueId);
        return found == map.end() ? nullptr : found->second;
    }
    int acksFrom(MessagingDevice &device) { return int(device.transport.sentOfType(QStringLiteral("ack")).size()); }
    // Gives a null value when the outbox holds no record for the file.
    wendl::Json outboxRecord(MessagingDevice &device, const QString &uniqueId)
    {
        FeatureStore records(device.database());
        const std::optional<QString> data = run(records.read(MessageOutbox::kNamespace, uniqueId));
        return data ? wendl::json::parse(*data) : wendl::Json();
    }
    // Writes the record as given and merges nothing, so keys to be kept must be read first and
    // passed back in.
    void putOutboxRecord(MessagingDevice &device, const QString &uniqueId, const wendl::Json &record)
    {
        FeatureStore records(device.database());
        run(records.put(MessageOutbox::kNamespace, uniqueId, wendl::json::writeString(record)));
    }
    // The recorded next attempt, as seconds after A's protocol time now.
    qint64 secondsToNextAttempt(const wendl::Json &record)
    {
        const std::optional<wendl::Timestamp> next =
            wendl::Timestamp::parseIso(wendl::json::toQString(record.value("fileNextAttempt", wendl::Json(""))));
        // Whole seconds, cut toward zero: 30,000,000 µs ahead gives 30 and 29,900,000 gives 29. An
        // absent or unreadable time gives -1.
        return next ? (next->micros() - a.transport.protocolNow().micros()) / 1'000'000 : -1;
    }
};

} // namespace
