// The Bitchat request view and text preview: the line direction table, the request's choice
// under its live check (pressed twice, minimised meanwhile, refused, stale), the buttons stacking
// and mirroring, the preview page's cards, blank text and failing check, and their PNGs.
#include "view/pages/bitchat/bitchat_text_preview_page.h"
#include "view/widgets/bitchat/bitchat_request_view.h"
#include "view/widgets/bitchat/bitchat_text_lines.h"
#include "view/widgets/bitchat/bitchat_text_preview.h"
#include "view/widgets/nickname_text_helper.h"

#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "support/async_test_support.h"

#include "core/errors.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/page_pictures.h"

#include <QQuickItem>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Index of the single node that SetUp adds; the lab helpers below take a node index as their first
// argument.
constexpr int me = 0;

// Reads up to the terminating zero, so the text may not hold a zero character of its own. A code
// point above U+FFFF arrives as a surrogate pair, which is what the Adlam case needs.
QString u16(const char16_t *text)
{
    return QString::fromUtf16(text);
}

// Checks the direction of single lines first, then the splitting of a body into lines that each
// carry their own direction.
TEST(BitchatTextLines, EachLineTakesTheDirectionOfItsFirstStrongCharacter)
{
    struct Case {
        const char *name;
        QString line;
        bool rightToLeft;
    };
    // Digits, spaces and punctuation are not strong: in the third case "123 " is skipped and
    // U+0633 decides for right to left. Where no strong character is found, as in "!?" or an empty
    // line, the answer is left to right.
    const Case cases[] = {
        {"latin", QStringLiteral("abc"), false},
        {"hebrew", u16(u"\u05E9\u05DC\u05D5\u05DD"), true},
        {"arabic after digits", u16(u"123 \u0633\u0644\u0627\u0645"), true},
        {"no strong character", QStringLiteral("!?"), false},
        {"syriac", u16(u"\u072B\u0720\u0721"), true},
        // Astral: read per code point, not per UTF-16 unit.
        {"adlam", u16(u"\U0001E900\U0001E923\U0001E924\U0001E922\U0001E925"), true},
        {"samaritan", u16(u"\u0800\u0801"), true},
        {"empty", QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bitchatLineIsRightToLeft(c.line), c.rightToLeft);
    }

    // The body starts in Arabic, yet its second line stays left to right, so direction is decided
    // per line and not for the whole body. The newline belongs to neither line's text.
    const QList<BitchatTextLine> lines = bitchatTextLines(u16(u"\u0645\u0631\u062D\u0628\u0627\nHello there"));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].text, u16(u"\u0645\u0631\u062D\u0628\u0627"));
    EXPECT_TRUE(lines[0].rightToLeft);
    EXPECT_EQ(lines[1].text, QStringLiteral("Hello there"));
    EXPECT_FALSE(lines[1].rightToLeft);
}

// A request whose choice callback the test answers.
struct HeldRequest {
    // Kept next to the handle so that a test can still replace the callbacks, as the nested check
    // test does with check.
    std::shared_ptr<BitchatIncomingRequest> request = std::make_shared<BitchatIncomingRequest>();
    std::unique_ptr<BitchatRequestHandle> handle;
    // Read by the check callback at the time of each call, so flipping it changes the outcome for
    // a request that is already set.
    bool valid = true;
    std::vector<BitchatRequestChoice> calls;
    // The live check handed over with the latest choice; a further choice overwrites it.
    std::function<bool()> live;
    // Runs parallel to calls: answers[i] settles the choice recorded in calls[i].
    std::vector<wendl::Completer<bool>> answers;

    // Both callbacks capture this, so the object has to stay where it was built; moving it would
    // leave them pointing at the old place.
    HeldRequest(QString nickname, QString body)
    {
        request->nickname = std::move(nickname);
        request->body = std::move(body);
        request->check = [this] { return valid; };
        // Returns a future that is still open, so the choice keeps running until the test
        // completes or fails the matching answer. That gap is where the tests minimise, leave the
        // route or press again.
        request->choose = [this](BitchatRequestChoice choice, std::function<bool()> check) {
            calls.push_back(choice);
            live = std::move(check);
            answers.emplace_back();
            return answers.back().future();
        };
        handle = std::make_unique<BitchatRequestHandle>(request);
    }
};

