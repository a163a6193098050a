#include "app/notifications/notification_controller.h"
#include "app/notifications/bitchat_notifications.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "platform/application_state.h"
#include "testing/recording_notification_facility.h"
#include "testing/scripted_notification_channel.h"
#include "l10n/generated/app_localizations.h"
#include "controller/locale_resolution.h"
#include "service/notifications/journey_reminder_service.h"
#include "service/notifications/notification_action_service.h"
#include "service/safety/arrival_sender.h"

#include "support/async_test_support.h"

#include "core/json.h"
#include "core/time_source.h"
#include "features/social/nickname_rules.h"


#include <gtest/gtest.h>

#include <QCryptographicHash>

using namespace wendloper;
using wendl::Json;

namespace {

// Two ids for the same user, kept different so that a mix-up shows: toast payloads name kOwner as
// their owner, while group membership, message recipients and authorship of a group message go by
// kLocalDevice.
const QString kOwner = QStringLiteral("own-public-id");
const QString kLocalDevice = QStringLiteral("local-device");

// The fields are read on each call, so a case can change an answer while the controller is
// running. The defaults let private, group and nearby toasts through. Area posts are the
// exception: visiblePosts is a list of what is allowed and starts empty, while blockedIds,
// hiddenProfiles and hiddenPosts list what is refused.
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
    // Messages as the history holds them, by unique id. A show call carries just an id and an SOS
    // flag, so details such as a final status or an SOS update reach the controller from here.
    std::map<QString, Message> stored;
    QList<Device> devices;
    // Not owned. It has to be set before the controller starts, because protocolNow() dereferences
    // it without a check.
    wendl::ManualTimeSource *clock = nullptr;
    QList<wendl::AreaPost> posts;
    QSet<QString> visiblePosts;
    QSet<QString> hiddenPosts;
    QSet<QString> ownPosts;
    bool database = false;
    std::vector<Message> endedSos;
    // Not owned either, and null in most cases. A case that points it at a local object must set
    // it back to null before that object dies, since TearDown closes the controller after the
    // case's locals are gone.
    const NotificationActionService *actions = nullptr;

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
    // The id is taken by value because a coroutine may still need it after the caller's argument
    // is gone. An id with no entry gives an empty optional, which is the normal answer for cases
    // that store nothing.
    QCoro::Task<std::optional<Message>> storedMessage(QString uniqueId) override
    {
        const auto found = stored.find(uniqueId);
        co_return found == stored.end() ? std::nullopt : std::optional<Message>(found->second);
    }
    QList<wendl::AreaPost> areaPosts() const override { return posts; }
    bool areaPostVisible(const QString &postId) const override { return visiblePosts.contains(postId); }
    bool showsAreaPost(const wendl::AreaPost &post) const override { return !hiddenPosts.contains(post.id()); }
    bool isOwnAreaPost(const wendl::AreaPost &post) const override { return ownPosts.contains(post.id()); }
    bool hasDatabase() const override { return database; }
    const NotificationActionService *actionService() const override { return actions; }
    QCoro::Task<std::vector<Message>> endedIncomingSos(QString ownId) override
    {
        // Incoming SOS messages are addressed to the device, so the lookup must ask with the
        // device id and not with the public id that payloads carry.
        EXPECT_EQ(ownId, kLocalDevice);
        co_return endedSos;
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
    // Nothing hands this object to the controller directly: it is reachable as a child of the root
    // under this object name, and popToFirst can be called by name because it is invokable.
    // Renaming either one would break the cases that count pops.
    explicit PageStack(QObject *parent) : QObject(parent) { setObjectName(QStringLiteral("navigator")); }
    Q_INVOKABLE void popToFirst() { ++pops; }
    int pops = 0;
};

// Holds every pushed page open until the test closes it.
class HoldingNavigator final : public AppNavigator {
public:
    // Declared before the stack, whose initialiser takes the root as its parent. The root then
    // deletes the stack, so the raw pointer needs no cleanup.
    QObject root;
    PageStack *stack = new PageStack(&root);
    // One entry for each push, in order. Completing an entry closes that page but does not remove
    // it, so size() counts all pushes so far and not the pages open now.
    std::vector<wendl::Completer<QVariant>> open;
    QObject *rootContext() const override { return const_cast<QObject *>(&root); }
    AppTheme theme() const override { return {}; }
    std::optional<QLocale> locale() const override { return QLocale(QLocale::English); }
    // The builder is not called, which is why the fixture's page factories can return empty ones.
    // The future stays pending until the case completes the matching entry in open.
    wendl::Future<QVariant> push(PageBuilder) override
    {
        open.emplace_back();
        return open.back().future();
    }
};

// Base for all cases here. SetUp leaves a controller that has been started with a facility but no
// native channel, and whose home page has not yet been reported ready, so taps are held until a
// case calls uiReady().
class NotificationControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before start(), which runs the controller's initialisation and may already ask the
        // environment for the time.
        env->clock = &time;
        state.setResumed(true);
        ui.attachNavigator(&navigator);
        // The callback stands for switching the home page to its device list; the count tells how
        // often a tap ended there.
        ui.setHomePage(&homePage, [this] { ++devicesTabs; });
        start();
    }
    void TearDown() override { close(); }

    // Builds and initialises a controller from the fixture's present state. The facility is looked
    // up through the lambda when the controller asks for it, but the channel pointer is copied
    // right here, so changing channel later has no effect on a running controller. The closing
    // drive() lets an initialisation that gets its answer finish before the case goes on.
    void start()
    {
        controller = std::make_unique<NotificationController>(NotificationController::Collaborators{
            env, &ui, time,
            [this] {
                ++facilitiesMade;
                return facility;
            },
            Logger(QStringLiteral("NotificationControllerTest"), true,
                   [this](LogLevel, const QString &entry) { logged.append(entry); }),
            NotificationPages{[](const Device &) { return PageBuilder(); },
                              [](const QString &) { return PageBuilder(); },
                              [](const std::optional<QString> &) { return PageBuilder(); },
                              [] { return PageBuilder(); }},
            channel});
        controller->onInit();
        drive();
    }
    // Waits for the asynchronous close to end before destroying the controller. Without a
    // controller it does nothing, so TearDown can follow a case that has already closed its own.
    void close()
    {
        if (controller) {
            wendl::test::runDue(controller->onClose(), time);
            controller.reset();
        }
    }
    // Lets chains of asynchronous steps run out without moving the clock: each round advances by
    // zero and settles the event loop, and a step queued in one round gets its turn in a later
    // one. Because no time passes, cooldowns can be tested to the millisecond around it.
    void drive()
    {
        for (int i = 0; i < 20; ++i) {
            time.advance(wendl::Micros(0));
            wendl::test::settle();
        }
    }
    // The text is the same recognisable phrase for every message, so a case can check that no part
    // of a toast contains it.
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
    // The name is Bob whatever the id, so devices are told apart by id alone.
    Device device(const QString &id)
    {
        Device d;
        d.id = id;
        d.username = QStringLiteral("Bob");
        return d;
    }
    QString payload(Json value) { return wendl::json::writeString(value); }

    wendl::ManualTimeSource time;
    ApplicationState state;
    AppUi ui{state};
    HoldingNavigator navigator;
    QObject homePage;
    int devicesTabs = 0;
    std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
    // Outlives the controllers: after close() and start() the same object goes on recording, so
    // counts from the first start remain unless a case clears them or puts a new facility here.
    std::shared_ptr<RecordingNotificationFacility> facility = std::make_shared<RecordingNotificationFacility>();
    int facilitiesMade = 0;
    // Entries of every level, since the logger's callback ignores the level it is given.
    QStringList logged;
    // The native side of actionable notifications; none (the desktop) unless a test sets one.
    std::shared_ptr<ScriptedNotificationChannel> channel;
    // Declared last and so destroyed first, before the clock, the page state and the navigator it
    // was given references or pointers to.
    std::unique_ptr<NotificationController> controller;
};

// A group the local user has accepted and joined. The other member is "author", which is also the
// default author in post(), so a default message comes from a member of the group.
PrivateGroup joinedGroup(const QString &id)
{
    PrivateGroup group;
    group.id = id;
    group.name = QStringLiteral("Hikers");
    group.accepted = true;
    group.joined = {kLocalDevice, QStringLiteral("author")};
    return group;
}

// A group message in its JSON form, by default from another member and not an SOS. Cases add
// fields such as sosUpdate or sosFinalStatus to the result.
Json post(const QString &id, const QString &author = QStringLiteral("author"))
{
    return Json{{"id", id.toStdString()}, {"author", author.toStdString()}, {"authorName", "Ann"},
                {"text", "secret group text"}, {"sos", false}};
}

} // namespace

