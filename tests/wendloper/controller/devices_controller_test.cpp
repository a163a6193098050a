// The devices controller inside whole nodes: each a TestNode over its own SQLite file, the nodes
// joined by real LAN sessions over loopback, on one manual clock.
#include "controller/controller_log.h"
#include "controller/devices_controller.h"
#include "service/relay/android_discovery_service.h"
#include "transport/ble/nearby_radio_arbiter.h"
#include "transport/local/connection_health_monitor.h"
#include "transport/lanes/fast_lanes.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "testing/counting_time_source.h"
#include "transport/local/local_sessions.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_transport_ports.h"
#include "testing/test_node.h"
#include "testing/transport_service_test_access.h"
#include "transport/ports/peer_connection_request.h"

#include "crypto/crypto.h"
#include "platform/in_memory_service_bus.h"
#include "platform/database_platform.h"
#include "repository/sqlite_connection.h"
#include "support/expect_error.h"
#include "support/async_test_support.h"
#include "support/mesh_link_hub.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace wendloper;
using wendl::test::run;
using wendl::test::settle;

namespace {

// The indices follow the order of the add() calls: a is the node made first, b the second, so
// lanPair(a, b) has the first node connect to the second.
constexpr int a = 0;
constexpr int b = 1;

// One stored private message, as a row of the messages table.
struct Row {
    QString partner;
    bool sent = false;
    QString dateTime;
    std::optional<QString> text = QStringLiteral("hello");
    std::optional<QString> fileName = std::nullopt;
    // Bound as it stands: an integer or any other SQLite value.
    SqliteValue express = nullptr;
    // Read by default, so a row counts as unread only where a test sets this to false.
    bool read = true;
    QString partnerName = QStringLiteral("Partner");
};

// Holds the nodes of one test and the only means of moving their time. Nothing that waits on the
// manual clock proceeds by itself: runUntil() steps the clock, finish() drives one task with it,
// and add(), lanPair() and store() build on these two. Tests therefore call them on the test
// thread and never sleep.
class ContactsLab : public ::testing::Test {
public:
    // The clock moves in steps of this size, so a condition given to runUntil() is looked at once
    // per 10 ms of manual time.
    static constexpr wendl::Micros kStep = std::chrono::milliseconds(10);

    // All the nodes are stopped before any is destroyed, so that while one shuts down its peers
    // still exist. Stopping goes through finish() because it may wait on the manual clock. A node
    // that a test has already stopped is skipped.
    ~ContactsLab() override
    {
        for (auto &slot : slots_) {
            if (slot->node && slot->node->running()) {
                finish(slot->node->stop(), std::chrono::seconds(30));
            }
        }
        slots_.clear();
    }

    // `heartbeats`: the node runs the real connection health manager.
    TestNode &add(bool heartbeats = false)
    {
        // The slot lives on the heap because the setup takes the addresses of its stores. Growth
        // of slots_ then moves only the pointers, and the references handed out by add(), node()
        // and preferences() stay valid.
        auto slot = std::make_unique<Slot>();
        // The letter comes from the number of nodes so far: the first gets folder "A" and name
        // "Node-A", the second "B" and "Node-B". Separate folders keep their database files apart.
        const QChar letter(char16_t(u'A' + slots_.size()));
        TestNodeSetup setup;
        setup.folder = QDir(root_.path()).filePath(QString(letter));
        setup.name = QStringLiteral("Node-") + letter;
        // Six random bytes give an id of 12 hex digits, different for each node.
        setup.deviceId = QString::fromLatin1(wendl::crypto::randomBytes(6).toHex());
        setup.time = &time;
        setup.secureStore = &slot->secureStore;
        setup.preferences = &slot->preferences;
        setup.serviceBus = &bus;
        setup.connectionHealth = heartbeats;
        slot->node = run(TestNode::create(setup));
        // A result from finish() means failure or timeout. The throw comes before the slot is
        // stored, so slots_ holds started nodes only and the half-started one is destroyed with
        // the local pointer.
        if (const std::optional<QString> failed = finish(slot->node->start())) {
            throw std::logic_error(("the node did not start: " + *failed).toStdString());
        }
        slots_.push_back(std::move(slot));
        return *slots_.back()->node;
    }
    TestNode &node(int index) { return *slots_[index]->node; }
    FakePreferenceStore &preferences(int index) { return slots_[index]->preferences; }

    // Lets everything that is ready run, tests the condition, and only then advances the clock. A
    // condition that already holds thus costs no manual time. With a 50 ms timeout it is tested at
    // 0, 10, 20, 30, 40 and 50 ms, with five advances between. Tests pass a condition that is
    // always false to let a fixed span go by.
    bool runUntil(const std::function<bool()> &done, wendl::Micros timeout = std::chrono::seconds(10))
    {
        for (wendl::Micros moved{0};; moved += kStep) {
            // Work is settled on both sides of the Qt event loop: an event may resume a coroutine,
            // and its effects must be visible before the condition is tested.
            settle();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            settle();
            if (done()) {
                return true;
            }
            // Tested after the condition, so something that comes true on the last step still
            // counts as success.
            if (moved >= timeout) {
                return false;
            }
            clock.advance(kStep);
        }
    }
    // Drives a task to its end while the clock moves. Empty means success, "pending" means the
    // timeout passed, and other text is the message of the task's exception, so
    // ASSERT_FALSE(finish(...)) asserts success. The task's own value is dropped.
    template<typename T>
    std::optional<QString> finish(QCoro::Task<T> task, wendl::Micros timeout = std::chrono::seconds(20))
    {
        wendl::Future<T> future = wendl::share(std::move(task));
        if (!runUntil([&] { return future.isReady(); }, timeout)) {
            return QStringLiteral("pending");
        }
        return future.hasError() ? std::optional<QString>(wendl::exceptionMessage(future.error())) : std::nullopt;
    }