// Drives the view model without any screen. Tests change the outside conditions through the
// members below and read the result from decided() and chosen().
class BitchatRequestModel : public ::testing::Test {
public:
    // Starts with each condition of a choice met: application resumed, route current, acting
    // allowed, request valid. A test then breaks just the one it is about.
    void SetUp() override
    {
        lifecycle->setResumed(true);
        model.attach(lifecycle, texts);
        model.setRoute(&route, true);
        model.setMayAct(true);
        model.setUnavailableText(texts->error_connection());
        model.setRequest(held.handle.get());
    }
    // Passes the generation current at this moment, so such a press is not turned away for coming
    // from an older build of the buttons.
    void press(BitchatRequestChoice choice) { model.choose(int(choice), model.generation()); }
    QString status() const { return model.decided().status; }

    std::shared_ptr<ApplicationState> lifecycle = std::make_shared<ApplicationState>();
    std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    QObject route;
    HeldRequest held{QStringLiteral("Mira"), QStringLiteral("hi")};
    // Declared last and therefore destroyed first, while the request, route, texts and lifecycle
    // it was given still exist.
    BitchatRequestViewModel model;
};

TEST_F(BitchatRequestModel, AcceptPressedTwiceAppliesOnceAndShowsOkWithoutButtons)
{
    EXPECT_TRUE(model.decided().buttonsEnabled);
    EXPECT_EQ(status(), QString());
    // Taken once and used for both presses, like two clicks on buttons of the same build. The
    // first press starts the choice; the second must not reach the callback.
    const int built = model.generation();
    model.choose(int(BitchatRequestChoice::accept), built);
    model.choose(int(BitchatRequestChoice::accept), built);
    ASSERT_EQ(held.calls.size(), 1u);
    EXPECT_EQ(status(), texts->socialProfileSaving());
    EXPECT_FALSE(model.decided().buttonsEnabled);
    EXPECT_TRUE(held.live());

    held.answers[0].complete(true);
    // Completing the answer is not enough by itself: settle() lets the code waiting on the future
    // run before the model is read.
    wendl::test::settle();
    EXPECT_EQ(model.chosen(), BitchatRequestChoice::accept);
    EXPECT_EQ(status(), texts->bitchatOkay());
    EXPECT_FALSE(model.decided().buttonsShown);
    EXPECT_FALSE(held.live()) << "closed for good once the choice ended";
    // Uses the current generation, so it is the applied choice that blocks this press, not an
    // outdated build.
    press(BitchatRequestChoice::block);
    EXPECT_EQ(held.calls.size(), 1u) << "nothing more after a choice was applied";
}

// Covers a choice interrupted from outside: the late answer is dropped, and the user gets the
// buttons back without an error.
TEST_F(BitchatRequestModel, MinimisingDuringAChoiceEndsItSilentlyAndTheButtonsReturnOnResume)
{
    press(BitchatRequestChoice::accept);
    ASSERT_EQ(held.calls.size(), 1u);
    lifecycle->setResumed(false);
    EXPECT_EQ(status(), texts->error_connection());
    EXPECT_FALSE(model.decided().buttonsEnabled);
    // Asking while minimised matters: this false answer is what keeps the same check closed after
    // the resume below.
    EXPECT_FALSE(held.live());
    lifecycle->setResumed(true);
    EXPECT_FALSE(held.live()) << "a live check that answered false stays false";

    // The callback reports success, but its choice has already ended, so chosen() stays empty.
    held.answers[0].complete(true);
    wendl::test::settle();
    EXPECT_EQ(model.chosen(), std::nullopt);
    EXPECT_EQ(status(), QString()) << "neither failed nor stale";
    EXPECT_TRUE(model.decided().buttonsShown);
    EXPECT_TRUE(model.decided().buttonsEnabled);
}

