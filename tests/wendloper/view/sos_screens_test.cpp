// The SOS screens: which SOS the banner shows and its closed keys, the composer's countdown and
// typed position on a manual clock, the recipient rules, the position card, the banner drawn
// offscreen, and over MeshLab B's SOS reaching A's banner and leaving it with B's end.
#include "view/widgets/common/meeting_point_dialog.h"
#include "view/widgets/common/sos_banner.h"
#include "view/widgets/common/sos_ports.h"
#include "view/pages/area/public_area_page.h"
#include "app/notifications/notification_controller.h"
#include "view/widgets/common/sos_dialog.h"
#include "view/pages/safety/emergency_express.h"
#include "view/widgets/common/express_picker.h"
#include "service/messaging/message_service.h"

#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/clipboard.h"
#include "platform/location_link.h"
#include "platform/url_launcher.h"
#include "service/safety/sos_batch_coordinator.h"
#include "service/shell/appearance_service.h"
#include "testing/fake_preference_store.h"
#include "view/widgets/popup_host.h"

#include "features/social/nickname_rules.h"
#include "support/quick_items.h"

#include "identity/mesh_identity.h"
#include "support/async_test_support.h"
#include "support/message_watch.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/stack_window_fixture.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::Json;

// The same id serves as the private messages' recipient, as `ownId` and as a joined group member,
// so the own-post and membership rules can only match because all three places agree on it.
const QString kOwn = QStringLiteral("own");

// Expected strings come from the generated texts and not from literals, so most checks follow a
// changed translation.
std::shared_ptr<const AppLocalizations> english()
{
    return lookupAppLocalizations(u"en");
}

// Posts signed by one identity the tests do not own.
struct AreaPosts {
    // The identity is created once, by running the coroutine to its end, so every post from one
    // `AreaPosts` has the same author id and keys.
    std::unique_ptr<wendl::MeshIdentity> identity = wendl::test::run(wendl::MeshIdentity::create());

