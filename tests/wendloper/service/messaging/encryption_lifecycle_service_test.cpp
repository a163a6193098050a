// The per-device key exchange between real encryption services, over nearby links in memory whose
// authentication the test sets, on a manual clock.
#include "service/messaging/encryption_lifecycle_service.h"

#include "service/core/app_services.h"
#include "service/messaging/web_crypto_encryption_service.h"
#include "service/shell/error_handler_service.h"
#include "testing/fake_messaging_peers.h"
#include "testing/fake_messaging_transport.h"
#include "testing/fake_nearby_service.h"

#include "core/async.h"
#include "core/json.h"
#include "core/utf8.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace wendloper;
using wendl::test::run;
using wendl::test::settle;

namespace {

// The tests move the clock in multiples and fractions of this interval to land just before, on or
// after a readiness check.
constexpr wendl::Micros kCheck = EncryptionLifecycleService::kReadyCheckInterval;

// One device: its encryption, the fakes around the lifecycle and what it logged and reported.
struct Side {
    QString id;
    wendl::ManualTimeSource &time;
    QStringList log;
    WebCryptoEncryptionService encryption;
    FakeConnectionService connections;
    FakeConnectionHealthManager health;
    FakeMessagingTransport transport;
    FakeNearbyService nearby;
    LoggingService logging{true};
    AppServices services;
    ErrorHandlerService *errors = nullptr;
    std::shared_ptr<EncryptionLifecycleService> lifecycle;

    // Builds the device in dependency order: encryption is initialised and the error handler is
    // registered before the lifecycle that uses both. Passing false for withNearby gives the
    // lifecycle a null nearby service.
    Side(QString name, wendl::ManualTimeSource &clock, bool withNearby = true)
        : id(std::move(name)), time(clock), transport(id, clock)
    {
        // Key exchanges belong to links without the secure transport; with this flag set the
        // lifecycle would start none.
        transport.secureTransport = false;
        run(encryption.initialize());
        errors = &services.add(std::make_shared<ErrorHandlerService>(services, logging, time));
        // The collaborators hold the address of nearby and the logger captures this, so a Side has
        // to stay where it was built for as long as the lifecycle lives.
        lifecycle = std::make_shared<EncryptionLifecycleService>(EncryptionLifecycleService::Collaborators{
            encryption, connections, health, *errors, transport, withNearby ? &nearby : nullptr, time,
            Logger(QStringLiteral("EncryptionLifecycleService"), true,
                   [this](LogLevel, const QString &entry) { log.append(entry); })});
        services.add(lifecycle);
    }
    // Runs the reset to its end while the fakes and the clock still exist, since members are
    // destroyed only after this body.
    ~Side() { run(services.reset()); }

    QStringList reported() const
    {
        QStringList messages;
        for (const AppError &error : errors->recentErrors()) {
            messages.append(error.message);
        }
        return messages;
    }
    // Counts the entries that contain the text, not exact matches, so "attempt " finds the entry
    // of each readiness check whatever its number.
    int logged(const QString &part) const
    {
        return int(std::count_if(log.begin(), log.end(), [&part](const QString &e) { return e.contains(part); }));
    }
    // Builds the text this device would send as its key, so a test can hand it to another device
    // without a link.
    QString keyText()
    {
        return QLatin1String(EncryptionLifecycleService::kKeyExchangePrefix) + run(encryption.getPublicKeyJwk());
    }
};

// Two devices whose nearby links carry each other's texts as received raw texts, each link
// reported authenticated unless the test says otherwise.
struct Pair {
    // Declared before both sides because they keep a reference to it, and so destroyed after them.
    wendl::ManualTimeSource time;
    Side a{QStringLiteral("a"), time};
    Side b{QStringLiteral("b"), time};

    Pair()
    {
        link(a, b);
        link(b, a);
    }

    // Sets up one direction only: where `from` finds `to`, that `from` regards that endpoint as
    // authenticated, and where its sends go. The constructor therefore calls it twice. For b the
    // endpoint is "radio-b".
    static void link(Side &from, Side &to)
    {
        const QString endpoint = QStringLiteral("radio-") + to.id;
        from.transport.nearbyEndpoints[to.id] = endpoint;
        from.nearby.authenticated.insert(endpoint);
        // The delivery is detached, so a send completes without awaiting what the receiver does
        // with the text. Tests call settle() before they look at the outcome.
        from.nearby.onSend = [&from, &to](QString, QByteArray bytes) -> QCoro::Task<> {
            wendl::runDetached(consume(to, from.id, wendl::utf8::decode(bytes)), QStringLiteral("deliver"));
            co_return;
        };
    }
    // The text and the id are taken by value because the coroutine may outlast the arguments of
    // the call that started it.
    static QCoro::Task<> consume(Side &to, QString fromId, QString text)
    {
        const bool consumed = co_await to.lifecycle->handleRawMessage(fromId, text);
        EXPECT_TRUE(consumed);
    }
};

} // namespace