    // `from` connects to `to`'s LAN host and `to` accepts; true once `from` has the session
    // registered for `to`.
    bool lanPair(int from, int to)
    {
        // The connect task is shared rather than awaited, because both ends must make progress in
        // the same loop: `from` completes its connection while the request turns up at `to`.
        wendl::Future<bool> connected = wendl::share(node(from).service().connect(node(to).lanUrl()));
        const auto requests = [&] { return node(to).service().bindableConnectionRequests().value(); };
        if (!runUntil([&] { return connected.isReady() && !requests().isEmpty(); })) {
            return false;
        }
        // Takes the first waiting request, so the accepting node should have no other request open
        // at this point.
        PeerConnectionRequest request = requests().front();
        if (finish(request.accept())) {
            return false;
        }
        const QString toId = node(to).contactIdOfSelf();
        // An endpoint and readiness are separate facts in the connection registry, and both are
        // needed before a test can treat the peer as connected.
        return runUntil([&] {
            return node(from).connections().getEndpointId(toId).has_value() && node(from).connections().isReady(toId);
        });
    }

    // Stores the rows in the node's database file and tells its repository.
    void store(TestNode &owner, const std::vector<Row> &rows)
    {
        // The rows are written through a second connection to the same file, past the repository,
        // so the repository cannot notice them by itself.
        const QString path = QDir(owner.setup.folder).filePath(DatabaseService::fileName());
        std::unique_ptr<SqliteConnection> raw = SqliteConnection::open(path);
        for (const Row &row : rows) {
            // The direction decides which side is the partner. A sent row goes from this node to
            // the partner, a received one from the partner to this node, and the display names
            // swap with the ids.
            const QString own = owner.contactIdOfSelf();
            // A fresh random id for each row lets a test store several rows with the same partner
            // and content.
            const QString id = QString::fromLatin1(wendl::crypto::randomBytes(8).toHex());
            raw->prepare(QStringLiteral(
                             "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                             "message, dateTime, uniqueId, createdAt, updatedAt, fileName, express, isRead, status) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'sent')"))
                .bindAll({std::int64_t(row.sent), row.sent ? row.partner : own,
                          row.sent ? row.partnerName : owner.setup.name, row.sent ? own : row.partner,
                          row.sent ? owner.setup.name : row.partnerName, sqliteValue(row.text), row.dateTime, id,
                          row.dateTime, row.dateTime, sqliteValue(row.fileName), row.express,
                          std::int64_t(row.read)})
                .run();
        }
        // The extra connection is closed before the repository is told, so the reloads that follow
        // do not meet it still open on the file.
        raw.reset();
        // Raised by hand in place of a write through the repository; without it no controller
        // would reload.
        Q_EMIT owner.repository().changes();
        // Gives listeners 50 ms of manual time to reload, which is why tests may read a
        // controller's lists straight after store().
        runUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    // The clock, its counting wrapper and the bus are shared by all nodes. They are declared
    // before slots_, so they are destroyed after the nodes that hold pointers to them, and `clock`
    // precedes `time`, which refers to it.
    wendl::ManualTimeSource clock;
    CountingTimeSource time{clock};
    wendl::InMemoryServiceBus bus;

private:
    // The node is the last member and so is destroyed first, while the two stores it points to
    // still exist.
    struct Slot {
        FakeSecureStore secureStore;
        FakePreferenceStore preferences;
        std::unique_ptr<TestNode> node;
    };
    // Declared before slots_, so the folder is removed only after the nodes with files in it are
    // gone.
    QTemporaryDir root_;
    std::vector<std::unique_ptr<Slot>> slots_;
};

// Keeps the order of the list, so a comparison with an expected list checks the sorting as well as
// the content.
QStringList ids(const QList<Device> &devices)
{
    QStringList out;
    for (const Device &device : devices) {
        out.append(device.id);
    }
    return out;
}

// Gives a pointer into the passed list, valid only as long as that list keeps its storage, or null
// when no device has the id.
const Device *find(const QList<Device> &devices, const QString &id)
{
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const Device &d) { return d.id == id; });
    return it == devices.end() ? nullptr : &*it;
}

Device discovered(const QString &id, const QString &name, Gender gender = Gender::unspecified, int age = 20)
{
    return Device::fromNearby(age, QStringLiteral("mesh:") + id, gender, id, false,
                              QString::fromLatin1(Device::kMeshServiceId), name);
}