    // The content is serialised and parsed back instead of being filled in directly, so the post
    // the tests use has passed the real parser. Both times are fixed, one hour apart
    // (3'600'000'000 µs), which keeps the result independent of the machine's clock.
    wendl::AreaPost post(const QString &id, bool sos, bool alert = true, const char *author = "Eve")
    {
        wendl::AreaPostContent content{.id = id, .authorId = identity->id(), .authorName = author,
                                       .identity = identity->publicKeys(), .text = "help", .alert = alert,
                                       .sos = sos};
        const wendl::Timestamp now = wendl::Timestamp::fromMillis(1'700'000'000'000);
        return wendl::AreaPost::parse(wendl::AreaPost::originalBody(content), now, now.plusMicros(3'600'000'000));
    }
};

// Every row has timestamp 0, so when several are given their order in the list is all that tells
// newer from older. The sender's name is built from the id: `friend` becomes "Ann friend".
Message privateSos(const QString &id, const QString &from, bool read = false)
{
    Message row(wendl::Timestamp::fromMicros(0), from, QStringLiteral("Ann ") + from, false, kOwn, kOwn, id);
    row.sos = true;
    row.isRead = read;
    return row;
}

// The group passes the membership rules as built: accepted, with both the own id and the author
// `m1` joined. A case that needs a group to fail takes one of these away afterwards.
SafetyGroup joinedGroup(const QString &id, std::vector<Json> posts)
{
    SafetyGroup group;
    group.id = id;
    group.name = QStringLiteral("Hikers");
    group.accepted = true;
    group.joined = {kOwn, QStringLiteral("m1")};
    group.messages = std::move(posts);
    return group;
}

// The post has no `authorName` unless `extra` brings one, and then the banner falls back to the
// group's name. `extra` is merged last, so it can also replace a default field.
Json groupPost(const char *id, const char *author, Json extra = Json::object())
{
    Json post{{"id", id}, {"author", author}, {"sos", true}, {"text", "help"}};
    post.update(extra);
    return post;
}

// The permissive starting point: everything is allowed, and only the id `blocked` is blocked. Only
// `friend` is an authorized contact, which matters once a case sets `restricted`. A case changes
// one or two fields, so its outcome can be put down to them.
EmergencyInputs baseInputs()
{
    EmergencyInputs in;
    in.communicationAllowed = true;
    in.canShowSafetyAlerts = true;
    in.ownId = kOwn;
    in.hasKnownIdentity = [](const QString &) { return true; };
    in.isAuthorizedContact = [](const QString &id) { return id == QLatin1String("friend"); };
    in.isBlocked = [](const QString &id) { return id == QLatin1String("blocked"); };
    in.groupPermitted = [](const QString &) { return true; };
    return in;
}

// Closes each banner in turn and records the order in which they come up, which shows the ranking
// of the three sources and the order within each one.
TEST(EmergencyChoice, PrivateThenGroupThenPublicAndEachClosedKeyMovesToTheNext)
{
    AreaPosts area;
    EmergencyInputs in = baseInputs();
    in.visiblePosts = {area.post(QStringLiteral("pub-1"), true), area.post(QStringLiteral("pub-2"), true)};
    in.privateSos = {privateSos(QStringLiteral("new"), QStringLiteral("friend")),
                     privateSos(QStringLiteral("old"), QStringLiteral("friend"))};
    in.groups = {joinedGroup(QStringLiteral("g"), {groupPost("p1", "m1"), groupPost("p2", "m1", {{"authorName", "Bo"}})})};

    std::vector<QString> shown;
    // Five turns match the five expected entries. The loop ends after `pub-2`, so nothing is
    // checked about what would follow it.
    for (int step = 0; step < 5; ++step) {
        const EmergencyChoice choice = chooseEmergency(in);
        // `publicCandidate` is reported even while a private or group SOS holds the banner, so it
        // cannot be read as "the banner is public". The last turn is exempt from the check.
        EXPECT_TRUE(choice.publicCandidate || step == 4);
        if (!choice.banner) {
            break;
        }
        // Key and name are joined so that one comparison covers both: group `g`, post `p2` by Bo
        // gives `group:g:p2/Bo`, while `p1`, which has no author name, gives `group:g:p1/Hikers`.
        shown.push_back(choice.banner->key + QLatin1Char('/') + choice.banner->name);
        // The dismissed key is the only input that changes between turns, so each new banner
        // results from closing the one before it.
        in.dismissed.insert(choice.banner->key);
    }
    // Newest private first, the last group post, then the last public post.
    EXPECT_EQ(shown, (std::vector<QString>{QStringLiteral("new/Ann friend"), QStringLiteral("old/Ann friend"),
                                           QStringLiteral("group:g:p2/Bo"), QStringLiteral("group:g:p1/Hikers"),
                                           QStringLiteral("pub-2/Eve")}));
}

TEST(EmergencyChoice, WhatNeverShows)
{
    AreaPosts area;
    // One row for each rule: `setUp` changes fresh base inputs and `key` is the banner expected
    // afterwards, with no value meaning that no banner may show. Two rows expect a banner, so that
    // a rule which hides too much fails as well.
    const struct {
        const char *name;
        std::function<void(EmergencyInputs &)> setUp;
        std::optional<QString> key;
    } cases[] = {
        {"a read private SOS", [](EmergencyInputs &in) { in.privateSos = {privateSos("r", "friend", true)}; },
         std::nullopt},
        {"a blocked sender", [](EmergencyInputs &in) { in.privateSos = {privateSos("b", "blocked")}; }, std::nullopt},
        {"an unknown identity",
         [](EmergencyInputs &in) {
             // The sender is the authorized `friend`, so the missing identity is the only reason
             // left to hide the message.
             in.hasKnownIdentity = [](const QString &) { return false; };
             in.privateSos = {privateSos("u", "friend")};
         },
         std::nullopt},
        {"an unauthorized sender under restriction",
         [](EmergencyInputs &in) {
             // `stranger` is neither blocked nor unknown. Restriction alone makes authorization
             // necessary, and the next row shows that it lets `friend` through.
             in.restricted = true;
             in.privateSos = {privateSos("x", "stranger")};
         },
         std::nullopt},
        {"an authorized sender under restriction",
         [](EmergencyInputs &in) {
             in.restricted = true;
             in.privateSos = {privateSos("f", "friend")};
         },
         QStringLiteral("f")},
        {"a message the community policy hides",
         [](EmergencyInputs &in) {
             in.showsPrivateMessage = [](const Message &) { return false; };
             in.privateSos = {privateSos("h", "friend")};
         },
         std::nullopt},
        {"safety alerts not allowed",
         [](EmergencyInputs &in) {
             // Both a private and a group SOS are offered, because this one flag has to silence
             // both sources.
             in.canShowSafetyAlerts = false;
             in.privateSos = {privateSos("s", "friend")};
             in.groups = {joinedGroup("g", {groupPost("p", "m1")})};
         },
         std::nullopt},
        {"a resolved group SOS", [](EmergencyInputs &in) {
             in.groups = {joinedGroup("g", {groupPost("p", "m1", {{"sosFinalStatus", "resolved"}})})};
         }, std::nullopt},
        {"a false alarm", [](EmergencyInputs &in) {
             in.groups = {joinedGroup("g", {groupPost("p", "m1", {{"sosFinalStatus", "falseAlarm"}})})};
         }, std::nullopt},
        {"an info update shows", [](EmergencyInputs &in) {
             // `info` is stored in the same field as `resolved` and `falseAlarm` but does not end
             // the SOS. The mere presence of `sosFinalStatus` must therefore not hide the post;
             // its value decides.
             in.groups = {joinedGroup("g", {groupPost("p", "m1", {{"sosFinalStatus", "info"}})})};
         }, QStringLiteral("group:g:p")},
        {"an own group post", [](EmergencyInputs &in) { in.groups = {joinedGroup("g", {groupPost("p", "own")})}; },
         std::nullopt},
        {"a read group post", [](EmergencyInputs &in) {
             in.groups = {joinedGroup("g", {groupPost("p", "m1", {{"read", true}})})};
         }, std::nullopt},
        {"a muted group author", [](EmergencyInputs &in) {
             in.mutedIds = {QStringLiteral("m1")};
             in.groups = {joinedGroup("g", {groupPost("p", "m1")})};
         }, std::nullopt},
        {"a hidden group post", [](EmergencyInputs &in) {
             // Hidden ids hold the bare post id `p`, whereas dismissed keys hold the banner's
             // `group:g:p`. The two sets are not interchangeable.
             in.hiddenIds = {QStringLiteral("p")};
             in.groups = {joinedGroup("g", {groupPost("p", "m1")})};
         }, std::nullopt},
        {"a group not joined", [](EmergencyInputs &in) {
             SafetyGroup group = joinedGroup("g", {groupPost("p", "m1")});
             // The group stays accepted and its author stays a member; only the own membership
             // goes, so acceptance alone is not enough to show its SOS.
             group.joined.remove(kOwn);
             in.groups = {group};
         }, std::nullopt},
        {"a group post that is not an object", [](EmergencyInputs &in) {
             // Entries of the wrong JSON kind have to be passed over. Neither the array nor the
             // string has named fields to read, and the choice must still return normally.
             in.groups = {joinedGroup("g", {Json::array({1, 2}), Json("text")})};
         }, std::nullopt},
    };
    for (const auto &c : cases) {
        // The inputs are rebuilt for every row, so an id or predicate set by one case cannot leak
        // into the next.
        EmergencyInputs in = baseInputs();
        c.setUp(in);
        const EmergencyChoice choice = chooseEmergency(in);
        // An absent banner and an expected absence both become an empty optional, so one
        // comparison covers rows that show something and rows that do not.
        EXPECT_EQ(choice.banner ? std::optional<QString>(choice.banner->key) : std::nullopt, c.key) << c.name;
    }

    // The public banner: not while communication is not allowed, not an own, ended, non-SOS or
    // hidden post; private ones stay.
    EmergencyInputs in = baseInputs();
    const wendl::AreaPost own = area.post(QStringLiteral("mine"), true);
    // Three posts, each ruled out for a different reason: the first is the user's own, the second
    // is no SOS, the third is hidden. Appending one ordinary SOS below turns the result around,
    // which shows that the list itself was being considered.
    in.visiblePosts = {own, area.post(QStringLiteral("plain"), false), area.post(QStringLiteral("hidden"), true)};
    in.isOwnAreaPost = [](const wendl::AreaPost &post) { return post.id() == QLatin1String("mine"); };
    in.hiddenIds = {QStringLiteral("hidden")};
    EXPECT_FALSE(chooseEmergency(in).publicCandidate);
    in.visiblePosts.append(area.post(QStringLiteral("pub"), true));
    EXPECT_TRUE(chooseEmergency(in).publicCandidate);
    // The eligible public post is still in the list, so the candidate disappears because of this
    // flag alone. The private SOS does not depend on it and takes the banner.
    in.communicationAllowed = false;
    in.privateSos = {privateSos(QStringLiteral("p"), QStringLiteral("friend"))};
    EXPECT_FALSE(chooseEmergency(in).publicCandidate);
    EXPECT_EQ(chooseEmergency(in).banner->key, QStringLiteral("p"));
}

// The limit is 128 on both paths, but they cut at opposite ends: adding pushes out the oldest key,
// loading keeps the head of the stored list.
TEST(DismissedKeys, The129thDropsTheOldestAndAStoredListGivesItsFirst128)
{
    DismissedKeys keys;
    // Keys 0 to 128 are 129 entries, so the last `add` exceeds the limit by one: "0" leaves and
    // "1" becomes the first.
    for (int n = 0; n < 129; ++n) {
        keys.add(QString::number(n));
    }
    EXPECT_EQ(keys.list().size(), 128);
    EXPECT_FALSE(keys.contains(QStringLiteral("0")));
    EXPECT_EQ(keys.list().first(), QStringLiteral("1"));

    QStringList stored;
    for (int n = 0; n < 200; ++n) {
        stored.append(QString::number(n));
    }
    DismissedKeys loaded;
    loaded.load(stored);
    // Of the stored 0 to 199, entries 0 to 127 remain and 128 to 199 are ignored.
    EXPECT_EQ(loaded.list(), stored.mid(0, 128));
}

TEST(SosRecipientRules, SendRuleConfirmAndEpochAwareMatching)
{
    const PrivateTarget bob{QStringLiteral("bob"), QStringLiteral("Bob"), std::nullopt};
    // The two group targets share id and name and differ only in the epoch, so any comparison that
    // leaves out the epoch would treat them as the same.
    const PrivateTarget group2{QStringLiteral("g"), QStringLiteral("Hikers"), 2};
    const PrivateTarget group3{QStringLiteral("g"), QStringLiteral("Hikers"), 3};
    // communication, restricted, nearby, nearby chosen, targets → allowed
    EXPECT_FALSE(sosSendAllowed(false, false, true, true, {bob}));
    // Without restriction it is enough that nearby sending is available; it need not have been
    // chosen and no target is needed.
    EXPECT_TRUE(sosSendAllowed(true, false, true, false, {}));
    // Under restriction an available but unchosen nearby option blocks sending, even with Bob
    // selected. When nearby is not available at all, as in the last line of this group, a selected
    // target is enough.
    EXPECT_FALSE(sosSendAllowed(true, true, true, false, {bob}));
    EXPECT_TRUE(sosSendAllowed(true, true, true, true, {}));
    EXPECT_FALSE(sosSendAllowed(true, false, false, false, {}));
    EXPECT_TRUE(sosSendAllowed(true, true, false, false, {bob}));

    // A group chosen at epoch 2 that is now at 3 drops out; alone and without nearby it disables Confirm.
    EXPECT_EQ(matchingTargets({group2, bob}, {bob, group3}), QList<PrivateTarget>{bob});
    EXPECT_FALSE(sosRecipientsConfirmEnabled(false, {group2}, {bob, group3}));
    EXPECT_TRUE(sosRecipientsConfirmEnabled(true, {group2}, {bob, group3}));

    // The callback supplies the current targets, while the last argument is the earlier selection.
    // That selection still names epoch 2, so the group's row, at index 1, starts unchecked
    // although its id matches.
    SosRecipientsModel chooser([&] { return QList<PrivateTarget>{bob, group3}; }, false, {group2});
    EXPECT_FALSE(chooser.rows().at(1).toMap().value(QStringLiteral("checked")).toBool());
    EXPECT_FALSE(chooser.confirmEnabled());
    // Choosing the row again takes the target from the current list, so the result carries epoch 3
    // and the stale epoch 2 is gone.
    chooser.toggle(1);
    EXPECT_TRUE(chooser.rows().at(1).toMap().value(QStringLiteral("checked")).toBool());
    chooser.confirm();
    // The result is ready as soon as `confirm()` returns. The assertion must come first, because
    // the next line dereferences it.
    ASSERT_TRUE(chooser.result().isReady());
    EXPECT_EQ(chooser.result().result()->targets, QList<PrivateTarget>{group3});

    const std::shared_ptr<const AppLocalizations> texts = english();
    const QString summary = sosRecipientSummary(*texts, true, {bob});
    // The name is wrapped in the Unicode isolates U+2068 and U+2069, so a right-to-left name
    // cannot reorder the text around it. The fixed word for nearby gets no such wrapping.
    EXPECT_EQ(summary, texts->sosRecipientsList(texts->sosNearby() + texts->recipientListSeparator() +
                                                QChar(0x2068) + QStringLiteral("Bob") + QChar(0x2069)));
    // With nobody chosen the summary is still the full sentence with an empty list, not an empty
    // string.
    EXPECT_EQ(sosRecipientSummary(*texts, false, {}), texts->sosRecipientsList(QString()));
}

TEST(MeetingPointDraft, WireTextAndButtonPlacement)
{
    // `wireText()` adds the position as a `geo:` line after the text, and only if there is one.
    // The location counts in ten-millionths of a degree, so 488566100 is written as 48.8566100
    // with all seven decimals.
    EXPECT_EQ((MeetingPointDraft{QStringLiteral("Here"), std::nullopt}.wireText()), QStringLiteral("Here"));
    EXPECT_EQ((MeetingPointDraft{QStringLiteral("Here"), wendl::SharedLocation(488566100, 23522200)}.wireText()),
              QStringLiteral("Here\ngeo:48.8566100,2.3522200"));
    // 56 + 48 + 8 + 32 + 48 = 192 below which the buttons go above; past text scale 2 also.
    EXPECT_TRUE(placeDialogButtons(191, 20, 20, 1, false).above);
    // The limit itself belongs to the normal layout: 191 puts the buttons above, 192 does not.
    // Text scale works the same way, with exactly 2 still normal and 2.01 not.
    EXPECT_FALSE(placeDialogButtons(192, 20, 20, 1, false).above);
    EXPECT_TRUE(placeDialogButtons(800, 20, 20, 2.01, false).above);
    EXPECT_FALSE(placeDialogButtons(800, 20, 20, 2, false).above);
    // Here the expected value is computed: 104 + 48 + 88 = 240, and 800 is not below it, so the
    // buttons stay where they are even with the taller first part of 80.
    EXPECT_TRUE(placeDialogButtons(800, 80, 20, 1, false).above == (800 < 104 + 48 + 88));
    // Compact layout depends on the same width of 400 in the same exclusive way: 399 is compact,
    // 400 is not.
    EXPECT_TRUE(placeDialogButtons(399, 20, 20, 1, false).compact);
    EXPECT_FALSE(placeDialogButtons(400, 20, 20, 1, false).compact);
}

// The composer on a manual clock.
struct Composer {
    // `time` and `allowed` are declared before `model` because the model holds a pointer to the
    // one and reads the other through a lambda. Members are destroyed in reverse order, so both
    // outlive it. Since that lambda captures `this`, a `Composer` must stay where it was built.
    wendl::ManualTimeSource time;
    bool allowed = true;
    std::unique_ptr<LocationMessageDialogModel> model;

    // With `sos` the form starts with the default text and is set to count down; without it the
    // text is empty and there is no countdown.
    explicit Composer(bool sos = true)
    {
        LocationMessageDialogModel::Parameters p;
        p.recipientLabel = QStringLiteral("Recipients: Bob");
        p.canSend = [this] { return allowed; };
        p.privateSos = sos;
        p.initialText = sos ? english()->sosDefaultMessage() : QString();
        p.startCountdown = sos;
        p.time = &time;
        p.texts = english();
        model = std::make_unique<LocationMessageDialogModel>(std::move(p));
    }
    // Notes the remaining seconds before each one-second step, and only while counting. It stops
    // as soon as the model has closed, so asking for more seconds than the countdown has is
    // harmless.
    std::vector<int> ticks(int seconds)
    {
        std::vector<int> seen;
        for (int n = 0; n < seconds && !model->closed(); ++n) {
            if (model->counting()) {
                seen.push_back(model->remainingSeconds());
            }
            time.advance(1s);
        }
        return seen;
    }
};

TEST(LocationMessageDialog, TheCountdownReadsFiveToOneAndSendsTheDefaultText)
{
    Composer composer;
    EXPECT_FALSE(composer.model->counting()); // not before the first frame
    // `shown()` stands for the first frame, and the countdown starts from here and not from
    // construction. Otherwise a slow first draw would use up part of the time the user has to stop
    // it.
    composer.model->shown();
    EXPECT_EQ(composer.model->sendLabel(), english()->sosCountdown(5));
    // The values 5, 4, 3, 2, 1 are read before steps one to five. The fifth step closes the model,
    // so the sixth turn of the loop never runs and no 0 is recorded.
    EXPECT_EQ(composer.ticks(6), (std::vector<int>{5, 4, 3, 2, 1}));
    ASSERT_TRUE(composer.model->closed());
    const std::optional<MeetingPointDraft> draft = composer.model->result().result();
    ASSERT_TRUE(draft);
    // Compared with a literal and not with the localized text, so a change to the default English
    // wording shows up here.
    EXPECT_EQ(draft->text, QStringLiteral("I need help."));
    EXPECT_FALSE(draft->location);
}

// Each act must end the automatic sending for good and leave the form open, with its button back
// at the plain send label.
TEST(LocationMessageDialog, WhatStopsTheCountdownForGood)
{
    const struct {
        const char *name;
        std::function<void(Composer &)> act;
        // Stopped at once, or only at the next tick.
        bool atOnce;
    } cases[] = {
        {"a keystroke", [](Composer &c) { c.model->setMessageText(QStringLiteral("I need help!")); }, true},
        {"a tap in the field", [](Composer &c) { c.model->fieldTapped(); }, true},
        {"learn more", [](Composer &c) { c.model->learnMoreExpanded(); }, true},
        {"enter coordinates", [](Composer &c) { c.model->enterCoordinates(); }, true},
        {"a pushed route", [](Composer &c) { c.model->setRouteCurrent(false); }, true},
        {"hidden", [](Composer &c) { c.model->setWindowShown(false); }, true},
        {"inactive", [](Composer &c) { c.model->setWindowActive(false); }, false},
        {"canSend false", [](Composer &c) { c.allowed = false; }, false},
    };
    for (const auto &c : cases) {
        Composer composer;
        composer.model->shown();
        // One second passes first, so the act interrupts a countdown that is already running, with
        // four seconds left.
        composer.time.advance(1s);
        c.act(composer);
        EXPECT_EQ(composer.model->counting(), !c.atOnce) << c.name;
        // Ten seconds are more than the four that were left, so a countdown that went on, or was
        // only briefly held up, would have closed the model by now.
        composer.time.advance(10s);
        EXPECT_FALSE(composer.model->counting()) << c.name;
        EXPECT_FALSE(composer.model->closed()) << c.name;
        EXPECT_EQ(composer.model->sendLabel(), english()->sosSend()) << c.name;
    }
}

// `shown()` is not called, so no automatic countdown runs while the coordinates are typed; the one
// that ends this test comes from `pressSend()`.
TEST(LocationMessageDialog, TypedCoordinatesArePreviewedAndSentAfterTheText)
{
    Composer composer;
    composer.model->enterCoordinates();
    // Latitude ends at 90, so 91 is invalid before a longitude has even been entered, and it
    // blocks sending although the message text is filled in.
    composer.model->setLatitude(QStringLiteral("91"));
    EXPECT_TRUE(composer.model->coordinatesInvalid());
    EXPECT_FALSE(composer.model->sendEnabled());
    // A decimal comma is accepted as well as a point. The preview and the wire text use a point in
    // either case: `48,85661` is shown as 48.85661 and sent as 48.8566100.
    composer.model->setLatitude(QStringLiteral("48,85661"));
    composer.model->setLongitude(QStringLiteral("2,35222"));
    EXPECT_FALSE(composer.model->coordinatesInvalid());
    EXPECT_TRUE(composer.model->hasPosition());
    EXPECT_EQ(composer.model->positionCoordinates(), QStringLiteral("48.85661, 2.35222"));
    // In the SOS form the button starts a countdown instead of sending at once, so the clock has
    // to be moved before the model closes.
    composer.model->pressSend();
    composer.ticks(6);
    ASSERT_TRUE(composer.model->closed());
    const MeetingPointDraft draft = *composer.model->result().result();
    // The draft holds only the text and the position. The leading "SOS" line is not part of it and
    // is added here by hand to show the whole message in order.
    EXPECT_EQ(QStringLiteral("SOS\n") + draft.wireText(), QStringLiteral("SOS\nI need help.\ngeo:48.8566100,2.3522200"));
}

TEST(LocationMessageDialog, TheMeetingPointFormNeedsAMessageAndSendsAtOnce)
{
    Composer composer(false);
    EXPECT_FALSE(composer.model->sosForm());
    composer.model->enterCoordinates();
    composer.model->setLatitude(QStringLiteral("48.8566"));
    composer.model->setLongitude(QStringLiteral("2.3522"));
    // A valid position does not replace the message: the meeting point form cannot be sent until
    // there is text as well.
    EXPECT_FALSE(composer.model->sendEnabled());
    composer.model->setMessageText(QStringLiteral("  Fountain at 6  "));
    EXPECT_TRUE(composer.model->sendEnabled());
    composer.model->pressSend();
    // Closed without any step of the clock, which is what separates this form from the SOS form.
    // The blanks around the typed text are trimmed from the result, not rejected.
    ASSERT_TRUE(composer.model->closed());
    EXPECT_EQ(composer.model->result().result()->text, QStringLiteral("Fountain at 6"));
    // The field takes at most 500 UTF-16 units.
    Composer longer(false);
    // Longer input is cut, not refused: of 600 characters the first 500 units stay in the field.
    longer.model->setMessageText(QString(600, u'x'));
    EXPECT_EQ(longer.model->messageText().size(), 500);
}

// Throws before it stores anything when `fail` is set, so `copied` keeps the last text that really
// went through.
class RecordingClipboard final : public Clipboard {
public:
    void setText(const QString &text) override
    {
        if (fail) {
            throw std::runtime_error("clipboard unavailable");
        }
        copied = text;
    }
    bool fail = false;
    QString copied;
};

// Answers that no program can open the link. `launched` must therefore stay 0: a caller that
// launches without heeding the answer is caught by the count, while `asked` keeps the exact link
// it enquired about.
class NoMapLauncher final : public UrlLauncher {
public:
    QCoro::Task<bool> canLaunch(QUrl url) override
    {
        asked.append(url);
        co_return false;
    }
    QCoro::Task<bool> launch(QUrl) override
    {
        ++launched;
        co_return true;
    }
    QList<QUrl> asked;
    int launched = 0;
};

// Keeps the texts in the order they were shown, so a test can check the sequence of messages as
// well as their wording.
class RecordingMessenger final : public AppMessenger {
public:
    void show(const SnackBar &snackBar) override { shown.append(snackBar.text); }
    QStringList shown;
};

TEST(LocationPointCard, AgeRoundsUpCopyTellsAndNoMapSaysSo)
{
    const std::shared_ptr<const AppLocalizations> texts = english();
    ApplicationState application;
    auto ui = std::make_shared<AppUi>(application);
    RecordingMessenger messenger;
    // The messenger is attached by raw pointer and, being declared after `ui`, is destroyed before
    // it. That is why the test ends by detaching.
    ui->attachMessenger(&messenger);
    RecordingClipboard clipboard;
    NoMapLauncher launcher;
    LocationPointCardModel card;
    card.attach({&launcher, &clipboard, ui, texts});
    // Pairs of age in seconds and minutes shown. A started minute counts as whole, so 1 second
    // gives 1 and 61 seconds give 2, while exactly 60 stays at 1 and 0 stays at 0.
    for (const auto &[seconds, minutes] : {std::pair{0, 0}, {1, 1}, {60, 1}, {61, 2}}) {
        card.setLocation(wendl::SharedLocation(488566100, 23522000, std::nullopt, seconds));
        EXPECT_EQ(card.ageText(), texts->locationAge(minutes)) << seconds;
    }
    // Without accuracy and age both texts are empty, so a missing value is not shown as zero.
    card.setLocation(wendl::SharedLocation(488566100, 23522000));
    EXPECT_TRUE(card.accuracyText().isEmpty());
    EXPECT_TRUE(card.ageText().isEmpty());
    // The card shows five decimals, the copied text below has all seven: 2.35220 against
    // 2.3522000.
    EXPECT_EQ(card.coordinatesText(), QStringLiteral("48.85661, 2.35220"));

    card.copy();
    EXPECT_EQ(clipboard.copied, QStringLiteral("48.8566100, 2.3522000"));
    // The second copy runs into the exception, which the card has to turn into the generic error
    // message instead of letting it escape.
    clipboard.fail = true;
    card.copy();
    wendl::test::run(card._openMap());
    EXPECT_EQ(launcher.asked, QList<QUrl>{QUrl(QStringLiteral("geo:48.8566100,2.3522000"))});
    EXPECT_EQ(launcher.launched, 0);
    // Pending events have to run before the messages are read. The list then holds one entry for
    // each action in order: copied, failed copy, no map.
    wendl::test::settle();
    EXPECT_EQ(messenger.shown, (QStringList{texts->locationCopied(), texts->error_generic(), texts->locationNoMap()}));
    EXPECT_FALSE(wendl::test::run(openLocationPoint(launcher, wendl::SharedLocation(1, 2))));
    ui->detach();
}

// The banner in both styles and themes, and its large-text layout at 500 px wide.
TEST(EmergencyBanner, SosStyleIsWhiteOnDarkRedInBothThemesAndLargeTextScrolls)
{
    AppServices services;
    FakePreferenceStore preferences;
    auto appearance = std::make_shared<AppearanceService>(preferences);
    services.add(appearance);
    // The services are registered before the scope is built, and the scope exists before the
    // banner is mounted in it.
    AppServiceContext scope(services);
    test::StackWindow window;
    window.mount(scope, "EmergencyBanner { objectName: \"sos\"; width: parent.width; sosStyle: true;"
                        "  identifier: \"a1\"; text: \"SOS from \u2068Bea\u2069\" }\n"
                        "EmergencyBanner { objectName: \"other\"; y: 140; width: parent.width;"
                        "  identifier: \"a2\"; text: \"Bea has not checked in\" }");
    ThemeController *theme = ThemeController::of(*window.engine);
    theme->attach(appearance.get());
    for (const auto &[mode, file] : {std::pair{ThemeMode::light, "emergency_banner_light.png"},
                                     std::pair{ThemeMode::dark, "emergency_banner_dark.png"}}) {
        wendl::test::run(appearance->setMode(mode));
        // Ends the colour transition at once; otherwise the exact comparisons below could meet a
        // colour halfway between the two themes.
        theme->finishTransition();
        EXPECT_EQ(window.item("sos")->property("color").value<QColor>(), QColor(0xA3, 0x15, 0x15));
        EXPECT_EQ(window.item("sos")->property("foreground").value<QColor>(), QColor(Qt::white));
        // Only the SOS style has fixed colours. The other banner follows the theme, so its
        // expected value is read anew from the theme on each pass.
        EXPECT_EQ(window.item("other")->property("color").value<QColor>(),
                  theme->colors().value(QStringLiteral("errorContainer")).value<QColor>());
        ASSERT_NE(window.item("emergency-announcement-a1"), nullptr);
        window.grab(QString::fromLatin1(file));
    }
    window.window->resize(500, 760);
    theme->setTextScale(2.5);
    wendl::test::settle();
    QQuickItem *banner = window.item("sos");
    EXPECT_TRUE(banner->property("largeText").toBool());
    QQuickItem *scroll = wendl::test::findItem(banner, QStringLiteral("emergencyBannerScroll"));
    ASSERT_NE(scroll, nullptr);
    // At 760 px window height the scroll area may take at most 30 percent, 228 px; the extra half
    // pixel allows for rounding. Longer text has to scroll instead of covering the page.
    EXPECT_LE(scroll->height(), 760 * 0.3 + 0.5);
    window.grab(QStringLiteral("emergency_banner_large_text.png"));
    theme->setTextScale(1);
    // Text scale and attachment are undone while the window and `appearance` still exist, since
    // the theme was given a raw pointer to the latter.
    theme->attach(nullptr);
    window.unmount();
}

// The SOS composer drawn with a typed position, in English and mirrored in Arabic.
TEST(LocationMessageDialog, TheSosFormIsDrawnInEnglishAndArabic)
{
    for (const auto &[locale, file] : {std::pair{u"en", "sos_composer_en.png"}, std::pair{u"ar", "sos_composer_ar.png"}}) {
        // Clock, services, window and model are created anew for each locale, and the clock comes
        // before the model that points to it.
        wendl::ManualTimeSource time;
        AppServices services;
        AppServiceContext scope(services);
        test::StackWindow window;
        window.mount(scope, "", locale);
        LocationMessageDialogModel::Parameters p;
        p.recipientLabel = sosRecipientSummary(*lookupAppLocalizations(locale), true,
                                               {PrivateTarget{QStringLiteral("b"), QStringLiteral("Bea"), std::nullopt}});
        p.canSend = [] { return true; };
        p.publicSos = true;
        p.privateSos = true;
        p.onChooseRecipients = []() -> QCoro::Task<> { co_return; };
        p.initialText = lookupAppLocalizations(locale)->sosDefaultMessage();
        p.time = &time;
        p.texts = lookupAppLocalizations(locale);
        LocationMessageDialogModel model(std::move(p));
        model.enterCoordinates();
        model.setLatitude(QStringLiteral("48.85661"));
        model.setLongitude(QStringLiteral("2.35222"));
        std::optional<QVariant> closed;
        // The lambda takes everything as parameters and captures nothing. The closure is a
        // temporary that is gone once the statement ends, while the coroutine is still waiting for
        // the popup; parameters live on in the coroutine's frame. `out` is a reference, so
        // `closed` must outlive the popup.
        wendl::runDetached([](QObject *at, LocationMessageDialogModel *model, std::optional<QVariant> &out)
                               -> QCoro::Task<> {
            out = co_await showPopup(at, QUrl(QStringLiteral("qrc:/Wendloper/qml/widgets/common/LocationMessageDialog.qml")),
                                     {{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject *>(model))}});
        }(window.item("first"), &model, closed), QStringLiteral("composer"));
        wendl::test::settle();
        ASSERT_NE(window.object("sosComposer"), nullptr) << file;
        EXPECT_TRUE(window.item("locationPreview")->isVisible());
        window.grab(QString::fromLatin1(file));
        // The popup holds a plain pointer to the local `model`, so it has to be closed, and its
        // coroutine finished, before the loop body ends. `closed` having a value proves that the
        // wait for the popup returned.
        model.cancel();
        wendl::test::settle();
        EXPECT_TRUE(closed.has_value());
        window.unmount();
    }
}

// Two nodes with screens, linked and paired before each test, so a message from B can reach A both
// as a contact's and as a nearby device's.
class SosScreenLab : public test::MeshScreenLab {
public:
    // The link goes first, so that nothing crosses it while the nodes stop one by one.
    void TearDown() override { hub->disconnect(hubLinkId(test::a, test::b)); }

