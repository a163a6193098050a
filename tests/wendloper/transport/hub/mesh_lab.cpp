/*
 * Builds whole nodes from per-node slots, links and pairs them, and drives their asynchronous work
 * from the test's own thread. add() copies the lab's switches into a new slot and open() turns a
 * slot into a running node; restart() opens the same slot again, which is how stores outlive a
 * node. Waiting is done by two loops that share turn(): runUntil() moves the virtual clock step by
 * step, workUntil() leaves it still and lets real time pass. finish() runs a task on the first of
 * them and answers a text on failure, so a true result means an error. The link and pairing
 * helpers need running nodes, since they reach into their routers and services.
 */
#include "wendloper/transport/hub/mesh_lab.h"

#include "model/message.h"
#include "service/messaging/message_service.h"
#include "service/social/public_profile_photos.h"
#include "service/storage/database_service.h"
#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "features/social/social_profile.h"
#include "transport/ports/peer_connection_request.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/ports/transport_group_engine.h"
#include "groups/group_media_parcel.h"

#include "platform/windows_hotspot_native.h"
#include "platform/windows_wlan_worker.h"
#include "testing/fake_windows_wlan_api.h"
#include "testing/memory_fast_lanes.h"
#include "testing/transport_service_test_access.h"

#include "crypto/crypto.h"
#include "support/async_test_support.h"
#include "support/real_work.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace wendloper::test {

using wendl::test::run;
using wendl::test::settle;

namespace {

// The Windows driver over its real worker and an in-memory WLAN that joins at once, on the
// hotspot address the network namespace gives the joining side.
std::unique_ptr<wendl::HotspotNative> labJoiningDriver()
{
    // The outer coroutine is the client factory the driver calls; the inner lambda is handed to
    // the worker, which gets its WLAN from it.
    return std::make_unique<WindowsHotspotNative>([]() -> QCoro::Task<std::unique_ptr<WindowsWlanClient>> {
        std::unique_ptr<WindowsWlanWorker> worker = co_await WindowsWlanWorker::spawn([] {
            auto api = std::make_unique<FakeWindowsWlanApi>();
            api->current = FakeWindowsWlanApi::saved(QStringLiteral("Home"));
            api->hotspotAddress = WindowsWlanAddress{QStringLiteral("192.168.49.2"), 24};
            return std::unique_ptr<WindowsWlanApi>(std::move(api));
        });
        std::unique_ptr<WindowsWlanClient> client = std::move(worker);
        co_return client;
    });
}

} // namespace

MeshLab::MeshLab() = default;

// Links go first because cutLinks() only touches links whose two ends still run; after the stops
// it would find none to cut.
MeshLab::~MeshLab()
{
    cutLinks();
    for (auto &slot : slots_) {
        // A slot may be without a node when an earlier restart() threw between letting the old
        // node go and creating the new one.
        if (slot->node && slot->node->running()) {
            finish(slot->node->stop(), std::chrono::seconds(30));
        }
    }
    hub.reset();
    // Members of a slot are destroyed in reverse order of declaration, so the node, declared last,
    // goes before the stores, radio and dialogs its setup points to.
    slots_.clear();
}

