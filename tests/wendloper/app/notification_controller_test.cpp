/*
 * Checks which toasts a notification controller raises and what a tap on one opens, over a fake
 * environment, a recording facility and a manual clock. A message goes in through a fixture
 * helper, is judged by the environment's answers, and ends in the facility's list of shown toasts.
 * A tap takes the other way, from the facility through the controller to a page pushed on the
 * navigator or to the first page of the stack. Showing is asynchronous, so drive has to run before
 * the list is read. The tests hold the same fakes as the controller and change conditions by
 * setting their fields.
 */
#include "app/notification_controller.h"
#include "platform/application_state.h"
#include "testing/recording_notification_facility.h"

#include "support/async_test_support.h"

#include "core/json.h"
#include "core/time_source.h"


#include <gtest/gtest.h>

using namespace wendloper;
using wendl::Json;

namespace {

// Written into the toasts' payloads, and compared with the owner found in a tap.
const QString kOwner = QStringLiteral("own-public-id");
// As the author of a group message or as a device nearby, this id means the user's own device, for
// which no toast is raised.
const QString kLocalDevice = QStringLiteral("local-device");

// Answers the controller from plain fields that a test may change at any time. The defaults let
// everything through, so each test takes away just the permission it is about.
class FakeEnvironment final : public NotificationEnvironment {
public:
    bool allowed = true;
    bool transport = true;
    std::optional<QString> fingerprint = QStringLiteral("fingerprint");
    bool consent = true;
    QList<PrivateGroup> groupList;
    QSet<QString> blockedIds;
    QSet<QString> hiddenProfiles;
    qint64 cooldownMinutes = 5;
    std::map<QString, Message> stored;
    QList<Device> devices;
    // Null until the fixture sets it, which must happen before the controller first asks for the
    // time.
    wendl::ManualTimeSource *clock = nullptr;

    bool communicationAllowed() const override { return allowed; }
    QString localDeviceId() const override { return kLocalDevice; }
    bool hasTransport() const override { return transport; }
    QString ownPublicId() const override { return kOwner; }
    wendl::Timestamp protocolNow() const override { return clock->now(); }
    std::optional<QString> contactIdentityFingerprint(const QString &) const override { return fingerprint; }
    bool hasConversationConsent(const QString &) const override { return consent; }
    QList<PrivateGroup> groups() const override { return groupList; }
    bool blocked(const QString &peerId) const override { return blockedIds.contains(peerId); }
    bool showsProfile(const QString &peerId) const override { return !hiddenProfiles.contains(peerId); }
    bool showsGroupMessage(const Json &) const override { return true; }
    QCoro::Task<qint64> notificationCooldownMinutes() override { co_return cooldownMinutes; }
    // The id is taken by value because a coroutine keeps a copy of such a parameter; a reference
    // could outlive its string if the task were suspended. An id that was not stored gives an
    // empty result and no error.
    QCoro::Task<std::optional<Message>> storedMessage(QString uniqueId) override
    {
        const auto found = stored.find(uniqueId);
        co_return found == stored.end() ? std::nullopt : std::optional<Message>(found->second);
    }
    std::optional<Device> knownDevice(const QString &deviceId) const override
    {
        for (const Device &device : devices) {
            if (device.id == deviceId) {
                return device;
            }
        }
        return std::nullopt;
    }
};

// The application's page stack as the controller finds it under the root.
class PageStack : public QObject {
    Q_OBJECT

public:
    explicit PageStack(QObject *parent) : QObject(parent) { setObjectName(QStringLiteral("navigator")); }
    // Q_INVOKABLE lets this be called by name through the meta-object, so the caller need not know
    // the class. A Q_OBJECT class inside a source file also needs the moc include at the end.
    Q_INVOKABLE void popToFirst() { ++pops; }
    int pops = 0;
};

// Holds every pushed page open until the test closes it.
class HoldingNavigator final : public AppNavigator {
public:
    QObject root;
    // Owned by root as its parent, which deletes it; the pointer is only for reading the count.
    PageStack *stack = new PageStack(&root);
    // Entries are never removed, so the size counts all pushes so far, including pages already
    // closed. Completing an entry is how a test closes its page.
    std::vector<wendl::Completer<QVariant>> open;
    QObject *rootContext() const override { return const_cast<QObject *>(&root); }
    AppTheme theme() const override { return {}; }
    std::optional<QLocale> locale() const override { return QLocale(QLocale::English); }
    // The builder is ignored and no page is made, which is why the fixture can hand over empty
    // builders.
    wendl::Future<QVariant> push(PageBuilder) override
    {
        open.emplace_back();
        return open.back().future();
    }
};

class NotificationControllerTest : public ::testing::Test {
protected:
    // The clock and the user interface are put in place before start, because the controller
    // already uses them while it initialises.
    void SetUp() override
    {
        env->clock = &time;
        state.setResumed(true);
        ui.attachNavigator(&navigator);
        ui.setHomePage(&homePage, [this] { ++devicesTabs; });
        start();
    }
    void TearDown() override { close(); }