// A partner source that reads the repository at once and, while `held`, hands the rows over
// only once released.
struct HeldPartners {
    // The returned function refers to this object and to the repository, so both must outlive the
    // controller that uses it. Calls are counted on entry, before any row is read, so a held load
    // is counted too.
    DevicesController::PartnerSource source(MessageRepository &repository)
    {
        return [this, &repository](QString ownId) -> QCoro::Task<std::vector<ConversationSummary>> {
            ++calls;
            QCoro::Task<std::vector<ConversationSummary>> reading = repository.getConversationPartners(ownId);
            std::vector<ConversationSummary> rows = co_await std::move(reading);
            if (held) {
                // Cleared as soon as one load is caught: that load waits, while later ones pass
                // straight through and can overtake it.
                held = false;
                // The rows were read before this wait, so what a released load delivers is the
                // state from before it was held.
                const wendl::Future<void> released = gate.future();
                co_await released;
            }
            co_return rows;
        };
    }
    bool held = false;
    int calls = 0;
    wendl::Completer<void> gate;
};

// A controller of its own over a node's services, on its own clock.
std::unique_ptr<DevicesController> ownController(TestNode &node, wendl::TimeSource &time,
                                                 DevicesController::PartnerSource partners,
                                                 ErrorHandlerService *errors = nullptr)
{
    // The controller is only built here: the caller runs onInit() and later awaits onClose(). It
    // works on the node's live services, so the node must outlive it, and `errors` may stay null
    // where a test does not look at failures.
    return std::make_unique<DevicesController>(DevicesController::Dependencies{
        node.login, node.connections(), node.blacklist, node.trustedPeers, node.repository(),
        [&node]() -> TransportService * { return &node.service(); }, time,
        Logger(QStringLiteral("DevicesController")), errors, &node.policy(), std::move(partners)});
}

} // namespace