TEST(EncryptionLifecycleService, ConsumesKeyExchangeTextsAndEverythingFromAKnownIdentity)
{
    wendl::ManualTimeSource time;
    Side side(QStringLiteral("a"), time);
    // False means the text was not consumed: it is no key exchange and the sender is not a known
    // identity.
    EXPECT_FALSE(run(side.lifecycle->handleRawMessage(QStringLiteral("b"), QStringLiteral("a sealed text"))));

    // The prefix with nothing after it still counts as a key exchange and is consumed. It is
    // logged but not reported as an error.
    EXPECT_TRUE(run(side.lifecycle->handleRawMessage(QStringLiteral("b"), QStringLiteral("KEY_EXCHANGE:"))));
    EXPECT_EQ(side.logged(QStringLiteral("Received malformed key exchange message from b")), 1);
    EXPECT_FALSE(side.encryption.hasSharedKey(QStringLiteral("b")));
    EXPECT_TRUE(side.reported().isEmpty());

    // The text refused above is now consumed, and nothing goes out over the nearby link in answer.
    side.transport.knownIdentity = true;
    EXPECT_TRUE(run(side.lifecycle->handleRawMessage(QStringLiteral("b"), QStringLiteral("a sealed text"))));
    EXPECT_TRUE(side.nearby.sent.empty());
}

TEST(EncryptionLifecycleService, WithoutANearbyServiceNoExchangeStartsAndReadinessTimesOut)
{
    wendl::ManualTimeSource time;
    Side side(QStringLiteral("a"), time, false);
    run(side.lifecycle->initiateKeyExchange(QStringLiteral("b")));
    ASSERT_EQ(side.reported(),
              QStringList{QStringLiteral("Encryption Error: Failed to initiate key exchange: Nearby requires Android")});
    EXPECT_EQ(side.errors->recentErrors().back().context, wendl::json::parse(QStringLiteral(R"({"deviceId":"b"})")));

    // A key text is consumed and derives nothing where no link can be authenticated.
    Side peer(QStringLiteral("b"), time);
    EXPECT_TRUE(run(side.lifecycle->handleRawMessage(QStringLiteral("b"), peer.keyText())));
    EXPECT_FALSE(side.encryption.hasSharedKey(QStringLiteral("b")));
    EXPECT_EQ(side.logged(QStringLiteral("Key exchange ignored on an unauthenticated link from b")), 1);

    // Sharing the task gives a future that can be polled while the test moves the clock; running
    // it to its end here would wait on a clock nobody advances.
    const wendl::Future<bool> ready = wendl::share(side.lifecycle->ensureEncryptionReady(QStringLiteral("b")));
    settle();
    // The first check comes at once, so the 20th falls after 19 waits. One more wait follows it
    // before the answer is false, which is why the loop stops at wait 19 and the next advance ends
    // it.
    for (int wait = 1; wait < EncryptionLifecycleService::kReadyChecks; ++wait) {
        time.advance(kCheck);
        ASSERT_FALSE(ready.isReady()) << "after wait " << wait;
    }
    time.advance(kCheck);
    ASSERT_TRUE(ready.isReady());
    EXPECT_FALSE(ready.result());
    EXPECT_EQ(side.logged(QStringLiteral("attempt ")), 20);
    EXPECT_EQ(side.logged(QStringLiteral("attempt 20/20")), 1);
    EXPECT_EQ(side.logged(QStringLiteral("Key exchange timeout for device: b")), 1);
    // Just one error has been added to the first one, however many checks ran.
    EXPECT_EQ(side.reported().size(), 2);

    // The side still has no nearby service, yet the error names the endpoint: the endpoint is
    // looked up before the missing service is noticed.
    side.connections.unregistered.insert(QStringLiteral("b"));
    run(side.lifecycle->initiateKeyExchange(QStringLiteral("b")));
    EXPECT_EQ(side.reported().back(), QStringLiteral("Encryption Error: No endpoint ID found for device: b"));
}