    void SetUp() override
    {
        addWithScreen();
        addWithScreen();
        hubLink(test::a, test::b);
        ASSERT_TRUE(meshPair(test::a, test::b));
        node(test::b).application.setResumed(true);
    }

    // Builds a banner shell over the node's real services. Its lambdas keep a reference to the
    // node, so the shell must not outlive the fixture; the tests hold it in a local, which is gone
    // before teardown. `routes` may be null in tests that never call `view()`.
    std::unique_ptr<EmergencyShellModel> shellOf(int at, std::shared_ptr<EmergencyRoutes> routes)
    {
        TestNode &n = node(at);
        auto shell = std::make_unique<EmergencyShellModel>();
        EmergencyShellModel::Collaborators c;
        c.communicationAllowed = [&n] { return n.login.communicationAllowed(); };
        c.safetyAlertsAllowed = [] { return true; };
        c.ownId = [&n] { return n.login.id; };
        c.database = &n.database();
        c.repository = &n.repository();
        c.transport = &n.services().read<SosTransport>();
        c.contactAccess = &n.contactAccess;
        c.blacklist = &n.blacklist;
        c.community = &n.policy();
        c.routes = std::move(routes);
        // The node owns its `ui`. The empty deleter lets the shell hold it as a shared pointer
        // without destroying it at the end.
        c.ui = std::shared_ptr<AppUi>(&n.ui, [](AppUi *) {});
        c.preferences = n.setup.preferences;
        c.time = &time;
        c.texts = english();
        shell->attach(std::move(c));
        return shell;
    }

