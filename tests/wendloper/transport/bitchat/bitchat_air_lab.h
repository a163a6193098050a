#pragma once

// One node of ours and scripted Bitchat peers on the simulated radio, with a discovery generation
// on the node's transport: its links are the transport's, opened by its backend, and the backend's
// Bitchat data events are the generation's received bytes. The public room and the run and persona
// scope are the doubles of wendloper/testing. One manual clock drives the air.

#include "wendloper/transport/ble/ble_mesh_fixture.h"

#include "testing/fake_bitchat_generation_scope.h"
#include "transport/bitchat/ble_bitchat_generation_air.h"

#include "support/real_work.h"
#include "support/scripted_bitchat_peer.h"
#include "wendl_transport/bitchat/bitchat_public_fixture.h"

#include <QObject>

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

} // namespace wendloper::test