// Guards what a lock screen could reveal: neither the sender's name nor the message text may
// appear in a private toast, and the payload must not carry the text.
TEST_F(NotificationControllerTest, PrivateToastsShowOnlyTheProductAndThePreview)
{
    // SetUp has already started the controller, so exactly one initialisation is on record before
    // any message arrives.
    ASSERT_EQ(facility->initializations.size(), 1u);
    EXPECT_EQ(facility->initializations[0].appName, QStringLiteral("Wendloper"));
    EXPECT_EQ(facility->initializations[0].appUserModelId, QStringLiteral("wendloper_app.Wendloper"));
    EXPECT_EQ(facility->initializations[0].activatorGuid, QStringLiteral("69133fc6-f471-4d36-b74f-0bbec81aa2a1"));

    privateMessage(QStringLiteral("Alice"), QStringLiteral("alice-device"), QStringLiteral("m1"));
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("m2"));
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("m3"), true);
    ASSERT_EQ(facility->shown.size(), 3u);
    for (const NotificationToast &toast : facility->shown) {
        // One slot for every conversation: a second sender replaces the first.
        EXPECT_EQ(toast.id, 1);
        EXPECT_EQ(toast.body, QStringLiteral("Open Wendloper to read the notification."));
        EXPECT_FALSE(toast.title.contains(QStringLiteral("Alice")) || toast.title.contains(QStringLiteral("Bob")));
        EXPECT_FALSE(toast.body.contains(QStringLiteral("secret")));
        // Asserted rather than expected, because the next line dereferences the optional.
        ASSERT_TRUE(toast.payload);
        EXPECT_FALSE(toast.payload->contains(QStringLiteral("secret")));
    }
    EXPECT_EQ(facility->shown[0].title, QStringLiteral("Wendloper"));
    EXPECT_FALSE(facility->shown[0].openLabel.isEmpty());
    // An SOS changes the title, but it keeps the same slot and body and still does not name the
    // sender.
    EXPECT_EQ(facility->shown[2].title, QStringLiteral("SOS"));
    // Taken from the second toast to show that the payload names the conversation by device id,
    // with "me" coming from the helper's app user. The message id and the sender's name are not in
    // it.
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

// A slot is reused, so cancelling by its number alone would remove whatever it shows now. The case
// traces this: sos-1 fills slot 1 and its end cancels it, then m2 takes slot 1 and a second end of
// sos-1 must leave it.
TEST_F(NotificationControllerTest, EndedSosWithdrawsOnlyTheToastThatShowsIt)
{
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("sos-1"), true);
    Message ended(time.now(), QStringLiteral("bob-device"), QStringLiteral("Bob"), false, kLocalDevice,
                  QStringLiteral("me"), QStringLiteral("sos-1"));
    ended.sos = true;
    // The final status is what makes this SOS an ended one; without it the message is a running
    // SOS.
    ended.sosFinalStatus = wendl::AuthorUpdateStatus::resolved;
    env->stored.emplace(QStringLiteral("sos-1"), ended);
    wendl::test::runDue(controller->syncPrivateSos(ended), time);
    EXPECT_EQ(facility->cancelled, std::vector<int>{1});

    // Toast 1 now shows another message: a late end of the first SOS leaves it.
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("m2"));
    wendl::test::runDue(controller->syncPrivateSos(ended), time);
    // Still the single entry from the first end, so the repeated one sent no cancel.
    EXPECT_EQ(facility->cancelled, std::vector<int>{1});

    // A received message that is itself an SOS update raises nothing.
    Message update = ended;
    // A copy of the SOS under its own id, with a reference to sos-1. The show call below cannot
    // tell that it is an update, which is why the row has to be in the store before it.
    update.uniqueId = QStringLiteral("update-1");
    update.sosUpdate = wendl::AuthorUpdate{QStringLiteral("sos-1"), wendl::AuthorUpdateStatus::info};
    env->stored.emplace(QStringLiteral("update-1"), update);
    const std::size_t before = facility->shown.size();
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("update-1"), true);
    EXPECT_EQ(facility->shown.size(), before);
}

// Silence is not taken as a final refusal: after ten seconds the controller counts as unavailable,
// and the next toast starts a new initialisation and is shown once that succeeds.
TEST_F(NotificationControllerTest, InitialisationSilentForTenSecondsIsRetriedOnTheNextShow)
{
    close();
    // An empty answer makes the facility keep quiet, unlike false, which is a refusal.
    facility->initializeAnswer.reset();
    // Drops the record of the start in SetUp, so the counts below are 1 for this start and 2 after
    // the message.
    facility->initializations.clear();
    start();
    ASSERT_EQ(facility->initializations.size(), 1u);
    time.advance(std::chrono::seconds(10));
    drive();
    EXPECT_FALSE(controller->available());

    facility->initializeAnswer = true;
    privateMessage(QStringLiteral("Alice"), QStringLiteral("alice-device"), QStringLiteral("m1"));
    EXPECT_EQ(facility->initializations.size(), 2u);
    EXPECT_TRUE(controller->available());
    EXPECT_EQ(facility->shown.size(), 1u);
}

// An adapter that is still initialising is not disposed at once; the disposal waits for its
// answer, even though the controller has closed in the meantime.
TEST_F(NotificationControllerTest, ClosingDuringInitialisationDisposesTheAdapterWhenItAnswers)
{
    close();
    facility->initializeAnswer.reset();
    // Read after the first controller has closed, so a disposal belonging to that one is not
    // counted.
    const int before = facility->disposals;
    start();
    // Calls onClose() directly and not the fixture's close(), because the controller object has to
    // exist when the late answer arrives. TearDown then closes it a second time.
    wendl::test::runDue(controller->onClose(), time);
    EXPECT_EQ(facility->disposals, before);
    facility->answerInitialization(true);
    drive();
    EXPECT_EQ(facility->disposals, before + 1);
}

// Without a native channel there is nothing to ask, and the answers are empty optionals, which
// callers can tell apart from a refusal.
TEST_F(NotificationControllerTest, PermissionsAreNoneOnTheDesktop)
{
    EXPECT_FALSE(controller->canRequestPermission());
    EXPECT_EQ(wendl::test::run(controller->requestPermission()), std::nullopt);
    EXPECT_EQ(wendl::test::run(controller->permissionGranted()), std::nullopt);
}

// Worked through for group-1: the mask clears the top two bits of 0xe1fe7595, leaving 0x21fe7595
// or 570324373, and adding 1000 gives 570325373. The offset keeps group ids above the small fixed
// ones and those from 890 to 893, and the largest result, 1073742823, still fits a signed 32-bit
// id.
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
    // The same message again, as when it arrives twice: the id has been seen, so the count stays
    // at one.
    groupMessage(group, post(QStringLiteral("p1")));
    ASSERT_EQ(facility->shown.size(), 1u);
    EXPECT_EQ(facility->shown[0].id, NotificationController::groupNotificationId(group.id));
    EXPECT_EQ(facility->shown[0].title, QStringLiteral("Wendloper"));
    EXPECT_EQ(wendl::json::parse(*facility->shown[0].payload),
              (Json{{"action", "OPEN_GROUP_ACTIVITY"}, {"groupId", "group-1"}, {"owner", kOwner.toStdString()}}));

    // From here each message has a new id, so it cannot be dropped as a duplicate and its silence
    // must come from the rule under test: own author, blocked author, SOS update, group on screen.
    groupMessage(group, post(QStringLiteral("p2"), kLocalDevice));
    env->blockedIds.insert(QStringLiteral("blocked"));
    groupMessage(group, post(QStringLiteral("p3"), QStringLiteral("blocked")));
    Json update = post(QStringLiteral("p4"));
    update["sosUpdate"] = Json{{"ref", "p0"}, {"status", "resolved"}};
    groupMessage(group, update);
    // Any object can stand for the page. It serves as the key under which the view is set and
    // cleared again.
    QObject groupPage;
    ui.setGroupView(&groupPage, group.id, true);
    groupMessage(group, post(QStringLiteral("p5")));
    EXPECT_EQ(facility->shown.size(), 1u);
    ui.clearGroupView(&groupPage);

    // The 513th key pushes out the oldest: p1 shows again, a recent key does not.
    for (int i = 0; i < 512; ++i) {
        // Calls the controller directly, because the groupMessage() helper would drive the loop
        // twenty rounds for each of the 512 messages. One drive() after the loop lets them all
        // finish.
        controller->showGroupReceivedNotification(group, wendl::json::writeString(post(QStringLiteral("k%1").arg(i))));
    }
    drive();
    // Taken after the loop, so the checks below depend on what is remembered and not on how many
    // toasts the loop raised.
    const std::size_t shown = facility->shown.size();
    groupMessage(group, post(QStringLiteral("k511")));
    EXPECT_EQ(facility->shown.size(), shown);
    groupMessage(group, post(QStringLiteral("p1")));
    EXPECT_EQ(facility->shown.size(), shown + 1);
}