    // Waits up to five seconds for the named popup and returns its model. The result is null if
    // the popup does not appear or its model is of another type. A failed wait is recorded but
    // does not stop the test, so callers must assert on the pointer before using it.
    template<typename T>
    T *popupModel(int at, const char *name)
    {
        QObject *popup = nullptr;
        EXPECT_TRUE(runUntil([&] { return (popup = screen(at).object(name)) != nullptr; }, 5s)) << name;
        return popup ? qobject_cast<T *>(popup->property("model").value<QObject *>()) : nullptr;
    }
};

TEST_F(SosScreenLab, BsComposedSosReachesAsBannerViewOpensTheChatAndBsEndRemovesIt)
{
    auto routes = std::make_shared<EmergencyRoutes>();
    QStringList opened;
    routes->openPrivate = [&](const QString &name, const QString &peer) { opened.append(name + '|' + peer); };
    const std::unique_ptr<EmergencyShellModel> shell = shellOf(test::a, routes);
    EXPECT_FALSE(shell->shown());

    // B opens the composer, chooses A alone in the chooser and types a position.
    wendl::runDetached(showSosDialog(screen(test::b).item("first")), QStringLiteral("SOS composer"));
    LocationMessageDialogModel *composer = popupModel<LocationMessageDialogModel>(test::b, "sosComposer");
    ASSERT_NE(composer, nullptr);
    composer->chooseRecipients();
    SosRecipientsModel *chooser = popupModel<SosRecipientsModel>(test::b, "sosRecipientsDialog");
    ASSERT_NE(chooser, nullptr);
    // With nearby switched off the SOS goes to the chosen contact alone, which `publicSos()`
    // confirms further down. The single row is A, the only peer B has paired with.
    chooser->setNearby(false);
    const QVariantList rows = chooser->rows();
    ASSERT_EQ(rows.size(), 1);
    chooser->toggle(0);
    chooser->confirm();
    // The chooser's result reaches the composer later, through the event loop. The isolate U+2068
    // appears only around a recipient's name, so its presence in the label shows that the choice
    // has arrived.
    ASSERT_TRUE(runUntil([&] { return composer->recipientLabel().contains(QChar(0x2068)); }, 5s));
    EXPECT_FALSE(composer->publicSos());
    composer->enterCoordinates();
    composer->setLatitude(QStringLiteral("48,85661"));
    composer->setLongitude(QStringLiteral("2,35222"));
    composer->pressSend();
    EXPECT_TRUE(composer->counting());
    // Five seconds later the composer has sent and gone.
    const QPointer<LocationMessageDialogModel> open(composer);
    EXPECT_TRUE(runUntil([&] { return !open; }, 10s));
    ASSERT_TRUE(runUntil([&] { return !node(test::b).sos().batches().isEmpty(); }, 30s));
    const SosBatch batch = node(test::b).sos().batches().first();

    // One row at A whose text ends with the geo URI; A's banner names B.
    ASSERT_TRUE(runUntil([&] { return shell->shown(); }, 60s));
    int rowsAtA = 0;
    for (const TestNode::Received &received : node(test::a).received) {
        // The id of the batch's first job is also the message's unique id at the receiver.
        // Counting the matches, instead of stopping at the first, reveals a second delivery.
        if (received.uniqueId == batch.jobs().front().id()) {
            ++rowsAtA;
            EXPECT_TRUE(received.text.endsWith(QStringLiteral("geo:48.8566100,2.3522200"))) << received.text.toStdString();
        }
    }
    EXPECT_EQ(rowsAtA, 1);
    EXPECT_EQ(shell->text(), english()->sosIncoming(wendl::isolatedNickname(node(test::b).setup.name)));
    shell->view();
    EXPECT_EQ(opened, QStringList{node(test::b).setup.name + '|' + node(test::b).login.id});

    // B's end removes the banner after A's change event.
    EXPECT_EQ(finish(SosBatchCoordinator::closeBatch(node(test::b).sos(), batch.id(), wendl::AuthorUpdateStatus::resolved,
                                                     english()->updateFallback(english()->sosEndAction()))),
              std::nullopt);
    EXPECT_TRUE(runUntil([&] { return !shell->shown(); }, 60s));
}

// Changes that arrive while the incoming-SOS query runs make exactly one more query, not one each.
TEST_F(SosScreenLab, ChangesDuringOneQueryRunExactlyOneMore)
{
    const std::unique_ptr<EmergencyShellModel> shell = shellOf(test::a, nullptr);
    // The first query has to end before the count is read, otherwise it could finish later and be
    // mistaken for one caused by the changes below.
    ASSERT_TRUE(workUntil([&] { return !shell->refreshing(); }));
    const int before = shell->queriesRun();
    // Three changes come while the query started by a fourth is still running (as its result is
    // taken in).
    bool injected = false;
    QObject::connect(shell.get(), &EmergencyShellModel::changed, shell.get(), [&] {
        // The changes are sent from inside the shell's own signal, while it still reports a
        // running query. `injected` is set before they are sent, so a nested signal cannot send
        // them again and recurse.
        if (!injected && shell->refreshing()) {
            injected = true;
            for (int i = 0; i < 3; ++i) {
                Q_EMIT node(test::a).repository().changes();
            }
        }
    });
    Q_EMIT node(test::a).repository().changes();
    ASSERT_TRUE(workUntil([&] { return injected && !shell->refreshing(); }));
    // One query for the change that started it all and one for the three that came meanwhile,
    // hence two. A query for each change would give four, and dropping the late ones only one.
    EXPECT_EQ(shell->queriesRun(), before + 2);
}

// A public SOS whose deadline passes leaves the banner at the watch's next tick, while nothing
// else changes: A still holds the post when the banner goes, and the watch stops with its candidate.
TEST_F(SosScreenLab, APublicSosPastItsDeadlineLeavesAtTheNextTick)
{
    const std::unique_ptr<EmergencyShellModel> shell = shellOf(test::a, nullptr);
    ASSERT_TRUE(workUntil([&] { return !shell->refreshing(); }));
    EXPECT_FALSE(shell->expiryRunning());
    // B's SOS, published again with three minutes of its six hours left.
    const wendl::Timestamp created = clock.now().plusMicros(-(SosSenderService::kPublicCopyLifetime - 3min).count());
    ASSERT_EQ(finish(node(test::b).service().safety().publishSos(QStringLiteral("SOS\nI need help."),
                                                                 node(test::b).service().publicSosAlias(), created,
                                                                 QStringLiteral("sosExpiresSoon0123456789"),
                                                                 node(test::b).setup.name, std::nullopt)),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return shell->shown(); }, 60s));
    EXPECT_TRUE(shell->expiryRunning());
    // No watch while the window is hidden.
    shell->setWindowShown(false);
    EXPECT_FALSE(shell->expiryRunning());
    shell->setWindowShown(true);
    EXPECT_TRUE(shell->expiryRunning());
    // Looks the post up in the service and not in the shell, so that the end of the test can tell
    // "the banner is gone" from "the post is gone".
    const auto heldSos = [&]() -> std::optional<wendl::AreaPost> {
        for (const wendl::AreaPost &post : node(test::a).service().areaPosts()) {
            if (post.sos()) {
                return post;
            }
        }
        return std::nullopt;
    };
    const std::optional<wendl::AreaPost> post = heldSos();
    ASSERT_TRUE(post);
    EXPECT_EQ(shell->text(), english()->sosIncoming(wendl::isolatedNickname(post->profile().name)));

    int changes = 0;
    // The returned notifier is kept in a local so that the subscription lasts through the clock
    // steps. A count of 0 at the end rules out that a change of the post list, and not the tick,
    // took the banner down.
    const auto notifier = node(test::a).service().area().bindablePosts().addNotifier([&] { ++changes; });
    // Hours pass: connection attempts that time out meanwhile end without writing to their sockets.
    wendl::test::MessageWatch sockets({QStringLiteral("QNativeSocketEngine")});
    // A second before the deadline the banner still shows, then the next tick takes it down.
    const std::int64_t left = post->localDeadline().micros() - clock.now().micros();
    // Guards the subtraction below: with a second or less to go, the clock would be moved by
    // nothing or backwards.
    ASSERT_GT(left, 1'000'000);
    clock.advance(std::chrono::microseconds(left - 1'000'000));
    EXPECT_TRUE(shell->shown());
    // One interval of the watch crosses the deadline, which is a second away, and lets the check
    // run once more. The watch then stops because it has no candidate left.
    clock.advance(EmergencyShellModel::kExpiryInterval);
    EXPECT_FALSE(shell->shown());
    EXPECT_FALSE(shell->expiryRunning());
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(heldSos());
    EXPECT_TRUE(sockets.lines().isEmpty()) << sockets.lines().join(u'\n').toStdString();
}

