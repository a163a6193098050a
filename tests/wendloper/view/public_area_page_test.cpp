// The "Around me" page, its post cards and the author's update flow: the decisions as tables
// over signed posts, then the page offscreen over a whole node A with a neighbour B on LAN, where
// publishing, the confirmations, the limits, quick messages, the aid filter and the cards' actions
// run through the real transport.
#include "view/pages/area/area_card.h"
#include "view/pages/area/author_update_dialogs.h"
#include "view/pages/area/public_area_page.h"

#include "service/safety/sos_batch_coordinator.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "controller/theme_controller.h"
#include "service/account/community_policy_service.h"
#include "service/area/area_voice_service.h"
#include "testing/fake_file_opener.h"
#include "view/widgets/common/aid_composer.h"
#include "view/widgets/nickname_text_helper.h"
#include "l10n/mutual_aid_texts.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "talkie/local_aac_clip.h"
#include "support/async_test_support.h"
#include "support/message_watch.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::AreaPost;
using wendl::AuthorUpdateStatus;
using wendl::test::settle;

// Each call returns its own shared pointer. In `*english()` that pointer lasts to the end of the
// full expression, which is enough for handing the texts to a decision function, but a reference
// should not be kept beyond it.
std::shared_ptr<const AppLocalizations> english()
{
    return lookupAppLocalizations(u"en");
}

// Built as local time, so cards formatted in local time read half past three in whatever time zone
// the test runs. The decisions take it as their current time, which keeps the expected texts
// independent of the real date.
const wendl::Timestamp kNow = wendl::Timestamp::fromDateTime(QDateTime(QDate(2026, 5, 4), QTime(15, 30)));

// Posts signed by one identity, received at `kNow` unless told otherwise.
struct Posts {
    std::unique_ptr<wendl::MeshIdentity> identity = wendl::test::run(wendl::MeshIdentity::create());

