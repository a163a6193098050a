// One synchronisation of 200 own moments to a contact over the hub: two whole nodes of the mesh
// lab (sociable mode on, paired over the mesh, one Bluetooth hub link), A holding 200 moments
// published to B, which B already stores. A synchronisation reads A's pages of own moments,
// seals each moment for the private session and sends it as a direct mesh packet; B opens it,
// verifies it and finds its row. Beside it, in the same iterations, the primitives it performs
// per moment: the three Ed25519 verifications of the moment (A's page read, A's send and B's
// admission), its ChaCha20-Poly1305 seal and open in the private session, and the direct packet
// that carries it: A's fresh X25519 key, the key agreement and HKDF on either side, the
// ChaCha20-Poly1305 seal and open of the packet, and A's Ed25519 signature of the frame with B's
// verification of it. The synchronisation may take at most twice their time.

#include "bench_app.h"

#include "wendloper/transport/hub/mesh_lab.h"

#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/core/app_services.h"
#include "service/moments/contact_moments.h"
#include "service/moments/moment_audience.h"
#include "service/moments/moment_database_store.h"
#include "service/social/sociable_feature_runtime.h"
#include "transport/features/contact_moment_port.h"

#include "crypto/crypto.h"
#include "identity/mesh_identity.h"
#include "moments/signed_moment.h"
#include "support/async_test_support.h"
#include "support/mesh_router_spy.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

using namespace wendloper;

namespace {

constexpr int kMoments = 200;
constexpr double kBound = 2.0;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "set-up failed: %s\n", what);
    std::abort();
}

// The lab outside a test run: nodes a and b, adults in sociable mode, paired over the mesh.
class SyncLab : public test::MeshLab {
public:
    SyncLab()
    {
        add();
        add();
        bleLink(test::a, test::b);
        for (const int at : {test::a, test::b}) {
            start(at);
        }
        if (!meshPair(test::a, test::b)) {
            fail("pairing");
        }
        const std::shared_ptr<MomentAudiencePlan> plan = planForB();
        for (int n = 0; n < kMoments; ++n) {
            wendl::Future<bool> done = wendl::share(moments(test::a).publish(
                std::make_shared<SocialProfileAction>([] { return true; }), plan,
                QStringLiteral("A moment of about this length, number %1.\nWith a second line.").arg(n)));
            if (!runUntil([&] { return done.isReady(); }, std::chrono::seconds(30)) || done.hasError()
                || !done.result()) {
                fail("publishing");
            }
        }
        if (!runUntil([&] { return receivedByB() == kMoments; }, std::chrono::seconds(60))) {
            fail("the first delivery");
        }
        measureSizes();
        // The hub's record of every frame, with a decode of each, is the lab's and not the nodes'.
        hub->setRecording(false);
    }

    // The sizes of what one moment is on its way: its signed input, its sealed session datagram
    // and the mesh frame that carried it to B.
    qsizetype signedInputBytes = 0;
    qsizetype datagramBytes = 0;
    qsizetype frameBytes = 0;

    void TestBody() override {}

    ContactMomentRuntime &moments(int at) { return *node(at).moments(); }

    // One synchronisation of A's moments to B, run until A has sent them all and B has taken in
    // every datagram and the work they left; false when it failed.
    bool synchronize()
    {
        TransportService &transport = node(test::a).service();
        const std::shared_ptr<ContactMomentEndpoint> endpoint = moments(test::a).endpoint();
        const std::shared_ptr<ContactMomentPort> port =
            transport.moments().connectedContactMomentPort(endpoint, node(test::b).contactIdOfSelf());
        if (!port) {
            return false;
        }
        const int before = momentFramesAtB();
        wendl::Future<void> done = wendl::share(endpoint->synchronize(port));
        for (int turns = 0; !(done.isReady() && momentFramesAtB() >= before + kMoments); ++turns) {
            if (turns > 1'000'000) {
                return false;
            }
            wendl::test::settle();
            QCoreApplication::processEvents();
        }
        wendl::test::settle();
        node(test::b).spy().clear();
        countedDeliveries_ = 0;
        countedFrames_ = 0;
        return !done.hasError();
    }