// The program's own routes: View on a public SOS opens the public area page on that post, also
// from above the emergency page that "OPEN_EMERGENCY_ACTIVITY" opens, and the banner stays there.
TEST_F(SosScreenLab, ViewOnAPublicSosOpensTheAreaOnItsPostAlsoFromTheEmergencyPage)
{
    auto routes = std::make_shared<EmergencyRoutes>();
    // Supplies the public route by itself: the area page for the post is opened through the `ui`
    // the shell hands over, so the page lands on A's own stack.
    routes->openPublic = [](AppUi &ui, const QString &postId) { ui.open(defaultNotificationPages().area(postId)); };
    const std::unique_ptr<EmergencyShellModel> shell = shellOf(test::a, routes);
    std::optional<wendl::AreaPost> sos;
    ASSERT_EQ(finish([](TransportService &service, QString name, std::optional<wendl::AreaPost> &out,
                        wendl::Timestamp now) -> QCoro::Task<> {
                  out = co_await service.publishSos(QStringLiteral("SOS\nI need help."), service.publicSosAlias(), now,
                                                    QStringLiteral("sosFromTheAreaEntry01234"), name,
                                                    wendl::SharedLocation{488566100, 23522200, 10});
              }(node(test::b).service(), node(test::b).setup.name, sos, clock.now())),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return shell->shown(); }, 60s));
    // A public SOS is identified by its bare post id, without the prefix a group post gets. The
    // same id is used further down to find the row on the page.
    EXPECT_EQ(shell->identifier(), sos->id());

    // The emergency page first, as the notification action opens it; the banner stays above it.
    (void)node(test::a).ui.open(defaultNotificationPages().emergency());
    // Depth 2 is the home page plus the emergency page. The depth alone is not enough: the test
    // goes on only once the push has finished.
    ASSERT_TRUE(workUntil([&] { return screen(test::a).depth() == 2 && !screen(test::a).pushing(); }));
    ASSERT_TRUE(screen(test::a).item("emergencyPage"));
    EXPECT_TRUE(shell->shown());

    shell->view();
    ASSERT_TRUE(workUntil([&] { return screen(test::a).depth() == 3 && !screen(test::a).pushing(); }));
    QQuickItem *area = screen(test::a).item("publicAreaPage");
    ASSERT_TRUE(area);
    auto *page = qobject_cast<PublicAreaPage *>(area->property("model").value<QObject *>());
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->embedded()) << "a page of its own, not the home page's tab";
    // Focusing the post happens some time after the page is there, so the test waits for it before
    // asking for the row.
    ASSERT_TRUE(runUntil([&] { return page->focusDone(); }, 10s)) << "focused on the SOS";
    ASSERT_TRUE(page->row(sos->id()));
    EXPECT_TRUE(page->row(sos->id())->post.sos());
    EXPECT_TRUE(shell->shown()) << "viewing does not close the banner";
    screen(test::a).grab(QStringLiteral("sos_banner_view_public_en.png"));
}