// The setup holds pointers into the slot and its factories capture it by reference, so the slot
// must stay at one address for the node's whole life. Throws when the start fails or is still
// pending after 20 virtual seconds.
void MeshLab::open(Slot &slot)
{
    TestNodeSetup setup;
    setup.folder = slot.folder;
    setup.name = slot.name;
    setup.deviceId = slot.deviceId;
    setup.time = &time;
    setup.secureStore = &slot.secureStore;
    setup.preferences = &slot.preferences;
    setup.blePlugin = slot.radio.get();
    setup.serviceBus = slot.lanDiscovery ? &bus : nullptr;
    setup.interfaceAddresses = slot.interfaceAddresses;
    // Zero on a first start; after a restart with keepLanPort it is the port stored at the end of
    // this method.
    setup.lanPort = slot.lanPort;
    setup.fieldDiagnostics = slot.recorder.get();
    // These three are read from the lab at each open, so a restarted node takes their present
    // values, while switches such as the hotspot were fixed in the slot by add().
    setup.areaVoice = areaVoice;
    setup.bitchat = bitchat;
    setup.audioRecorder = audioRecorder;
    setup.hotspotDialog = &slot.dialog;
    setup.urlLauncher = &slot.launcher;
    if (slot.hotspot == Hotspot::joining) {
        setup.hotspotDriver = [] { return labJoiningDriver(); };
    } else if (slot.hotspot == Hotspot::hosting) {
        setup.hotspotDriver = [&slot]() -> std::unique_ptr<wendl::HotspotNative> {
            auto driver = std::make_unique<MemoryHotspotNative>();
            driver->answer = wendl::HotspotNativeState{true, false};
            // The caller of the factory owns the driver; the slot keeps only a plain pointer for
            // the test to look at.
            slot.hostingDriver = driver.get();
            return driver;
        };
    }
    if (slot.memoryFastLanes) {
        setup.fastLaneMedia = [this, &slot] {
            // The side decides the role: side 0 may join a hotspot, side 1 may host one.
            wendl::FastLaneCapabilities::Flags flags;
            (slot.fastLaneSide == 0 ? flags.canJoinHotspot : flags.canHostHotspot) = true;
            // Owned jointly by node and slot, so a test can reach it through fastLaneBackend().
            // The lab's single medium is passed to every such backend, which lets their ends meet.
            slot.fastLaneBackend = std::make_shared<FakeFastLaneBackend>(
                fastLaneMedium_, slot.fastLaneSide,
                wendl::FastLaneCapabilities(wendl::FastLanePlatform::windows,
                                            {wendl::FastLaneMedium::lan, wendl::FastLaneMedium::hotspot}, flags));
            return std::map<wendl::FastLaneMedium, std::shared_ptr<wendl::FastLaneBackend>>{
                {wendl::FastLaneMedium::hotspot, slot.fastLaneBackend}};
        };
    }
    // Still points to the driver of the previous node after a restart. It is cleared before the
    // new node exists, as the factory above may set it again from then on.
    slot.hostingDriver = nullptr;
    slot.node = run(TestNode::create(setup));
    const std::optional<QString> failed = finish(slot.node->start());
    if (failed) {
        throw std::logic_error(("the node did not start: " + *failed).toStdString());
    }
    // Read after the start, when the port is in use.
    if (slot.keepLanPort) {
        slot.lanPort = slot.node->lanPort();
    }
}

// Hands the offer to the receiver directly, then lets the sender ask for the lane. Each failed
// step adds a test failure and answers null, so callers must check the lease.
std::shared_ptr<FastLaneLease> MeshLab::openFastLane(int from, int to)
{
    const QString toId = node(to).contactIdOfSelf();
    const QString fromId = node(from).contactIdOfSelf();
    LaneFileOffer file =
        laneFileOffer(node(from).service().protocolNow(), fromId, node(from).setup.name, toId, node(to).setup.name);
    // Only the offer is moved out of the pair; the request stays intact for the sender below.
    if (const std::optional<QString> failed = finish(node(to).messages().onReceiveApplication(fromId, std::move(file.offer)))) {
        ADD_FAILURE() << "the offer was not received: " << failed->toStdString();
        return nullptr;
    }
    // Shared, because the outcome is looked at several times: for readiness, for an error and for
    // the lease.
    const wendl::Future<std::shared_ptr<FastLaneLease>> opened =
        wendl::share(node(from).service().messagingTransport().openFileFastLane(file.request));
    // The lane's transfer control travels over real sockets: the clock stands still meanwhile, or
    // its requests would time out on a busy machine before the answers come.
    if (!workUntil([&] { return opened.isReady(); }) || opened.hasError() || !opened.result()) {
        ADD_FAILURE() << "no lease: "
                      << (!opened.isReady()  ? "pending"
                          : opened.hasError() ? wendl::exceptionMessage(opened.error()).toStdString()
                                              : "none");
        return nullptr;
    }
    FastLanes &here = TransportServiceTestAccess::fastLanes(node(from).service());
    FastLanes &there = TransportServiceTestAccess::fastLanes(node(to).service());
    // The sender's lease does not prove that the receiver holds its end yet. Each side files the
    // lane under the other's contact id.
    if (!workUntil([&] { return here.lane(toId) && there.lane(fromId); })) {
        ADD_FAILURE() << "the lane is not held on both sides";
        return nullptr;
    }
    return opened.result();
}

