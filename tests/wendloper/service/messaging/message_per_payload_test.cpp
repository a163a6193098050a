// The older per-device path of the message service: two messaging devices that reach each other
// only over nearby links in memory (no secure transport, no known identity), exchanging keys and
// then encrypted envelopes as raw payloads.
#include "service/messaging/message_service.h"

#include "testing/messaging_pair.h"

#include "core/utf8.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::test::run;

namespace {

struct PerPayloadTest : ::testing::Test {
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    MessagingDevice &a = pair->a;
    MessagingDevice &b = pair->b;

    PerPayloadTest()
    {
        legacy(a, b);
        legacy(b, a);
    }
    ~PerPayloadTest() override { run(pair->close()); }

    // `from` reaches `to` over an authenticated nearby link only; what it sends arrives as bytes.
    static void legacy(MessagingDevice &from, MessagingDevice &to)
    {
        from.transport.secureTransport = false;
        const QString endpoint = QStringLiteral("radio-") + to.id;
        from.transport.nearbyEndpoints[to.id] = endpoint;
        from.nearby.authenticated.insert(endpoint);
        from.nearby.onSend = [&from, &to](QString, QByteArray bytes) -> QCoro::Task<> {
            if (to.isOpen()) {
                wendl::runDetached(to.messages().onReceiveBytes(from.id, bytes), QStringLiteral("deliver"));
            }
            co_return;
        };
    }

    QString chatEnvelope(MessagingDevice &from, MessagingDevice &to, const QString &text)
    {
        Message message(pair->time.now(), from.id, from.profile.name, true, to.id, to.profile.name);
        message.message = text;
        message.uniqueId.clear();
        message.normalize();
        return ApplicationEnvelope(ApplicationType::chat, message.toJson()).toJson();
    }
    QStringList reported(MessagingDevice &device)
    {
        QStringList messages;
        for (const AppError &error : device.errors().recentErrors()) {
            messages.append(error.message);
        }
        return messages;
    }
};

} // namespace

TEST_F(PerPayloadTest, AKeyExchangeLetsEncryptedEnvelopesIn)
{
    run(a.encryptionLifecycle().initiateKeyExchange(b.id));
    ASSERT_TRUE(pair->waitFor([&] { return a.encryption().hasSharedKey(b.id) && b.encryption().hasSharedKey(a.id); }));

    const QString sealed = run(a.encryption().encryptMessage(chatEnvelope(a, b, QStringLiteral("hello")), b.id));
    run(b.messages().onReceiveBytes(a.id, wendl::utf8::encode(sealed)));
    ASSERT_EQ(b.incoming.size(), 1u);
    EXPECT_EQ(b.incoming[0].message, QStringLiteral("hello"));
    EXPECT_EQ(b.incoming[0].status, MessageStatus::delivered);
    EXPECT_EQ(b.health.alive, std::vector<QString>{a.id});
    EXPECT_TRUE(reported(b).isEmpty());

    // An envelope that names another sender is dropped without a word on this path.
    const QString forged = run(a.encryption().encryptMessage(chatEnvelope(b, a, QStringLiteral("forged")), b.id));
    run(b.messages().onReceiveBytes(a.id, wendl::utf8::encode(forged)));
    EXPECT_EQ(b.incoming.size(), 1u);
    EXPECT_TRUE(reported(b).isEmpty());
}

TEST_F(PerPayloadTest, WhatDoesNotOpenIsReportedAndOversizedBytesAreIgnored)
{
    run(b.messages().onReceiveBytes(a.id, QByteArray("not encrypted")));
    ASSERT_EQ(reported(b), QStringList{QStringLiteral(
                               "Error processing received message: WebCryptoEncryptionException: No shared key found "
                               "for device: a")});
    EXPECT_EQ(b.errors().recentErrors().back().context, wendl::json::parse(QStringLiteral(R"({"fromDeviceId":"a"})")));

    run(a.encryptionLifecycle().initiateKeyExchange(b.id));
    ASSERT_TRUE(pair->waitFor([&] { return b.encryption().hasSharedKey(a.id); }));
    run(b.messages().onReceiveBytes(a.id, QByteArray("bm90IHNlYWxlZCBhdCBhbGwgYnkgYW55b25lIGF0IGFsbA==")));
    EXPECT_EQ(reported(b).back(),
              QStringLiteral("Error processing received message: WebCryptoEncryptionException: Message authentication "
                             "failed"));

    const int before = int(b.errors().recentErrors().size());
    run(b.messages().onReceiveBytes(a.id, QByteArray(65'537, 'x')));
    EXPECT_EQ(int(b.errors().recentErrors().size()), before);

    // A key-exchange text is consumed, and so is anything from a peer with a known identity.
    b.transport.knownIdentity = true;
    run(b.messages().onReceiveBytes(a.id, QByteArray("not encrypted")));
    EXPECT_EQ(int(b.errors().recentErrors().size()), before);
    EXPECT_TRUE(b.incoming.empty());
}

TEST_F(PerPayloadTest, SendingWaitsForTheKeyExchange)
{
    // Over an authenticated link the exchange completes within the first wait and the message goes out.
    const wendl::Future<std::optional<Message>> sending =
        wendl::share(a.messages().sendMessage(QStringLiteral("first"), b.id, b.profile.name));
    pair->advance(250ms, 250ms);
    ASSERT_TRUE(pair->waitFor([&] { return sending.isReady(); }));
    const std::optional<Message> sent = sending.result();
    ASSERT_TRUE(sent);
    // Sent, and by now acknowledged.
    EXPECT_EQ(sent->status, MessageStatus::delivered);
    EXPECT_EQ(a.transport.sentOfType(QStringLiteral("chat")).size(), 1u);

    // Without a key and with a link that takes nothing, the send waits 5 s and leaves the message.
    a.encryption().removeSharedKey(b.id);
    a.nearby.sendError = QStringLiteral("Endpoint gone");
    const wendl::Future<std::optional<Message>> waiting =
        wendl::share(a.messages().sendMessage(QStringLiteral("second"), b.id, b.profile.name));
    pair->advance(4900ms, 250ms);
    EXPECT_FALSE(waiting.isReady());
    pair->advance(100ms);
    ASSERT_TRUE(pair->waitFor([&] { return waiting.isReady(); }));
    const std::optional<Message> held = waiting.result();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, MessageStatus::pending);
    EXPECT_EQ(a.transport.sentOfType(QStringLiteral("chat")).size(), 1u);
    EXPECT_EQ(reported(a).back(), QStringLiteral("Encryption Error: Failed to initiate key exchange: Endpoint gone"));
}