// The cooldown runs per peer from a toast that was really shown. The running count goes 1 for bob,
// 2 after his five minutes, 3 for carol once a show succeeds and 5 with the cooldown at zero.
TEST_F(NotificationControllerTest, NearbyRespectsTheCooldownAndAFailedToastStartsNone)
{
    const Device bob = device(QStringLiteral("bob"));
    controller->showUserNearbyNotification(bob);
    // A second sighting while the first is on its way is the same sighting.
    controller->showUserNearbyNotification(bob);
    drive();
    ASSERT_EQ(facility->shown.size(), 1u);
    EXPECT_EQ(facility->shown[0].id, 0);
    EXPECT_EQ(facility->shown[0].title, QStringLiteral("Someone nearby"));
    EXPECT_EQ(facility->shown[0].body, QStringLiteral("Open Wendloper to read the notification."));
    // The payload names no device, so a tap leads to the device list and the toast gives away
    // nobody's id.
    EXPECT_EQ(wendl::json::parse(*facility->shown[0].payload),
              (Json{{"action", "OPEN_DEVICE_ACTIVITY"}, {"owner", kOwner.toStdString()}}));

    // One millisecond short of the five-minute cooldown. Since drive() adds no time, the single
    // millisecond added further down lands exactly on the limit, and at the limit a new toast is
    // allowed.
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

    // The failed show must not count as a toast: carol's next sighting follows at the same instant
    // and would be silent if the cooldown had already started.
    facility->failShows = true;
    controller->showUserNearbyNotification(device(QStringLiteral("carol")));
    drive();
    facility->failShows = false;
    controller->showUserNearbyNotification(device(QStringLiteral("carol")));
    drive();
    EXPECT_EQ(facility->shown.size(), 3u);

    // Zero switches the cooldown off, so two sightings at the same instant both show, taking the
    // count from 3 to 5.
    env->cooldownMinutes = 0;
    controller->showUserNearbyNotification(device(QStringLiteral("carol")));
    drive();
    controller->showUserNearbyNotification(device(QStringLiteral("carol")));
    drive();
    EXPECT_EQ(facility->shown.size(), 5u);

    // Not for this device, a blocked one or a hidden profile.
    env->blockedIds.insert(QStringLiteral("dave"));
    env->hiddenProfiles.insert(QStringLiteral("erin"));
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
    // A file toast has nothing to open, so there is no payload for a tap to act on.
    EXPECT_FALSE(facility->shown[0].payload);
    // The prefix is 11 characters long, which is why that many are compared; what follows it
    // depends on the chat.
    EXPECT_EQ(NotificationController::chatTag(QStringLiteral("x")).left(11), QStringLiteral("wendl:chat:"));
}

// A tap's payload is treated as outside input: it must be readable, within the length limit, of a
// known action and, if it names an owner, meant for the current one. What passes is held until the
// home page is ready.
TEST_F(NotificationControllerTest, TapsOpenOnlyWhatTheirOwnerMayOpen)
{
    const PrivateGroup group = joinedGroup(QStringLiteral("group-1"));
    env->groupList = {group};
    const QString groupTap = payload(Json{{"action", "OPEN_GROUP_ACTIVITY"}, {"groupId", "group-1"},
                                          {"owner", kOwner.toStdString()}});
    // Before the home page is ready: held.
    facility->tap(groupTap);
    EXPECT_TRUE(navigator.open.empty());
    controller->uiReady();
    EXPECT_EQ(navigator.open.size(), 1u);
    // The same group again while its page is open pushes nothing.
    facility->tap(groupTap);
    EXPECT_EQ(navigator.open.size(), 1u);
    // Closes the group's page, so the rule against opening it twice is out of play and a wrongly
    // accepted tap below would show up as a second push.
    navigator.open[0].complete(QVariant());
    drive();

    // One defect each: a different owner, broken JSON, an unknown action, an array in place of an
    // object, and one character too many. The last has no owner either, but the accepted payload
    // further down shows that a missing owner is no reason for refusal.
    const std::vector<QString> ignored{
        payload(Json{{"action", "OPEN_GROUP_ACTIVITY"}, {"groupId", "group-1"}, {"owner", "someone-else"}}),
        QStringLiteral("{\"action\":"),
        payload(Json{{"action", "OPEN_SETTINGS"}}),
        payload(Json::array({"OPEN_EMERGENCY_ACTIVITY"})),
        payload(Json{{"action", "OPEN_EMERGENCY_ACTIVITY"}, {"pad", std::string(4097 - 45, 'x')}}),
    };
    // The text around the pad, {"action":"OPEN_EMERGENCY_ACTIVITY","pad":""}, has 45 characters,
    // so the pad makes 4097 in all. Asserting the size keeps the limit test honest if the JSON
    // writer ever changes its spacing.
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
    ui.setGroupView(&groupPage, group.id, true);
    facility->tap(groupTap);
    EXPECT_EQ(navigator.open.size(), 2u);
}

// A tap that comes while communication is not allowed is kept, not dropped, and the next uiReady()
// takes it up again. Allowing communication does not open it by itself in this case; the call is
// needed.
TEST_F(NotificationControllerTest, TapsWaitWhileCommunicationIsNotAllowed)
{
    controller->uiReady();
    env->allowed = false;
    facility->tap(payload(Json{{"action", "OPEN_EMERGENCY_ACTIVITY"}, {"owner", kOwner.toStdString()}}));
    EXPECT_TRUE(navigator.open.empty());
    env->allowed = true;
    controller->uiReady();
    EXPECT_EQ(navigator.open.size(), 1u);
}

TEST_F(NotificationControllerTest, ANotificationOpenedNativelyIsTakenAsATapWhenTheHomePageIsReady)
{
    close();
    // Set between close() and start(), because the controller copies the pointer when it is built.
    channel = std::make_shared<ScriptedNotificationChannel>();
    start();
    // Waits on the native side until the controller asks for it, which happens when the home page
    // becomes ready and not at start.
    channel->openedPayload = payload(Json{{"action", "OPEN_EMERGENCY_ACTIVITY"}, {"owner", kOwner.toStdString()}});
    controller->uiReady();
    drive();
    EXPECT_EQ(channel->calls(QStringLiteral("takeOpen")).size(), 1u);
    EXPECT_EQ(navigator.open.size(), 1u);

    // A native side that fails is logged with the error's type, and the next readiness asks again.
    channel->failNextTakeOpen(std::make_exception_ptr(wendl::StateError(QStringLiteral("Native side gone"))));
    // Withdraws the readiness first, so that the following uiReady() is a fresh one and asks the
    // native side again.
    controller->uiUnavailable();
    controller->uiReady();
    drive();
    EXPECT_EQ(logged.filter(QStringLiteral("Notification opening unavailable (StateError)")).size(), 1)
        << logged.join(u'\n').toStdString();
    controller->uiReady();
    drive();
    // Three questions in all: the first readiness, the one that failed and the retry after it. The
    // page count stays at 1, so neither of the later two opened anything.
    EXPECT_EQ(channel->calls(QStringLiteral("takeOpen")).size(), 3u);
    EXPECT_EQ(navigator.open.size(), 1u);
}

// A chat tap depends on what is known of the device at that moment: an unknown one falls back to
// the device list, a known one with consent opens its chat, and a known one without consent leads
// nowhere.
TEST_F(NotificationControllerTest, ChatTapsOpenTheChatOrTheDeviceList)
{
    controller->uiReady();
    const QString tap = payload(Json{{"action", "OPEN_CHAT_ACTIVITY"}, {"deviceId", "bob"},
                                     {"owner", kOwner.toStdString()}});
    // An unknown device: the device list.
    facility->tap(tap);
    EXPECT_TRUE(navigator.open.empty());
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
    // The total of 2 also covers the step before: had the tap without consent fallen back to the
    // device list, this would be 3.
    EXPECT_EQ(navigator.stack->pops, 2);
    EXPECT_EQ(devicesTabs, 2);
}

#include "notification_controller_test.moc"