    // The author's id and keys are overwritten, so a caller cannot set them; a name is filled in
    // only when it was left empty. The content is turned into a body and parsed back, so the tests
    // work on posts that passed the parser. The last time given to the parser lies one hour
    // (3,600,000,000 microseconds) after `received`.
    AreaPost make(wendl::AreaPostContent content, wendl::Timestamp received = kNow)
    {
        content.authorId = identity->id();
        content.authorName = content.authorName.isEmpty() ? QStringLiteral("Eve") : content.authorName;
        content.identity = identity->publicKeys();
        return AreaPost::parse(AreaPost::originalBody(content), received, received.plusMicros(3'600'000'000));
    }
    AreaPost post(const QString &id, const QString &text = QStringLiteral("hello"), bool alert = false)
    {
        return make({.id = id, .text = text, .alert = alert});
    }
    // Adds one update per status, in the given order, with the same text and time for each. The
    // post passed in is left as it was and a new one is returned, so a single base post can serve
    // several cases with different update counts.
    AreaPost withUpdates(const AreaPost &post, const QList<AuthorUpdateStatus> &statuses,
                         const QString &text = QStringLiteral("Update: news"))
    {
        QList<AreaPost> updates;
        for (const AuthorUpdateStatus status : statuses) {
            updates.append(AreaPost::parse(AreaPost::updateBody(post, text, status, kNow), kNow,
                                           kNow.plusMicros(3'600'000'000)));
        }
        return post.withUpdates(updates);
    }
};

AreaCardRow row(AreaPost post, AreaPostFacts facts = {}, QString text = {})
{
    // The text is copied out before the post is moved into the row. An empty `text` stands for the
    // post's own text, so a row with a deliberately blank text cannot be made this way.
    const QString shown = text.isEmpty() ? post.text() : text;
    return AreaCardRow{std::move(post), shown, QStringLiteral("Eve"), std::move(facts)};
}

// The row goes in by pointer. Callers often pass a temporary such as `card(row(post))`, which
// lives until the whole expression ends and so outlasts the decision. The view comes back by
// value.
AreaCardView card(const AreaCardRow &shown, bool revealed = false, bool voiceService = true)
{
    AreaCardInputs in;
    in.row = &shown;
    in.revealed = revealed;
    in.voiceService = voiceService;
    in.now = kNow;
    in.localeName = QStringLiteral("en");
    return decideAreaCard(in, *english(), QStringLiteral("Copy"));
}

// Keeps the order of the actions, so comparing the result checks the order of the menu as well as
// its entries.
QStringList actionValues(const AreaCardView &view)
{
    QStringList values;
    for (const AreaCardAction &action : view.actions) {
        values.append(action.value);
    }
    return values;
}

TEST(PublicAreaDecisions, RestrictedContactsLeaveOnlyTheHintAndTheCompactLayoutDropsTheBars)
{
    PublicAreaFacts facts;
    facts.communicationAllowed = true;
    facts.discoverable = true;
    // One head count per reach, from the closest to the widest. With the reach left at its default
    // the line shows the middle entry, 4. Further down, `close` picks the first entry, 0, and the
    // count gives way to the sentence about waiting.
    facts.audience = {0, 4, 9};
    PublicAreaInputs in{.facts = &facts, .height = 600};
    PublicAreaView view = decidePublicArea(in, *english());
    EXPECT_TRUE(view.appBar && view.aidChip && view.reachButton && view.composer && view.composerEnabled);
    EXPECT_EQ(view.audience, QStringLiteral("≈ 4 people"));
    EXPECT_EQ(view.empty, QStringLiteral("No public messages yet"));
    EXPECT_FALSE(view.inPersonHint);

    // `in` points at `facts`, so a change to the facts is seen by the next decision without
    // building the inputs again. Communication is still allowed and the user still discoverable
    // here: the restriction alone takes away the chip, the button, the composer and the audience
    // line.
    facts.restricted = true;
    view = decidePublicArea(in, *english());
    EXPECT_TRUE(view.inPersonHint);
    EXPECT_FALSE(view.aidChip || view.reachButton || view.composer);
    EXPECT_TRUE(view.audience.isEmpty());

    // The restriction is lifted first, so that what is missing now is due to the compact layout.
    // The composer stays, unlike in the restricted case.
    facts.restricted = false;
    in.compact = true;
    view = decidePublicArea(in, *english());
    EXPECT_FALSE(view.appBar || view.reachButton);
    EXPECT_TRUE(view.composer && view.compact);

    in.compact = false;
    in.embedded = true;
    in.height = 239;
    in.reach = wendl::AreaReach::close;
    view = decidePublicArea(in, *english());
    EXPECT_FALSE(view.appBar || view.reachButton);
    EXPECT_EQ(view.audience, QStringLiteral("No one is in range yet. Your message will wait."));

    // An undiscoverable user gets a button about being invisible, and the composer can no longer
    // be used.
    facts.discoverable = false;
    view = decidePublicArea(in, *english());
    EXPECT_TRUE(view.invisibleButton);
    EXPECT_FALSE(view.composerEnabled);
}

TEST(PublicAreaDecisions, TheReachLineTakesTheCataloguePluralForms)
{
    // The counts are picked to land in different plural classes. Russian 1, 3 and 5 take three
    // forms, Polish 22 goes with the form for 2 to 4 while 25 does not, and Arabic writes 1 and 2
    // as words without a digit. Zero is no plural form at all but a sentence of its own.
    const struct {
        const char16_t *locale;
        int audience;
        const char *expected;
    } cases[] = {
        {u"en", 1, "≈ 1 person"},
        {u"en", 2, "≈ 2 people"},
        {u"fr", 1, "≈ 1 personne"},
        {u"ru", 1, "≈ 1 человек"},
        {u"ru", 3, "≈ 3 человека"},
        {u"ru", 5, "≈ 5 человек"},
        {u"pl", 22, "≈ 22 osoby"},
        {u"pl", 25, "≈ 25 osób"},
        {u"ar", 1, "≈ شخص واحد"},
        {u"ar", 2, "≈ شخصان"},
        {u"ar", 11, "≈ 11 شخصًا"},
        {u"en", 0, "No one is in range yet. Your message will wait."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(areaAudienceLine(*lookupAppLocalizations(c.locale), c.audience), QString::fromUtf8(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ' ' << c.audience;
    }
}

TEST(PublicAreaDecisions, TheAidFilterHidesTheComposerAndListsOnlyAidPostsNewestFirst)
{
    Posts posts;
    PublicAreaFacts facts;
    facts.communicationAllowed = facts.discoverable = true;
    facts.rows.push_back(row(posts.post(QStringLiteral("plain"))));
    // Received 60 seconds before the offer and placed ahead of it in the list. Without the filter
    // the rows keep the order in which they were added, so the filtered result has to turn these
    // two round for the test to pass.
    facts.rows.push_back(row(posts.make({.id = QStringLiteral("older-need"), .text = QStringLiteral("water?"),
                                         .aid = wendl::MutualAid{}},
                                        kNow.plusMicros(-60'000'000))));
    facts.rows.push_back(row(posts.make({.id = QStringLiteral("newer-offer"), .text = QStringLiteral("food"),
                                         .aid = wendl::MutualAid{wendl::AidType::offer, wendl::AidCategory::food}})));
    PublicAreaInputs in{.facts = &facts, .height = 600};
    EXPECT_EQ(decidePublicArea(in, *english()).postIds,
              QStringList({QStringLiteral("plain"), QStringLiteral("older-need"), QStringLiteral("newer-offer")}));
    // The plain post drops out and the two others are sorted by time: the offer from `kNow` first,
    // the need from a minute earlier second.
    in.aidOnly = true;
    const PublicAreaView view = decidePublicArea(in, *english());
    EXPECT_EQ(view.postIds, QStringList({QStringLiteral("newer-offer"), QStringLiteral("older-need")}));
    EXPECT_FALSE(view.composer);
    EXPECT_TRUE(view.aidCreate && view.aidCreateEnabled);
    // The filter is still on, so the empty list gets the text about needs and offers and not the
    // one about public messages.
    facts.rows.clear();
    EXPECT_EQ(decidePublicArea(in, *english()).empty, QStringLiteral("No needs or offers yet"));
}

TEST(PublicAreaDecisions, TheOptionsSheetListsTheReachesInOrderAndGatesTheAlertAndTheTalkie)
{
    PublicAreaFacts facts;
    facts.communicationAllowed = facts.discoverable = true;
    PublicAreaInputs in{.facts = &facts, .reach = wendl::AreaReach::zone};
    // The draft consists of two spaces. It counts as blank, so no alert can be sent from it, while
    // an aid post, which has its own composer, is still on offer.
    PublicOptionsSheet sheet = decidePublicOptions(in, QStringLiteral("  "), *english());
    ASSERT_EQ(sheet.reaches.size(), 3);
    const QStringList labels{QStringLiteral("Very close"), QStringLiteral("Nearby"), QStringLiteral("Whole area")};
    // With the reach at `zone`, only the last entry, i == 2, is marked. Checking the flag in each
    // round also proves that the other two are not.
    for (int i = 0; i < 3; ++i) {
        const QVariantMap entry = sheet.reaches[i].toMap();
        EXPECT_EQ(entry[QStringLiteral("label")].toString(), labels[i]);
        EXPECT_EQ(entry[QStringLiteral("selected")].toBool(), i == 2);
    }
    EXPECT_FALSE(sheet.alertEnabled) << "the composer is blank";
    EXPECT_FALSE(sheet.talkie);
    EXPECT_TRUE(sheet.aidEnabled);
    facts.voiceOffered = true;
    sheet = decidePublicOptions(in, QStringLiteral("fire"), *english());
    EXPECT_TRUE(sheet.alertEnabled && sheet.talkie);
    // The draft and the voice offer are unchanged, so being busy is the only reason why alert and
    // aid are switched off now.
    in.busy = true;
    sheet = decidePublicOptions(in, QStringLiteral("fire"), *english());
    EXPECT_FALSE(sheet.alertEnabled || sheet.aidEnabled);
}

TEST(AreaCardDecisions, AFlaggedOrdinaryPostFoldsAwayButAFlaggedAlertNever)
{
    Posts posts;
    // The same facts serve both posts, so the different outcome comes from the alert flag alone.
    // The post is one's own and has one custodian, which is why a custody line is expected even on
    // the folded card.
    AreaPostFacts flagged{.own = true, .flagged = true, .custody = 1};
    const AreaCardRow ordinary = row(posts.post(QStringLiteral("p"), QStringLiteral("body")), flagged);
    AreaCardView view = card(ordinary);
    EXPECT_TRUE(view.hidden);
    EXPECT_EQ(view.flagged, QStringLiteral("Flagged by people nearby"));
    EXPECT_EQ(view.showAgain, QStringLiteral("Show again"));
    EXPECT_TRUE(view.body.isEmpty());
    // Only the start is compared, since the rest is a formatted time. It shows that folding hides
    // the body but not when the post came in.
    EXPECT_TRUE(view.received.startsWith(QStringLiteral("Received ")));
    EXPECT_EQ(view.custodyLine, QStringLiteral("Taken over by one nearby device"));
    // Revealing lifts the fold without touching the facts: the post stays flagged, yet its body is
    // back.
    view = card(ordinary, true);
    EXPECT_FALSE(view.hidden);
    EXPECT_EQ(view.body, QStringLiteral("body"));

    const AreaCardRow alert = row(posts.post(QStringLiteral("a"), QStringLiteral("fire"), true), flagged);
    view = card(alert);
    EXPECT_FALSE(view.hidden);
    EXPECT_EQ(view.body, QStringLiteral("fire"));
    EXPECT_EQ(view.tone, QStringLiteral("alert"));
    EXPECT_EQ(view.headerSymbol, QStringLiteral("warning"));
}

TEST(AreaCardDecisions, SosTextDropsItsPrefixAndTheDelayedHintIsNeverOnOnesOwn)
{
    Posts posts;
    // The first line, "SOS", becomes the title and the rest, "Trapped", the body, so the word is
    // not shown twice.
    const AreaPost sos = posts.make({.id = QStringLiteral("s"), .text = QStringLiteral("SOS\nTrapped"), .alert = true,
                                     .sos = true});
    AreaCardView theirs = card(row(sos));
    EXPECT_EQ(theirs.sosTitle, QStringLiteral("SOS"));
    EXPECT_EQ(theirs.body, QStringLiteral("Trapped"));
    EXPECT_EQ(theirs.headerSymbol, QStringLiteral("sos"));
    EXPECT_EQ(theirs.delayedHint, QStringLiteral("This alert may have been delayed. Confirm that help is still needed."));
    // The same post as above with only `own` changed, which ties the missing hint to authorship
    // and not to the content.
    EXPECT_TRUE(card(row(sos, {.own = true})).delayedHint.isEmpty());
}

TEST(AreaCardDecisions, ReceiveLinesCustodyLinesAndTheVoiceButton)
{
    Posts posts;
    const AreaPost today = posts.post(QStringLiteral("t"));
    // The expected time comes from the same formatter with the same pattern and locale, so the
    // test does not depend on how the locale data writes spaces or the day period.
    const QString time = LocaleFormat::formatDate(QStringLiteral("jm"), QStringLiteral("en"),
                                                  kNow.toDateTime().toLocalTime());
    EXPECT_EQ(card(row(today)).received, QStringLiteral("Received ") + time);
    // Exactly 24 hours back, so it is the day before at the same time of day. The line then has a
    // date, the separator and that time, where today's post shows the time alone.
    const wendl::Timestamp yesterday = kNow.plusMicros(-24LL * 3'600'000'000);
    const QString line = card(row(posts.make({.id = QStringLiteral("y"), .text = QStringLiteral("x")}, yesterday))).received;
    EXPECT_TRUE(line.contains(QStringLiteral(" · "))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(time)) << "the same time of day after the date";

    // None, one and several custodians each have their own sentence. The post is one's own in
    // these cases; the check after the loop uses the highest count on someone else's post and
    // expects nothing.
    const struct {
        int custody;
        const char *line;
    } cases[] = {{0, "Saved here; it will be shared when someone is within reach."},
                 {1, "Taken over by one nearby device"},
                 {4, "Taken over by 4 nearby devices"}};
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.custody);
        EXPECT_EQ(card(row(today, {.own = true, .custody = entry.custody})).custodyLine, QString::fromUtf8(entry.line));
    }
    EXPECT_TRUE(card(row(today, {.custody = 4})).custodyLine.isEmpty()) << "only on one's own post";

    // The descriptor is parsed and not built directly, and parsing may give back nothing. The
    // assertion below therefore makes sure that the post has a voice part, as otherwise the two
    // checks for a missing label would pass for the wrong reason.
    const AreaPost voice = posts.make({.id = QStringLiteral("v"), .text = QStringLiteral("listen"),
                                       .voice = wendl::AreaVoiceDescriptor::tryParse(
                                           {{"version", 1}, {"fileSize", 1}, {"fileHash", std::string(64, 'a')},
                                            {"voiceBlocks", QByteArray(32, '\0').toBase64().toStdString()}})});
    ASSERT_TRUE(voice.voice());
    EXPECT_EQ(card(row(voice, {.mayUseVoice = true})).voiceLabel, QStringLiteral("Voice message"));
    EXPECT_TRUE(card(row(voice, {.mayUseVoice = false})).voiceLabel.isEmpty());
    // The arguments are `revealed` = false and `voiceService` = false. Permission from the facts
    // does not suffice: the label needs the service as well.
    EXPECT_TRUE(card(row(voice, {.mayUseVoice = true}), false, false).voiceLabel.isEmpty())
        << "no voice service registered";
}

TEST(AreaCardDecisions, TheUpdateActionFollowsTheKindAndTheUpdateCount)
{
    Posts posts;
    using S = AuthorUpdateStatus;
    const AreaPost ordinary = posts.post(QStringLiteral("o"));
    const AreaPost alert = posts.post(QStringLiteral("a"), QStringLiteral("fire"), true);
    // An ordinary post takes up to three updates, so with two the action is still there and with
    // three it is gone. An alert with three keeps it, because it can still be ended; once
    // resolved, it loses it too. Another person's post offers report, mute and block in its place.
    const struct {
        const char *name;
        AreaPost post;
        bool own;
        QStringList actions;
    } cases[] = {
        {"own ordinary, 2 updates", posts.withUpdates(ordinary, {S::info, S::info}), true,
         {QStringLiteral("update"), QStringLiteral("copy")}},
        {"own ordinary, 3 updates", posts.withUpdates(ordinary, {S::info, S::info, S::info}), true,
         {QStringLiteral("copy")}},
        {"own alert, 3 updates", posts.withUpdates(alert, {S::info, S::info, S::info}), true,
         {QStringLiteral("update"), QStringLiteral("copy")}},
        {"own ended alert", posts.withUpdates(alert, {S::resolved}), true, {QStringLiteral("copy")}},
        {"someone else's", ordinary, false,
         {QStringLiteral("copy"), QStringLiteral("report"), QStringLiteral("mute"), QStringLiteral("block")}},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(actionValues(card(row(entry.post, {.own = entry.own}))), entry.actions);
    }
}

TEST(AreaCardDecisions, AResolvedNeedReadsNeedMetInItsStateAndItsUpdate)
{
    Posts posts;
    const AreaPost need = posts.make({.id = QStringLiteral("n"), .text = QStringLiteral("water?"),
                                      .aid = wendl::MutualAid{wendl::AidType::need, wendl::AidCategory::water}});
    // The author's text is "Update: done", but a resolved need is worded by the reader's
    // catalogue. The label is therefore expected both as the state and as the body of the update,
    // with the author's words kept in `details`.
    const AreaCardView view =
        card(row(posts.withUpdates(need, {AuthorUpdateStatus::resolved}, QStringLiteral("Update: done"))));
    EXPECT_EQ(view.aidHeading, QStringLiteral("Need · Water"));
    EXPECT_EQ(view.aidState, QStringLiteral("Need met"));
    ASSERT_EQ(view.updates.size(), 1);
    const QVariantMap update = view.updates[0].toMap();
    EXPECT_EQ(update[QStringLiteral("body")].toString(), QStringLiteral("Need met"));
    EXPECT_EQ(update[QStringLiteral("details")].toString(), QStringLiteral("Update: done"));
    EXPECT_EQ(view.tone, QStringLiteral("ended"));
    EXPECT_FALSE(view.replyShown) << "no chat on an ended need";
}

TEST(AreaCardDecisions, AResolvedUpdateShowsTheReadersLabelWithTheAuthorsWordsFoldedAway)
{
    Posts posts;
    // The author wrote in German and the reader uses English. The status, not the text, decides
    // the visible label, so the reader understands it; the original stays available under its own
    // heading.
    const AreaCardView view = card(row(posts.withUpdates(posts.post(QStringLiteral("p")), {AuthorUpdateStatus::resolved},
                                                         QStringLiteral("Aktualisierung: Alles gut"))));
    ASSERT_EQ(view.updates.size(), 1);
    const QVariantMap update = view.updates[0].toMap();
    EXPECT_EQ(update[QStringLiteral("body")].toString(), QStringLiteral("Situation resolved"));
    EXPECT_EQ(update[QStringLiteral("details")].toString(), QStringLiteral("Aktualisierung: Alles gut"));
    EXPECT_EQ(update[QStringLiteral("detailsLabel")].toString(), QStringLiteral("Author’s original text"));
}

TEST(AreaCardDecisions, TheChatButtonOfSomeoneElsesNeedFollowsTheReplyState)
{
    Posts posts;
    const AreaPost need = posts.make({.id = QStringLiteral("n"), .text = QStringLiteral("water?"),
                                      .aid = wendl::MutualAid{}});
    // The third case allows a reply and has one pending. The pending state wins: the button is
    // disabled and the hint speaks of consent, not of range. The button stays visible in each
    // case, so the hint has something to explain.
    const struct {
        const char *name;
        AreaPostFacts facts;
        bool enabled;
        const char *hint;
    } cases[] = {
        {"can reply", {.canReply = true}, true, ""},
        {"out of range", {.canReply = false}, false, "This person is no longer in range. Try again when they are nearby."},
        {"waiting for consent", {.canReply = true, .replyPending = true}, false,
         "Waiting for the other person’s consent. Device verification remains optional."},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        const AreaCardView view = card(row(need, entry.facts));
        EXPECT_TRUE(view.replyShown);
        EXPECT_EQ(view.replyEnabled, entry.enabled);
        EXPECT_EQ(view.replyHint, QString::fromUtf8(entry.hint));
    }
    // Replying is allowed here too, so it is ownership that removes the button.
    EXPECT_FALSE(card(row(need, {.own = true, .canReply = true})).replyShown) << "never on one's own";
}

TEST(AuthorUpdateDecisions, ChoicesFollowTheKindAndTheUpdateCount)
{
    Posts posts;
    using S = AuthorUpdateStatus;
    const AreaPost ordinary = posts.post(QStringLiteral("o"));
    // With two updates a third is possible, and for an ordinary post it can only be a
    // clarification, so there is no status to ask for. With three, both flags are false and
    // nothing is left to choose.
    PublicUpdateChoices choices = decidePublicUpdateChoices(posts.withUpdates(ordinary, {S::info, S::info}), *english());
    EXPECT_TRUE(choices.clarification);
    EXPECT_FALSE(choices.asksStatus);
    choices = decidePublicUpdateChoices(posts.withUpdates(ordinary, {S::info, S::info, S::info}), *english());
    EXPECT_FALSE(choices.clarification || choices.asksStatus) << "the flow ends without a dialog";

    // Two clarifications are already used up on this alert, so a further one is not offered. That
    // leaves two entries, false alarm and the ending. An ordinary post with the same two updates
    // could still be clarified.
    choices = decidePublicUpdateChoices(
        posts.withUpdates(posts.post(QStringLiteral("a"), QStringLiteral("fire"), true), {S::info, S::info}), *english());
    EXPECT_TRUE(choices.asksStatus);
    EXPECT_FALSE(choices.clarification);
    EXPECT_TRUE(choices.falseAlarm);
    EXPECT_EQ(choices.endingLabel, QStringLiteral("Situation resolved"));
    EXPECT_EQ(choices.entries(*english()).size(), 2);

    const AreaPost sos =
        posts.make({.id = QStringLiteral("s"), .text = QStringLiteral("SOS\nhelp"), .alert = true, .sos = true});
    EXPECT_EQ(decidePublicUpdateChoices(sos, *english()).endingLabel, QStringLiteral("I no longer need help"));

    // Need and offer end with different words, and neither can be a false alarm. The last check
    // compares the label offered in the choice with the one from the separate function, so the two
    // cannot drift apart unnoticed.
    for (const auto &[type, label] : {std::pair{wendl::AidType::need, "Need met"},
                                      std::pair{wendl::AidType::offer, "No longer available"}}) {
        SCOPED_TRACE(label);
        const AreaPost aid = posts.make({.id = QStringLiteral("m"), .text = QStringLiteral("x"),
                                         .aid = wendl::MutualAid{type, wendl::AidCategory::other}});
        choices = decidePublicUpdateChoices(aid, *english());
        EXPECT_FALSE(choices.falseAlarm);
        EXPECT_EQ(choices.endingLabel, QString::fromUtf8(label));
        EXPECT_EQ(publicEndingLabel(aid, S::resolved, *english()), QString::fromUtf8(label));
    }
}

TEST(AuthorUpdateDecisions, AClarificationOfExactly2048BytesMaySendOneMoreMayNot)
{
    // The prefix counts towards the limit and is measured from the catalogue, so rewording it does
    // not break the arithmetic.
    const QString prefix = english()->updateFallback(QString());
    // With a prefix of 8 bytes, for example, 2040 remain, which is 1020 two-byte letters. With 9
    // bytes 2039 remain: 1019 letters make 2038, and the extra "a" fills the last one.
    const int room = 2048 - int(prefix.toUtf8().size());
    // "é" is two UTF-8 bytes: fill the room with them and one ASCII letter when it is odd.
    QString words = QString(room / 2, QChar(0x00E9)) + (room % 2 ? QStringLiteral("a") : QString());
    // The blanks at the start and the line break at the end are trimmed before counting. If they
    // were counted, the text would be over the limit and this first check would fail.
    InfoUpdateDraft draft = decideInfoUpdate(QStringLiteral("  ") + words + QStringLiteral("\n"), *english());
    EXPECT_EQ(draft.formatted.toUtf8().size(), 2048);
    EXPECT_TRUE(draft.sendEnabled);
    EXPECT_TRUE(draft.error.isEmpty());
    // One ASCII letter more makes 2049 bytes. The number of characters is far below 2048, so a
    // limit counted in characters would let this pass.
    draft = decideInfoUpdate(words + QStringLiteral("b"), *english());
    EXPECT_FALSE(draft.sendEnabled);
    EXPECT_EQ(draft.error, QStringLiteral("Keep it short: maximum 2,048 UTF-8 bytes."));
    draft = decideInfoUpdate(QStringLiteral("   "), *english());
    EXPECT_FALSE(draft.sendEnabled);
    EXPECT_TRUE(draft.error.isEmpty()) << "a blank field shows no error";
}

TEST(AreaPostList, RowsKeepTheirPlaceForTheSameIdsAcrossChanges)
{
    AreaPostListModel list;
    int inserted = 0;
    int removed = 0;
    // Counts signals, not rows. The expected 3 after the first call therefore also means that the
    // rows are inserted one at a time.
    QObject::connect(&list, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    QObject::connect(&list, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
    list.setIds({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    EXPECT_EQ(inserted, 3);
    // From a, b, c to c, a, d: b is removed, c moves ahead of a, and d is inserted. That makes one
    // removal and a total of 3 + 1 = 4 insertions. Replacing the whole list would raise more of
    // both, and the cards in the view would be created anew and lose their state.
    list.setIds({QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("d")});
    EXPECT_EQ(list.ids(), QStringList({QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("d")}));
    EXPECT_EQ(removed, 1) << "only b left";
    EXPECT_EQ(inserted, 4) << "only d came, a and c moved";
}

// Node A shows the page standalone; B is its neighbour on LAN.
class PublicAreaScreen : public test::MeshScreenLab, public ::testing::WithParamInterface<const char16_t *> {
public:
    // Indexes of the nodes in the order in which `SetUp` adds them. Tests that need more nodes
    // take `size()` as the next index before adding one.
    static constexpr int a = 0;
    static constexpr int b = 1;

    void SetUp() override
    {
        // The flag belongs to the lab and applies to the node added next, so it is set again
        // before each `add`. Subclasses choose the values in their constructors, which run before
        // `SetUp`.
        areaVoice = voiceAtA;
        addWithScreen(false, GetParam());
        areaVoice = voiceAtB;
        add();
        ASSERT_TRUE(lanPair(b, a));
        // Both nodes accept the terms, as B publishes posts too. The notice shown before a first
        // public post is a separate matter and is left open for the tests.
        for (int index = a; index <= b; ++index) {
            ASSERT_EQ(finish(node(index).policy().agree()), std::nullopt);
        }
        // Takes the place of the clipboard in A's registry, so a test can read what a card copied
        // without touching the system's clipboard.
        node(a).services().add<Clipboard>(clipboard);
        // Over the nodes' own hooks, so that the toolkit's warnings reach it.
        pageWarnings = std::make_unique<wendl::test::MessageWatch>(QStringList{QStringLiteral("PublicAreaPage.qml")});
    }

    // The page's bindings hold from its first frame to its last, the window's teardown included.
    void TearDown() override
    {
        // The page is removed before the collected warnings are read, so a binding that breaks
        // during teardown counts as a failure as well.
        unmount(a);
        if (pageWarnings) {
            EXPECT_TRUE(pageWarnings->lines().isEmpty()) << pageWarnings->lines().join(u'\n').toStdString();
            pageWarnings.reset();
        }
    }

    // Creates the page from QML, puts it on A's navigator and waits until the push is over.
    // `hooks` is handed over at the end, so a test fills it before this call or later uses
    // `setHooks` on the page. Null means that the QML could not be created.
    PublicAreaPage *mount(const QString &postId = {})
    {
        QQmlComponent component(screen(a).engine.get());
        component.setData("import Wendloper\nPublicAreaPage { }", QUrl(QStringLiteral("qrc:/Wendloper/test_area.qml")));
        // The post id is given as an initial property, so it is set before the page's bindings and
        // completion handlers run; setting it afterwards would be too late for them.
        QObject *created = component.createWithInitialProperties(
            {{QStringLiteral("postId"), postId}}, screen(a).engine->rootContext());
        EXPECT_NE(created, nullptr) << component.errorString().toStdString();
        if (!created) {
            return nullptr;
        }
        (void)node(a).ui.open([created](QObject *parent) {
            created->setParent(parent);
            return created;
        });
        // Depth 2 is the navigator's first page with this one above it. The end of the push
        // animation is awaited too, so that later clicks and pictures do not meet a page on the
        // move.
        EXPECT_TRUE(workUntil([&] { return screen(a).depth() == 2 && !screen(a).pushing(); }));
        page = qobject_cast<PublicAreaPage *>(created->property("model").value<QObject *>());
        page->setHooks(hooks);
        return page;
    }

    // What the node itself holds as visible, read from its area service and not from a page, so it
    // also works for nodes without a screen.
    QList<wendl::AreaPost> received(int at) { return node(at).service().area().visiblePosts(); }
    bool receivedText(int at, const QString &text)
    {
        // The list is fetched anew in each round, since a post may arrive at a later step of the
        // lab's time. False means that the text did not turn up before the wait ran out.
        return runUntil([&] {
            for (const wendl::AreaPost &post : node(at).service().area().visiblePosts()) {
                if (post.text() == text) {
                    return true;
                }
            }
            return false;
        });
    }
    // The screen in the dark theme once its colours have settled, then back in the light one.
    void grabDark(const char *name)
    {
        ThemeController *theme = ThemeController::of(*screen(a).engine);
        theme->setStoredAppearance(ThemeMode::dark, false);
        theme->finishTransition();
        grab(name);
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
    }
    // Runs `flow` to its end, answering each confirmation with the next answer.
    void run(QCoro::Task<> flow) { ASSERT_EQ(finish(std::move(flow), 30s), std::nullopt); }
    void grab(const char *name)
    {
        // The locale is part of the file name, so the English and the Arabic run of a test do not
        // overwrite each other's picture.
        screen(a).grab(QStringLiteral("public_area_%1_%2.png").arg(QLatin1String(name), QString::fromUtf16(GetParam())));
    }

    // Whether A and B build the area voice service.
    bool voiceAtA = false;
    bool voiceAtB = false;
    // The texts of the locale under test. Expectations taken from here hold in both runs, while a
    // written-out English sentence would fail in the Arabic one.
    std::shared_ptr<const AppLocalizations> t = lookupAppLocalizations(QStringView(GetParam()));
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    PublicAreaPage::Hooks hooks;
    std::unique_ptr<wendl::test::MessageWatch> pageWarnings;
    // `asked` collects the titles of the confirmations in order; `answers` is used up from the
    // front, and once it is empty the answer is yes. A test therefore sets answers only for the
    // questions it wants to decline.
    QStringList asked;
    QList<bool> answers;
    // Null until `mount` has run. The page's QML side owns the model, so the pointer is good only
    // as long as the page is open.
    PublicAreaPage *page = nullptr;

    PublicAreaPage::Hooks answering()
    {
        PublicAreaPage::Hooks made;
        // The lambda holds the fixture's `this`, so the hooks may not outlive the test. The title
        // is recorded before the answer is given, so a declined question is counted as well.
        made.confirm = [this](QObject *, QString title, QString) -> QCoro::Task<bool> {
            asked.append(title);
            const bool answer = answers.isEmpty() ? true : answers.takeFirst();
            co_return answer;
        };
        return made;
    }
};

TEST_P(PublicAreaScreen, PublishingChecksTheLengthConfirmsOnceAndSendsAlertsWithTheZoneReach)
{
    hooks = answering();
    ASSERT_TRUE(mount());
    ASSERT_TRUE(page->facts().communicationAllowed && page->facts().discoverable && !page->facts().restricted)
        << page->facts().communicationAllowed << page->facts().discoverable << page->facts().restricted;
    // 2049 bytes: refused under the list, nothing published, the text kept.
    const QString tooLong = QString(1024, QChar(0x00E9)) + QStringLiteral("x");
    // 1024 letters of two bytes and one of a single byte make 2049. The length is checked ahead of
    // the confirmation, which is why `asked` is still empty afterwards.
    page->setDraft(tooLong);
    run(page->send());
    EXPECT_EQ(page->error(), t->areaTooLong());
    EXPECT_EQ(page->draft(), tooLong);
    EXPECT_TRUE(asked.isEmpty());

    // A declined first post publishes nothing and keeps the text.
    const QString exact = QString(1024, QChar(0x00E9));
    page->setDraft(exact);
    // A single "no" for the next question. It is used up by this send, so the one after it is
    // confirmed by default.
    answers = {false};
    run(page->send());
    EXPECT_EQ(asked, QStringList({t->areaTitle()}));
    EXPECT_EQ(page->draft(), exact);
    EXPECT_TRUE(received(a).empty());
    EXPECT_FALSE(page->busy());

    // Confirmed: 2048 bytes with multi-byte characters reach B; the error is gone.
    run(page->send());
    // Asked a second time, because the declined attempt did not count as having seen the notice.
    // From here on the notice is acknowledged, and the number stays at 2 for the next ordinary
    // post.
    EXPECT_EQ(asked.size(), 2);
    EXPECT_FALSE(page->error());
    EXPECT_TRUE(page->draft().isEmpty());
    EXPECT_TRUE(node(a).policy().publicNoticeAcknowledged());
    ASSERT_TRUE(receivedText(b, exact));

    // The next ordinary post is not asked again, but it comes too soon after the first.
    page->setDraft(QStringLiteral("again"));
    run(page->send());
    EXPECT_EQ(asked.size(), 2);
    // The router wants a pause between posts. A post refused for that reason keeps its draft, so
    // the user can send it again later.
    EXPECT_EQ(page->error(), t->areaWait());
    EXPECT_EQ(page->draft(), QStringLiteral("again"));

    // An alert asks every time and travels as zone whatever the reach.
    pump(wendl::MeshRouter::postPause);
    page->setDraft(QStringLiteral("Fire at the gate"));
    run(page->send({.alert = true}));
    EXPECT_EQ(asked.size(), 3);
    EXPECT_EQ(asked.last(), t->areaAlert());
    ASSERT_TRUE(receivedText(b, QStringLiteral("Fire at the gate")));
    // Looks at the post as it reached B, so the widened reach is proven on the receiving side and
    // not just in the sender's settings.
    for (const wendl::AreaPost &post : received(b)) {
        if (post.alert()) {
            EXPECT_EQ(post.reach(), wendl::AreaReach::zone);
        }
    }
    // The alert went out with the widest reach, but the page's own choice is not changed by it and
    // applies again to the next ordinary post.
    EXPECT_EQ(page->reach(), wendl::AreaReach::surroundings);
    grab("own_posts");
}

TEST_P(PublicAreaScreen, TextTypedWhilePublishingStaysAndAQuickMessageSkipsThePagesDialog)
{
    hooks = answering();
    // Stands in for the picker and returns a choice at once. The confirmation hook stays in place,
    // so if the page asked as well, its title would show up in `asked`.
    hooks.expressPicker = [](QObject *) -> QCoro::Task<std::optional<wendl::ExpressMessage>> {
        co_return wendl::ExpressMessage::water;
    };
    ASSERT_TRUE(mount());
    run(page->express());
    EXPECT_TRUE(asked.isEmpty()) << "the picker confirmed it";
    EXPECT_TRUE(node(a).policy().publicNoticeAcknowledged());
    ASSERT_TRUE(runUntil([&] { return !received(b).empty(); }));
    // The post carries the code of the message besides its text; this is what lets a reader see
    // the phrase in another language.
    EXPECT_EQ(received(b).front().express(), wendl::code(wendl::ExpressMessage::water));

    pump(wendl::MeshRouter::postPause);
    page->setDraft(QStringLiteral("first"));
    // A QCoro task begins to run when it is called, so the page has already taken "first" when the
    // next line changes the draft. After that only a draft that is still the sent one may be
    // cleared, and the new words have to survive.
    QCoro::Task<> sending = page->send();
    page->setDraft(QStringLiteral("typed meanwhile"));
    run(std::move(sending));
    EXPECT_EQ(page->draft(), QStringLiteral("typed meanwhile"));
    EXPECT_TRUE(receivedText(b, QStringLiteral("first")));
}

TEST_P(PublicAreaScreen, PublishingANeedTurnsTheFilterOnAndAReportedPostGoesAtOnce)
{
    // Replaces the dialog by a function that publishes a ready draft at once, through the same
    // callback the real composer is given. The page's own steps around publishing are therefore
    // still under test.
    hooks.aidComposer = [](QObject *, std::function<QCoro::Task<>(AidDraft)> publish) -> QCoro::Task<> {
        co_await publish(AidDraft{wendl::MutualAid{wendl::AidType::need, wendl::AidCategory::water},
                                  QStringLiteral("Need water"), std::nullopt});
    };
    ASSERT_TRUE(mount());
    std::optional<wendl::AreaPost> theirs;
    // `finish` reports only an error, so the published post is carried out through the reference
    // `out`.
    ASSERT_EQ(finish([](TransportService &service, std::optional<wendl::AreaPost> &out) -> QCoro::Task<> {
                  out = co_await service.area().publish(QStringLiteral("from B"), std::nullopt,
                                                     wendl::AreaReach::surroundings, {});
              }(node(b).service(), theirs)),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return page->decided().postIds.size() == 1; }));

    run(page->showAidComposer());
    EXPECT_TRUE(page->aidOnly());
    EXPECT_FALSE(page->busy());
    // The count alone proves nothing, since one post was listed before the need was published. The
    // check that the listed post has an aid part tells the new state from the old one.
    ASSERT_TRUE(runUntil([&] { return page->decided().postIds.size() == 1 && page->row(page->decided().postIds[0]) &&
                                      page->row(page->decided().postIds[0])->post.aid(); }));
    EXPECT_FALSE(page->decided().composer);
    const wendl::MutualAid need{wendl::AidType::need, wendl::AidCategory::water};
    EXPECT_EQ(text(a, "aid-heading-" + page->decided().postIds[0].toUtf8()), aidCardTitle(*t, need));
    EXPECT_EQ(shown(a, "aid-icon-" + page->decided().postIds[0].toUtf8(), "name").toString(),
              aidCategoryIcon(need.category));
    grab("aid");

    // With the filter off both posts are back, which shows that B's post had only been hidden. It
    // has to be listed here for its disappearance after the report to mean anything.
    page->setAidOnly(false);
    ASSERT_EQ(page->decided().postIds.size(), 2);
    ASSERT_EQ(finish(node(a).policy().report(ReportedContent{theirs->id(), theirs->text(), theirs->profile()},
                                             QStringLiteral("area"), std::nullopt)),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return page->decided().postIds.size() == 1; }));
    EXPECT_NE(page->decided().postIds[0], theirs->id());
}

TEST_P(PublicAreaScreen, AFocusedPostIsBroughtIntoViewOnlyOnce)
{
    std::optional<wendl::AreaPost> theirs;
    std::optional<wendl::AreaPost> later;
    auto publish = [this](std::optional<wendl::AreaPost> &out, QString text) {
        return finish([](TransportService &service, QString text, std::optional<wendl::AreaPost> &out) -> QCoro::Task<> {
            out = co_await service.area().publish(text, std::nullopt, wendl::AreaReach::surroundings, {});
        }(node(b).service(), std::move(text), out));
    };
    ASSERT_EQ(publish(theirs, QStringLiteral("notified")), std::nullopt);
    ASSERT_TRUE(mount(theirs->id()));
    int requests = 0;
    // The signal is counted only while an id is set, so an emission that goes with clearing the
    // focus is not taken for a request.
    QObject::connect(page, &PublicAreaPage::focusRequested, [&] { requests += page->focusPostId().isEmpty() ? 0 : 1; });
    ASSERT_TRUE(runUntil([&] { return page->focusDone(); }));
    ASSERT_TRUE(workUntil([&] { return page->focusPostId().isEmpty(); })) << "the list scrolled to it";
    pump(wendl::MeshRouter::postPause);
    // A new post changes the list once more. If the page still remembered the opening post, it
    // would scroll back to it now and pull the reader away.
    ASSERT_EQ(publish(later, QStringLiteral("later")), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return page->decided().postIds.size() == 2; }));
    // At most one and not exactly one: the request may already have been made inside `mount`,
    // before the counter was connected.
    EXPECT_LE(requests, 1);
    EXPECT_TRUE(page->focusPostId().isEmpty());
}

TEST_P(PublicAreaScreen, TheCardCopiesTheReadersPhraseAndBlocksItsAuthorAfterAConfirmation)
{
    ASSERT_TRUE(mount());
    // The sender's text is German but comes with the code for water. The card is expected to show
    // the phrase of the reader's catalogue in place of that text.
    ASSERT_EQ(finish(node(b).service().area().publish(QStringLiteral("Wasser"), wendl::code(wendl::ExpressMessage::water),
                                                   wendl::AreaReach::surroundings, {})),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return page->decided().postIds.size() == 1; }));
    const QString id = page->decided().postIds[0];
    // Kept in a variable because the lookups take a bare character pointer, which has to stay
    // valid inside the waiting lambda.
    const QByteArray cardName = ("area-card-" + id).toUtf8();
    ASSERT_TRUE(workUntil([&] { return screen(a).item(cardName.constData()) != nullptr; }));
    auto *cardModel = qobject_cast<AreaCardModel *>(screen(a).item(cardName.constData())->property("areaCard").value<QObject *>());
    ASSERT_NE(cardModel, nullptr);
    const QString phrase = t->expressWater();
    EXPECT_EQ(cardModel->decided().body, phrase);
    grab("card");

    ASSERT_EQ(finish(cardModel->actNow(QStringLiteral("copy"))), std::nullopt);
    EXPECT_EQ(clipboard->copied, QStringList({phrase})) << "the reader's phrase, not the sender's";

    // Blocking waits for an answer from the dialog that the next lines look up. Running it to its
    // end with `finish`, as for the copy above, would wait for an answer nobody gives, so it runs
    // on its own.
    wendl::runDetached(cardModel->actNow(QStringLiteral("block")), QStringLiteral("block"));
    QObject *dialog = nullptr;
    ASSERT_TRUE(workUntil([&] { return (dialog = screen(a).object("areaConfirmDialog")) != nullptr; }));
    // B is a paired peer here, so the confirmation names it (an alias alone gets the anonymous hint).
    EXPECT_EQ(dialog->property("text").toString(), isolatedNickname(node(b).setup.name));
    EXPECT_EQ(dialog->property("title").toString(), t->blockUserConfirm());
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
    ASSERT_TRUE(workUntil([&] { return screen(a).object("areaConfirmDialog") == nullptr; }));
    // The pairing with B is reset on the way, which takes the lab's time.
    pump(2s);
    ASSERT_TRUE(runUntil([&] { return page->decided().postIds.isEmpty(); })) << "the blocked author's post is gone";
}

TEST_P(PublicAreaScreen, AClarificationOfOnesOwnPostIsSentAndTheListOptionsAndDialogsArePictured)
{
    hooks = answering();
    ASSERT_TRUE(mount());
    // Each post from B first lets the alert pause go by, so that two posts in a row are not
    // refused for following too closely.
    auto publishFromB = [this](QString text, AreaPublishOptions options) {
        pump(wendl::MeshRouter::alertPause);
        return finish(node(b).service().area().publish(std::move(text), std::nullopt, wendl::AreaReach::surroundings,
                                                    std::move(options)));
    };
    ASSERT_EQ(publishFromB(QStringLiteral("Need water at the north gate"),
                           {.aid = wendl::MutualAid{wendl::AidType::need, wendl::AidCategory::water}}),
              std::nullopt);
    ASSERT_EQ(publishFromB(QStringLiteral("<b>x</b><img src=\"x.png\">"), {.alert = true}), std::nullopt);
    page->setDraft(QStringLiteral("Free tea by the fountain"));
    // `answers` is empty, so the notice for the first public post is confirmed. Together with B's
    // two posts this makes the three that are awaited.
    run(page->send());
    ASSERT_TRUE(runUntil([&] { return page->decided().postIds.size() == 3; }));
    settle();
    EXPECT_EQ(page->error(), std::nullopt);

    // Peer markup is shown as its characters.
    bool literal = false;
    for (const QString &id : page->decided().postIds) {
        if (page->row(id)->post.alert()) {
            QQuickItem *body = wendl::test::findItem(screen(a).item(("area-card-" + id).toUtf8().constData()),
                                                     QStringLiteral("area-card-text"));
            ASSERT_NE(body, nullptr);
            // The text has to arrive with its tags as they were sent, and the format has to be
            // plain. Either check alone could pass while the markup was still interpreted or had
            // been stripped.
            EXPECT_EQ(body->property("text").toString(), QStringLiteral("<b>x</b><img src=\"x.png\">"));
            EXPECT_EQ(body->property("textFormat").toInt(), int(Qt::PlainText));
            literal = true;
        }
    }
    // Fails if the loop met no alert, in which case the checks inside it would have been skipped
    // silently.
    EXPECT_TRUE(literal);
    grab("list");
    grabDark("list_dark");

    // The options sheet, as the page fills it.
    page->setHooks({});
    page->startOptions();
    QObject *sheet = nullptr;
    // Waits for `opened` as well as for the object, since a popup exists before its opening
    // transition has ended and a picture taken then would show it half drawn.
    ASSERT_TRUE(workUntil([&] { return (sheet = screen(a).object("publicOptionsSheet")) != nullptr &&
                                       sheet->property("opened").toBool(); }));
    EXPECT_EQ(sheet->property("reaches").toList().size(), 3);
    EXPECT_FALSE(sheet->property("alertEnabled").toBool()) << "the composer is empty after the post";
    grab("options");
    // Choosing "Very close" closes the sheet with that reach.
    // A popup's repeated rows are its content item's children, not the window's.
    auto inPopup = [](QObject *popup, const char *name) {
        return wendl::test::findItem(popup->property("contentItem").value<QQuickItem *>(), QString::fromLatin1(name));
    };
    QQuickItem *closeReach = inPopup(sheet, "area-reach-1");
    ASSERT_NE(closeReach, nullptr);
    QMetaObject::invokeMethod(closeReach, "clicked");
    ASSERT_TRUE(workUntil([&] { return screen(a).object("publicOptionsSheet") == nullptr; }));
    ASSERT_TRUE(runUntil([&] { return page->reach() == wendl::AreaReach::close; }));

    // One's own ordinary post goes straight to the clarification dialog.
    QString own;
    // The posts of both nodes are in the list, so one's own is found by its facts and not by its
    // position.
    for (const QString &id : page->decided().postIds) {
        if (page->row(id)->facts.own) {
            own = id;
        }
    }
    ASSERT_FALSE(own.isEmpty());
    auto *ownCard = qobject_cast<AreaCardModel *>(
        screen(a).item(("area-card-" + own).toUtf8().constData())->property("areaCard").value<QObject *>());
    ASSERT_NE(ownCard, nullptr);
    EXPECT_EQ(ownCard->decided().custodyLine.isEmpty(), false);
    // The update is sent over the same router, so the pause since the last post has to be over
    // before the dialog is confirmed.
    pump(wendl::MeshRouter::alertPause);
    // `act` starts the action and returns, in contrast to `actNow`, whose task is awaited. The
    // card stays busy while its dialog is open, and the test checks that below.
    ownCard->act(QStringLiteral("update"));
    QObject *dialog = nullptr;
    ASSERT_TRUE(workUntil([&] { return (dialog = screen(a).object("infoUpdateDialog")) != nullptr &&
                                       dialog->property("opened").toBool(); }));
    EXPECT_TRUE(ownCard->busy());
    auto *field = qobject_cast<QQuickItem *>(screen(a).object("infoUpdateField"));
    ASSERT_NE(field, nullptr);
    field->setProperty("text", QStringLiteral("Until six"));
    settle();
    grab("clarification");
    auto *sendButton = qobject_cast<QQuickItem *>(screen(a).object("infoUpdateSend"));
    ASSERT_TRUE(sendButton && sendButton->isEnabled());
    QMetaObject::invokeMethod(sendButton, "clicked");
    // The dialog's closing transition runs on real time.
    ASSERT_TRUE(workUntil([&] { return screen(a).object("infoUpdateDialog") == nullptr; }));
    // Busy ends after the update has been handed over and not when the dialog closes, so the
    // notice is looked up only after this wait.
    ASSERT_TRUE(runUntil([&] { return !ownCard->busy(); }, 30s));
    ASSERT_FALSE(node(a).notices.shown.empty());
    EXPECT_EQ(node(a).notices.shown.back().text, t->updateQueued());
    // The update reached B under the same post id, as one update, and its text includes the prefix
    // of A's language that the dialog put before the typed words.
    ASSERT_TRUE(runUntil([&] {
        for (const wendl::AreaPost &post : received(b)) {
            if (post.id() == own && post.updates().size() == 1) {
                return post.updates().front().text() == t->updateFallback(QStringLiteral("Until six"));
            }
        }
        return false;
    }));
    settle();
    grab("updated");

    // One's own alert: the status dialog, then the ending's confirmation.
    pump(wendl::MeshRouter::alertPause);
    // The answering hooks return for the alert's own confirmation. The update dialogs of the card
    // do not use them and are still operated by hand.
    page->setHooks(answering());
    page->setDraft(QStringLiteral("Road blocked"));
    run(page->send({.alert = true}));
    QString alert;
    // Waits for the row and for the card item, because the item is created by the view some time
    // after the row is in the list.
    ASSERT_TRUE(runUntil([&] {
        for (const QString &id : page->decided().postIds) {
            if (page->row(id)->facts.own && page->row(id)->post.alert()) {
                alert = id;
            }
        }
        return !alert.isEmpty() && screen(a).item(("area-card-" + alert).toUtf8().constData());
    }));
    auto *alertCard = qobject_cast<AreaCardModel *>(
        screen(a).item(("area-card-" + alert).toUtf8().constData())->property("areaCard").value<QObject *>());
    ASSERT_NE(alertCard, nullptr);
    pump(wendl::MeshRouter::alertPause);
    alertCard->act(QStringLiteral("update"));
    QObject *choice = nullptr;
    ASSERT_TRUE(workUntil([&] { return (choice = screen(a).object("updateChoiceDialog")) != nullptr &&
                                       choice->property("opened").toBool(); }));
    EXPECT_TRUE(inPopup(choice, "update-choice-info")) << "an alert with no update may still be clarified";
    EXPECT_TRUE(inPopup(choice, "update-choice-falseAlarm"));
    ASSERT_TRUE(inPopup(choice, "update-choice-resolved"));
    // Choosing the ending sends nothing yet: a second dialog asks first, because an ended alert
    // cannot be updated again.
    QMetaObject::invokeMethod(inPopup(choice, "update-choice-resolved"), "clicked");
    QObject *confirm = nullptr;
    ASSERT_TRUE(workUntil([&] { return (confirm = screen(a).object("confirmEndDialog")) != nullptr &&
                                       confirm->property("opened").toBool(); }));
    EXPECT_EQ(confirm->property("title").toString(), t->updateResolved());
    QMetaObject::invokeMethod(confirm, "accept");
    ASSERT_TRUE(workUntil([&] { return screen(a).object("confirmEndDialog") == nullptr; }));
    ASSERT_TRUE(runUntil([&] {
        // The row is looked up in each round and may be missing while the list changes, so it is
        // tested for null before the post is read.
        const AreaCardRow *shown = page->row(alert);
        return shown && shown->post.ended();
    }, 30s));
    // The ending has no words typed by the author. Its text is the label of the ending with the
    // usual prefix in front.
    EXPECT_EQ(page->row(alert)->post.updates().back().text(), t->updateFallback(t->updateResolved()));
}

TEST_P(PublicAreaScreen, AnUpdateTheTransportRefusesTellsThatThePostCanNoLongerBeUpdated)
{
    ASSERT_TRUE(mount());
    ASSERT_EQ(finish(node(b).service().area().publish(QStringLiteral("theirs"), std::nullopt,
                                                   wendl::AreaReach::surroundings, {})),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return page->decided().postIds.size() == 1; }));
    // A copy and not a reference into the page, whose rows may be replaced while the flow below is
    // running.
    const wendl::AreaPost theirs = page->row(page->decided().postIds[0])->post;
    int asked = 0;
    PublicUpdateDialogs dialogs;
    std::optional<QString> answer;
    // Counts how often the dialog is shown and returns whatever `answer` holds at that time. It
    // starts out empty, which stands for a cancelled dialog, and is filled in before the second
    // round.
    dialogs.clarify = [&](QObject *) -> QCoro::Task<std::optional<QString>> {
        ++asked;
        co_return answer;
    };
    // A cancelled clarification publishes and shows nothing.
    ASSERT_EQ(finish(showPublicPostUpdate(screen(a).item("publicAreaPage"), theirs, dialogs)), std::nullopt);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(node(a).notices.shown.empty());
    // Not one's own: the transport refuses it.
    answer = t->updateFallback(QStringLiteral("mine now"));
    ASSERT_EQ(finish(showPublicPostUpdate(screen(a).item("publicAreaPage"), theirs, dialogs)), std::nullopt);
    // The flow itself ends without an error in both rounds. The refusal is reported to the user as
    // a single notice, the first one in this test.
    ASSERT_EQ(node(a).notices.shown.size(), 1u);
    EXPECT_EQ(node(a).notices.shown.back().text, t->updateUnavailable());
    EXPECT_TRUE(theirs.updates().isEmpty());
}

TEST_P(PublicAreaScreen, AFailureOtherThanTheRateLimitReadsSomethingWentWrongAndKeepsTheText)
{
    // Visibility goes off while the first post's confirmation is open: the transport refuses.
    hooks.confirm = [this](QObject *, QString, QString) -> QCoro::Task<bool> {
        // The page has already passed its own checks when the confirmation is open, so the change
        // is noticed only on sending. That is how a refusal other than the pause between posts can
        // be provoked.
        node(a).login.visible = false;
        co_return true;
    };
    ASSERT_TRUE(mount());
    page->setDraft(QStringLiteral("still here"));
    run(page->send());
    EXPECT_EQ(page->error(), t->error_generic());
    EXPECT_EQ(page->draft(), QStringLiteral("still here"));
    EXPECT_FALSE(page->busy());
    // Nothing of the post is left on A itself, so the kept draft can be sent again without showing
    // up twice.
    EXPECT_TRUE(received(a).empty());
}

TEST_P(PublicAreaScreen, ResolvingOnesOwnPublicSosEndsTheWholeBatchAtEveryRecipient)
{
    ASSERT_TRUE(mount());
    // A's SOS to B in private and to the area, as the composer dispatches it.
    std::optional<SosBatch> batch;
    ASSERT_EQ(finish([](SosSenderService &sender, std::optional<SosBatch> &out, QString to) -> QCoro::Task<> {
                  out = co_await SosBatchCoordinator::dispatch(sender, wendl::SharedLocation{525200000, 134050000, 10},
                                                               true, {PrivateTarget{to, QStringLiteral("Node-b"), std::nullopt}},
                                                               QStringLiteral("SOS\nHelp"));
              }(node(a).sos(), batch, node(b).contactIdOfSelf())),
              std::nullopt);
    // A batch can lack a public post, so its id is checked before it is used. The single job is
    // the private message to B; its id finds the message in B's database later.
    ASSERT_TRUE(batch && batch->publicId());
    ASSERT_EQ(batch->jobs().size(), 1u);
    const QString postId = *batch->publicId();
    const QString privateId = batch->jobs().front().id();
    const QByteArray cardName = ("area-card-" + postId).toUtf8();
    ASSERT_TRUE(runUntil([&] { return page->row(postId) && screen(a).item(cardName.constData()); }, 30s));
    // Reads B's database afresh at each call and is used both inside waits and for the final
    // checks. Empty means that the message has not arrived.
    const auto privateRowAtB = [&]() -> std::optional<Message> {
        std::optional<Message> found;
        EXPECT_EQ(finish([](TestNode &at, QString id, std::optional<Message> &out) -> QCoro::Task<> {
                      out = co_await at.database().getPrivateMessageByUniqueId(id);
                  }(node(b), privateId, found)),
                  std::nullopt);
        return found;
    };
    ASSERT_TRUE(runUntil([&] { return privateRowAtB().has_value(); }, 60s));
    auto *cardModel = qobject_cast<AreaCardModel *>(screen(a).item(cardName.constData())->property("areaCard").value<QObject *>());
    ASSERT_NE(cardModel, nullptr);
    EXPECT_TRUE(cardModel->decided().delayedHint.isEmpty()) << "never on one's own SOS";
    settle();
    grab("own_sos");

    auto inPopup = [](QObject *popup, const char *name) {
        return wendl::test::findItem(popup->property("contentItem").value<QQuickItem *>(), QString::fromLatin1(name));
    };
    pump(wendl::MeshRouter::alertPause);
    // The update is started from the public post alone. The private message is not mentioned
    // again, so its ending can only come from the batch that ties the two together.
    cardModel->act(QStringLiteral("update"));
    QObject *choice = nullptr;
    ASSERT_TRUE(workUntil([&] { return (choice = screen(a).object("updateChoiceDialog")) != nullptr &&
                                       choice->property("opened").toBool(); }));
    ASSERT_TRUE(inPopup(choice, "update-choice-resolved"));
    QMetaObject::invokeMethod(inPopup(choice, "update-choice-resolved"), "clicked");
    QObject *confirm = nullptr;
    ASSERT_TRUE(workUntil([&] { return (confirm = screen(a).object("confirmEndDialog")) != nullptr &&
                                       confirm->property("opened").toBool(); }));
    EXPECT_EQ(confirm->property("title").toString(), t->sosEndAction()) << "the SOS ending, not a post's";
    QMetaObject::invokeMethod(confirm, "accept");
    ASSERT_TRUE(workUntil([&] { return screen(a).object("confirmEndDialog") == nullptr; }));

    // The batch is closed: the public post and the private message both end.
    ASSERT_TRUE(runUntil([&] { return node(a).sos().batchForReference(postId) &&
                                      node(a).sos().batchForReference(postId)->closure(); }, 30s));
    ASSERT_FALSE(node(a).notices.shown.empty());
    EXPECT_EQ(node(a).notices.shown.back().text, t->updateQueued());
    // As long as B does not list the post the answer is false, so a post that vanished is not
    // taken for one that ended.
    ASSERT_TRUE(runUntil([&] {
        for (const wendl::AreaPost &post : received(b)) {
            if (post.id() == postId) {
                return post.ended();
            }
        }
        return false;
    }, 60s));
    ASSERT_TRUE(runUntil([&] { const std::optional<Message> row = privateRowAtB(); return row && row->sosEnded(); }, 60s));
    // The private message records how it ended and not just that it did, and the status matches
    // the one chosen on the public card.
    EXPECT_EQ(privateRowAtB()->sosFinalStatus, wendl::AuthorUpdateStatus::resolved);
    ASSERT_TRUE(runUntil([&] { return page->row(postId) && page->row(postId)->post.ended(); }, 30s));
}

TEST_P(PublicAreaScreen, ReplyingToANeedOfSomeoneNotYetKnownSendsThemAChatRequest)
{
    // C is within reach of A but not one of A's contacts.
    const int c = size();
    add();
    // Joins C to A without pairing them, so C's post arrives while C is still unknown to A as a
    // contact.
    hubLink(a, c);
    ASSERT_EQ(finish(node(c).policy().agree()), std::nullopt);
    ASSERT_TRUE(mount());
    ASSERT_EQ(finish(node(c).service().area().publish(
                  QStringLiteral("Need a charger"), std::nullopt, wendl::AreaReach::surroundings,
                  {.aid = wendl::MutualAid{wendl::AidType::need, wendl::AidCategory::other}})),
              std::nullopt);
    QString id;
    // A's list is searched for a post by someone else that can be replied to. Being able to reply
    // may follow later than the post itself, and the card is needed too, so the three are awaited
    // together.
    ASSERT_TRUE(runUntil([&] {
        for (const QString &shown : page->decided().postIds) {
            if (!page->row(shown)->facts.own && page->row(shown)->facts.canReply) {
                id = shown;
            }
        }
        return !id.isEmpty() && screen(a).item(("area-card-" + id).toUtf8().constData());
    }, 60s));
    auto *cardModel = qobject_cast<AreaCardModel *>(
        screen(a).item(("area-card-" + id).toUtf8().constData())->property("areaCard").value<QObject *>());
    ASSERT_NE(cardModel, nullptr);
    ASSERT_TRUE(cardModel->decided().replyShown && cardModel->decided().replyEnabled);

    // Declined: nothing is asked of C.
    cardModel->reply();
    QObject *dialog = nullptr;
    ASSERT_TRUE(workUntil([&] { return (dialog = screen(a).object("areaConfirmDialog")) != nullptr; }));
    EXPECT_EQ(dialog->property("title").toString(), t->aidReply());
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "reject"));
    ASSERT_TRUE(workUntil([&] { return screen(a).object("areaConfirmDialog") == nullptr; }));
    // Gives a request sent in spite of the refusal two seconds to reach C, as otherwise the empty
    // list below would prove little.
    pump(2s);
    EXPECT_TRUE(node(c).service().bindableConnectionRequests().value().isEmpty());

    cardModel->reply();
    // `dialog` still holds the address of the first, closed dialog. The lookup assigns it anew,
    // and the wait ends only when a new dialog has been found.
    ASSERT_TRUE(workUntil([&] { return (dialog = screen(a).object("areaConfirmDialog")) != nullptr; }));
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
    ASSERT_TRUE(workUntil([&] { return screen(a).object("areaConfirmDialog") == nullptr; }));
    ASSERT_TRUE(runUntil([&] { return !node(a).notices.shown.empty(); }, 30s));
    EXPECT_EQ(node(a).notices.shown.back().text,
              t->conversationOutgoingTitle(isolatedNickname(node(c).setup.name)));
    ASSERT_TRUE(runUntil([&] {
        // C may also hold requests it made itself; only one that came in from outside shows that
        // A's request arrived.
        for (const PeerConnectionRequest &request : node(c).service().bindableConnectionRequests().value()) {
            if (!request.outgoing()) {
                return true;
            }
        }
        return false;
    }, 60s));
    // While the request is open the card says so at once.
    ASSERT_TRUE(runUntil([&] { return cardModel->decided().replyHint == t->conversationOutgoingHint(); }, 5s));
    settle();
    grab("reply_pending");
}