// The letter comes from the number of slots so far: with two nodes present the next is "Node-C" in
// folder "C", at index 2.
TestNode &MeshLab::add(bool ble)
{
    auto slot = std::make_unique<Slot>();
    const QChar letter(char16_t(u'A' + slots_.size()));
    slot->name = QStringLiteral("Node-") + letter;
    slot->folder = QDir(root_.path()).filePath(QString(letter));
    // Six random bytes as twelve hex digits. The slot keeps them, so a restarted node has the same
    // device id.
    slot->deviceId = QString::fromLatin1(wendl::crypto::randomBytes(6).toHex());
    if (recorders) {
        slot->recorder = std::make_unique<FieldDiagnosticsService>(time);
    }
    slot->hotspot = hotspot;
    slot->memoryFastLanes = memoryFastLanes;
    if (memoryFastLanes) {
        // Counts only nodes with memory lanes, giving sides 0, 1, 0, 1; other nodes added in
        // between do not upset the alternation.
        slot->fastLaneSide = fastLaneNodes_++ % 2;
    }
    slot->lanDiscovery = lanDiscovery;
    slot->interfaceAddresses = interfaceAddresses;
    slot->keepLanPort = keepLanPort;
    if (ble) {
        // The slot is not in the list yet, hence the plus one: the first node's address ends in
        // 01.
        slot->radio = std::make_unique<platform::FakeBlePlugin>(
            air, QStringLiteral("AA:BB:CC:00:00:0%1").arg(slots_.size() + 1));
    }
    // Opened before it joins the list, so a node that fails to start gets no index. Moving the
    // pointer afterwards leaves the slot itself in place, as its node needs.
    open(*slot);
    slots_.push_back(std::move(slot));
    return *slots_.back()->node;
}

// The node is a new object afterwards: references taken from add() or node() before the call are
// no longer valid.
TestNode &MeshLab::restart(int index, bool newIdentity, const std::function<void()> &whileDown)
{
    Slot &slot = *slots_[index];
    // The hub links of the node go with its router, and come back with the new one.
    std::vector<std::pair<int, int>> links;
    for (int other = 0; other < size(); ++other) {
        // Link ids depend on direction, so "hub:ab" and "hub:ba" are both looked up, and the
        // direction is remembered for linking again.
        for (const auto &[from, to] : {std::pair(index, other), std::pair(other, index)}) {
            if (hub->connected(hubLinkId(from, to))) {
                hub->disconnect(hubLinkId(from, to));
                links.emplace_back(from, to);
            }
        }
    }
    const std::optional<QString> failed = finish(slot.node->stop(), std::chrono::seconds(30));
    if (failed) {
        throw std::logic_error(("the node did not stop: " + *failed).toStdString());
    }
    // Destroyed, not just stopped, so that neither `whileDown` nor the new node shares the folder
    // with the old one.
    slot.node.reset();
    if (whileDown) {
        whileDown();
    }
    // Comes after `whileDown`, so anything that put into the secure store is wiped too.
    if (newIdentity) {
        slot.secureStore.entries.clear();
    }
    open(slot);
    for (const auto &[from, to] : links) {
        // Each link brought back moves the clock by two more virtual seconds.
        hubLink(from, to);
    }
    return *slot.node;
}

void MeshLab::turn()
{
    settle();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Handling the events may have queued further deferred steps.
    settle();
    if (waitForWorkers) {
        wendl::test::waitForWorkers();
    }
}

// Checks before it moves the clock, so a condition that already holds costs no virtual time and a
// zero timeout still gets one turn. The timeout is rounded up to whole steps: 25 ms gives up after
// 30 ms, with a last check at that point.
bool MeshLab::runUntil(const std::function<bool()> &done, wendl::Micros timeout)
{
    for (wendl::Micros moved{0};; moved += kStep) {
        turn();
        if (done()) {
            return true;
        }
        if (moved >= timeout) {
            return false;
        }
        clock.advance(kStep);
    }
}