namespace {

// A fixed moment, independent of the fixture's clock, so that posts, updates and trips built by
// the helpers agree with one another.
const wendl::Timestamp kPostReceived = wendl::Timestamp::fromMillis(1'700'000'000'000);

// Parses a complete body and so gives a post that has passed the real parser. A plain post gets a
// smaller reach and half the lifetime of an alert, 10,800,000 against 21,600,000 milliseconds. The
// last argument to the parser is one hour after receipt, given in microseconds.
wendl::AreaPost areaPost(const QString &id, bool alert = true, bool sos = false)
{
    Json body = Json::parse(R"({
        "version": 4, "kind": "public",
        "profile": {"id": "author-1", "name": "Ana", "identity": {"signing": "c2lnbg==", "recipient": "cmVj"}},
        "text": "Water at the station", "reach": 7, "lifetimeMs": 21600000})");
    body["id"] = id.toStdString();
    body["alert"] = alert;
    if (!alert) {
        body["reach"] = 3;
        body["lifetimeMs"] = 10800000;
    }
    if (sos) {
        body["sos"] = true;
    }
    return wendl::AreaPost::parse(body, kPostReceived, kPostReceived.plusMicros(3'600'000'000));
}

// Returns the post with a resolving update attached, built by the same code that writes real
// updates. The update has its own id, ending in "-end", while the post keeps its id, which is how
// a purge can refer to it.
wendl::AreaPost endedPost(const wendl::AreaPost &post)
{
    const Json update = wendl::AreaPost::updateBody(post, QStringLiteral("safe"), wendl::AuthorUpdateStatus::resolved,
                                                    kPostReceived, post.id() + QStringLiteral("-end"));
    return post.withUpdates(
        {wendl::AreaPost::parse(update, kPostReceived, kPostReceived.plusMicros(3'600'000'000))});
}

// Expected texts are taken from the application's own localisations, so rewording a string does
// not break the cases that compare it.
std::shared_ptr<const AppLocalizations> english()
{
    return systemLocalizations(QLocale(QLocale::English));
}

// The arrival sender's trip as a test sets it.
class FixedTrip final : public ArrivalSender {
public:
    // Empty stands for no current trip. It can be replaced between calls to act out a trip that
    // changed after its reminder was planned.
    std::optional<OutgoingArrival> trip;
    wendl::Future<void> ready() override { return wendl::Future<void>::ready(); }
    std::optional<OutgoingArrival> currentTrip() const override { return trip; }
    std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget &) const override { return std::nullopt; }
    QCoro::Task<> extend(wendl::Micros, ArrivalTextBuilder, ArrivalGestureContext) override { co_return; }
    QCoro::Task<> finish(wendl::ArrivalState, ArrivalTextBuilder, ArrivalGestureContext) override { co_return; }
};

// Every trip has the same id of 24 letters c, so two of them differ in revision and state alone.
// The last value of the check-in is 600 for an active trip and 0 for any other state.
OutgoingArrival tripAt(std::int64_t revision, wendl::ArrivalState state = wendl::ArrivalState::active)
{
    const wendl::ArrivalCheckIn checkIn(QString(24, QLatin1Char('c')), revision, state,
                                        state == wendl::ArrivalState::active ? 600 : 0);
    return OutgoingArrival{wendl::ArrivalWatch::receive(checkIn, kPostReceived), {}, std::nullopt, std::nullopt};
}

// The own trip's reminder as the journey reminder service hands it over (ten minutes left), and its key.
std::pair<QVariantMap, QString> ownTripReminder(wendl::Timestamp now)
{
    FixedTrip sender;
    sender.trip = tripAt(2);
    // The key must come from the same owner and trip id as the presentation, because a key that
    // does not match the current trip makes the presentation throw.
    const QString key = JourneyReminderService::key(kOwner, sender.trip->watch.update().id());
    return {NotificationController::journeyReminderPresentation(sender, kOwner, now, *english(), key, 2,
                                                                std::chrono::minutes(10)),
            key};
}

} // namespace

TEST_F(NotificationControllerTest, AreaAlertsRaiseOnceAndOnlyForVisibleForeignShownAlerts)
{
    // Waits until the controller has dealt with the post, so what was shown can be checked
    // straight afterwards.
    const auto deliver = [&](const wendl::AreaPost &post) { wendl::test::runDue(wendl::toTask(controller->syncAreaAlert(post)), time); };
    // All five start out visible and then each of the first four loses one condition: own author,
    // hidden by a filter, no longer visible, not an alert. So every silent case has a single
    // cause.
    for (const QString id : {"own", "hidden", "gone", "plain", "a1"}) {
        env->visiblePosts.insert(id);
    }
    env->visiblePosts.remove(QStringLiteral("gone"));
    env->ownPosts.insert(QStringLiteral("own"));
    env->hiddenPosts.insert(QStringLiteral("hidden"));
    deliver(areaPost(QStringLiteral("own")));
    deliver(areaPost(QStringLiteral("hidden")));
    deliver(areaPost(QStringLiteral("gone")));
    deliver(areaPost(QStringLiteral("plain"), false));
    EXPECT_TRUE(facility->shown.empty());

    deliver(areaPost(QStringLiteral("a1")));
    deliver(areaPost(QStringLiteral("a1")));
    ASSERT_EQ(facility->shown.size(), 1u);
    EXPECT_EQ(facility->shown[0].id, 3);
    const Json payload = Json::parse(facility->shown[0].payload->toStdString());
    EXPECT_EQ(payload, (Json{{"action", "OPEN_AREA_ACTIVITY"}, {"postId", "a1"}, {"owner", kOwner.toStdString()}}));

    // 128 more distinct alerts push the first one out: it raises again.
    for (int i = 0; i < 128; ++i) {
        const QString id = QStringLiteral("b%1").arg(i);
        env->visiblePosts.insert(id);
        controller->showAreaAlertNotification(areaPost(id));
    }
    // The loop only queues its alerts, so the count is meaningful once the writer has worked
    // through them.
    wendl::test::runDue(wendl::toTask(controller->areaWriterIdle()), time);
    EXPECT_EQ(facility->shown.size(), 129u);
    deliver(areaPost(QStringLiteral("b127")));
    EXPECT_EQ(facility->shown.size(), 129u);
    deliver(areaPost(QStringLiteral("a1")));
    EXPECT_EQ(facility->shown.size(), 130u);
}

TEST_F(NotificationControllerTest, AreaSosIsPostedWithItsAuthorAndAnEndedAlertWithdrawsOnlyItsOwnToast)
{
    close();
    channel = std::make_shared<ScriptedNotificationChannel>();
    // The channel records the post but turns it down, after which the toast goes to the facility.
    // This lets the case see both the native request and the slot number.
    channel->acceptPosts = false;
    start();
    const auto deliver = [&](const wendl::AreaPost &post) { wendl::test::runDue(wendl::toTask(controller->syncAreaAlert(post)), time); };
    env->visiblePosts = {QStringLiteral("sos"), QStringLiteral("other")};
    const wendl::AreaPost sos = areaPost(QStringLiteral("sos"), true, true);
    deliver(sos);
    const std::vector<Json> posts = channel->calls(QStringLiteral("post"));
    ASSERT_EQ(posts.size(), 1u);
    // Unlike a private toast, the native area SOS names its author. The name is expected in its
    // isolated form, as shown inside a sentence.
    EXPECT_EQ(posts[0]["title"], english()->sosIncoming(wendl::isolatedNickname(QStringLiteral("Ana"))).toStdString());
    EXPECT_EQ(posts[0]["body"], english()->sosNotification().toStdString());
    EXPECT_EQ(posts[0]["channel"], "sos_received_channel_id");
    EXPECT_EQ(posts[0]["tag"], "wendl:area:sos");
    EXPECT_TRUE(posts[0]["labels"].contains("confirm"));
    ASSERT_EQ(facility->shown.size(), 1u);

    // Toast 3 shows another alert now: the end of the first purges it but leaves the toast.
    deliver(areaPost(QStringLiteral("other")));
    deliver(endedPost(sos));
    // The native side keeps its entries by reference and is told to purge the ended one, but slot
    // 3 belongs to the other alert by now and must not be cancelled.
    EXPECT_TRUE(facility->cancelled.empty());
    const std::vector<Json> purges = channel->calls(QStringLiteral("purge"));
    ASSERT_EQ(purges.size(), 1u);
    EXPECT_EQ(purges[0]["scope"], "public");
    // A public alert belongs to no contact or group, so there is no target, and the reference
    // alone says which post is meant.
    EXPECT_TRUE(purges[0]["target"].is_null());
    EXPECT_EQ(purges[0]["reference"], "sos");

    // The stored copy decides: an old copy of an alert that has ended meanwhile withdraws it.
    env->posts = {endedPost(areaPost(QStringLiteral("other")))};
    deliver(areaPost(QStringLiteral("other")));
    EXPECT_EQ(facility->cancelled, std::vector<int>{3});
}

TEST_F(NotificationControllerTest, StartWithdrawsEveryEndedIncomingSosAndEndedAreaAlert)
{
    close();
    channel = std::make_shared<ScriptedNotificationChannel>();
    // All that the clean-up at start reads has to be in place before start(), since that is when
    // it begins.
    env->database = true;
    Message ended(time.now(), QStringLiteral("bob-device"), QStringLiteral("Bob"), false, kLocalDevice,
                  QStringLiteral("me"), QStringLiteral("sos-1"));
    ended.sos = true;
    // A false alarm ends an SOS just as a resolution does; the other cases cover resolved.
    ended.sosFinalStatus = wendl::AuthorUpdateStatus::falseAlarm;
    env->stored.emplace(ended.uniqueId, ended);
    env->endedSos = {ended};
    // One ended and one running alert: the two purges expected below are for the private SOS and
    // alert-1, which leaves none for alert-2.
    env->posts = {endedPost(areaPost(QStringLiteral("alert-1"))), areaPost(QStringLiteral("alert-2"))};
    start();
    // The clean-up runs on after start(), so the calls are counted once it reports that it is
    // done.
    wendl::test::runDue(wendl::toTask(controller->reconciled()), time);
    const std::vector<Json> purges = channel->calls(QStringLiteral("purge"));
    ASSERT_EQ(purges.size(), 2u);
    EXPECT_EQ(purges[0]["scope"], "endedContact");
    EXPECT_EQ(purges[0]["target"], "bob-device");
    EXPECT_EQ(purges[0]["reference"], "sos-1");
    EXPECT_EQ(purges[1]["scope"], "public");
    EXPECT_EQ(purges[1]["reference"], "alert-1");
    EXPECT_TRUE(facility->shown.empty());
}

// A watcher's alert and the reminder for the user's own trip use different slots and can stand
// side by side. The answer is true when something was shown, here through the facility because the
// channel turns each post down.
TEST_F(NotificationControllerTest, ArrivalRemindersShowTheWatchersAlertOrTheOwnTripBesideIt)
{
    close();
    channel = std::make_shared<ScriptedNotificationChannel>();
    channel->acceptPosts = false;
    start();
    const auto [journey, key] = ownTripReminder(time.now());

    QVariantMap watcher{{QStringLiteral("tag"), QStringLiteral("wendl:arrival:x")},
                        {QStringLiteral("context"), journey.value(QStringLiteral("context"))}};
    EXPECT_TRUE(wendl::test::runDue(controller->showArrivalReminder(watcher), time));
    // Readable JSON but not a complete context. The alert matters more than its actions, so it is
    // still posted, with a null context.
    watcher.insert(QStringLiteral("context"), QStringLiteral("{\"version\":1}"));
    EXPECT_TRUE(wendl::test::runDue(controller->showArrivalReminder(watcher), time));
    EXPECT_TRUE(wendl::test::runDue(controller->showArrivalReminder(journey), time));
    const std::vector<Json> posts = channel->calls(QStringLiteral("post"));
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0]["id"], 4);
    EXPECT_EQ(posts[0]["title"], english()->arrivalNotificationTitle().toStdString());
    EXPECT_EQ(posts[0]["tag"], "wendl:arrival:x");
    EXPECT_EQ(posts[0]["context"]["scope"], "journey");
    EXPECT_TRUE(posts[1]["context"].is_null());
    EXPECT_EQ(posts[2]["id"], NotificationController::kJourneyId);
    EXPECT_EQ(posts[2]["title"], english()->arrivalYourTrip().toStdString());
    EXPECT_EQ(posts[2]["body"], english()->arrivalReminderBody().toStdString());
    // The payload is a string inside the post, so it has to be parsed again before its action can
    // be read.
    EXPECT_EQ(Json::parse(posts[2]["payload"].get<std::string>())["action"], "OPEN_EMERGENCY_ACTIVITY");

    // Nothing shown is reported, so the alarm tries again.
    env->allowed = false;
    EXPECT_FALSE(wendl::test::runDue(controller->showArrivalReminder(watcher), time));
}

// Withdrawal goes by what a slot is known to show. A key for another trip does nothing, the right
// key cancels once, and a repeat finds nothing left to cancel.
TEST_F(NotificationControllerTest, TheOwnTripsToastIsWithdrawnForItsKeyOnly)
{
    close();
    channel = std::make_shared<ScriptedNotificationChannel>();
    channel->acceptPosts = false;
    start();
    const auto [journey, key] = ownTripReminder(time.now());
    const QVariantMap watcher{{QStringLiteral("tag"), QStringLiteral("wendl:arrival:x")}};
    ASSERT_TRUE(wendl::test::runDue(controller->showArrivalReminder(watcher), time));
    ASSERT_TRUE(wendl::test::runDue(controller->showArrivalReminder(journey), time));
    ASSERT_EQ(facility->shown.size(), 2u);
    EXPECT_EQ(facility->shown[1].id, NotificationController::kJourneyId);

    // Another trip's key, then this one's: only its own toast goes, once; the watcher's alert stays.
    wendl::test::runDue(controller->withdrawJourneyReminder(JourneyReminderService::key(kOwner, QStringLiteral("x"))), time);
    EXPECT_TRUE(facility->cancelled.empty());
    wendl::test::runDue(controller->withdrawJourneyReminder(key), time);
    wendl::test::runDue(controller->withdrawJourneyReminder(key), time);
    EXPECT_EQ(facility->cancelled, std::vector<int>{NotificationController::kJourneyId});

    // The watcher's alert goes when its alarm withdraws it, once.
    wendl::test::runDue(controller->withdrawArrivalAlert(), time);
    wendl::test::runDue(controller->withdrawArrivalAlert(), time);
    EXPECT_EQ(facility->cancelled,
              (std::vector<int>{NotificationController::kJourneyId, NotificationController::kArrivalId}));
}

// The Bitchat notification must not share a slot with the arrival alert, or cancelling one would
// take the other off the screen.
TEST_F(NotificationControllerTest, TheBitchatNotificationComesAndGoesBesideAWatchersArrivalAlert)
{
    const QVariantMap watcher{{QStringLiteral("tag"), QStringLiteral("wendl:arrival:x")}};
    ASSERT_TRUE(wendl::test::runDue(controller->showArrivalReminder(watcher), time));
    wendl::test::runDue(controller->showBitchat(QStringLiteral("{}")), time);
    wendl::test::runDue(controller->cancelBitchat(), time);
    ASSERT_EQ(facility->shown.size(), 2u);
    EXPECT_EQ(facility->shown[0].id, NotificationController::kArrivalId);
    EXPECT_NE(facility->shown[1].id, NotificationController::kArrivalId);
    EXPECT_EQ(facility->shown[1].title, QStringLiteral("Wendloper"));
    EXPECT_EQ(facility->shown[1].body, english()->notificationPrivatePreview());
    EXPECT_EQ(facility->shown[1].payload, QStringLiteral("{}"));
    // Taking the Bitchat notification back leaves the alert, which its alarm still withdraws.
    EXPECT_EQ(facility->cancelled, std::vector<int>{facility->shown[1].id});
    wendl::test::runDue(controller->withdrawArrivalAlert(), time);
    EXPECT_EQ(facility->cancelled, (std::vector<int>{facility->shown[1].id, NotificationController::kArrivalId}));
}

TEST_F(NotificationControllerTest, JourneyPresentationNamesTheTripItWasScheduledFor)
{
    FixedTrip sender;
    sender.trip = tripAt(2);
    const QString id = sender.trip->watch.update().id();
    const QString key = JourneyReminderService::key(kOwner, id);
    // The key is worked out again by hand: SHA-256 over the fixed prefix, directly followed by the
    // owner, a colon and the trip id. Changing any of these would give every trip a new key, and
    // reminders under the old one could no longer be matched.
    const QByteArray hashed = QByteArray("wendl/journey-reminder/v1") + (kOwner + QStringLiteral(":") + id).toUtf8();
    EXPECT_EQ(key, QString::fromLatin1(QCryptographicHash::hash(hashed, QCryptographicHash::Sha256).toHex()));

    const QVariantMap map = NotificationController::journeyReminderPresentation(sender, kOwner, time.now(), *english(),
                                                                                key, 2, std::chrono::minutes(10));
    EXPECT_EQ(map.value(QStringLiteral("tag")).toString(), QStringLiteral("wendl:journey:") + key);
    EXPECT_EQ(map.value(QStringLiteral("channel")).toString(), QStringLiteral("arrival_check_in"));
    EXPECT_EQ(map.value(QStringLiteral("id")).toInt(), NotificationController::kJourneyId);
    // The presentation's time is the given time plus the last argument: ten minutes are
    // 600,000,000 microseconds.
    EXPECT_EQ(map.value(QStringLiteral("now")).toLongLong(), time.now().plusMicros(600'000'000).millis());
    const std::optional<NotificationActionContext> context =
        NotificationActionContext::parse(Json::parse(map.value(QStringLiteral("context")).toString().toStdString()));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->scope(), NotificationScope::journey);
    EXPECT_EQ(context->target(), key);
    EXPECT_EQ(context->reference(), id);
    EXPECT_EQ(context->revision(), 2);
    // Each label goes with its length in seconds, so 15 minutes become 900. The order counts,
    // because the whole list is compared.
    const NotificationOptions extensions{{english()->arrivalMinutes(15), 900},
                                         {english()->arrivalMinutes(30), 1800},
                                         {english()->arrivalMinutes(60), 3600}};
    EXPECT_EQ(context->extensions(), extensions);

    // Gives the text of the refusal, or an empty string if the presentation was made. It holds the
    // sender by reference, so it sees each change to the trip made between the calls.
    const auto changed = [&](const QString &givenKey, std::int64_t revision) {
        try {
            NotificationController::journeyReminderPresentation(sender, kOwner, time.now(), *english(), givenKey,
                                                                revision, wendl::Micros(0));
        } catch (const wendl::StateError &error) {
            return QString::fromUtf8(error.what());
        }
        return QString();
    };
    const QString refusal = QStringLiteral("Trip changed before reminder scheduling");
    // Four ways a trip can have moved on since the reminder was planned: a newer revision is asked
    // for, the key belongs to another trip, the trip is no longer active, or there is none. Each
    // alone is enough to refuse.
    EXPECT_EQ(changed(key, 3), refusal);
    EXPECT_EQ(changed(JourneyReminderService::key(kOwner, QString(24, QLatin1Char('d'))), 2), refusal);
    sender.trip = tripAt(2, wendl::ArrivalState::confirmed);
    EXPECT_EQ(changed(key, 2), refusal);
    sender.trip.reset();
    EXPECT_EQ(changed(key, 2), refusal);
}

TEST_F(NotificationControllerTest, MonitorAlarmsFollowTheirSessionAndEndWithTheController)
{
    // The guard tells the controller whether the session that raised the alarm is still the
    // current one.
    const auto always = [] { return true; };
    // The order matters here: the index is added to 890, so noise is 890, a lost link 891, a low
    // battery 892 and a critical one 893.
    const std::vector<std::pair<BabyMonitorAlarm, QString>> alarms{
        {BabyMonitorAlarm::noise, english()->babyMonitorDetected()},
        {BabyMonitorAlarm::linkLost, english()->babyMonitorLinkLost()},
        {BabyMonitorAlarm::lowBattery, english()->babyMonitorBatteryLow()},
        {BabyMonitorAlarm::criticalBattery, english()->babyMonitorBatteryCritical()}};
    for (std::size_t i = 0; i < alarms.size(); ++i) {
        EXPECT_TRUE(wendl::test::runDue(
            controller->showBabyMonitorAlarm(alarms[i].first, always, QStringLiteral("s1")), time));
        ASSERT_EQ(facility->shown.size(), i + 1);
        EXPECT_EQ(facility->shown[i].id, 890 + int(i));
        EXPECT_EQ(facility->shown[i].title, english()->babyMonitorTitle());
        EXPECT_EQ(facility->shown[i].body, alarms[i].second);
    }

    // The session stops being current while its toast is shown: the toast goes again.
    const auto untilShown = [this, count = facility->shown.size()] { return facility->shown.size() == count; };
    EXPECT_FALSE(wendl::test::runDue(
        controller->showBabyMonitorAlarm(BabyMonitorAlarm::noise, untilShown, QStringLiteral("s2")), time));
    EXPECT_EQ(facility->cancelled, std::vector<int>{890});
    EXPECT_FALSE(wendl::test::runDue(
        controller->showBabyMonitorAlarm(BabyMonitorAlarm::noise, [] { return false; }, QStringLiteral("s2")), time));

    facility->cancelled.clear();
    // Names one alarm of the right session, which cancels 891. The next call names no alarm,
    // meaning all of them, but a session that raised none, and so changes nothing.
    wendl::test::runDue(controller->clearBabyMonitorAlarms(BabyMonitorAlarm::linkLost, QStringLiteral("s1")), time);
    wendl::test::runDue(controller->clearBabyMonitorAlarms(std::nullopt, QStringLiteral("other")), time);
    EXPECT_EQ(facility->cancelled, std::vector<int>{891});

    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("m1"));
    close();
    // The rest: 890 went with the second session's toast, which took its place; the message
    // toast stays.
    EXPECT_EQ(facility->cancelled, (std::vector<int>{891, 892, 893}));
}