    // Kept apart from SetUp so that a test can close the controller, change how the facility
    // answers and start a new one. The factory returns the same facility each time, so its records
    // run on across controllers.
    void start()
    {
        controller = std::make_unique<NotificationController>(NotificationController::Collaborators{
            env, &ui, time,
            [this] {
                ++facilitiesMade;
                return facility;
            },
            Logger(QStringLiteral("NotificationControllerTest")),
            NotificationPages{[](const Device &) { return PageBuilder(); },
                              [](const QString &) { return PageBuilder(); },
                              [](const std::optional<QString> &) { return PageBuilder(); },
                              [] { return PageBuilder(); }}});
        controller->onInit();
        drive();
    }
    // Does nothing once the controller is gone, so a test may close early and TearDown can still
    // call it. The close is run with the manual clock, since it may wait for timers.
    void close()
    {
        if (controller) {
            wendl::test::runDue(controller->onClose(), time);
            controller.reset();
        }
    }
    // Each round fires the timers due now and then empties the event loop, without moving the
    // time. One step may queue the next, hence several rounds. As the time stands still, tests of
    // waiting periods can count to the millisecond.
    void drive()
    {
        for (int i = 0; i < 20; ++i) {
            time.advance(wendl::Micros(0));
            wendl::test::settle();
        }
    }
    // The text contains a word that no toast may show, so a leak into the title, body or payload
    // can be found by searching for it.
    void privateMessage(const QString &from, const QString &device, const QString &id, bool sos = false)
    {
        controller->showChatReceivedNotification(from, QStringLiteral("secret text"), QStringLiteral("me"), device,
                                                 std::nullopt, id, sos);
        drive();
    }
    void groupMessage(const PrivateGroup &group, Json message)
    {
        controller->showGroupReceivedNotification(group, wendl::json::writeString(message));
        drive();
    }
    Device device(const QString &id)
    {
        Device d;
        d.id = id;
        d.username = QStringLiteral("Bob");
        return d;
    }
    QString payload(Json value) { return wendl::json::writeString(value); }

    // The controller is declared last and so destroyed first, while the clock, the user interface
    // and the navigator it uses still exist. For the same reason state stands before ui, which is
    // built on it.
    wendl::ManualTimeSource time;
    ApplicationState state;
    AppUi ui{state};
    HoldingNavigator navigator;
    QObject homePage;
    int devicesTabs = 0;
    std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
    std::shared_ptr<RecordingNotificationFacility> facility = std::make_shared<RecordingNotificationFacility>();
    int facilitiesMade = 0;
    std::unique_ptr<NotificationController> controller;
};

// Both the local device and the default author of post are members, so a message that is dropped
// was not dropped for want of membership.
PrivateGroup joinedGroup(const QString &id)
{
    PrivateGroup group;
    group.id = id;
    group.name = QStringLiteral("Hikers");
    group.accepted = true;
    group.joined = {kLocalDevice, QStringLiteral("author")};
    return group;
}

Json post(const QString &id, const QString &author = QStringLiteral("author"))
{
    return Json{{"id", id.toStdString()}, {"author", author.toStdString()}, {"authorName", "Ann"},
                {"text", "secret group text"}, {"sos", false}};
}

} // namespace