// One peer is both a connected device and a message partner, the other partners exist only as
// messages, and two devices are only discovered. The steps build on each other, since filters,
// blocks and mutes stay on the same controller.
TEST_F(ContactsLab, TheListMergesFiltersAndSorts)
{
    TestNode &owner = add();
    TestNode &peer = add();
    ASSERT_TRUE(lanPair(a, b));
    const QString bId = peer.contactIdOfSelf();
    DevicesController &devices = owner.devices();
    // The connected peer reaches the device list after the session is up, so the test waits for it
    // before copying that list below.
    ASSERT_TRUE(runUntil([&] { return find(devices.devices(), bId) != nullptr; }));

    // Stored out of date order on purpose: partners come out by latest activity, 3 January, then 2
    // January, then 1 January.
    store(owner, {{QStringLiteral("p-old"), false, QStringLiteral("2025-01-01T10:00:00.000000")},
                  {bId, true, QStringLiteral("2025-01-03T10:00:00.000000"), QStringLiteral("hi"), std::nullopt,
                   nullptr, true, QStringLiteral("Stale name")},
                  {QStringLiteral("p-blocked"), false, QStringLiteral("2025-01-02T10:00:00.000000")}});
    ASSERT_EQ(ids(devices.conversationPartners()),
              (QStringList{bId, QStringLiteral("p-blocked"), QStringLiteral("p-old")}));
    // The new devices are added to a copy of the current list, because setDevices() is given the
    // whole list and the connected peer must remain in it.
    QList<Device> nearby = devices.devices();
    nearby.append(discovered(QStringLiteral("d-alice"), QStringLiteral("alice"), Gender::female, 30));
    nearby.append(discovered(QStringLiteral("d-bob"), QStringLiteral("Bob"), Gender::male, 25));
    devices.setDevices(nearby);
    // Blocked only after the partner list was checked, so its absence from the displayed list
    // comes from the blacklist and not from a missing row.
    run(owner.blacklist.add(QStringLiteral("p-blocked")));

    {
        SCOPED_TRACE("a discovered partner is listed once, at the partner's place, as discovered");
        const QList<Device> shown = devices.displayedDevices();
        EXPECT_EQ(ids(shown), (QStringList{bId, QStringLiteral("p-old"), QStringLiteral("d-alice"),
                                           QStringLiteral("d-bob")}));
        const Device *merged = find(shown, bId);
        ASSERT_TRUE(merged);
        const Device *seen = find(devices.devices(), bId);
        EXPECT_EQ(merged->username, seen->username);
        // The stored message carries another name for this peer, so this shows that the discovered
        // entry's name wins over the one from the messages.
        EXPECT_NE(merged->username, QStringLiteral("Stale name"));
        EXPECT_EQ(merged->age, seen->age);
        EXPECT_EQ(merged->endpointId, seen->endpointId);
        EXPECT_TRUE(merged->isConnected);
        EXPECT_FALSE(merged->socialProfile.has_value());
        EXPECT_FALSE(merged->supportsSocialProfile);
    }
    // Each case sets type, status and sort, so none depends on the one before. A device that is
    // merely discovered, such as d-alice, is neither online nor offline: it appears under nearby
    // alone. In the age case 30 (d-alice) comes before 25 (d-bob).
    struct Case {
        const char *name;
        DeviceType type;
        DeviceStatus status;
        SortCriteria sort;
        QStringList shown;
    } cases[] = {
        {"blocked only", DeviceType::blacklisted, DeviceStatus::all, SortCriteria::none,
         {QStringLiteral("p-blocked")}},
        {"nearby takes the online peer too", DeviceType::all, DeviceStatus::nearby, SortCriteria::none,
         {bId, QStringLiteral("d-alice"), QStringLiteral("d-bob")}},
        {"online leaves the merely discovered out", DeviceType::all, DeviceStatus::online, SortCriteria::none, {bId}},
        {"offline", DeviceType::all, DeviceStatus::offline, SortCriteria::none, {QStringLiteral("p-old")}},
        {"trusted, nobody trusted yet", DeviceType::trusted, DeviceStatus::all, SortCriteria::none, {}},
        {"oldest first", DeviceType::all, DeviceStatus::nearby, SortCriteria::ageDesc,
         {QStringLiteral("d-alice"), QStringLiteral("d-bob"), bId}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        devices.applyTypeFilter(c.type);
        devices.applyStatusFilter(c.status);
        devices.applySort(c.sort);
        EXPECT_EQ(ids(devices.displayedDevices()), c.shown);
    }
    // The last case left the nearby filter and the age order in place; all three are set again so
    // that the name order covers the full list.
    devices.applyTypeFilter(DeviceType::all);
    devices.applyStatusFilter(DeviceStatus::all);
    devices.applySort(SortCriteria::nameAsc);
    const QStringList byName = ids(devices.displayedDevices());
    // The order ignores case: by character code "Bob" (B is 66) would come before "alice" (a is
    // 97).
    EXPECT_LT(byName.indexOf(QStringLiteral("d-alice")), byName.indexOf(QStringLiteral("d-bob")));

    const QStringList unfiltered = ids(devices.displayedDevices());
    // Toggling one gender keeps only devices of that gender, so those with none given drop out
    // too. Toggling it again lifts the filter, and the earlier list must return in the same order.
    devices.toggleGenderFilter(Gender::female);
    EXPECT_EQ(ids(devices.displayedDevices()), QStringList{QStringLiteral("d-alice")});
    devices.toggleGenderFilter(Gender::female);
    EXPECT_EQ(ids(devices.displayedDevices()), unfiltered);

    {
        SCOPED_TRACE("a profile the community policy hides leaves both lists at once");
        // Checked first, so that the absence below can only come from the mute.
        ASSERT_TRUE(ids(devices.conversationDevices()).contains(bId));
        ASSERT_FALSE(finish(owner.policy().mute(bId, true)));
        EXPECT_FALSE(ids(devices.displayedDevices()).contains(bId));
        EXPECT_FALSE(ids(devices.conversationDevices()).contains(bId));
        EXPECT_TRUE(ids(devices.conversationDevices()).contains(QStringLiteral("p-old")));
        EXPECT_FALSE(ids(devices.conversationDevices()).contains(QStringLiteral("p-blocked")));
        // Discovered strangers are no conversations.
        EXPECT_FALSE(ids(devices.conversationDevices()).contains(QStringLiteral("d-alice")));
    }
    {
        SCOPED_TRACE("a blocked peer is offline while connected");
        const QString alice = QStringLiteral("d-alice");
        run(owner.connections().registerConnection(QStringLiteral("lan:alice"), alice, QStringLiteral("alice")));
        // Registration gives the peer an endpoint; this mark makes it ready, and with both in
        // place its status is online.
        owner.connections().markDeviceAsReadyForHeartbeat(alice);
        ASSERT_EQ(devices.getDeviceStatus(alice), DeviceStatus::online);
        run(owner.blacklist.add(alice));
        // The connection is still ready after the block, so the offline status below comes from
        // the blacklist alone.
        ASSERT_TRUE(owner.connections().isReady(alice));
        EXPECT_EQ(devices.getDeviceStatus(alice), DeviceStatus::offline);
    }
}

TEST_F(ContactsLab, PartnerRowsFillTheMaps)
{
    TestNode &owner = add();
    // The two p-file rows separate what comes from the latest message from what is summed. The row
    // of 5 January supplies the preview and the code 7, while both unread rows count, giving 2.
    // The other partners carry a text and a fraction where a code could be.
    store(owner, {{QStringLiteral("p-file"), false, QStringLiteral("2025-01-05T10:00:00.000000"), std::nullopt,
                   QStringLiteral("photo.jpg"), std::int64_t(7), false},
                  {QStringLiteral("p-file"), false, QStringLiteral("2025-01-04T10:00:00.000000"),
                   QStringLiteral("older"), std::nullopt, nullptr, false},
                  {QStringLiteral("p-empty"), false, QStringLiteral("2025-01-03T10:00:00.000000"), std::nullopt,
                   std::nullopt, QStringLiteral("abc")},
                  {QStringLiteral("p-sent"), true, QStringLiteral("2025-01-02T10:00:00.500000"),
                   QStringLiteral("hi"), std::nullopt, 2.5}});
    DevicesController &devices = owner.devices();
    ASSERT_EQ(ids(devices.conversationPartners()),
              (QStringList{QStringLiteral("p-file"), QStringLiteral("p-empty"), QStringLiteral("p-sent")}));
    const QHash<QString, QString> previews = devices.previews();
    // The latest p-file message has no text, so its file name serves as the preview; the older
    // row's text is not used.
    EXPECT_EQ(previews.value(QStringLiteral("p-file")), QStringLiteral("photo.jpg"));
    // value() also returns an empty string for a missing key, so contains() is needed to show that
    // the entry exists.
    EXPECT_TRUE(previews.contains(QStringLiteral("p-empty")));
    EXPECT_EQ(previews.value(QStringLiteral("p-empty")), QString());
    EXPECT_EQ(previews.value(QStringLiteral("p-sent")), QStringLiteral("hi"));
    // Only an integer is a quick-message code.
    EXPECT_EQ(devices.expressCodes(), (QHash<QString, std::int64_t>{{QStringLiteral("p-file"), 7}}));
    EXPECT_EQ(devices.unreadCounts().value(QStringLiteral("p-file")), 2);
    // The default of -1 tells a stored zero from a missing entry.
    EXPECT_EQ(devices.unreadCounts().value(QStringLiteral("p-sent"), -1), 0);
    // The half second must survive the way from the stored text to the map.
    EXPECT_EQ(devices.lastActivity().value(QStringLiteral("p-sent")),
              wendl::Timestamp::parseIso(u"2025-01-02T10:00:00.500000")->toDateTime());
    const Device *partner = find(devices.conversationPartners(), QStringLiteral("p-file"));
    ASSERT_TRUE(partner);
    // A partner known only from messages has no endpoint or service and is not connected.
    EXPECT_TRUE(partner->endpointId.isEmpty());
    EXPECT_TRUE(partner->serviceId.isEmpty());
    EXPECT_FALSE(partner->isConnected);
}

TEST_F(ContactsLab, OnlyTheLatestPartnerLoadIsShown)
{
    TestNode &owner = add();
    // This test never advances the controller's clock, so none of its timers come due while the
    // lab's clock moves.
    wendl::ManualTimeSource ownClock;
    HeldPartners partners;
    std::unique_ptr<DevicesController> devices = ownController(owner, ownClock, partners.source(owner.repository()));
    devices->onInit();
    // The initial load is finished before anything is held, so the load caught below is the one
    // started by the first store().
    ASSERT_FALSE(finish(wendl::toTask(devices->ready())));

    {
        SCOPED_TRACE("two repository changes, the first load held");
        // The held load has read p-1 alone. Showing two partners after the release therefore needs
        // another read for the second change, and the result of the first must not replace it.
        partners.held = true;
        store(owner, {{QStringLiteral("p-1"), false, QStringLiteral("2025-01-01T10:00:00.000000")}});
        store(owner, {{QStringLiteral("p-2"), false, QStringLiteral("2025-01-02T10:00:00.000000")}});
        partners.gate.complete();
        ASSERT_TRUE(runUntil([&] { return devices->conversationPartners().size() == 2; }));
        EXPECT_EQ(ids(devices->conversationPartners()), (QStringList{QStringLiteral("p-2"), QStringLiteral("p-1")}));
    }
    {
        SCOPED_TRACE("a load started meanwhile makes the held one stale");
        // The first gate is already complete and would let the next held load through at once, so
        // a new one is needed.
        partners.gate = {};
        partners.held = true;
        // The held load has read all three partners.
        store(owner, {{QStringLiteral("p-3"), false, QStringLiteral("2025-01-03T10:00:00.000000")}});
        // Muting reloads at once, beside the held load, and leaves the muted partner out.
        ASSERT_FALSE(finish(owner.policy().mute(QStringLiteral("p-1"), true)));
        ASSERT_TRUE(runUntil([&] { return devices->conversationPartners().size() == 2; }));
        // Released only after the newer load has been shown. If its three rows were still used,
        // the muted p-1 would come back.
        partners.gate.complete();
        // A wrong update would come late, so time is allowed for it before the list is checked.
        runUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(ids(devices->conversationPartners()), (QStringList{QStringLiteral("p-3"), QStringLiteral("p-2")}));
    }
    run(devices->onClose());
}

TEST_F(ContactsLab, AFailedReloadReachesTheErrorHandlerAndTheNextOneRuns)
{
    TestNode &owner = add();
    wendl::ManualTimeSource ownClock;
    int calls = 0;
    MessageRepository &repository = owner.repository();
    // Fails on the second call only: the first is the load from onInit(), the second follows the
    // first store(), and the third follows the second store() and succeeds.
    DevicesController::PartnerSource failingOnce =
        [&calls, &repository](QString ownId) -> QCoro::Task<std::vector<ConversationSummary>> {
        if (++calls == 2) {
            wendl::raise<wendl::StateError>("Partner rows unavailable");
        }
        QCoro::Task<std::vector<ConversationSummary>> reading = repository.getConversationPartners(ownId);
        co_return co_await std::move(reading);
    };
    std::unique_ptr<DevicesController> devices = ownController(owner, ownClock, failingOnce, &owner.errors());
    devices->onInit();
    ASSERT_FALSE(finish(wendl::toTask(devices->ready())));
    store(owner, {{QStringLiteral("p-1"), false, QStringLiteral("2025-01-01T10:00:00.000000")}});
    const QList<AppError> errors = owner.errors().recentErrors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const AppError &e) { return e.message == QStringLiteral("Partner rows unavailable"); }));
    // The failed load leaves the earlier, empty list in place instead of showing part of a result.
    EXPECT_TRUE(devices->conversationPartners().isEmpty());
    store(owner, {{QStringLiteral("p-2"), false, QStringLiteral("2025-01-02T10:00:00.000000")}});
    // Both partners appear although only p-2 is new: the row for p-1 was saved before its reload
    // failed, and the next load reads everything.
    EXPECT_EQ(devices->conversationPartners().size(), 2);
    run(devices->onClose());
}