TEST_P(PublicAreaScreen, APostFlaggedOverThreeOfAsLinksFoldsAwayUntilShownAgain)
{
    // C, a stranger to A, posts through B; B, D and E, each on a link of A's own, flag it.
    const int c = size();
    add();
    // C is joined to B alone, so its post has to pass through B to get to A. D and E below are
    // joined to A directly, which gives A three separate links with B's.
    hubLink(b, c);
    const int d = size();
    add();
    hubLink(a, d);
    const int e = size();
    add();
    hubLink(a, e);
    for (const int at : {c, d, e}) {
        ASSERT_EQ(finish(node(at).policy().agree()), std::nullopt);
    }
    ASSERT_TRUE(mount());
    std::optional<wendl::AreaPost> theirs;
    ASSERT_EQ(finish([](TransportService &service, std::optional<wendl::AreaPost> &out) -> QCoro::Task<> {
                  out = co_await service.area().publish(QStringLiteral("Cheap tickets, click here"), std::nullopt,
                                                     wendl::AreaReach::zone, {});
              }(node(c).service(), theirs)),
              std::nullopt);
    const QByteArray cardName = ("area-card-" + theirs->id()).toUtf8();
    ASSERT_TRUE(runUntil([&] { return page->row(theirs->id()) && screen(a).item(cardName.constData()); }, 60s));
    for (const int at : {b, d, e}) {
        // A node can only flag a post it already has, so each one waits for its copy first. The
        // three flags come from three different nodes, each with its own link to A.
        ASSERT_TRUE(runUntil([&] { return !node(at).service().areaPosts().isEmpty(); }, 30s)) << at;
        ASSERT_EQ(finish(node(at).service().area().flag(theirs->id())), std::nullopt);
    }
    // Flags announce no change of their own: the next change of the posts (or the page's periodic
    // refresh) folds the card.
    pump(wendl::MeshRouter::postPause);
    // An unrelated post from D, sent only for the change it causes in A's list, on which the
    // flagged state is worked out anew.
    ASSERT_EQ(finish(node(d).service().area().publish(QStringLiteral("Water at the gate"), std::nullopt,
                                                   wendl::AreaReach::zone, {})),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return page->row(theirs->id()) && page->row(theirs->id())->facts.flagged; }, 30s));
    auto *cardModel = qobject_cast<AreaCardModel *>(screen(a).item(cardName.constData())->property("areaCard").value<QObject *>());
    ASSERT_NE(cardModel, nullptr);
    // The row's facts change first and the card follows, so the model needs a wait of its own.
    ASSERT_TRUE(workUntil([&] { return cardModel->decided().hidden; }));
    EXPECT_EQ(cardModel->decided().flagged, t->communityFlagged());
    EXPECT_FALSE(cardModel->decided().showAgain.isEmpty());
    EXPECT_TRUE(cardModel->decided().body.isEmpty()) << "only the header, the notice and the receive line";
    settle();
    grab("flagged");
    // Only the card's view of the post changes. The body is readable again and the button for
    // showing it disappears, as there is nothing left to unfold.
    cardModel->reveal();
    ASSERT_TRUE(workUntil([&] { return !cardModel->decided().hidden; }));
    EXPECT_TRUE(cardModel->decided().showAgain.isEmpty());
    EXPECT_EQ(cardModel->decided().body, QStringLiteral("Cheap tickets, click here"));
}