TEST_F(NotificationControllerTest, PrivateToastsShowOnlyTheProductAndThePreview)
{
    ASSERT_EQ(facility->initializations.size(), 1u);
    EXPECT_EQ(facility->initializations[0].appName, QStringLiteral("Wendloper"));
    EXPECT_EQ(facility->initializations[0].appUserModelId, QStringLiteral("wendloper_app.Wendloper"));
    EXPECT_EQ(facility->initializations[0].activatorGuid, QStringLiteral("69133fc6-f471-4d36-b74f-0bbec81aa2a1"));

    privateMessage(QStringLiteral("Alice"), QStringLiteral("alice-device"), QStringLiteral("m1"));
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("m2"));
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("m3"), true);
    ASSERT_EQ(facility->shown.size(), 3u);
    // These checks hold for the SOS toast as well as for the ordinary ones; only the title
    // differs.
    for (const NotificationToast &toast : facility->shown) {
        // One slot for every conversation: a second sender replaces the first.
        EXPECT_EQ(toast.id, 1);
        EXPECT_EQ(toast.body, QStringLiteral("Open Wendloper to read the notification."));
        EXPECT_FALSE(toast.title.contains(QStringLiteral("Alice")) || toast.title.contains(QStringLiteral("Bob")));
        EXPECT_FALSE(toast.body.contains(QStringLiteral("secret")));
        ASSERT_TRUE(toast.payload);
        EXPECT_FALSE(toast.payload->contains(QStringLiteral("secret")));
    }
    EXPECT_EQ(facility->shown[0].title, QStringLiteral("Wendloper"));
    EXPECT_FALSE(facility->shown[0].openLabel.isEmpty());
    EXPECT_EQ(facility->shown[2].title, QStringLiteral("SOS"));
    // The payload is compared as parsed JSON, so the order of keys does not matter, while any
    // extra field, such as a sender's name, would fail the test.
    const Json tap = wendl::json::parse(*facility->shown[1].payload);
    EXPECT_EQ(tap, (Json{{"action", "OPEN_CHAT_ACTIVITY"}, {"appUser", "me"}, {"deviceId", "bob-device"},
                         {"owner", kOwner.toStdString()}}));

    // Without a fingerprint or consent there are no actions, and the toast still shows.
    env->fingerprint.reset();
    privateMessage(QStringLiteral("Alice"), QStringLiteral("alice-device"), QStringLiteral("m4"));
    EXPECT_EQ(facility->shown.size(), 4u);

    // Nothing while communication is not allowed.
    env->allowed = false;
    privateMessage(QStringLiteral("Alice"), QStringLiteral("alice-device"), QStringLiteral("m5"));
    EXPECT_EQ(facility->shown.size(), 4u);
}

TEST_F(NotificationControllerTest, EndedSosWithdrawsOnlyTheToastThatShowsIt)
{
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("sos-1"), true);
    // Carries the same sender device and message id as the toast just shown; this is how the
    // controller can tell that the toast belongs to this SOS.
    Message ended(time.now(), QStringLiteral("bob-device"), QStringLiteral("Bob"), false, kLocalDevice,
                  QStringLiteral("me"), QStringLiteral("sos-1"));
    ended.sos = true;
    ended.sosFinalStatus = wendl::AuthorUpdateStatus::resolved;
    env->stored.emplace(QStringLiteral("sos-1"), ended);
    wendl::test::runDue(controller->syncPrivateSos(ended), time);
    EXPECT_EQ(facility->cancelled, std::vector<int>{1});

    // Toast 1 now shows another message: a late end of the first SOS leaves it.
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("m2"));
    // The same call as before, but the slot has passed to m2. The list of cancelled toasts must
    // keep its single entry, or the newer message would vanish with the older SOS.
    wendl::test::runDue(controller->syncPrivateSos(ended), time);
    EXPECT_EQ(facility->cancelled, std::vector<int>{1});

    // A received message that is itself an SOS update raises nothing.
    Message update = ended;
    update.uniqueId = QStringLiteral("update-1");
    update.sosUpdate = wendl::AuthorUpdate{QStringLiteral("sos-1"), wendl::AuthorUpdateStatus::info};
    // Stored before the message arrives, because the call that announces it says only that it is
    // an SOS; that it is an update can be read from the stored message alone.
    env->stored.emplace(QStringLiteral("update-1"), update);
    const std::size_t before = facility->shown.size();
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("update-1"), true);
    EXPECT_EQ(facility->shown.size(), before);
}

TEST_F(NotificationControllerTest, InitialisationSilentForTenSecondsIsRetriedOnTheNextShow)
{
    close();
    // Without an answer the initialisation stays open, as with a platform that never replies. The
    // record of the controller started in SetUp is cleared so that the counts begin at this one.
    facility->initializeAnswer.reset();
    facility->initializations.clear();
    start();
    ASSERT_EQ(facility->initializations.size(), 1u);
    time.advance(std::chrono::seconds(10));
    drive();
    EXPECT_FALSE(controller->available());

    // The next message starts the second attempt and is itself shown once that succeeds, so it is
    // not lost to the earlier silence.
    facility->initializeAnswer = true;
    privateMessage(QStringLiteral("Alice"), QStringLiteral("alice-device"), QStringLiteral("m1"));
    EXPECT_EQ(facility->initializations.size(), 2u);
    EXPECT_TRUE(controller->available());
    EXPECT_EQ(facility->shown.size(), 1u);
}