// A choice can go wrong in two ways, a future that completes with false and one that fails with an
// exception. Both lead to the generic error and leave the buttons enabled.
TEST_F(BitchatRequestModel, RefusedOrFailedChoicesShowTheErrorAndMayBeTriedAgain)
{
    press(BitchatRequestChoice::refuse);
    held.answers[0].complete(false);
    wendl::test::settle();
    EXPECT_EQ(status(), texts->error_generic());
    EXPECT_TRUE(model.decided().buttonsEnabled);

    press(BitchatRequestChoice::block);
    ASSERT_EQ(held.calls.size(), 2u);
    EXPECT_EQ(held.calls[1], BitchatRequestChoice::block);
    EXPECT_EQ(status(), texts->socialProfileSaving()) << "the failure is cleared while trying again";
    // The exception's own words, "store closed", do not reach the status; the user sees the
    // generic text.
    held.answers[1].fail(wendl::StateError(QStringLiteral("store closed")));
    wendl::test::settle();
    EXPECT_EQ(status(), texts->error_generic());
    EXPECT_TRUE(model.decided().buttonsEnabled);
}

// Unlike minimising, an invalid request is not undone when its condition returns: the view stays
// stale until setRequest() brings another request.
TEST_F(BitchatRequestModel, ARequestNoLongerValidMakesTheViewStaleUntilANewRequest)
{
    held.valid = false;
    press(BitchatRequestChoice::accept);
    EXPECT_TRUE(held.calls.empty()) << "the live check already failed";
    EXPECT_EQ(status(), texts->error_connection());
    EXPECT_FALSE(model.decided().buttonsEnabled);

    // Valid again, but only a new request clears the stale view.
    held.valid = true;
    // The request's check would pass now, so the empty call list shows that the model remembers
    // being stale.
    press(BitchatRequestChoice::accept);
    EXPECT_TRUE(held.calls.empty());
    HeldRequest next(QStringLiteral("Noor"), QStringLiteral("hello"));
    model.setRequest(next.handle.get());
    EXPECT_EQ(status(), QString());
    press(BitchatRequestChoice::accept);
    ASSERT_EQ(next.calls.size(), 1u);
    next.answers[0].complete(true);
    wendl::test::settle();
    EXPECT_EQ(model.chosen(), BitchatRequestChoice::accept);
}

TEST_F(BitchatRequestModel, ALiveCheckAskedFromInsideItselfClosesForGood)
{
    // Starts as true so that the later EXPECT_FALSE(inner) also proves that the nested call took
    // place.
    bool inner = true;
    press(BitchatRequestChoice::accept);
    ASSERT_EQ(held.calls.size(), 1u);
    const std::function<bool()> live = held.live;
    // The request's check now calls the live check that is asking it. The outer live() runs this
    // lambda, the inner live() answers false and closes the check, and the outer call then answers
    // false although the lambda returns true.
    held.request->check = [&] {
        inner = live();
        return true;
    };
    EXPECT_FALSE(live()) << "the nested call closed it";
    EXPECT_FALSE(inner);
    // With a plain check that passes, the live check still answers false, so it is closed and not
    // merely failing. The replacement also drops the references to this test's local variables.
    held.request->check = [] { return true; };
    EXPECT_FALSE(live());
    held.answers[0].complete(true);
    wendl::test::settle();
    EXPECT_EQ(model.chosen(), std::nullopt) << "a closed live check makes the view stale";
    EXPECT_EQ(status(), texts->error_connection());
}

// Leaving the route and losing permission to act both end the choice silently, as minimising does.
// The first answer arrives while the route is not current, the second after acting is allowed
// again; neither is applied.
TEST_F(BitchatRequestModel, ARouteNoLongerCurrentOrMayActOffInvalidatesTheChoice)
{
    press(BitchatRequestChoice::accept);
    ASSERT_TRUE(held.live());
    model.setRoute(&route, false);
    EXPECT_FALSE(held.live());
    EXPECT_EQ(status(), texts->error_connection());
    held.answers[0].complete(true);
    wendl::test::settle();
    model.setRoute(&route, true);
    EXPECT_EQ(model.chosen(), std::nullopt);
    EXPECT_TRUE(model.decided().buttonsEnabled);

    press(BitchatRequestChoice::accept);
    ASSERT_EQ(held.calls.size(), 2u);
    model.setMayAct(false);
    // This question closes the check, so switching mayAct back on before the answer arrives does
    // not revive the choice.
    EXPECT_FALSE(held.live());
    model.setMayAct(true);
    held.answers[1].complete(true);
    wendl::test::settle();
    EXPECT_EQ(model.chosen(), std::nullopt);
    EXPECT_EQ(status(), QString());
}