// B publishes a public voice clip; A shows it with its voice service (`PublicAreaVoiceScreen`) or
// without one (`PublicAreaVoicelessScreen`).
class PublicAreaVoiceScreen : public PublicAreaScreen {
public:
    // Runs before `SetUp`, where the nodes are built from these flags; setting them in a test body
    // would come too late.
    PublicAreaVoiceScreen() { voiceAtA = voiceAtB = true; }

    // B's voice post as A lists it, once its card is on screen.
    QString publishVoiceFromB(const QString &text)
    {
        // A service that was built still needs a while until it is available. Nodes without one
        // are passed over, so the same helper works for the subclass in which A has none.
        for (int index = a; index <= b; ++index) {
            if (node(index).setup.areaVoice) {
                EXPECT_TRUE(runUntil([&] { return node(index).areaVoice().available(); })) << index;
            }
        }
        // B sends through its service and not through a page, so nobody is there to confirm the
        // notice for it; it is acknowledged directly.
        EXPECT_EQ(finish(node(b).policy().acknowledgePublicNotice()), std::nullopt);
        const wendl::TalkieClip clip =
            wendl::LocalAacClip::inspect(wendl::test::readVector(QStringLiteral("aac/mono_44100.m4a")));
        const wendl::AreaPost own =
            wendl::test::run(node(b).areaVoice().send(std::make_shared<int>(0), text, clip, {}));
        EXPECT_TRUE(own.voice());
        EXPECT_TRUE(runUntil([&] { return page->row(own.id()) && screen(a).item(cardName(own.id()).constData()); }, 30s));
        return own.id();
    }
    static QByteArray cardName(const QString &id) { return ("area-card-" + id).toUtf8(); }
    AreaCardModel *cardModel(const QString &id)
    {
        // The card has to be on screen, since the item found is used without a check.
        // `publishVoiceFromB` has waited for it when it returns.
        return qobject_cast<AreaCardModel *>(
            screen(a).item(cardName(id).constData())->property("areaCard").value<QObject *>());
    }
    QQuickItem *voiceButton(const QString &id)
    {
        return wendl::test::findItem(screen(a).item(cardName(id).constData()), QStringLiteral("area-card-voice"));
    }
    QString topPage()
    {
        QQuickItem *navigator = screen(a).item("navigator");
        QQuickItem *item = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        // An empty name stands for a missing navigator or page, so comparisons with a page's name
        // are then simply unequal.
        return item ? item->objectName() : QString();
    }
};