TEST_F(NotificationControllerTest, ClosingDuringInitialisationDisposesTheAdapterWhenItAnswers)
{
    close();
    facility->initializeAnswer.reset();
    // Counted from here, since the controller closed just above may have been disposed of already.
    const int before = facility->disposals;
    start();
    // The close must finish although the initialisation is still unanswered, and it disposes of
    // nothing yet. TearDown closes the same controller once more, so a second close has to be
    // harmless.
    wendl::test::runDue(controller->onClose(), time);
    EXPECT_EQ(facility->disposals, before);
    facility->answerInitialization(true);
    drive();
    EXPECT_EQ(facility->disposals, before + 1);
}

TEST_F(NotificationControllerTest, PermissionsAreNoneOnTheDesktop)
{
    EXPECT_FALSE(controller->canRequestPermission());
    // An empty result means that there is no permission to speak of, which is different from
    // false, a refusal.
    EXPECT_EQ(wendl::test::run(controller->requestPermission()), std::nullopt);
    EXPECT_EQ(wendl::test::run(controller->permissionGranted()), std::nullopt);
}

// The offset of 1000 keeps group toasts clear of the fixed ids 0, 1 and 2 of the nearby, private
// and file toasts. Thirty bits give at most 1000 + 1073741823 = 1073742823, which still fits a
// signed 32-bit integer.
TEST_F(NotificationControllerTest, GroupIdsAreTheLowThirtyBitsOfTheDigest)
{
    // printf %s group-1 | sha256sum begins e1fe7595: 1000 + (0xe1fe7595 & 0x3fffffff).
    EXPECT_EQ(NotificationController::groupNotificationId(QStringLiteral("group-1")), 570325373);
    // printf %s Ω-team | sha256sum begins 08bcb02c (UTF-8 bytes, top bits already clear).
    EXPECT_EQ(NotificationController::groupNotificationId(QStringLiteral("Ω-team")), 1000 + 0x08bcb02c);
}

TEST_F(NotificationControllerTest, GroupMessagesRaiseOneToastEachAndNothingForOwnBlockedOrVisible)
{
    const PrivateGroup group = joinedGroup(QStringLiteral("group-1"));
    groupMessage(group, post(QStringLiteral("p1")));
    // The same group and message id a second time is a repeat and raises nothing.
    groupMessage(group, post(QStringLiteral("p1")));
    ASSERT_EQ(facility->shown.size(), 1u);
    EXPECT_EQ(facility->shown[0].id, NotificationController::groupNotificationId(group.id));
    EXPECT_EQ(facility->shown[0].title, QStringLiteral("Wendloper"));
    EXPECT_EQ(wendl::json::parse(*facility->shown[0].payload),
              (Json{{"action", "OPEN_GROUP_ACTIVITY"}, {"groupId", "group-1"}, {"owner", kOwner.toStdString()}}));

    // From here to p5 each message has a fresh id and one reason to be dropped: own author,
    // blocked author, SOS update, group on screen. The count stays at 1 through all four.
    groupMessage(group, post(QStringLiteral("p2"), kLocalDevice));
    env->blockedIds.insert(QStringLiteral("blocked"));
    groupMessage(group, post(QStringLiteral("p3"), QStringLiteral("blocked")));
    Json update = post(QStringLiteral("p4"));
    update["sosUpdate"] = Json{{"ref", "p0"}, {"status", "resolved"}};
    groupMessage(group, update);
    QObject groupPage;
    ui.setGroupView(&groupPage, group.id, true);
    groupMessage(group, post(QStringLiteral("p5")));
    EXPECT_EQ(facility->shown.size(), 1u);
    // The group must be off the screen again, or the messages below would be dropped for that
    // reason.
    ui.clearGroupView(&groupPage);

    // The 513th key pushes out the oldest: p1 shows again, a recent key does not.
    for (int i = 0; i < 512; ++i) {
        controller->showGroupReceivedNotification(group, wendl::json::writeString(post(QStringLiteral("k%1").arg(i))));
    }
    drive();
    // Taken after the burst instead of being written as a number, because only the change caused
    // by the next two messages matters.
    const std::size_t shown = facility->shown.size();
    groupMessage(group, post(QStringLiteral("k511")));
    EXPECT_EQ(facility->shown.size(), shown);
    groupMessage(group, post(QStringLiteral("p1")));
    EXPECT_EQ(facility->shown.size(), shown + 1);
}