// Preparing succeeds without a native channel as long as the facility works and the guard agrees.
TEST_F(NotificationControllerTest, PreparationsAnswerTrueOnTheDesktopWhileAllowed)
{
    EXPECT_TRUE(wendl::test::runDue(controller->prepareBabyMonitorAlerts(), time));
    EXPECT_TRUE(wendl::test::runDue(controller->prepareBabyMonitorNotifications(), time));
    EXPECT_TRUE(wendl::test::runDue(controller->prepareFindingNotifications([] { return true; }), time));
    EXPECT_FALSE(wendl::test::runDue(controller->prepareFindingNotifications(nullptr), time));

    // A guard that said no once keeps the answer no, even when it would say yes later.
    int asked = 0;
    // The first question makes the counter 1 and the answer no. A second one would be answered
    // yes, so the count of 1 proves that the guard was not asked again.
    EXPECT_FALSE(wendl::test::runDue(controller->prepareFindingNotifications([&] { return ++asked > 1; }), time));
    EXPECT_EQ(asked, 1);
    // A guard that throws counts as a no, and the exception does not reach the caller.
    EXPECT_FALSE(wendl::test::runDue(controller->prepareFindingNotifications([]() -> bool {
        throw std::runtime_error("gone");
    }), time));

    // No facility: nothing can be prepared.
    close();
    // The factory lambda returns whatever facility is set when it is asked, so the new controller
    // gets this one. It answers false at once, which is a refusal and not the silence used
    // elsewhere.
    facility = std::make_shared<RecordingNotificationFacility>();
    facility->initializeAnswer = false;
    start();
    EXPECT_FALSE(wendl::test::runDue(controller->prepareBabyMonitorAlerts(), time));
    EXPECT_FALSE(wendl::test::runDue(controller->prepareFindingNotifications([] { return true; }), time));
}