class PublicAreaVoicelessScreen : public PublicAreaVoiceScreen {
public:
    // The base constructor has already switched the service on for both nodes, so only A's is
    // taken back; B still needs its own to publish the clip.
    PublicAreaVoicelessScreen() { voiceAtA = false; }
};

TEST_P(PublicAreaVoiceScreen, AVoicePostOffersItsClipWhileAllowedAndOpensTheVoiceClipPage)
{
    ASSERT_TRUE(mount());
    const QString id = publishVoiceFromB(QStringLiteral("Listen: the bus leaves at six"));
    AreaCardModel *model = cardModel(id);
    ASSERT_NE(model, nullptr);
    // First the facts have to allow the voice, then the card's label follows, and finally the
    // button becomes visible. Waiting for them one after the other shows at which stage a failure
    // occurred.
    ASSERT_TRUE(runUntil([&] { return page->row(id)->facts.mayUseVoice; }));
    ASSERT_TRUE(workUntil([&] { return model->decided().voiceLabel == t->voiceMessageLabel(); }));
    QQuickItem *button = voiceButton(id);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(workUntil([&] { return button->isVisible(); }));
    settle();
    grab("voice");
    grabDark("voice_dark");

    QMetaObject::invokeMethod(button, "clicked");
    // The name of the top page changes before the transition has ended, so the end of the push is
    // awaited as well before the page is used.
    ASSERT_TRUE(workUntil([&] { return topPage() == QLatin1String("publicVoicePreview") && !screen(a).pushing(); }));
    EXPECT_EQ(MeshScreenLab::text(a, "voice-preview-title"), t->voiceMessageLabel());
    click(a, "voice-preview-back");
    ASSERT_TRUE(workUntil([&] { return topPage() != QLatin1String("publicVoicePreview") && !screen(a).pushing(); }));

    // Once its author ends it, the post no longer offers its clip.
    pump(wendl::MeshRouter::alertPause);
    // Published by B as the author, directly through its service, because B has no screen in this
    // lab.
    ASSERT_EQ(finish(node(b).service().publishAreaUpdate(id, t->updateFallback(t->updateResolved()),
                                                         wendl::AuthorUpdateStatus::resolved, std::nullopt)),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return page->row(id) && page->row(id)->post.ended(); }, 30s));
    ASSERT_TRUE(workUntil([&] { return cardModel(id)->decided().voiceLabel.isEmpty(); }));
    // The button item stays in the card and is merely hidden, so it is its visibility that is
    // checked and not its absence.
    EXPECT_FALSE(voiceButton(id)->isVisible());
}

