#pragma once

// One node of ours and scripted Bitchat peers on the simulated radio, with a discovery generation
// on the node's transport: its links are the transport's, opened by its backend, and the backend's
// Bitchat data events are the generation's received bytes. The public room and the run and persona
// scope are the doubles of wendloper/testing. One manual clock drives the air.
//
// Its two-stack form, `BitchatStacksAirLab`: whole nodes A and B of the mesh lab with the Bitchat
// feature on, contacts of each other with no LAN and out of each other's radio range, each in
// range of the scripted Bitchat peripheral R, which passes every frame between its centrals as a
// Bitchat peer would. The clock moves only while SQLite, the workers and the script are idle.

#include "wendloper/transport/ble/ble_mesh_fixture.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "service/account/age_gate_service.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/ble/ble_mesh_transport.h"

#include "testing/fake_bitchat_generation_scope.h"
#include "transport/bitchat/ble_bitchat_generation_air.h"

#include "support/real_work.h"
#include "support/scripted_bitchat_peer.h"
#include "wendl_transport/bitchat/bitchat_public_fixture.h"

#include "features/social/social_profile_action.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>

namespace wendloper::test {

struct BitchatAirLab : BleMeshFixture {
    std::shared_ptr<FakeBitchatGenerationScope> scope = std::make_shared<FakeBitchatGenerationScope>();
    wendl::test::Person me = wendl::test::Person::make();
    std::shared_ptr<DiscoveryGeneration> generation;
    FakeBleNode *node = nullptr;

    // Starts node A and its generation, fed by A's Bitchat data events; on `persona`'s generation
    // when one is given (a private side needs one), else on `me`.
    void startNode(const wendl::BitchatGenerationPtr &persona = nullptr)
    {
        node = &transport(1, 'a');
        start(*node);
        generation = DiscoveryGeneration::create(scope, std::make_shared<BleBitchatGenerationAir>(**node), persona,
                                                 persona ? persona->persona() : me.persona,
                                                 persona ? persona->snapshot() : me.snapshot);
        UniversalBleBackend &backend = (*node)->backend();
        std::weak_ptr<DiscoveryGeneration> weak = generation;
        QObject::connect(&backend, &UniversalBleBackend::events, &backend, [weak](const BleEvent &event) {
            auto target = weak.lock();
            if (target && event.protocol == BleProtocol::bitchat && event.type == BleEventType::data && event.value) {
                target->receive({event.device, event.role, *event.value});
            }
        });
    }
    // Moves the clock 10 ms at a time until `done` holds (at most `limit`), each step only once the
    // real work (signing on the global pool, posted events) is idle.
    bool runUntilTrue(const std::function<bool()> &done, wendl::Micros limit = 60s)
    {
        for (wendl::Micros waited{0}; waited < limit; waited += 10ms) {
            wendl::test::settleRealWork();
            if (done()) {
                return true;
            }
            time.advance(10ms);
        }
        return done();
    }
    void TearDown() override
    {
        if (generation) {
            wendl::Future<void> closed = generation->close();
            runUntil(closed);
            generation.reset();
        }
        BleMeshFixture::TearDown();
    }
};

struct BitchatStacksAirLab : MeshLab {
    static inline const QString relayAddress = QStringLiteral("11:00:00:00:00:52");

    BitchatStacksAirLab()
    {
        bitchat = true;
        lanDiscovery = false;
        waitForWorkers = true;
    }

    void SetUp() override
    {
        relay = std::make_unique<ScriptedBitchatPeer>(air, relayAddress);
        // Links of 512-byte packets, so that a public envelope fits one.
        relay->plugin.maxMtu = 517;
        ASSERT_EQ(finish(relay->publish()), std::nullopt);
        relay->relayBetweenCentrals();
        // A and B never hear each other; both hear R.
        air.setInRange(QStringLiteral("AA:BB:CC:00:00:01"), QStringLiteral("AA:BB:CC:00:00:02"), false);
        adult(QStringLiteral("Ann"));
        adult(QStringLiteral("Bob"));
        // They became contacts over a hub link that is gone now.
        hubLink(a, b);
        ASSERT_TRUE(meshPair(a, b));
        cutLinks();
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
        for (int at : {a, b}) {
            ASSERT_EQ(finish(wendl::toTask(node(at).bitchatMode().mode().setEnabled(
                          true, std::make_shared<wendl::SocialProfileAction>([] { return true; })))),
                      std::nullopt);
        }
        ASSERT_TRUE(runUntil(
            [&] {
                return runtime(a).running() && runtime(b).running() && relay->plugin.connectedCentrals().size() == 2;
            },
            std::chrono::seconds(60)));
    }
    void TearDown() override
    {
        EXPECT_TRUE(relay->relayFailures.empty()) << relay->relayFailures.front().toStdString();
    }

    // As runUntil, with at least a millisecond of real time for every step of the clock: the
    // public tunnel's relay delays run on real timers.
    bool airUntil(const std::function<bool()> &done, wendl::Micros limit = std::chrono::seconds(60))
    {
        for (wendl::Micros moved{0}; moved < limit; moved += kStep) {
            if (runUntil(done, kStep)) {
                return true;
            }
            QEventLoop tick;
            QTimer::singleShot(1, &tick, &QEventLoop::quit);
            tick.exec();
        }
        return runUntil(done, kStep);
    }
    BitchatDiscoveryRuntime &runtime(int at) { return *node(at).bitchatRuntime(); }
    BleMeshTransport &ble(int at) { return *node(at).service().bitchatRuntimePort().ble(); }
    // What R was written from then on, one value per write.
    std::vector<QByteArray> writtenToRelay(std::size_t skip = 0) const
    {
        const std::vector<QByteArray> all = relay->writes();
        return {all.begin() + std::ptrdiff_t(std::min(skip, all.size())), all.end()};
    }

    std::unique_ptr<ScriptedBitchatPeer> relay;
    QString aId;
    QString bId;

private:
    // A node of an adult who accepted the terms, its radio on the air.
    void adult(const QString &name)
    {
        TestNode &node = add(true);
        static_cast<platform::FakeBlePlugin *>(node.setup.blePlugin)->maxMtu = 517;
        ASSERT_EQ(finish(node.policy().agree()), std::nullopt);
        ASSERT_EQ(finish(node.ageGate().submit(node.ageGate().today().addYears(-30))), std::nullopt);
        node.loginController().bindableUsername().setValue(name);
    }
};

} // namespace wendloper::test