bool MeshLab::workUntil(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        turn();
        if (done()) {
            return true;
        }
        if (timer.elapsed() > limitMs) {
            return false;
        }
        // Sleeps until an event comes (bytes on a socket, say), at most a tick.
        QEventLoop tick;
        // Only this timer ends the loop. Events that arrive meanwhile are handled inside exec(),
        // and `done` is asked again after the tick.
        QTimer::singleShot(5, &tick, &QEventLoop::quit);
        tick.exec();
    }
}

void MeshLab::pump(wendl::Micros total)
{
    // The condition is never met, so the full time passes and the answer carries no news.
    runUntil([] { return false; }, total);
}

// In an empty lab a count of three gives the links "hub:ab" and "hub:bc". If nodes exist already,
// the first new one is joined to the last of them.
void MeshLab::addLine(int count)
{
    for (int i = 0; i < count; ++i) {
        add();
        if (size() > 1) {
            hubLink(size() - 2, size() - 1);
        }
    }
}

QString MeshLab::hubLinkId(int a, int b)
{
    return QStringLiteral("hub:%1%2").arg(QChar(u'a' + a)).arg(QChar(u'a' + b));
}

void MeshLab::cutLinks()
{
    // Checked before the hub is asked; a link with a stopped end is left alone.
    auto running = [this](int index) { return slots_[index]->node && slots_[index]->node->running(); };
    for (int from = 0; from < size(); ++from) {
        for (int to = 0; to < size(); ++to) {
            for (const QString &link : {hubLinkId(from, to), bleLinkId(from, to)}) {
                if (running(from) && running(to) && hub->connected(link)) {
                    hub->disconnect(link);
                }
            }
        }
    }
}

QString MeshLab::bleLinkId(int a, int b)
{
    return QStringLiteral("ble:%1%2").arg(QChar(u'a' + a)).arg(QChar(u'a' + b));
}

// A failed assertion leaves only this method, so the calling test goes on unless it checks for
// fatal failures itself.
void MeshLab::bleLink(int a, int b)
{
    ASSERT_EQ(finish(hub->connect(TransportServiceTestAccess::meshRouter(node(a).service()), TransportServiceTestAccess::meshRouter(node(b).service()), bleLinkId(a, b),
                                  wendl::MeshLinkMedium::bluetooth)),
              std::nullopt);
    for (int i = 0; i < size(); ++i) {
        ASSERT_EQ(finish(TransportServiceTestAccess::meshRouter(node(i).service()).announce()), std::nullopt);
    }
    pump(std::chrono::seconds(2));
}

std::optional<QString> MeshLab::setSociableMode(int at, bool on)
{
    // Takes its values as parameters, not captures: captures live in the lambda, which is gone
    // once this method returns, while a task still pending after the timeout may go on.
    auto setting = [](SociableFeatureRuntime &runtime, bool on) -> QCoro::Task<> {
        QCoro::Task<bool> writing =
            runtime.mode().setEnabled(on, std::make_shared<SocialProfileAction>([] { return true; }));
        // The task's own answer is dropped; callers learn of an exception or a timeout only.
        co_await std::move(writing);
    };
    return finish(setting(node(at).sociable(), on));
}

std::unique_ptr<SqliteConnection> MeshLab::lockDatabase(int at)
{
    auto raw = SqliteConnection::open(QDir(node(at).setup.folder).filePath(DatabaseService::fileName()));
    // Takes SQLite's write lock at once, where a plain BEGIN would wait for the first write.
    raw->execute(QStringLiteral("BEGIN IMMEDIATE"));
    return raw;
}

bool MeshLab::approvePublicPhoto(int at, const wendl::ProfileThumbnail &photo)
{
    PublicProfilePhotoFeatureRuntime &photos = node(at).services().read<PublicProfilePhotoFeatureRuntime>();
    if (finish(photos.ready())) {
        return false;
    }
    SocialProfileService &local = node(at).socialProfile().local();
    const wendl::SocialProfile profile(
        {.avatar = wendl::ComposedProfileAvatar(wendl::ProfileAvatarColor::teal, QStringLiteral("P")),
         .about = QStringLiteral("Public"),
         .availability = wendl::ProfileAvailability::available,
         .photoVisibility = wendl::ProfileVisibility::everyone});
    if (finish(photos.owner().saveProfile(std::make_shared<SocialProfileAction>([] { return true; }), std::nullopt,
                                          local.generation(), photo, true, profile))) {
        return false;
    }
    // The approval is read separately from the save's outcome, after one more virtual second for
    // work that follows it.
    pump(std::chrono::seconds(1));
    return photos.approval().approved();
}