TEST_P(PublicAreaVoicelessScreen, AVoicePostShowsNoVoiceEntryWithoutTheVoiceService)
{
    ASSERT_TRUE(mount());
    const QString id = publishVoiceFromB(QStringLiteral("Listen"));
    settle();
    EXPECT_EQ(cardModel(id)->decided().body, QStringLiteral("Listen"));
    EXPECT_TRUE(cardModel(id)->decided().voiceLabel.isEmpty());
    // The item has to exist for the next line to say anything. The post itself is shown with its
    // text; just the entry to the clip is left out.
    ASSERT_NE(voiceButton(id), nullptr);
    EXPECT_FALSE(voiceButton(id)->isVisible());
}

// A parameterised test belongs to the fixture it names, so the tests of `PublicAreaScreen` are not
// repeated for the two voice fixtures, and each fixture needs its own instantiation. The generator
// turns the locale into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Locales, PublicAreaScreen, ::testing::Values(u"en", u"ar"),
                         [](const auto &info) { return QString::fromUtf16(info.param).toStdString(); });
INSTANTIATE_TEST_SUITE_P(Locales, PublicAreaVoiceScreen, ::testing::Values(u"en", u"ar"),
                         [](const auto &info) { return QString::fromUtf16(info.param).toStdString(); });
INSTANTIATE_TEST_SUITE_P(Locales, PublicAreaVoicelessScreen, ::testing::Values(u"en", u"ar"),
                         [](const auto &info) { return QString::fromUtf16(info.param).toStdString(); });

} // namespace
} // namespace wendloper