TEST(EncryptionLifecycleService, AKeyArrivingDuringTheWaitEndsItAtTheNextCheck)
{
    wendl::ManualTimeSource time;
    Side side(QStringLiteral("a"), time);
    Side peer(QStringLiteral("b"), time);
    const wendl::Future<bool> ready = wendl::share(side.lifecycle->ensureEncryptionReady(QStringLiteral("b")));
    settle();
    // The 7th check comes 6 waits after the first.
    time.advance(kCheck * 5 + kCheck / 2);
    // The key is derived straight on the encryption service, halfway between two checks and past
    // the lifecycle, so nothing but the next check can discover it.
    run(side.encryption.deriveSharedKey(QStringLiteral("b"), run(peer.encryption.getPublicKeyJwk())));
    // Stops one microsecond short of the check, to show that the wait ends on the check and not
    // when the key appears.
    time.advance(kCheck / 2 - wendl::Micros(1));
    EXPECT_FALSE(ready.isReady());
    time.advance(wendl::Micros(1));
    ASSERT_TRUE(ready.isReady());
    EXPECT_TRUE(ready.result());
    EXPECT_EQ(side.logged(QStringLiteral("attempt ")), 7);
    EXPECT_EQ(side.logged(QStringLiteral("Key exchange successful for device: b")), 1);
    // The exchange went out once, to the nearby endpoint of the connection service.
    ASSERT_EQ(side.nearby.sent.size(), 1u);
    // This transport knows no nearby endpoint for b, so the connection service's is used. In a
    // Pair the transport has "radio-b", and that one is taken.
    EXPECT_EQ(side.nearby.sent[0].first, QStringLiteral("lan:b"));

    // A device with a key, or one over the secure transport, is answered at once.
    EXPECT_TRUE(run(side.lifecycle->ensureEncryptionReady(QStringLiteral("b"))));
    // Device c has no key, so the answer comes from the transport. It is true although secureReady
    // is false, and turns false with sealed.
    side.transport.secureTransport = true;
    side.transport.secureReady = false;
    EXPECT_TRUE(run(side.lifecycle->ensureEncryptionReady(QStringLiteral("c"))));
    side.transport.sealed = false;
    EXPECT_FALSE(run(side.lifecycle->ensureEncryptionReady(QStringLiteral("c"))));
    // The count is unchanged from above: none of the four quick answers started an exchange.
    EXPECT_EQ(side.nearby.sent.size(), 1u);
}