TEST_F(NotificationControllerTest, NearbyRespectsTheCooldownAndAFailedToastStartsNone)
{
    const Device bob = device(QStringLiteral("bob"));
    controller->showUserNearbyNotification(bob);
    // A second sighting while the first is on its way is the same sighting.
    controller->showUserNearbyNotification(bob);
    // Both calls were made before anything could run, so the second met the first still unfinished
    // and not yet any cooldown.
    drive();
    ASSERT_EQ(facility->shown.size(), 1u);
    EXPECT_EQ(facility->shown[0].id, 0);
    EXPECT_EQ(facility->shown[0].title, QStringLiteral("Someone nearby"));
    EXPECT_EQ(facility->shown[0].body, QStringLiteral("Open Wendloper to read the notification."));
    EXPECT_EQ(wendl::json::parse(*facility->shown[0].payload),
              (Json{{"action", "OPEN_DEVICE_ACTIVITY"}, {"owner", kOwner.toStdString()}}));

    // One millisecond short of the five minutes bob is still silent, and at that same moment so is
    // bob-2. One millisecond later exactly five minutes have passed and the toast shows, so the
    // end of the cooldown is inclusive.
    time.advance(std::chrono::minutes(5) - std::chrono::milliseconds(1));
    controller->showUserNearbyNotification(bob);
    drive();
    EXPECT_EQ(facility->shown.size(), 1u);
    // A peer recognised under a new id keeps its cooldown.
    wendl::test::run(controller->recognizePeer(QStringLiteral("bob"), QStringLiteral("bob-2")));
    controller->showUserNearbyNotification(device(QStringLiteral("bob-2")));
    drive();
    EXPECT_EQ(facility->shown.size(), 1u);
    time.advance(std::chrono::milliseconds(1));
    controller->showUserNearbyNotification(device(QStringLiteral("bob-2")));
    drive();
    EXPECT_EQ(facility->shown.size(), 2u);

    // The first toast for carol fails and the second, at the same instant, is shown. Had the
    // failure started a cooldown, the count would have stayed at 2.
    facility->failShows = true;
    controller->showUserNearbyNotification(device(QStringLiteral("carol")));
    drive();
    facility->failShows = false;
    controller->showUserNearbyNotification(device(QStringLiteral("carol")));
    drive();
    EXPECT_EQ(facility->shown.size(), 3u);

    // Carol was shown just now, and still both calls give a toast: a cooldown of zero minutes
    // means no wait at all, which brings the count from 3 to 5.
    env->cooldownMinutes = 0;
    controller->showUserNearbyNotification(device(QStringLiteral("carol")));
    drive();
    controller->showUserNearbyNotification(device(QStringLiteral("carol")));
    drive();
    EXPECT_EQ(facility->shown.size(), 5u);

    // Not for this device, a blocked one or a hidden profile.
    env->blockedIds.insert(QStringLiteral("dave"));
    env->hiddenProfiles.insert(QStringLiteral("erin"));
    // The cooldown is still zero here, so it cannot be what keeps these three silent.
    for (const QString &id : {kLocalDevice, QStringLiteral("dave"), QStringLiteral("erin")}) {
        controller->showUserNearbyNotification(device(id));
    }
    drive();
    EXPECT_EQ(facility->shown.size(), 5u);
}

TEST_F(NotificationControllerTest, FileToastHasNoPayload)
{
    controller->showFileTransferNotification(QStringLiteral("Alice"), QStringLiteral("secret.pdf"));
    drive();
    ASSERT_EQ(facility->shown.size(), 1u);
    EXPECT_EQ(facility->shown[0].id, 2);
    EXPECT_EQ(facility->shown[0].title, QStringLiteral("Wendloper"));
    EXPECT_FALSE(facility->shown[0].payload);
    // The prefix is 11 characters long, so only the fixed part of the tag is compared and not what
    // follows for the peer.
    EXPECT_EQ(NotificationController::chatTag(QStringLiteral("x")).left(11), QStringLiteral("wendl:chat:"));
}