TEST_F(ContactsLab, AfterCloseNothingIsLoadedOrScheduled)
{
    TestNode &owner = add();
    wendl::ManualTimeSource ownClock;
    HeldPartners partners;
    std::unique_ptr<DevicesController> devices = ownController(owner, ownClock, partners.source(owner.repository()));
    // Set before onInit(), so the initial load itself is held. The row below is stored before the
    // controller starts, which keeps the count at one load.
    partners.held = true;
    store(owner, {{QStringLiteral("p-1"), false, QStringLiteral("2025-01-01T10:00:00.000000")}});
    devices->onInit();
    // A short span passes here instead of waiting for ready(), since the initial load is being
    // held.
    runUntil([] { return false; }, std::chrono::milliseconds(50));
    ASSERT_EQ(partners.calls, 1);
    // The legacy path leaves its repeat block behind.
    ASSERT_FALSE(finish(devices->requestDevice(QStringLiteral("p-1"), QString(), {}, {}, {})));
    EXPECT_EQ(ownClock.pendingTimers(), 1);

    run(devices->onClose());
    // Closing must cancel the timer itself: this clock is never advanced, so the timer could not
    // have run out.
    EXPECT_EQ(ownClock.pendingTimers(), 0);
    // The load that was under way at the close now delivers p-1, and the controller must drop it.
    partners.gate.complete();
    runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(devices->conversationPartners().isEmpty());
    store(owner, {{QStringLiteral("p-2"), false, QStringLiteral("2025-01-02T10:00:00.000000")}});
    // The change signal after the close starts no load, so the count stays where it was.
    EXPECT_EQ(partners.calls, 1);
    EXPECT_TRUE(devices->displayedDevices().isEmpty());
}