// A message that arrives while history is being erased could put back on screen what the erasure
// removes, so its toast is dropped and not merely delayed.
TEST_F(NotificationControllerTest, AHistoryErasureKeepsNotificationsStampedBeforeItFromShowing)
{
    NotificationActionService actions(NotificationActionService::Collaborators{
        std::make_shared<PlatformNotificationActionBridge>(nullptr), [] { return true; }, [] { return kOwner; },
        [this] { return time.now(); },
        [](NotificationCommand) -> QCoro::Task<NotificationActionOutcome> { co_return NotificationActionOutcome::refused; },
        [](NotificationActionOutcome) { return QString(); }, [](std::exception_ptr) {}, time});
    env->actions = &actions;

    // Keeps the erasure running until the case completes it; the lambda's copy shares its state
    // with this one.
    wendl::Completer<void> erasing;
    const wendl::Future<void> erased = wendl::share(actions.duringHistoryErasure(
        [erasing]() -> QCoro::Task<> {
            const wendl::Future<void> held = erasing.future();
            co_await held;
        },
        NotificationScope::contact, QStringLiteral("bob-device"), std::nullopt));
    drive();
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("m1"));
    // The erasure is for one contact, yet a group message that arrives meanwhile is held back as
    // well.
    groupMessage(joinedGroup(QStringLiteral("g1")), post(QStringLiteral("p1")));
    EXPECT_TRUE(facility->shown.empty());

    erasing.complete();
    // Waits for the erasure itself to end and not just for its held step, since the next message
    // must be stamped after it.
    wendl::test::runDue(wendl::toTask(erased), time);
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("m2"));
    // One toast, for m2: the messages that came during the erasure are not caught up on
    // afterwards.
    EXPECT_EQ(facility->shown.size(), 1u);
    // The service is a local of this case, while the controller lives on until TearDown, so the
    // pointer must not remain.
    env->actions = nullptr;
}

TEST_F(NotificationControllerTest, SosUpdatesWithdrawOnlyTheSendersOwnEndedSos)
{
    close();
    channel = std::make_shared<ScriptedNotificationChannel>();
    channel->acceptPosts = false;
    start();
    privateMessage(QStringLiteral("Bob"), QStringLiteral("bob-device"), QStringLiteral("sos-1"), true);
    Message ended(time.now(), QStringLiteral("bob-device"), QStringLiteral("Bob"), false, kLocalDevice,
                  QStringLiteral("me"), QStringLiteral("sos-1"));
    ended.sos = true;
    ended.sosFinalStatus = wendl::AuthorUpdateStatus::resolved;
    env->stored.emplace(ended.uniqueId, ended);

    // An update that ends the SOS: a message of its own, with no final status, pointing at sos-1.
    // The ended state itself is in the stored row.
    Message update = ended;
    update.uniqueId = QStringLiteral("update-1");
    update.sosFinalStatus.reset();
    update.sosUpdate = wendl::AuthorUpdate{QStringLiteral("sos-1"), wendl::AuthorUpdateStatus::resolved};
    Message foreign = update;
    // The same update under another sender. Its reference is right, so the sender is the sole
    // reason to ignore it; otherwise anyone who knew the id could take down Bob's SOS.
    foreign.fromDeviceId = QStringLiteral("eve-device");
    wendl::test::runDue(controller->syncPrivateSos(foreign), time);
    EXPECT_TRUE(channel->calls(QStringLiteral("purge")).empty());
    EXPECT_TRUE(facility->cancelled.empty());

    wendl::test::runDue(controller->syncPrivateSos(update), time);
    EXPECT_EQ(facility->cancelled, std::vector<int>{1});
    Json message = post(QStringLiteral("g-sos"));
    message["sos"] = true;
    // This group SOS has already ended when it arrives, so it leads to a purge under the group's
    // own scope.
    message["sosFinalStatus"] = "falseAlarm";
    groupMessage(joinedGroup(QStringLiteral("g1")), message);
    const std::vector<Json> purges = channel->calls(QStringLiteral("purge"));
    ASSERT_EQ(purges.size(), 2u);
    EXPECT_EQ(purges[0], (Json{{"scope", "endedContact"}, {"target", "bob-device"}, {"reference", "sos-1"}}));
    EXPECT_EQ(purges[1], (Json{{"scope", "endedGroup"}, {"target", "g1"}, {"reference", "g-sos"}}));
}