// Connects before anyone announces, so the announcements can cross the new link. All nodes
// announce, not just the two ends, so those further along hear of each other too.
void MeshLab::hubLink(int a, int b)
{
    run(hub->connect(TransportServiceTestAccess::meshRouter(node(a).service()), TransportServiceTestAccess::meshRouter(node(b).service()), hubLinkId(a, b)));
    for (int i = 0; i < size(); ++i) {
        run(TransportServiceTestAccess::meshRouter(node(i).service()).announce());
    }
    pump(std::chrono::seconds(2));
}

std::optional<QString> MeshLab::lanConnect(int from, int to, const std::optional<QString> &url)
{
    const LocalSessions &local = node(from).localSessions();
    // Taken before connecting, since the new session is recognised as the key that was not there:
    // with x before and x, y after, the answer is y.
    const QStringList before = local.sessions().keys();
    wendl::Future<bool> connected = wendl::share(node(from).service().connect(url.value_or(node(to).lanUrl())));
    std::optional<QString> endpoint;
    runUntil(
        [&] {
            for (const QString &key : local.sessions().keys()) {
                if (!before.contains(key)) {
                    endpoint = key;
                }
            }
            // Waits for both, whichever comes first. A connect that ends without a new session
            // therefore uses up the full ten seconds.
            return connected.isReady() && endpoint;
        },
        std::chrono::seconds(10));
    if (!connected.isReady() || connected.hasError() || !connected.result()) {
        return std::nullopt;
    }
    return endpoint;
}

bool MeshLab::lanPair(int from, int to, const std::optional<QString> &url)
{
    const std::optional<QString> endpoint = lanConnect(from, to, url);
    // Fetches the list anew on each call, so the wait below sees requests as they arrive.
    const auto requests = [&] { return node(to).service().bindableConnectionRequests().value(); };
    if (!endpoint || !runUntil([&] { return !requests().isEmpty(); })) {
        return false;
    }
    // Takes the first open request whoever sent it, so `to` should have none waiting from another
    // node.
    PeerConnectionRequest request = requests().front();
    if (finish(request.accept())) {
        return false;
    }
    const QString fromId = node(from).contactIdOfSelf();
    const QString toId = node(to).contactIdOfSelf();
    // Accepting happens at one end only; knowledge and consent still have to reach the other. The
    // endpoint check ties the contact to this very session.
    return runUntil([&] {
        return node(from).service().hasKnownIdentity(toId) && node(to).service().hasKnownIdentity(fromId) &&
               node(from).service().hasConversationConsent(toId) && node(to).service().hasConversationConsent(fromId) &&
               node(from).connections().getEndpointId(toId) == endpoint;
    });
}

bool MeshLab::meshPair(int from, int to)
{
    const QString alias = node(to).alias();
    // One more session at each end: either may already hold sessions with other nodes.
    const int fromBefore = node(from).service().meshNoiseSessions();
    const int toBefore = node(to).service().meshNoiseSessions();
    if (finish(node(from).service().requestPeer(alias))) {
        return false;
    }
    if (!runUntil([&] { return node(to).request(node(from).alias()).has_value(); })) {
        return false;
    }
    // runUntil() returns right after the check that found the request, with no turn in between, so
    // it is still there to be read.
    PeerConnectionRequest request = *node(to).request(node(from).alias());
    if (finish(request.accept())) {
        return false;
    }
    // The counts must match exactly: an end that held two sessions waits for three, and gaining
    // two or losing one meanwhile would let the wait run out.
    return runUntil([&] {
        return node(from).service().meshNoiseSessions() == fromBefore + 1
               && node(to).service().meshNoiseSessions() == toBefore + 1;
    });
}

} // namespace wendloper::test