TEST_F(ContactsLab, TheDeviceMappingsOpenBesideTheDatabaseAtTheStartAndCloseAtTheEnd)
{
    TestNode &owner = add();
    wendl::ManualTimeSource ownClock;
    DevicesController::Dependencies deps{owner.login, owner.connections(), owner.blacklist, owner.trustedPeers,
                                         owner.repository(), [&owner]() -> TransportService * { return &owner.service(); },
                                         ownClock, Logger(QStringLiteral("DevicesController"))};
    // The opening function holds a share of the factory, so it lives as long as the controller may
    // need it.
    std::shared_ptr<const DatabaseFactory> factory = run(initializeDatabasePlatform());
    deps.database = &owner.database();
    deps.openMappingFile = [factory](const QString &path, const DatabaseOpenSteps &steps) {
        return factory->open(path, steps);
    };
    DevicesController devices(std::move(deps));
    // The device service exists only between start and close: null here, set once ready() has
    // completed, and null again after onClose().
    EXPECT_EQ(devices.deviceService(), nullptr);
    devices.onInit();
    run(wendl::toTask(devices.ready()));
    ASSERT_NE(devices.deviceService(), nullptr);
    ASSERT_NE(devices.nearbyManager(), nullptr);
    // The expected path is the database's own folder plus device_mapping.db, so each node has its
    // own mapping file.
    const QString mappingFile = QDir(QFileInfo(run(owner.database().database())->path()).path())
                                    .filePath(QStringLiteral("device_mapping.db"));
    EXPECT_TRUE(QFileInfo::exists(mappingFile));
    // The local device id is the transport's mesh identity; the desktop has no nearby facility.
    EXPECT_EQ(devices.deviceService()->deviceId(), owner.service().meshIdentity().id());
    wendl::test::expectError<wendl::UnsupportedError>([&] { (void)devices.deviceService()->nearby(); },
                                                      QStringLiteral("Nearby requires Android"));
    run(devices.deviceService()->updateDeviceIdMapping(QStringLiteral("temp_abcdef"), QStringLiteral("real")));
    EXPECT_EQ(devices.deviceService()->resolveDeviceId(QStringLiteral("temp_abcdef")), QStringLiteral("real"));

    // An initiated nearby connection cannot be accepted here: nothing is listed.
    devices.nearbyManager()->onConnectionInitiated(QStringLiteral("ep"),
                                                   NearbyConnectionInfo{QStringLiteral("Bo|30|M@B"), true});
    EXPECT_TRUE(devices.devices().isEmpty());

    run(devices.onClose());
    EXPECT_EQ(devices.deviceService(), nullptr);
    // Closed, the file can be opened and read by anyone.
    std::unique_ptr<SqliteConnection> file = SqliteConnection::open(mappingFile);
    // The single active row is the temp_abcdef mapping written above, now read from disk and not
    // from the service's memory.
    EXPECT_EQ(file->integer(QStringLiteral("SELECT count(*) FROM device_mappings WHERE is_active = 1")), 1);
}

TEST_F(ContactsLab, ConversationRequestsTakeTheirPath)
{
    TestNode &owner = add();
    TestNode &peer = add();
    DevicesController &devices = owner.devices();
    const LocalSessions &local = owner.localSessions();
    // Counts the sessions whose key starts with "lan:", which tells a request that opened a LAN
    // session from one that took another path.
    const auto lanSessions = [&] {
        return std::count_if(local.sessions().keyBegin(), local.sessions().keyEnd(),
                             [](const QString &key) { return key.startsWith(u"lan:"); });
    };
    const QString peerId = peer.contactIdOfSelf();
    {
        SCOPED_TRACE("no endpoint: the legacy path fails and is logged");
        // The log may already hold entries from the start, so only those added after this point
        // are searched.
        const qsizetype logged = owner.logEntries.size();
        // The task ends without an error even though the request fails; the failure shows only in
        // the log.
        EXPECT_FALSE(finish(devices.requestDevice(peerId, QString(), {}, {}, {})));
        const QStringList entries = owner.logEntries.mid(logged);
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const QString &entry) {
            return entry.contains(u"Connection request failed: ") && entry.contains(u"Nearby requires Android");
        })) << entries.join(u'\n').toStdString();
        EXPECT_EQ(lanSessions(), 0);
    }
    {
        SCOPED_TRACE("a typed join address opens a LAN session");
        // The transport has no way to this peer yet, so the session below can only come from the
        // typed address.
        ASSERT_FALSE(owner.service().canRequestPeer(peerId));
        const QString endpoint = QStringLiteral("join:127.0.0.1:%1").arg(peer.lanPort());
        EXPECT_FALSE(finish(devices.requestDevice(peerId, endpoint, {}, {}, {})));
        // Both ends are checked: one LAN session at the owner and one request waiting at the peer.
        // Nobody accepts it in this test.
        EXPECT_TRUE(runUntil(
            [&] { return lanSessions() == 1 && !peer.service().bindableConnectionRequests().value().isEmpty(); }));
    }
}

