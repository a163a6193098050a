// Transfers over the routers of the line a - b - c ("lan:1", "lan:2"), each over its own store on
// its own database file and the one manual clock. Every application frame a router delivers is
// decoded and handed to its transfer with the router's ingress link, as the transport's area port
// does.

#include "area_voice_devices.h"

#include "crypto/crypto.h"
#include "mesh/area/area_voice_control.h"
#include "mesh/mesh_router.h"
#include "support/mesh_line_fixture.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

// Runs the transfers over mesh routers rather than in-process wires. SetUp() makes one device per
// node and points its link source at that node's router, with every link wrapped to log the blocks
// sent on it. What a transfer sends travels through the routers into a node's deliveries;
// deliver() decodes it there and gives it to that node's transfer, whose answers take the same way
// back until a pass finds nothing. This fixture moves the clock only in second() and announce(),
// so a test calls them to let ticks and routes progress.
class AreaVoiceLineTest : public wendl::test::MeshLineTest {
protected:
    // Fills VoiceDevice's constructor argument only: linkSource replaces the device's wires, so
    // nothing is queued here.
    std::deque<std::pair<VoiceWire *, QByteArray>> unused;
    VoiceAuthor author;
    std::list<VoiceDevice> devices;
    std::vector<std::pair<Node *, VoiceDevice *>> pairs;
    std::map<Node *, std::vector<qint64>> blockBytes;

    void SetUp() override
    {
        a.areaVoice = b.areaVoice = c.areaVoice = true;
        MeshLineTest::SetUp();
        for (Node *node : {&a, &b, &c}) {
            VoiceDevice &device = devices.emplace_back((*node)->identity().id(), time, unused);
            device.linkSource = [this, node] { return wrapped(*node); };
            pairs.push_back({node, &device});
        }
        announce();
    }
    // Closes the devices while the whole fixture stands. pairs and blockBytes are declared after
    // devices, so the destructor would take them first, and a block sent during closing would
    // write to a map that is gone.
    void TearDown() override { devices.clear(); }

    VoiceDevice &deviceOf(Node &node)
    {
        for (auto &[each, device] : pairs) {
            if (each == &node) {
                return *device;
            }
        }
        throw std::logic_error("no device");
    }
    // The router's links, their block sizes recorded as they are sent.
    std::vector<wendl::AreaVoiceLink> wrapped(Node &node)
    {
        std::vector<wendl::AreaVoiceLink> links = node->areaVoiceLinks();
        for (wendl::AreaVoiceLink &link : links) {
            link = recording(node, std::move(link));
        }
        return links;
    }
    wendl::AreaVoiceLink recording(Node &node, wendl::AreaVoiceLink link)
    {
        // The old send is copied into the lambda before link.send is overwritten; calling it
        // through the link would make the lambda call itself.
        link.send = [this, send = link.send, node = &node](wendl::AreaVoiceControl control) -> QCoro::Task<> {
            if (control.action() == wendl::AreaVoiceAction::block) {
                blockBytes[node].push_back(control.data()->size());
            }
            co_await send(std::move(control));
        };
        return link;
    }
    void announce()
    {
        time.advance(seconds(1));
        for (Node *node : {&a, &b, &c}) {
            run((*node)->announce());
        }
        wendl::test::settle();
    }
    // Hands what every router delivered to its transfer until nothing more arrives.
    void deliver()
    {
        for (bool moved = true; moved;) {
            moved = false;
            wendl::test::settle();
            for (auto &[node, device] : pairs) {
                // Moved out first, because receive() can bring new deliveries to this node while
                // the loop runs. The clear() gives the moved-from vector a known empty state.
                std::vector<Node::Delivery> arrived = std::move(node->deliveries);
                node->deliveries.clear();
                for (Node::Delivery &delivery : arrived) {
                    moved = true;
                    std::optional<wendl::AreaVoiceControl> control = wendl::AreaVoiceControl::decode(delivery.payload);
                    std::optional<wendl::AreaVoiceLink> ingress = (*node)->areaVoiceIngress(delivery.peer);
                    if (!control || !ingress) {
                        continue;
                    }
                    try {
                        // Wrapped like the listed links, so blocks sent back over the ingress link
                        // are counted too.
                        run(device->transfer->receive(recording(*node, *ingress), *control));
                    } catch (const wendl::WendlError &) {
                        // In the device's error list.
                    }
                }
            }
        }
    }
    void second()
    {
        time.advance(seconds(1));
        for (auto &[node, device] : pairs) {
            run(device->transfer->tick());
        }
        deliver();
    }
};

TEST_F(AreaVoiceLineTest, CFetchesAsClipOverTheFastRouteThroughB)
{
    VoiceDevice &holder = deviceOf(a);
    VoiceDevice &fetcher = deviceOf(c);
    const wendl::Json body = wendl::AreaPost::originalBody(author.content());
    const wendl::AreaPost post = VoiceAuthor::post(body, time.now());
    for (VoiceDevice &each : devices) {
        each.posts.insert_or_assign(post.id(), post);
    }
    run(holder.store->admitSource(holder.bind(post), author.clip,
                                  wendl::json::writeString(wendl::test::meshEnvelope(*author.identity, body)), {}));
    const std::vector<wendl::AreaVoiceLink> fromC = c->areaVoiceLinks();
    ASSERT_TRUE(std::any_of(fromC.begin(), fromC.end(), [&](const wendl::AreaVoiceLink &link) {
        return link.peerId == a->identity().id() && link.fast;
    })) << "a is reachable from c by a fast route only";
    ASSERT_TRUE(c->areaVoiceLinkIds(a->identity().id()).isEmpty());

    run(fetcher.transfer->download(post, {}));
    deliver();
    for (int i = 0; i < 60 && !run(fetcher.store->contains(fetcher.bind(post))); ++i) {
        second();
    }
    for (int i = 0; i < 60 && fetcher.completions.empty(); ++i) {
        second();
        // Announces after passes 10, 20 and so on. announce() adds a second of its own, so ten
        // passes take eleven seconds.
        if (i % 10 == 9) {
            announce();
        }
    }
    ASSERT_EQ(fetcher.completions, (std::vector<std::pair<QString, bool>>{{post.id(), true}}));
    const wendl::TalkieClip stored = run(fetcher.store->read(fetcher.bind(post)));
    EXPECT_EQ(wendl::crypto::sha256(stored->content()), wendl::crypto::sha256(author.clip->content()));
    // The last block starts at 42 * kBlock, so block numbers 0 to 42 make 43 blocks; one sent
    // twice would be logged twice.
    EXPECT_EQ(blockBytes[&a].size(), 43U) << "every block once, from a";
    EXPECT_TRUE(fetcher.errors.empty()) << fetcher.errors.front().toStdString();
}

} // namespace