// The request view and the preview page on a node's screen, in English and Arabic.
class BitchatRequestScreen : public test::MeshScreenLab, public ::testing::WithParamInterface<const char16_t *> {
public:
    // The view starts without a request; the test sets that property itself. The expected texts
    // are looked up in the language of the parameter, so that they match what the screen shows.
    void SetUp() override
    {
        addWithScreen(false, GetParam(),
                      "BitchatRequestView { objectName: \"request\"; width: parent.width; height: parent.height; route: parent;\n"
                      "  routeCurrent: true; mayAct: true; unavailableText: Localization.texts.error_connection }\n");
        texts = lookupAppLocalizations(QStringView(GetParam()).left(2));
        // Without this the view would count as minimised, showing the unavailable text and
        // disabled buttons.
        node(me).application.setResumed(true);
    }
    void TearDown() override { stopAll(); }

    QQuickItem *item(const char *name) { return screen(me).item(name); }
    QString text(const char *name) { return MeshScreenLab::text(me, name); }
    bool rightToLeft() const { return QStringView(GetParam()).startsWith(u"ar"); }
    // Saves a picture such as bitchat_request_ar.png. In Arabic it also checks the mirroring of
    // the window, so each call doubles as a layout test.
    void grab(const char *name)
    {
        screen(me).grab(QStringLiteral("bitchat_%1_%2.png").arg(QLatin1String(name), QString::fromUtf16(GetParam()).left(2)));
        if (QString::fromUtf16(GetParam()).startsWith(QStringLiteral("ar"))) {
            test::expectMirrored(*screen(me).window);
        }
    }
    // finishTransition() ends the change of theme before the picture is taken. Light is restored
    // afterwards, so later pictures do not come out dark.
    void grabDark(const char *name)
    {
        ThemeController *theme = ThemeController::of(*screen(me).engine);
        theme->setStoredAppearance(ThemeMode::dark, false);
        theme->finishTransition();
        grab(name);
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
    }
    // Vertical centre in scene coordinates, or -1 for a missing item. Two missing items would
    // compare as equal, so check that they exist before comparing.
    qreal middle(const char *name)
    {
        QQuickItem *found = item(name);
        return found ? found->mapToScene(QPointF(0, found->height() / 2)).y() : -1;
    }
    // Top left corner in scene coordinates, which lets items with different parents be compared; a
    // missing item gives (-1, -1).
    QPointF at(const char *name)
    {
        QQuickItem *found = item(name);
        return found ? found->mapToScene(QPointF(0, 0)) : QPointF(-1, -1);
    }

    std::shared_ptr<const AppLocalizations> texts;
};