TEST_F(ContactsLab, AMeshEndpointAsksTheTransportForThePeer)
{
    TestNode &owner = add();
    TestNode &peer = add();
    // Links the two mesh routers directly, so the nodes can reach each other without a LAN
    // session.
    wendl::MeshLinkHub hub(time);
    run(hub.connect(TransportServiceTestAccess::meshRouter(owner.service()), TransportServiceTestAccess::meshRouter(peer.service()), QStringLiteral("hub:ab")));
    run(TransportServiceTestAccess::meshRouter(owner.service()).announce());
    run(TransportServiceTestAccess::meshRouter(peer.service()).announce());
    // The announcements need manual time to arrive; after them each node can know the other by its
    // alias.
    runUntil([] { return false; }, std::chrono::seconds(2));
    const QString alias = peer.alias();
    EXPECT_FALSE(finish(owner.devices().requestDevice(alias, QStringLiteral("mesh:") + alias, {}, {}, {})));
    EXPECT_TRUE(runUntil([&] { return peer.request(owner.alias()).has_value(); }));
    // The hub is a local and is gone before the fixture's destructor runs, so the nodes using its
    // link are stopped here. The destructor then finds them no longer running.
    for (int i : {a, b}) {
        finish(node(i).stop(), std::chrono::seconds(30));
    }
}

TEST_F(ContactsLab, BlockingRunsWithoutWaiting)
{
    TestNode &owner = add();
    TestNode &peer = add();
    ASSERT_TRUE(lanPair(a, b));
    const QString peerId = peer.contactIdOfSelf();
    DevicesController &devices = owner.devices();
    // blockDevice() returns no result, so the recent errors are where a failed block can be seen.
    const auto reported = [&](const QString &message) {
        const QList<AppError> errors = owner.errors().recentErrors();
        return std::any_of(errors.begin(), errors.end(), [&](const AppError &e) { return e.message == message; });
    };
    {
        SCOPED_TRACE("a refused block leaves the peer listed and reaches the error handler");
        devices.setDevices(devices.devices() << discovered(QStringLiteral("d-x"), QStringLiteral("Xan")));
        preferences(a).setFailWrites(true);
        devices.blockDevice(QStringLiteral("d-x"));
        EXPECT_TRUE(runUntil([&] { return reported(QStringLiteral("Block could not be saved")); }));
        // Memory must not run ahead of the store: a block that was not saved is not in force, and
        // the device stays listed.
        EXPECT_FALSE(owner.blacklist.isBlacklisted(QStringLiteral("d-x")));
        EXPECT_TRUE(ids(devices.displayedDevices()).contains(QStringLiteral("d-x")));
        // Restored so that the next block can be saved.
        preferences(a).setFailWrites(false);
    }
    {
        SCOPED_TRACE("blocking a connected peer disconnects, unregisters and blocks it");
        ASSERT_TRUE(owner.connections().getEndpointId(peerId).has_value());
        // With the write held back, blockDevice() still returns, which shows that it does not wait
        // for the block to complete.
        preferences(a).hold();
        devices.blockDevice(peerId);
        EXPECT_FALSE(owner.blacklist.isBlacklisted(peerId)); // the block waits for its write
        preferences(a).release();
        // The block, the unregistering and the removal from the list finish separately, so the
        // test waits until all three hold together.
        EXPECT_TRUE(runUntil([&] {
            return owner.blacklist.isBlacklisted(peerId) && !owner.connections().getEndpointId(peerId) &&
                   !ids(devices.displayedDevices()).contains(peerId);
        }));
        EXPECT_EQ(devices.getDeviceStatus(peerId), DeviceStatus::offline);
    }
    // The blocked peer's attempts to come back are refused before the nodes stop.
    runUntil([] { return false; }, std::chrono::seconds(5));
}

