#pragma once

// Two transport stacks that know each other as verified, consenting contacts, with a messaging
// device behind the second one, and the frames the incoming tests craft.

#include "testing/messaging_pair.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_test_stack.h"
#include "transport/features/feature_ports.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/routes/envelope_routes.h"
#include "transport/social/social_links.h"
#include "testing/transport_trio.h"

#include "codec/binary_codec.h"
#include "crypto/random.h"
#include "identity/discovery_identity.h"
#include "lan/lan_transport.h"
#include "mesh/mesh_router.h"
#include "sealing/private_sealed_packet.h"
#include "support/async_test_support.h"
#include "support/secure_session_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

namespace wendloper::contact_stacks {

using wendl::test::run;
using wendl::test::settle;

inline const QString kToken = QString(32, u'T');

inline QString failureOf(QCoro::Task<> task)
{
    try {
        run(std::move(task));
    } catch (const wendl::WendlError &error) {
        return error.message();
    }
    return QString();
}

inline QByteArray applicationFrame(const wendl::Json &map)
{
    return wendl::BinaryCodec::frame(wendl::BinaryFrameType::application, wendl::BinaryCodec::encodeMap(map));
}

inline QByteArray datagramFrame(const QString &token)
{
    return wendl::BinaryCodec::frame(wendl::BinaryFrameType::secureDatagram,
                                     wendl::BinaryCodec::encodeMap({{"session", token.toStdString()}}));
}

// Two sessions over one in-memory link, connected and switched to datagrams.
inline void connectDatagrams(wendl::test::SessionPairHarness &pair)
{
    ASSERT_NO_FATAL_FAILURE(test::TransportTrio::connectPair(pair));
    pair.sa->useDatagrams();
    pair.sb->useDatagrams();
}

// Stack "a" (A) and stack "b" (C): verified, consenting contacts of each other. C hands
// application packets to messaging device "b" of a messaging pair, whose peer "a" is A.
class ContactStacksTest : public ::testing::Test {
public:
    void SetUp() override
    {
        messaging = run(MessagingPair::create(folder.path()));
        a = &add(QStringLiteral("a"));
        c = &add(QStringLiteral("b"), groupEnginesOfC());
        c->messages = [this] { return &messaging->b.messages(); };
        befriend(*a, *c);
    }

    void TearDown() override
    {
        for (auto &stack : stacks) {
            run(stack->service->shutdown());
        }
        run(messaging->close());
    }

    // The group engine of C: a fake that records what it is given, unless a test wants another.
    virtual GroupEngineFactory groupEnginesOfC()
    {
        return [this](GroupEngineValues values) {
            auto engine = std::make_unique<FakeGroupEngine>(std::move(values));
            groups = engine.get();
            return engine;
        };
    }

    // A stack on the shared platform, whose secure store holds the first stack's identity.
    TransportTestStack &add(const QString &id, GroupEngineFactory engines = {})
    {
        return addOn(platform, id, std::move(engines));
    }

    // A stack with an identity of its own, on the shared clock.
    TransportTestStack &addStranger(const QString &id)
    {
        strangerPlatform.sharedTime = &platform.time;
        return addOn(strangerPlatform, id, {});
    }

    TransportTestStack &addOn(TransportTestPlatform &on, const QString &id, GroupEngineFactory engines)
    {
        stacks.push_back(run(TransportTestStack::create(on, std::move(engines))));
        TransportTestStack &stack = *stacks.back();
        stack.login.id = id;
        run(stack.service->initialize());
        return stack;
    }

    static void bindOne(TransportTestStack &at, TransportTestStack &contact, const QByteArray &secret,
                        bool verified = true)
    {
        wendl::DiscoveryIdentity::Binding binding;
        binding.alias = contact.service->social().publicProfile();
        binding.contact = contact.service->social().profile();
        binding.secret = secret;
        binding.verified = verified;
        run(wendl::toTask(TransportServiceTestAccess::discovery(*at.service).bind(binding)));
        run(TransportServiceTestAccess::contactStanding(*at.service)._rememberContact(contact.login.id, contact.service->localIdentityFingerprint(), 0));
    }

    static void befriend(TransportTestStack &x, TransportTestStack &y)
    {
        const QByteArray secret = wendl::crypto::randomBytes(32);
        bindOne(x, y, secret);
        bindOne(y, x, secret);
    }

    // How the router hands C a packet that A sent under its current alias.
    wendl::MeshPeer fromA() const
    {
        wendl::MeshPeer peer;
        peer.profile = a->service->social().publicProfile();
        return peer;
    }

    // A sealed private packet (type 9) of `payload` from A to C.
    QByteArray sealedFromA(const QByteArray &payload) const
    {
        return run(wendl::PrivateSealedPacket::seal(a->service->meshIdentity(), payload, c->service->social().profile(),
                                                    a->service->social().profile(), a->service->publicDiscoveryId()));
    }

    // A chat of A as messaging sends it.
    wendl::Json chatFromA(const QString &text) const
    {
        Message message(messaging->time.now(), QStringLiteral("a"), QStringLiteral("A"), true, QStringLiteral("b"),
                        QStringLiteral("B"));
        message.message = text;
        message.uniqueId.clear();
        message.normalize();
        return wendl::Json{{"type", "chat"}, {"payload", message.toJson()}};
    }

    // Installs a private Noise session of C with A under `token`.
    void installSession(wendl::test::SessionPairHarness &pair, const QString &token)
    {
        ASSERT_NO_FATAL_FAILURE(connectDatagrams(pair));
        adoptSession(*c, QStringLiteral("a"), pair.sa.get(), token);
    }

    // The stack adopts `session` as its private Noise session with `peerId`, as it adopts a
    // connected pairing. The record is in place at once; a session it replaces closes after.
    static void adoptSession(TransportTestStack &at, const QString &peerId, wendl::SecureSession *session,
                             const QString &token)
    {
        QCoro::Task<> adopted =
            TransportServiceTestAccess::meshNoise(*at.service)._adoptMeshNoise(peerId, session, token, nullptr);
        (void)adopted;
    }
    // The stack closes its private Noise session with `peerId`; the record leaves at once.
    static void closeSession(TransportTestStack &at, const QString &peerId)
    {
        QCoro::Task<> closing =
            TransportServiceTestAccess::meshNoise(*at.service)._closeMeshPrivate(peerId, QStringLiteral("Session ended"));
        (void)closing;
    }

    QString receiveAtC(const QByteArray &frame) { return failureOf(TransportServiceTestAccess::envelopeRoutes(*c->service)._onMeshData(fromA(), frame)); }


    wendl::test::TempDir folder;
    std::unique_ptr<MessagingPair> messaging;
    TransportTestPlatform platform;
    TransportTestPlatform strangerPlatform;
    std::vector<std::unique_ptr<TransportTestStack>> stacks;
    TransportTestStack *a = nullptr;
    TransportTestStack *c = nullptr;
    FakeGroupEngine *groups = nullptr;
};

} // namespace wendloper::contact_stacks