TEST_F(NotificationControllerTest, TapsOpenOnlyWhatTheirOwnerMayOpen)
{
    const PrivateGroup group = joinedGroup(QStringLiteral("group-1"));
    env->groupList = {group};
    const QString groupTap = payload(Json{{"action", "OPEN_GROUP_ACTIVITY"}, {"groupId", "group-1"},
                                          {"owner", kOwner.toStdString()}});
    // Before the home page is ready: held.
    facility->tap(groupTap);
    EXPECT_TRUE(navigator.open.empty());
    // Delivers the tap that was held; without this call it would stay waiting.
    controller->uiReady();
    EXPECT_EQ(navigator.open.size(), 1u);
    // The same group again while its page is open pushes nothing.
    facility->tap(groupTap);
    EXPECT_EQ(navigator.open.size(), 1u);
    // Closes the first group page. After that an open page can no longer be the reason why the
    // taps below push nothing.
    navigator.open[0].complete(QVariant());
    drive();

    // In order: another owner, broken JSON, an unknown action, an array in place of an object, and
    // a payload one character too long. The JSON around the padding takes 45 characters, so 4052
    // of padding make 4097.
    const std::vector<QString> ignored{
        payload(Json{{"action", "OPEN_GROUP_ACTIVITY"}, {"groupId", "group-1"}, {"owner", "someone-else"}}),
        QStringLiteral("{\"action\":"),
        payload(Json{{"action", "OPEN_SETTINGS"}}),
        payload(Json::array({"OPEN_EMERGENCY_ACTIVITY"})),
        payload(Json{{"action", "OPEN_EMERGENCY_ACTIVITY"}, {"pad", std::string(4097 - 45, 'x')}}),
    };
    // Checks the arithmetic, so that a change in how JSON is written cannot quietly turn this into
    // a payload of permitted length.
    ASSERT_EQ(ignored.back().size(), 4097);
    for (const QString &tap : ignored) {
        facility->tap(tap);
    }
    EXPECT_EQ(navigator.open.size(), 1u);

    // Without an owner: accepted. 4,096 characters still are.
    const QString longest = payload(Json{{"action", "OPEN_EMERGENCY_ACTIVITY"}, {"pad", std::string(4096 - 45, 'x')}});
    ASSERT_EQ(longest.size(), 4096);
    facility->tap(longest);
    EXPECT_EQ(navigator.open.size(), 2u);

    // A group on screen opens nothing.
    QObject groupPage;
    // This page was reported by the user interface and not pushed by the controller, so the
    // controller has to ask what is on screen as well as remember its own pages.
    ui.setGroupView(&groupPage, group.id, true);
    facility->tap(groupTap);
    EXPECT_EQ(navigator.open.size(), 2u);
}

TEST_F(NotificationControllerTest, TapsWaitWhileCommunicationIsNotAllowed)
{
    controller->uiReady();
    env->allowed = false;
    facility->tap(payload(Json{{"action", "OPEN_EMERGENCY_ACTIVITY"}, {"owner", kOwner.toStdString()}}));
    EXPECT_TRUE(navigator.open.empty());
    env->allowed = true;
    // The tap was kept and not dropped, and announcing the ready page again delivers it once
    // communication is allowed.
    controller->uiReady();
    EXPECT_EQ(navigator.open.size(), 1u);
}

TEST_F(NotificationControllerTest, ChatTapsOpenTheChatOrTheDeviceList)
{
    controller->uiReady();
    const QString tap = payload(Json{{"action", "OPEN_CHAT_ACTIVITY"}, {"deviceId", "bob"},
                                     {"owner", kOwner.toStdString()}});
    // An unknown device: the device list.
    facility->tap(tap);
    EXPECT_TRUE(navigator.open.empty());
    // The fallback has two steps: back to the first page, then the home page's callback that
    // brings up the device list.
    EXPECT_EQ(navigator.stack->pops, 1);
    EXPECT_EQ(devicesTabs, 1);

    env->devices = {device(QStringLiteral("bob"))};
    facility->tap(tap);
    EXPECT_EQ(navigator.open.size(), 1u);

    // Blocked or without consent: nothing.
    navigator.open[0].complete(QVariant());
    drive();
    env->consent = false;
    facility->tap(tap);
    EXPECT_EQ(navigator.open.size(), 1u);

    facility->tap(payload(Json{{"action", "OPEN_DEVICE_ACTIVITY"}, {"owner", kOwner.toStdString()}}));
    // Two and not more: the chat tap that pushed a page and the one that was refused left the
    // stack alone.
    EXPECT_EQ(navigator.stack->pops, 2);
    EXPECT_EQ(devicesTabs, 2);
}

#include "notification_controller_test.moc"