    // B's active rows from A.
    int receivedByB()
    {
        int found = 0;
        std::optional<QString> cursor;
        do {
            wendl::Future<MomentPage> page = wendl::share(moments(test::b).store().page(cursor, true, false));
            if (!runUntil([&] { return page.isReady(); }) || page.hasError()) {
                return -1;
            }
            for (const StoredMoment &moment : page.result().items) {
                found += moment.content.author == node(test::a).contactIdOfSelf() ? 1 : 0;
            }
            cursor = page.result().next;
        } while (cursor);
        return found;
    }

private:
    void start(int at)
    {
        if (finish(node(at).policy().agree()) || finish(node(at).ageGate().submit(QDate(1990, 1, 1)))) {
            fail("terms or age");
        }
        node(at).installSociable();
        if (!node(at).moments() || finish(node(at).moments()->ready()) || setSociableMode(at, true)) {
            fail("sociable mode");
        }
    }

    std::shared_ptr<MomentAudiencePlan> planForB()
    {
        MomentAudienceSelection selection(node(test::a).services().readShared<SociableFeatureRuntime>());
        for (const MomentAudienceChoicePtr &choice : selection.candidates()) {
            if (choice->audience().id() == node(test::b).contactIdOfSelf()) {
                selection.toggle(choice);
            }
        }
        std::shared_ptr<MomentAudiencePlan> plan = selection.confirm();
        if (!plan) {
            fail("the audience");
        }
        return plan;
    }

    void measureSizes()
    {
        wendl::Future<MomentPage> page = wendl::share(moments(test::a).store().page(std::nullopt, true, true));
        if (!runUntil([&] { return page.isReady(); }) || page.hasError() || page.result().items.empty()) {
            fail("reading a moment");
        }
        signedInputBytes = wendl::SignedMoment::signedInput(page.result().items.front().moment.content()).size();
        for (const wendl::MeshRouterSpy::Delivery &delivery : node(test::b).spy().deliveries()) {
            if (delivery.frameType() == wendl::BinaryFrameType::secureDatagram) {
                datagramBytes = delivery.payload.size();
            }
        }
        // The moments are the largest frames on the link.
        for (const wendl::MeshLinkHub::Written &written : hub->writtenOn(bleLinkId(test::a, test::b))) {
            frameBytes = std::max(frameBytes, written.bytes.size());
        }
        if (signedInputBytes == 0 || datagramBytes == 0 || frameBytes == 0) {
            fail("the sizes of a moment on its way");
        }
    }

    // Counted as they come: the loop asks on every turn, and parsing every frame recorded so far
    // each time would charge the lab's bookkeeping to the synchronisation.
    int momentFramesAtB()
    {
        const std::vector<wendl::MeshRouterSpy::Delivery> &deliveries = node(test::b).spy().deliveries();
        if (deliveries.size() < countedDeliveries_) {
            countedDeliveries_ = 0;
            countedFrames_ = 0;
        }
        for (; countedDeliveries_ < deliveries.size(); ++countedDeliveries_) {
            countedFrames_ +=
                deliveries[countedDeliveries_].frameType() == wendl::BinaryFrameType::secureDatagram ? 1 : 0;
        }
        return countedFrames_;
    }

    std::size_t countedDeliveries_ = 0;
    int countedFrames_ = 0;

};

// The primitives of one synchronisation, on inputs of the lab's sizes made before the timing;
// each step takes what the one before it made, as the two nodes do.
struct Primitives {
    Primitives(qsizetype signedInputBytes, qsizetype datagramBytes, qsizetype frameBytes)
        : momentInput(signedInputBytes, 'm'), momentSignature(author.sign(momentInput)),
          datagram(datagramBytes, 'd'), frame(frameBytes, 'f')
    {
    }