TEST_F(ContactsLab, TheStartRunsTheHeartbeatsThatKeepAnsweringPeersAndDropSilentOnes)
{
    TestNode &owner = add(true);
    TestNode &peer = add(true);
    ASSERT_TRUE(lanPair(a, b));
    const QString peerId = peer.contactIdOfSelf();
    ConnectionHealthMonitor &heartbeats = *owner.heartbeats();
    ASSERT_TRUE(heartbeats.running());
    ASSERT_TRUE(heartbeats.isWatched(peerId));

    // A connection nobody answers for, and one reached over the mesh.
    run(owner.connections().registerConnection(QStringLiteral("lan:ghost"), QStringLiteral("ghost"),
                                               QStringLiteral("Ghost")));
    // Puts the connection under watch. No session stands behind "lan:ghost", so its pings stay
    // unanswered.
    heartbeats.markDeviceReady(QStringLiteral("ghost"));
    run(owner.connections().registerConnection(QStringLiteral("mesh:far"), QStringLiteral("far"),
                                               QStringLiteral("Far")));
    heartbeats.markDeviceReady(QStringLiteral("far"));
    const qsizetype logged = owner.logEntries.size();

    runUntil([] { return false; }, std::chrono::seconds(25));
    // After 25 seconds two checks have been missed and two pings are open: a silent peer is still
    // kept at this stage.
    EXPECT_EQ(heartbeats.missedHeartbeats(QStringLiteral("ghost")), 2);
    EXPECT_EQ(heartbeats.outstandingPings(QStringLiteral("ghost")).size(), 2);
    EXPECT_EQ(heartbeats.outstandingPings(QStringLiteral("ghost")).front().size(), 24);
    // No value at all, as opposed to zero, means no misses are counted for the mesh connection; no
    // pings are sent to it either.
    EXPECT_EQ(heartbeats.missedHeartbeats(QStringLiteral("far")), std::nullopt);
    EXPECT_TRUE(heartbeats.outstandingPings(QStringLiteral("far")).isEmpty());

    // Brings the total to 65 seconds, enough for the third check, which drops the silent
    // connection.
    runUntil([] { return false; }, std::chrono::seconds(40));
    {
        SCOPED_TRACE("the silent connection timed out at its third check; the controller's callback logged it");
        EXPECT_FALSE(owner.connections().getEndpointId(QStringLiteral("ghost")).has_value());
        EXPECT_FALSE(heartbeats.isWatched(QStringLiteral("ghost")));
        const QStringList entries = owner.logEntries.mid(logged);
        // Exactly one entry: the timeout is reported once, and the peer that answers is not
        // reported.
        EXPECT_EQ(entries.filter(QStringLiteral("A device stopped answering heartbeats")).size(), 1)
            << entries.join(u'\n').toStdString();
    }
    {
        SCOPED_TRACE("the peer answers every ping: never more than one check missed");
        // One is allowed because the check may fall between a ping and its answer; a missing count
        // is read as zero.
        EXPECT_LE(heartbeats.missedHeartbeats(peerId).value_or(0), 1);
        EXPECT_TRUE(owner.connections().isReady(peerId));
        EXPECT_TRUE(owner.service().isSecureReady(peerId));
    }
    const QStringList entries = owner.logEntries.mid(logged);
    EXPECT_TRUE(entries.filter(QStringLiteral("Device far ")).isEmpty()) << entries.join(u'\n').toStdString();

    run(owner.devices().onClose());
    // Closing the controller stops the heartbeats but does not clear the list of watched peers.
    EXPECT_FALSE(heartbeats.running());
    EXPECT_TRUE(heartbeats.isWatched(peerId));
}

TEST_F(ContactsLab, TheDeviceServiceHoldsTheTransportsRadioArbiterAndBridgeChangesRefreshDiscovery)
{
    TestNode &owner = add();
    ASSERT_NE(owner.devices().deviceService(), nullptr);
    const std::shared_ptr<NearbyRadioArbiter> arbiter = owner.service().fastLanes().radioArbiter();
    ASSERT_TRUE(arbiter);
    // Both must hold the very same arbiter, since two separate ones could not coordinate the use
    // of one radio.
    EXPECT_EQ(owner.devices().deviceService()->radioArbiter(), arbiter);

    // The desktop's bridge has no native side; its changes come from the platform where there is one.
    AndroidDiscoveryService bridge;
    // Declared before the controller, whose logger writes into it, so it is still there when the
    // controller is destroyed.
    QStringList logged;
    wendl::ManualTimeSource ownClock;
    DevicesController::Dependencies deps{owner.login, owner.connections(), owner.blacklist, owner.trustedPeers,
                                         owner.repository(),
                                         [&owner]() -> TransportService * { return &owner.service(); }, ownClock,
                                         Logger(QStringLiteral("DevicesController"), true,
                                                [&logged](LogLevel, const QString &entry) { logged.append(entry); })};
    deps.discovery = &bridge;
    deps.preferences = &preferences(a);
    DevicesController devices(std::move(deps));
    devices.onInit();
    ASSERT_FALSE(finish(wendl::toTask(devices.ready())));
    const auto refreshes = [&] { return logged.filter(QStringLiteral("Discovery refresh")).size(); };

    Q_EMIT bridge.changes();
    runUntil([] { return false; }, std::chrono::milliseconds(50));
    // A missing preference counts as switched off, so the change is ignored.
    EXPECT_EQ(refreshes(), 0) << "nearby_enabled is absent";
    // The setting is changed while the controller runs, and the next change must follow it without
    // a new start.
    ASSERT_TRUE(run(preferences(a).setBool(QStringLiteral("nearby_enabled"), true)));
    Q_EMIT bridge.changes();
    runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(refreshes(), 1);

    run(devices.onClose());
    Q_EMIT bridge.changes();
    runUntil([] { return false; }, std::chrono::milliseconds(50));
    // A controller still listening after its close would bring this to 2.
    EXPECT_EQ(refreshes(), 1);
}