namespace {

// The Bitchat part over the controller, with runtimes as opaque keys and its gates as fields.
class BitchatNotificationPartTest : public NotificationControllerTest {
protected:
    void SetUp() override
    {
        // The base comes first, because the part takes a reference to the controller that it
        // creates.
        NotificationControllerTest::SetUp();
        makePart();
    }
    // Builds a part over the present controller. A case that restarts the controller has to call
    // this again, since the part keeps its reference to the one it was built with.
    void makePart()
    {
        // The gates read the fixture's fields on every call, so a case can log out, hide a message
        // or open a conversation while a notice is on screen. The account and mesh identity are
        // fixed and match those that notice() fills in.
        part = std::make_shared<BitchatNotificationPart>(BitchatNotificationPart::Ports{
            *controller, [this] { return registered; }, [this] { return existing; },
            [this] { return env->allowed; }, [] { return kOwner; },
            [this](const BitchatPrivateNotice &n) { return hiddenIds.contains(n.messageId); },
            [this](const BitchatPrivateNotice &n) { return visibleNoise.contains(n.noise); },
            [] { return QStringLiteral("account-1"); }, [] { return QString(64, QLatin1Char('b')); },
            [this](BitchatNotificationTarget target) -> QCoro::Task<std::optional<QString>> {
                // Counted before any waiting, so a read that is still held is included.
                ++reads;
                if (hold) {
                    // The future is copied to a local because the case may reset hold while this
                    // coroutine is suspended.
                    const wendl::Future<void> held = hold->future();
                    co_await held;
                }
                const auto row = storedRows.find(target.messageId);
                // A row that is gone and a row whose sequence has changed are answered alike, with
                // nothing, so a tap for either opens no page.
                if (row == storedRows.end() || row->second.first != target.sequence) {
                    co_return std::nullopt;
                }
                co_return row->second.second;
            },
            [this](const BitchatNotificationTarget &t) { return visibleNoise.contains(t.noise); },
            [this](const BitchatNotificationTarget &target, const QString &nickname) {
                pages.append(target.pageTarget() + QLatin1Char('/') + nickname);
                return PageBuilder([](QObject *) -> QObject * { return nullptr; });
            }});
        // The controller keeps this callback, so a strong pointer would keep the part alive with
        // it. With a weak one, a tap after the part is gone is ignored.
        std::weak_ptr<BitchatNotificationPart> weak = part;
        controller->attachBitchatOpen([weak](Json payload) {
            if (const auto p = weak.lock()) {
                p->open(payload);
            }
        });
    }
    void TearDown() override
    {
        // The part takes its notification back through the controller, so it has to finish before
        // the controller is closed.
        wendl::test::runDue(part->close(), time);
        NotificationControllerTest::TearDown();
    }
    // Makes a notice that passes every gate. The message id follows from the sequence and the
    // peer's 64-character fingerprint from one repeated letter, so notices with the same letter
    // belong to one conversation.
    static BitchatNotificationPart::Notice notice(std::int64_t sequence, QChar peer = QLatin1Char('c'))
    {
        auto n = std::make_shared<BitchatPrivateNotice>();
        n->account = QStringLiteral("account-1");
        n->owner = QString(64, QLatin1Char('b'));
        n->persona = QStringLiteral("0123456789abcdef");
        n->noise = QString(64, peer);
        n->messageId = QStringLiteral("m%1").arg(sequence);
        n->body = QStringLiteral("secret text");
        n->nickname = QStringLiteral("Ann");
        n->sequence = sequence;
        n->guard = [] { return true; };
        return n;
    }
    // Without a runtime the notice comes from the registered one; passing another acts out a
    // notice from a runtime that is not, or no longer, in use.
    void take(const BitchatNotificationPart::Notice &n, const void *runtime = nullptr)
    {
        part->receive(n, runtime ? runtime : registered);
        drive();
    }
    // What is on screen: the one toast shown last and not taken back since.
    int onScreen() const
    {
        // Works because each replacement cancels the earlier toast before showing the next: three
        // shows and two cancels leave one.
        return int(facility->shown.size()) - int(facility->cancelled.size());
    }
    // Uses the same function that makes real payloads, so a tap in these cases carries what a
    // toast would. It dereferences the result and so needs a valid notice.
    QString payloadOf(const BitchatNotificationPart::Notice &n) const
    {
        return *bitchatNotificationPayload(kOwner, *n);
    }

    // Stored incoming messages by id: their sequence and the peer's nickname.
    std::map<QString, std::pair<std::int64_t, QString>> storedRows;
    // When set, reads of the history wait until it is completed; when empty, they answer at once.
    std::optional<wendl::Completer<void>> hold;
    int reads = 0;
    QStringList pages;
    // Just two distinct addresses: the part compares runtimes by pointer, so their content does
    // not matter.
    int runtimeA = 0;
    int runtimeB = 0;
    const void *registered = &runtimeA;
    std::vector<BitchatNotificationPart::Notice> existing;
    // Hidden goes by message id and visible by the peer's fingerprint, so one entry in
    // visibleNoise covers a whole conversation, both for notices and for taps.
    QSet<QString> hiddenIds;
    QSet<QString> visibleNoise;
    std::shared_ptr<BitchatNotificationPart> part;
};

} // namespace

TEST_F(BitchatNotificationPartTest, NoticesReplaceOneAnotherOnOneSlotAndTheHighestSequenceStays)
{
    const auto first = notice(1, QLatin1Char('c'));
    const auto second = notice(2, QLatin1Char('d'));
    const auto third = notice(3, QLatin1Char('e'));
    // Handed over as 1, 3, 2 without running the loop in between, so the last to arrive is not the
    // one that must stay.
    part->receive(first, registered);
    part->receive(third, registered);
    part->receive(second, registered);
    drive();
    EXPECT_EQ(part->shown(), third);
    ASSERT_FALSE(facility->shown.empty());
    const NotificationToast &last = facility->shown.back();
    EXPECT_EQ(last.id, NotificationController::kBitchatId);
    EXPECT_EQ(last.title, QStringLiteral("Wendloper"));
    EXPECT_EQ(last.body, english()->notificationPrivatePreview());
    EXPECT_EQ(last.payload, payloadOf(third));
    EXPECT_FALSE(last.body.contains(QStringLiteral("Ann")) || last.body.contains(QStringLiteral("secret")));
    // Replaced, never stacked: every earlier toast was taken back on the same slot first.
    EXPECT_EQ(onScreen(), 1);
    for (int id : facility->cancelled) {
        EXPECT_EQ(id, NotificationController::kBitchatId);
    }

    // A lower sequence of the same runtime is ignored; an equal one replaces.
    const std::size_t shows = facility->shown.size();
    // Sequence 0 is below the 3 on screen and is ignored. The next notice has 3 as well and
    // replaces it, so the comparison turns away lower numbers but not equal ones.
    take(notice(0));
    EXPECT_EQ(part->shown(), third);
    EXPECT_EQ(facility->shown.size(), shows);
    const auto same = notice(3, QLatin1Char('f'));
    take(same);
    EXPECT_EQ(part->shown(), same);
    EXPECT_EQ(onScreen(), 1);
    EXPECT_FALSE(part->refreshing());
}