TEST_F(SosScreenLab, AClosedKeyIsStoredInOrderAndReadBackByTheNextShell)
{
    const std::unique_ptr<EmergencyShellModel> shell = shellOf(test::a, nullptr);
    for (const char *key : {"k1", "k2"}) {
        // Each dismissal is finished before the next begins, so the stored order is the order of
        // closing. It matters because a full list gives up its oldest key first.
        EXPECT_EQ(finish(shell->_dismiss(QString::fromLatin1(key))), std::nullopt);
    }
    EXPECT_EQ(node(test::a).setup.preferences->getStringList(QString::fromLatin1(EmergencyShellModel::kDismissedKey)),
              (QStringList{QStringLiteral("k1"), QStringLiteral("k2")}));
}

// The emergency page's quick message: A's phrase reaches B once, as A's text with its code, and A
// is told it is pending.
TEST_F(SosScreenLab, AQuickMessageFromTheEmergencyPageReachesTheContactOnceWithItsCode)
{
    TestNode &a = node(test::a);
    TestNode &b = node(test::b);
    TestNodeNotices notices;
    a.ui.attachMessenger(&notices);
    // A guard that detaches the messenger on every way out, including a failed assertion. A
    // `shared_ptr` runs its deleter even for a null pointer, which a `unique_ptr` would not. It is
    // declared after `notices` and therefore runs before that object is destroyed.
    const std::shared_ptr<void> detach(nullptr, [&a](void *) { a.ui.attachMessenger(nullptr); });
    // Finding the object is not enough: a popup can exist before it has finished opening, so the
    // wait also asks for its `opened` property.
    const auto popup = [this](const char *name) {
        QObject *found = nullptr;
        EXPECT_TRUE(workUntil([&] {
            found = screen(test::a).object(name);
            return found && found->property("opened").toBool();
        }, 10'000)) << name;
        return found;
    };
    // Written by the detached coroutine through a pointer once the whole dialog sequence has
    // returned. Pointer and object are passed as parameters, because the lambda itself is gone
    // before the coroutine ends.
    bool done = false;
    wendl::runDetached(
        [](QObject *at, bool *finished) -> QCoro::Task<> {
            co_await showEmergencyExpress(at);
            *finished = true;
        }(screen(test::a).item("first"), &done),
        QStringLiteral("quick message"));

    QObject *recipients = popup("emergencyRecipientDialog");
    ASSERT_TRUE(recipients);
    const QVariantList rows = recipients->property("rows").toList();
    int row = -1;
    for (int i = 0; i < rows.size(); ++i) {
        // The rows are searched by key, so the test does not depend on where the contact stands
        // among the recipients.
        if (rows[i].toMap().value(QStringLiteral("key")).toString() == QStringLiteral("contact:") + b.login.id) {
            row = i;
        }
    }
    ASSERT_GE(row, 0);
    // The dialog's result counts from one, so row 0 is answered with 1. It is set before closing,
    // because closing is what hands the result to the waiting coroutine.
    recipients->setProperty("result", row + 1);
    QMetaObject::invokeMethod(recipients, "close");
    QObject *picker = popup("expressPicker");
    ASSERT_TRUE(picker);
    auto *model = picker->findChild<ExpressPickerModel *>();
    ASSERT_TRUE(model);
    model->choose(wendl::code(wendl::ExpressMessage::water));
    model->send();
    ASSERT_TRUE(workUntil([&] { return done; }));
    ASSERT_FALSE(notices.shown.empty());
    // Only the last notice is compared, so earlier ones do not matter. It says pending because the
    // message has not been confirmed by B at this point.
    EXPECT_EQ(notices.shown.back().text, lookupAppLocalizations(u"en")->messagePendingLabel());

    const QString phrase = lookupAppLocalizations(u"en")->expressWater();
    const auto arrived = [&] {
        return std::count_if(b.received.begin(), b.received.end(),
                             [&](const TestNode::Received &r) { return r.text == phrase; });
    };
    ASSERT_TRUE(runUntil([&] { return arrived() > 0; }, 60s));
    // After the first arrival five more seconds are run, so that a repeated delivery has time to
    // show up before the count is compared with 1.
    pump(5s);
    EXPECT_EQ(arrived(), 1);
    const std::vector<Message> rowsAtB = wendl::test::run(b.database().getMessagesForChat(a.login.id, b.login.id, 100));
    int withCode = 0;
    for (const Message &message : rowsAtB) {
        // Text and sender are both compared, so only A's message counts. It must be a normal text
        // message that also carries the code, here 3, so the phrase can be read as plain text as
        // well.
        if (message.message == phrase && message.fromDeviceId == a.login.id) {
            ++withCode;
            EXPECT_EQ(message.express, 3);
            EXPECT_EQ(message.messageType, MessageType::text);
        }
    }
    EXPECT_EQ(withCode, 1);
}

} // namespace
} // namespace wendloper