TEST(EncryptionLifecycleService, OverAnAuthenticatedLinkTheResponderAnswersOnceAndKeepsItsKey)
{
    Pair pair;
    run(pair.a.lifecycle->initiateKeyExchange(QStringLiteral("b")));
    settle();
    ASSERT_TRUE(pair.a.encryption.hasSharedKey(QStringLiteral("b")));
    ASSERT_TRUE(pair.b.encryption.hasSharedKey(QStringLiteral("a")));
    // B answers the first text; A, which held no key when B's came, answers that, and B, which by
    // then holds A's key, does not.
    EXPECT_EQ(pair.b.nearby.sent.size(), 1u);
    ASSERT_EQ(pair.a.nearby.sent.size(), 2u);
    EXPECT_EQ(pair.a.nearby.sent[0].first, QStringLiteral("radio-b"));
    const QByteArray sent = pair.a.nearby.sent[0].second;
    // Only the two ends are compared, because the coordinates between them belong to the key pair
    // of this device instance.
    EXPECT_TRUE(sent.startsWith("KEY_EXCHANGE:{\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\""));
    EXPECT_TRUE(sent.endsWith("\",\"ext\":true,\"wendl_mesh\":4}"));
    // A device is marked ready once for each key text it accepts. A receives B's single answer; B
    // receives A's first text and A's answer to it, hence two entries for B below.
    EXPECT_EQ(pair.a.connections.heartbeatReady, std::vector<QString>{QStringLiteral("b")});
    EXPECT_EQ(pair.a.health.ready, std::vector<QString>{QStringLiteral("b")});
    EXPECT_EQ(pair.b.health.ready, (std::vector<QString>{QStringLiteral("a"), QStringLiteral("a")}));
    EXPECT_EQ(pair.b.logged(QStringLiteral("Key exchange completed with device: a")), 2);
    EXPECT_TRUE(pair.a.reported().isEmpty());

    // Sealing on one side and opening on the other shows that both derived the same key, which
    // hasSharedKey alone does not.
    const QString sealed = run(pair.a.encryption.encryptMessage(QStringLiteral("over the key"), QStringLiteral("b")));
    EXPECT_EQ(run(pair.b.encryption.decryptMessage(sealed, QStringLiteral("a"))), QStringLiteral("over the key"));

    // The same key again changes nothing and is not answered.
    const std::size_t answers = pair.b.nearby.sent.size();
    // Handed over directly rather than sent, so A's count of sent texts plays no part.
    EXPECT_TRUE(run(pair.b.lifecycle->handleRawMessage(QStringLiteral("a"), pair.a.keyText())));
    settle();
    EXPECT_EQ(pair.b.nearby.sent.size(), answers);
    EXPECT_TRUE(pair.b.reported().isEmpty());

    // Another key under the same device id is refused and the first is kept.
    Side stranger(QStringLiteral("a"), pair.time);
    // The stranger carries the id "a" but has its own key pair. The text is consumed even though
    // the key is refused.
    EXPECT_TRUE(run(pair.b.lifecycle->handleRawMessage(QStringLiteral("a"), stranger.keyText())));
    ASSERT_EQ(pair.b.reported(), QStringList{QStringLiteral(
                                     "Encryption Error: Failed to handle key exchange: WebCryptoEncryptionException: "
                                     "Invalid key exchange: Another shared key is held for the device")});
    EXPECT_EQ(pair.b.errors->recentErrors().back().context,
              wendl::json::parse(QStringLiteral(R"({"fromDeviceId":"a"})")));
    // The text sealed before the refusal still opens, so the first key is not merely present but
    // unchanged.
    EXPECT_EQ(run(pair.b.encryption.decryptMessage(sealed, QStringLiteral("a"))), QStringLiteral("over the key"));
    EXPECT_EQ(pair.b.nearby.sent.size(), answers);

    // Over a link that is not authenticated a key text derives nothing.
    pair.b.encryption.removeSharedKey(QStringLiteral("a"));
    // The held key was removed first; otherwise the refusal could come from the key conflict above
    // and not from the link.
    pair.b.nearby.authenticated.clear();
    EXPECT_TRUE(run(pair.b.lifecycle->handleRawMessage(QStringLiteral("a"), stranger.keyText())));
    EXPECT_FALSE(pair.b.encryption.hasSharedKey(QStringLiteral("a")));
    EXPECT_EQ(pair.b.nearby.sent.size(), answers);
}

TEST(EncryptionLifecycleService, ConnectionEventsStartExchangesAndForgetKeys)
{
    Pair pair;
    // The signal takes the place of an explicit initiateKeyExchange call and leads to the same
    // full exchange.
    Q_EMIT pair.a.connections.deviceReady(QStringLiteral("b"));
    settle();
    EXPECT_EQ(pair.a.logged(QStringLiteral("EncryptionLifecycleService notified of connection with b")), 1);
    ASSERT_TRUE(pair.a.encryption.hasSharedKey(QStringLiteral("b")));

    // A device over the secure transport takes no exchange.
    pair.a.transport.secureTransport = true;
    // The missing log entry shows that the event is dropped before the lifecycle records it as a
    // connection.
    Q_EMIT pair.a.connections.deviceReady(QStringLiteral("c"));
    settle();
    EXPECT_EQ(pair.a.logged(QStringLiteral("notified of connection with c")), 0);

    // A lost device keeps its key while its nearby endpoint remains.
    Q_EMIT pair.a.connections.deviceLost(QStringLiteral("b"));
    EXPECT_EQ(pair.a.logged(QStringLiteral("EncryptionLifecycleService notified of lost connection with b")), 1);
    EXPECT_TRUE(pair.a.encryption.hasSharedKey(QStringLiteral("b")));
    // With the endpoint gone, the same signal that left the key alone now removes it.
    pair.a.transport.nearbyEndpoints.clear();
    Q_EMIT pair.a.connections.deviceLost(QStringLiteral("b"));
    EXPECT_FALSE(pair.a.encryption.hasSharedKey(QStringLiteral("b")));

    // After close no event is followed.
    run(pair.a.lifecycle->onClose());
    // Secure transport is switched off again and b's key is already forgotten, so an exchange
    // would be due here. Only the close can account for the silence.
    pair.a.transport.secureTransport = false;
    const std::size_t sent = pair.a.nearby.sent.size();
    Q_EMIT pair.a.connections.deviceReady(QStringLiteral("b"));
    settle();
    EXPECT_EQ(pair.a.nearby.sent.size(), sent);
}