TEST_F(BitchatNotificationPartTest, AttachingTakesTheHighestExistingNoticeAndOnlyTheRegisteredRuntimeCounts)
{
    const auto low = notice(4, QLatin1Char('c'));
    const auto high = notice(9, QLatin1Char('d'));
    const auto tie = notice(9, QLatin1Char('e'));
    // The highest sequence occurs twice. Among existing notices the first of them stays, whereas a
    // notice that is received later with an equal sequence replaces the one shown.
    existing = {low, high, tie};
    part->attachExisting();
    drive();
    EXPECT_EQ(part->shown(), high);
    ASSERT_EQ(facility->shown.size(), 1u);

    // A notice of a runtime the registry does not hold is dropped.
    take(notice(20), &runtimeB);
    EXPECT_EQ(part->shown(), high);

    // Once another runtime is registered, its notice takes the slot from the old runtime's.
    registered = &runtimeB;
    existing.clear();
    // Sequence 1 is lower than the 9 on screen but is accepted, because sequences are compared
    // within one runtime only.
    const auto other = notice(1, QLatin1Char('f'));
    take(other);
    EXPECT_EQ(part->shown(), other);
    EXPECT_EQ(onScreen(), 1);
}

TEST_F(BitchatNotificationPartTest, ANoticeThatMayNoLongerShowIsTakenBackAndDropped)
{
    struct Case {
        const char *name;
        std::function<void(BitchatPrivateNotice &)> change;
        std::function<void()> undo;
        // Hidden or on screen: retired for good.
        bool retired;
    };
    // Each case closes one gate on a notice that is already shown. Logging out drops the notice
    // without retiring it, while the other three mark it as retired.
    const std::vector<Case> cases{
        {"logged out", [this](auto &) { env->allowed = false; }, [this] { env->allowed = true; }, false},
        {"guard gone", [](auto &n) { n.guard = [] { return false; }; }, [] {}, true},
        {"hidden", [this](auto &n) { hiddenIds.insert(n.messageId); }, [this] { hiddenIds.clear(); }, true},
        {"on screen", [this](auto &n) { visibleNoise.insert(n.noise); }, [this] { visibleNoise.clear(); }, true},
    };
    // Rises from case to case, so each notice has its own message id and none could be turned away
    // as older than the last.
    std::int64_t sequence = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = notice(++sequence);
        take(n);
        ASSERT_EQ(part->shown(), n);
        const std::size_t cancels = facility->cancelled.size();
        c.change(*n);
        part->refresh();
        drive();
        EXPECT_EQ(part->shown(), nullptr);
        // The notice is forgotten and not merely taken off the screen, which is why reopening the
        // gate and refreshing below brings nothing back.
        EXPECT_EQ(part->latest(), nullptr);
        EXPECT_EQ(facility->cancelled.size(), cancels + 1);
        EXPECT_EQ(facility->cancelled.back(), NotificationController::kBitchatId);
        EXPECT_EQ(n->retired, c.retired);
        // Leaving the page or clearing the gate brings nothing back.
        c.undo();
        const std::size_t shows = facility->shown.size();
        part->refresh();
        drive();
        EXPECT_EQ(facility->shown.size(), shows);
        EXPECT_EQ(onScreen(), 0);
    }
}

TEST_F(BitchatNotificationPartTest, AFailedShowIsTakenBackAndLoggedByTypeAndTheNextRefreshTriesAgain)
{
    facility->failShows = true;
    const auto n = notice(1);
    take(n);
    EXPECT_EQ(part->shown(), nullptr);
    // A failed show leaves the notice as the latest while nothing counts as shown, and that
    // difference is what lets the next refresh try again.
    EXPECT_EQ(part->latest(), n);
    // The slot is cancelled even though the show failed, so nothing half shown can stay behind.
    EXPECT_EQ(facility->cancelled, std::vector<int>{NotificationController::kBitchatId});
    EXPECT_EQ(logged.filter(QStringLiteral("Bitchat notification unavailable (StateError)")).size(), 1);
    // The log names the error's type but leaves out its message text, which could carry private
    // content.
    EXPECT_FALSE(logged.join(QString()).contains(QStringLiteral("Toast refused")));
    EXPECT_FALSE(part->refreshing());

    facility->failShows = false;
    part->refresh();
    drive();
    EXPECT_EQ(part->shown(), n);
    // The failed attempt is not in the record, so this one toast is the retry.
    EXPECT_EQ(facility->shown.size(), 1u);
}

TEST_F(BitchatNotificationPartTest, UnavailableNotificationsShowNothingAndKeepTheNotice)
{
    // The part built in SetUp refers to the controller that is about to go, so it is closed first
    // and a new one is made after the restart.
    wendl::test::runDue(part->close(), time);
    close();
    facility->initializeAnswer = false;
    start();
    makePart();
    const auto n = notice(1);
    take(n);
    EXPECT_TRUE(facility->shown.empty());
    EXPECT_EQ(part->shown(), nullptr);
    // Unlike a closed gate, an unavailable facility does not drop the notice; it stays the latest
    // for a later refresh.
    EXPECT_EQ(part->latest(), n);
    EXPECT_FALSE(part->refreshing());
}

TEST_F(BitchatNotificationPartTest, ClosingTakesTheNotificationBackAndRetiresItsNoticesForGood)
{
    const auto n = notice(1);
    take(n);
    ASSERT_EQ(part->shown(), n);
    wendl::test::runDue(part->close(), time);
    EXPECT_EQ(facility->cancelled, std::vector<int>{NotificationController::kBitchatId});
    EXPECT_TRUE(n->retired);
    EXPECT_EQ(part->latest(), nullptr);
    EXPECT_EQ(part->shown(), nullptr);

    // After closing, a new notice, an attach and a refresh are each tried, and the counts below
    // show that none of them shows or cancels anything more.
    take(notice(2));
    part->attachExisting();
    part->refresh();
    drive();
    EXPECT_EQ(facility->shown.size(), 1u);
    EXPECT_EQ(facility->cancelled.size(), 1u);
}

TEST_F(BitchatNotificationPartTest, ATapOpensTheStoredConversationOnceAndAnythingElseNothing)
{
    controller->uiReady();
    drive();
    const auto n = notice(7);
    // The page target is made of the owner, the persona and the peer's fingerprint. The message id
    // is not in it, so all messages of a conversation lead to the same page.
    const QString target = QStringLiteral("bitchat:") + kOwner + QStringLiteral(":0123456789abcdef:") + n->noise;
    storedRows[n->messageId] = {7, QString()};

    // Refused before or after the history is read: nothing opens.
    const auto edited = [&](const char *key, Json value) {
        Json payload = wendl::json::parse(payloadOf(n));
        payload[key] = std::move(value);
        return wendl::json::writeString(payload);
    };
    // The first five can be turned away from the payload alone. The last two are well formed and
    // fail against the history: there is no row m-erased, and the stored row has sequence 7, not
    // 8.
    const std::vector<std::pair<const char *, QString>> refused{
        {"another account", edited("account", "account-2")},
        {"another mesh identity", edited("bitchatOwner", QString(64, QLatin1Char('d')).toStdString())},
        {"another device", edited("owner", "someone-else")},
        {"upper-case persona", edited("persona", "0123456789ABCDEF")},
        {"short fingerprint", edited("noise", QString(63, QLatin1Char('c')).toStdString())},
        {"erased message", edited("messageId", "m-erased")},
        {"changed sequence", edited("sequence", 8)},
    };
    for (const auto &[name, payload] : refused) {
        SCOPED_TRACE(name);
        facility->tap(payload);
        drive();
        EXPECT_TRUE(pages.isEmpty());
        EXPECT_TRUE(navigator.open.empty());
    }
    // A valid tap for a conversation that is already on screen opens nothing either.
    visibleNoise.insert(n->noise);
    facility->tap(payloadOf(n));
    drive();
    EXPECT_TRUE(pages.isEmpty());
    visibleNoise.clear();

    // Two quick taps read and open once, under "Bitchat" for a peer with no stored nickname.
    hold.emplace();
    // Some of the refused taps above have read the history too, so the count starts afresh.
    reads = 0;
    facility->tap(payloadOf(n));
    facility->tap(payloadOf(n));
    drive();
    hold->complete();
    // Removed after completing it, so that later reads answer at once.
    hold.reset();
    drive();
    EXPECT_EQ(reads, 1);
    // The notice itself carries the name Ann, so this title shows that the nickname comes from the
    // stored row.
    EXPECT_EQ(pages, QStringList{target + QStringLiteral("/Bitchat")});
    EXPECT_EQ(navigator.open.size(), 1u);
    // While that page is open, another tap opens no second one.
    facility->tap(payloadOf(n));
    drive();
    EXPECT_EQ(navigator.open.size(), 1u);

    // Closes the first page, since a tap for an open conversation pushes none. The entry stays in
    // the list, so the next page makes the size 2.
    navigator.open.front().complete(QVariant());
    drive();
    storedRows[n->messageId] = {7, QStringLiteral("Ann")};
    facility->tap(payloadOf(n));
    drive();
    EXPECT_EQ(pages.last(), target + QStringLiteral("/Ann"));
    EXPECT_EQ(navigator.open.size(), 2u);
}