TEST_P(BitchatRequestScreen, ShowsTheRequestLineByLineAndStacksItsButtonsWhenNarrow)
{
    // A nickname and a body of markup show their characters.
    HeldRequest held(QStringLiteral("<b>x</b>"), u16(u"\u0645\u0631\u062D\u0628\u0627\nHello <img src=x>"));
    item("request")->setProperty("request", QVariant::fromValue<QObject *>(held.handle.get()));
    wendl::test::settle();
    // The title carries the nickname as isolatedNickname() returns it, and the plain text format
    // makes the tags appear as characters.
    EXPECT_EQ(text("bitchat-request-title"), texts->notificationChatTitle(isolatedNickname(u"<b>x</b>")));
    EXPECT_EQ(shown(me, "bitchat-request-title", "textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(text("bitchat-request-subtitle"), QStringLiteral("Bitchat · ") + texts->unverifiedContact());
    EXPECT_EQ(text("bitchat-request-line-1"), QStringLiteral("Hello <img src=x>"));
    EXPECT_EQ(shown(me, "bitchat-request-line-0", "horizontalAlignment").toInt(), int(Qt::AlignRight));
    EXPECT_EQ(shown(me, "bitchat-request-line-1", "horizontalAlignment").toInt(), int(Qt::AlignLeft));
    EXPECT_EQ(shown(me, "bitchat-request-status", "visible"), false);

    // 420 wide: the three labels fit in one row at the end side, Block first in reading order.
    ASSERT_TRUE(item("bitchat-request-accept") && item("bitchat-request-block"));
    // Equal vertical centres, within one unit, mean that the buttons share a row.
    EXPECT_NEAR(middle("bitchat-request-accept"), middle("bitchat-request-block"), 1.0);
    // Accept lies at the end of the row: on the right in English, on the left in Arabic.
    if (rightToLeft()) {
        EXPECT_LT(at("bitchat-request-accept").x(), at("bitchat-request-block").x());
    } else {
        EXPECT_GT(at("bitchat-request-accept").x(), at("bitchat-request-block").x());
    }
    grab("request");
    grabDark("request_dark");

    // Narrow: one full-width column.
    item("request")->setWidth(220);
    // Laid out on the next frame.
    EXPECT_TRUE(workUntil([&] {
        // Downwards the column reads Block, Reject, Accept, the same order as the row.
        return at("bitchat-request-accept").y() > at("bitchat-request-reject").y() &&
               at("bitchat-request-reject").y() > at("bitchat-request-block").y();
    }));
    EXPECT_TRUE(shown(me, "bitchat-request-buttons", "stacked").toBool());
    EXPECT_EQ(item("bitchat-request-accept")->width(), item("bitchat-request-block")->width());
    grab("request_stacked");
    // Back to the first width, to show that stacking follows the width in both directions.
    item("request")->setWidth(420);
    EXPECT_TRUE(workUntil([&] { return !shown(me, "bitchat-request-buttons", "stacked").toBool(); }));

    // Pressed twice before the view rebuilt: applied once.
    QQuickItem *accept = item("bitchat-request-accept");
    // Emitting the signal directly works even on a disabled button, and nothing is processed
    // between the two calls. The second press therefore has to be refused by the view's own logic.
    QMetaObject::invokeMethod(accept, "clicked");
    QMetaObject::invokeMethod(accept, "clicked");
    wendl::test::settle();
    ASSERT_EQ(held.calls.size(), 1u);
    EXPECT_EQ(text("bitchat-request-status"), texts->socialProfileSaving());
    EXPECT_FALSE(shown(me, "bitchat-request-accept", "enabled").toBool());

    // Minimised meanwhile: the unavailable text, then the buttons again without a status.
    node(me).application.setResumed(false);
    wendl::test::settle();
    EXPECT_EQ(text("bitchat-request-status"), texts->error_connection());
    grab("request_unavailable");
    node(me).application.setResumed(true);
    // A positive answer to the choice that minimising ended: no OK text appears and Accept can be
    // pressed again.
    held.answers[0].complete(true);
    wendl::test::settle();
    EXPECT_EQ(shown(me, "bitchat-request-status", "visible"), false);
    EXPECT_TRUE(shown(me, "bitchat-request-accept", "enabled").toBool());

    // A new press starts a second choice with its own answer, and this one is applied.
    click(me, "bitchat-request-accept");
    ASSERT_EQ(held.calls.size(), 2u);
    held.answers[1].complete(true);
    wendl::test::settle();
    EXPECT_EQ(text("bitchat-request-status"), texts->bitchatOkay());
    EXPECT_EQ(shown(me, "bitchat-request-buttons", "visible"), false);
}

TEST_P(BitchatRequestScreen, ThePreviewShowsOneCardPerPartAndSendsOnlyWhileItsCheckHolds)
{
    QString text300;
    // Words 0 to 9 take 6 characters each and later ones 7, so the loop ends after word38 with 60
    // + 29 * 7 = 263 characters.
    for (int word = 0; text300.size() < 260; ++word) {
        text300 += QStringLiteral("word%1 ").arg(word);
    }
    const wendl::BitchatTextPlan plan = wendl::BitchatTextPlan::publicMessage(text300);
    ASSERT_EQ(plan.parts().size(), 3);
    bool allowed = true;
    // Empty while the preview is open, then true for a send and false for a cancel.
    std::optional<bool> answer;
    // Opens the preview and returns once its page exists and is no longer being pushed, so the
    // positions and clicks that follow meet a page at rest.
    const auto open = [&](wendl::BitchatTextPlan shownPlan) {
        answer.reset();
        // The coroutine takes its values as parameters because these are copied into its frame,
        // while captures would vanish with the temporary lambda. The references to allowed and
        // answer stay valid because each preview is closed before the test ends.
        wendl::runDetached(
            [](QPointer<QObject> context, wendl::BitchatTextPlan planned, std::function<bool()> check,
               std::optional<bool> *out) -> QCoro::Task<> {
                *out = co_await showBitchatTextPreview(context, planned, check);
            }(item("first"), std::move(shownPlan), [&] { return allowed; }, &answer),
            QStringLiteral("text preview"));
        ASSERT_TRUE(workUntil([&] { return item("bitchatTextPreviewPage") && !screen(me).pushing(); }));
    };

    open(plan);
    for (int part = 0; part < 3; ++part) {
        const std::string name = "bitchat-preview-part-" + std::to_string(part);
        EXPECT_EQ(shown(me, name.c_str(), "text").toString(), plan.parts()[part].text);
        EXPECT_EQ(shown(me, name.c_str(), "textFormat").toInt(), int(Qt::PlainText));
    }
    // Cards count from 0, so card 3 would be a fourth one for three parts.
    EXPECT_EQ(item("bitchat-preview-card-3"), nullptr);
    EXPECT_EQ(text("bitchat-preview-title"), texts->bitchatPreviewTitle());
    EXPECT_EQ(shown(me, "bitchat-preview-hint", "visible"), false);
    if (rightToLeft()) {
        EXPECT_LT(at("bitchat-preview-send").x(), at("bitchat-preview-cancel").x());
    } else {
        EXPECT_GT(at("bitchat-preview-send").x(), at("bitchat-preview-cancel").x());
    }
    test::grabPageModes(*screen(me).window, *screen(me).engine, QStringLiteral("bitchat_text_preview"),
                        QString::fromUtf16(GetParam()).left(2));

    // The check fails at the moment of sending: nothing sent, still open.
    allowed = false;
    // The check reads allowed at the time of the click, although the preview was opened while it
    // was still true.
    click(me, "bitchat-preview-send");
    EXPECT_FALSE(answer.has_value());
    EXPECT_NE(item("bitchatTextPreviewPage"), nullptr);
    allowed = true;
    click(me, "bitchat-preview-send");
    ASSERT_TRUE(workUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);

    // Cancelling gives a definite false, which differs from the empty answer of a preview that is
    // still open.
    open(plan);
    click(me, "bitchat-preview-cancel");
    ASSERT_TRUE(workUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);

    // Three spaces make a blank message: the hint shows, Send is disabled, and Cancel is used to
    // close the page.
    open(wendl::BitchatTextPlan::publicMessage(QStringLiteral("   ")));
    EXPECT_EQ(text("bitchat-preview-hint"), texts->messageInputHint());
    EXPECT_FALSE(shown(me, "bitchat-preview-send", "enabled").toBool());
    grab("preview_blank");
    click(me, "bitchat-preview-cancel");
    ASSERT_TRUE(workUntil([&] { return answer.has_value(); }));
}

INSTANTIATE_TEST_SUITE_P(Locales, BitchatRequestScreen, ::testing::Values(u"en", u"ar"),
                         [](const ::testing::TestParamInfo<const char16_t *> &info) {
                             // Makes the test names end in en or ar, so a failure tells its
                             // locale.
                             return QString::fromUtf16(info.param).toStdString();
                         });

} // namespace