    void perform()
    {
        for (int n = 0; n < kMoments; ++n) {
            for (int side = 0; side < 3; ++side) { // A's page read, A's send, B's admission
                verify(author.publicKey(), momentInput, momentSignature);
            }
            nonce[0] = char(n);
            const QByteArray sealed = sessionA.seal(nonce, datagram);
            // The direct packet: a fresh key, agreed with B's recipient key, sealed and signed.
            const wendl::crypto::X25519KeyPair fresh = wendl::crypto::X25519KeyPair::generate();
            const QByteArray packet = wendl::crypto::chachaPolySeal(
                packetKey(fresh.sharedSecret(recipient.publicKey())).view(), nonce, sealed, associated);
            benchmark::DoNotOptimize(packet.data());
            const QByteArray signature = sender.sign(frame);
            // B: the frame's signature, the same key agreement, then the packet and the session.
            verify(sender.publicKey(), frame, signature);
            const std::optional<QByteArray> opened = wendl::crypto::chachaPolyOpen(
                packetKey(recipient.sharedSecret(fresh.publicKey())).view(), nonce, packet, associated);
            if (!opened || !sessionB.open(nonce, *opened)) {
                std::abort();
            }
        }
    }

private:
    static void verify(QByteArrayView key, QByteArrayView message, QByteArrayView signature)
    {
        if (!wendl::crypto::ed25519Verify(key, message, signature)) {
            std::abort();
        }
    }

    wendl::crypto::SecretBytes packetKey(const std::optional<wendl::crypto::SecretBytes> &shared) const
    {
        if (!shared) {
            std::abort();
        }
        return wendl::crypto::hkdfSha256(shared->view(), packetId, label, wendl::crypto::kChaChaKeyLength);
    }

    wendl::crypto::Ed25519KeyPair author = wendl::crypto::Ed25519KeyPair::generate();
    wendl::crypto::Ed25519KeyPair sender = wendl::crypto::Ed25519KeyPair::generate();
    wendl::crypto::X25519KeyPair recipient = wendl::crypto::X25519KeyPair::generate();
    QByteArray sessionKey = QByteArray(wendl::crypto::kChaChaKeyLength, '\x11');
    wendl::crypto::ChaChaPolyContext sessionA{sessionKey};
    wendl::crypto::ChaChaPolyContext sessionB{sessionKey};
    QByteArray nonce = QByteArray(wendl::crypto::kChaChaNonceLength, '\x22');
    QByteArray packetId = QByteArray(24, 'p');
    QByteArray label = QByteArrayLiteral("mesh data");
    QByteArray associated = QByteArray(96, 'a');
    QByteArray momentInput;
    QByteArray momentSignature;
    QByteArray datagram;
    QByteArray frame;
};

// The synchronisation and its primitives in turn within each iteration, so that load on the
// machine falls on both alike; the "ratio" counter is the median of the first's time over the
// second's.
void BM_SynchronizationAgainstPrimitivesInTurn(benchmark::State &state)
{
    SyncLab lab;
    Primitives primitives(lab.signedInputBytes, lab.datagramBytes, lab.frameBytes);
    bool synchronized = true;
    wendl::bench::inTurn(
        state, [&] { synchronized = lab.synchronize() && synchronized; }, [&] { primitives.perform(); }, 1);
    // B keeps one row per moment, however often it came.
    if (!synchronized || lab.receivedByB() != kMoments) {
        state.SkipWithError("a synchronisation did not reach B whole");
    }
}
BENCHMARK(BM_SynchronizationAgainstPrimitivesInTurn)->Unit(benchmark::kMillisecond)->Iterations(9);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string inTurn = "BM_SynchronizationAgainstPrimitivesInTurn/iterations:9";
    if (!reporter.ran(inTurn)) {
        return 0; // a filter left it out
    }
    wendl::bench::Figures figures;
    figures.atMost("200-moment synchronisation vs its Ed25519, X25519, HKDF and ChaCha20-Poly1305 work",
                   reporter.counter(inTurn, "ratio"), kBound);
    return figures.exitCode();
}
