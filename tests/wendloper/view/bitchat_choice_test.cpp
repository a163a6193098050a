// The Bitchat choice in its two forms: the decisions of what each shows, then the settings tile
// and the information card on a whole node with the Bitchat feature, over its real stored choice
// and SQLite file, offscreen and by objectName.
#include "view/widgets/bitchat/bitchat_choice.h"

#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "repository/database.h"
#include "service/account/age_gate_service.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/storage/feature_store.h"
#include "testing/fake_foreground_probe.h"
#include "wendloper/view/controls_overlap.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "support/async_test_support.h"
#include "support/quick_items.h"

#include <QImage>

#include <gtest/gtest.h>

#include <vector>

using namespace wendloper;

namespace {

const AppLocalizations &english()
{
    // Held in a static shared_ptr so that the returned reference stays valid for the rest of the
    // run. A local pointer would leave the caller with a dangling reference whenever it was the
    // last owner.
    static const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    return *texts;
}

// Bitchat on for a loaded, eligible, current card with the information still to read.
BitchatChoiceInputs onAndUnread(bool information)
{
    BitchatChoiceInputs in;
    // Picks the form: true decides the information card, false the settings tile. The other fields
    // start the same for both, so a case states just what differs from an unread, switched-on
    // choice.
    in.information = information;
    in.shownRuntime = true;
    in.loaded = true;
    in.storedEnabled = true;
    in.enabled = true;
    in.informationPending = true;
    in.visible = true;
    in.current = true;
    in.nickname = QStringLiteral("Ann");
    return in;
}

TEST(BitchatChoiceDecisions, WhatEachFormShowsThroughTheChoicesStates)
{
    const AppLocalizations &t = english();
    // One row of the table: `given` edits a fresh copy of the baseline inputs and `expect` judges
    // the view decided from them. No node, window or database is involved, as decideBitchatChoice
    // takes plain inputs and texts.
    struct Case {
        const char *name;
        bool information;
        std::function<void(BitchatChoiceInputs &)> given;
        std::function<void(const BitchatChoiceView &)> expect;
    };
    // In these rows EXPECT_TRUE over && asks for all the flags and EXPECT_FALSE over || asks for
    // none of them, so a failure names the whole expression and not the single flag. The lambdas
    // hold `t` by reference, which is fine while the table lives inside this function.
    const std::vector<Case> cases = {
        {"not eligible: nothing in either form", true, [](BitchatChoiceInputs &in) { in.shownRuntime = false; },
         [](const BitchatChoiceView &v) { EXPECT_FALSE(v.shown); }},
        {"not eligible, settings", false, [](BitchatChoiceInputs &in) { in.shownRuntime = false; },
         [](const BitchatChoiceView &v) { EXPECT_FALSE(v.shown); }},
        {"unread notice", true, [](BitchatChoiceInputs &) {},
         [&](const BitchatChoiceView &v) {
             EXPECT_TRUE(v.shown);
             // The order matters, because the drawn card numbers its paragraphs from this list:
             // index 0 is the external notice, 1 the visibility notice and 2 the text notice. The
             // screen tests look for "bitchat-choice-paragraph-0" to "-2" accordingly.
             EXPECT_EQ(v.paragraphs,
                       (QStringList{t.bitchatExternalNotice(), t.bitchatVisibleNotice(), t.bitchatTextNotice()}));
             EXPECT_TRUE(v.choiceButtonsShown && v.choiceButtonsEnabled);
             EXPECT_FALSE(v.progress || v.retryShown);
             EXPECT_EQ(v.learnMore, QStringList{t.bitchatDetails()});
         }},
        {"invisible: the notice says so", true, [](BitchatChoiceInputs &in) { in.visible = false; },
         [&](const BitchatChoiceView &v) { EXPECT_EQ(v.paragraphs.value(1), t.bitchatInvisibleNotice()); }},
        {"acknowledged: no card", true, [](BitchatChoiceInputs &in) { in.informationPending = false; },
         [](const BitchatChoiceView &v) { EXPECT_FALSE(v.shown); }},
        {"turning off: saving with progress, no buttons", true,
         [](BitchatChoiceInputs &in) {
             // With the information already seen the card would be gone, as in the row before. The
             // pending change alone keeps it on screen, with progress in place of the notices.
             in.informationPending = false;
             in.enabled = false;
             in.pending = true;
             in.pendingEnabled = false;
         },
         [&](const BitchatChoiceView &v) {
             EXPECT_TRUE(v.shown && v.turningOff && v.progress && v.savingShown);
             EXPECT_TRUE(v.paragraphs.isEmpty());
             EXPECT_FALSE(v.choiceButtonsShown || v.retryShown);
         }},
        {"turning off failed", true,
         [](BitchatChoiceInputs &in) {
             // `pending` stays true here beside the failure, and the failure wins: Retry is
             // offered and neither progress nor the choice buttons appear.
             in.informationPending = false;
             in.enabled = false;
             in.pending = true;
             in.serviceFailure = true;
         },
         [&](const BitchatChoiceView &v) {
             EXPECT_TRUE(v.shown);
             EXPECT_EQ(v.failureText, t.bitchatOffFailure());
             EXPECT_TRUE(v.retryShown && v.retryEnabled);
             EXPECT_FALSE(v.progress || v.choiceButtonsShown);
         }},
        {"the stored choice cannot be read", true,
         [](BitchatChoiceInputs &in) {
             // Not loaded and marked as failed means that reading went wrong, which has its own
             // text, the storage one, and not the one for a failed turning off. Retry is still
             // offered.
             in.loaded = false;
             in.enabled = false;
             in.informationPending = false;
             in.failureMarked = true;
         },
         [&](const BitchatChoiceView &v) {
             EXPECT_TRUE(v.shown && v.readFailed);
             EXPECT_EQ(v.failureText, t.storageUnavailableBody());
             EXPECT_TRUE(v.retryShown);
             EXPECT_TRUE(v.paragraphs.isEmpty());
         }},
        {"settings, unreadable: switch off, no name", false,
         [](BitchatChoiceInputs &in) {
             // storedEnabled is still true from the baseline, yet the switch must be off: until
             // the choice is loaded, the stored value does not count as known.
             in.loaded = false;
             in.enabled = false;
             in.failureMarked = true;
         },
         [&](const BitchatChoiceView &v) {
             EXPECT_TRUE(v.shown);
             EXPECT_FALSE(v.switchChecked || v.switchEnabled || v.nameRowShown || v.editorShown);
             EXPECT_EQ(v.failureText, t.storageUnavailableBody());
         }},
        {"settings, on", false, [](BitchatChoiceInputs &) {},
         [&](const BitchatChoiceView &v) {
             EXPECT_TRUE(v.switchChecked && v.switchEnabled && v.nameRowShown && v.nameRowEnabled);
             EXPECT_EQ(v.subtitle, t.bitchatTextNotice());
             // The name stands between U+2068 (first strong isolate) and U+2069 (pop directional
             // isolate), so a name written in the other direction cannot reorder the text around
             // it.
             EXPECT_EQ(v.nameText, QStringLiteral("\u2068Ann\u2069"));
             // The text notice is missing here because the subtitle already shows it. The
             // visibility notice keeps index 1, which the next row relies on.
             EXPECT_EQ(v.learnMore,
                       (QStringList{t.bitchatExternalNotice(), t.bitchatVisibleNotice(), t.bitchatDetails()}));
         }},
        {"settings, on but not discoverable", false,
         [](BitchatChoiceInputs &in) {
             in.discoverable = false;
             in.visible = false;
         },
         [&](const BitchatChoiceView &v) {
             EXPECT_EQ(v.subtitle, t.bitchatInvisibleNotice());
             EXPECT_EQ(v.learnMore.value(1), t.bitchatInvisibleNotice());
         }},
        {"settings, turning on is saved: the switch shows the pending choice", false,
         [](BitchatChoiceInputs &in) {
             // Both the stored and the effective value say off and just the pending one says on,
             // so a checked switch proves that it follows the change being saved. It is disabled
             // meanwhile, and the name row with it.
             in.storedEnabled = false;
             in.enabled = false;
             in.pending = true;
             in.pendingEnabled = true;
         },
         [](const BitchatChoiceView &v) {
             EXPECT_TRUE(v.switchChecked && v.progress && v.savingShown);
             EXPECT_FALSE(v.switchEnabled || v.nameRowEnabled || v.failed);
         }},
        {"not current (minimised): nothing can be changed, Retry neither", false,
         [](BitchatChoiceInputs &in) {
             // The service failure is added so that Retry is on screen at all; without it there
             // would be no button whose disabled state could be checked.
             in.current = false;
             in.serviceFailure = true;
         },
         [](const BitchatChoiceView &v) {
             EXPECT_TRUE(v.shown && v.retryShown);
             EXPECT_FALSE(v.switchEnabled || v.nameRowEnabled || v.retryEnabled);
         }},
    };
    // Inputs are built anew for each row, so an edit made by one cannot leak into the next. The
    // trace puts the row's name into any failure message.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BitchatChoiceInputs in = onAndUnread(c.information);
        c.given(in);
        c.expect(decideBitchatChoice(in, t));
    }
}

TEST(BitchatChoiceDecisions, TheNameEditorTakesAtMost25Utf8BytesAfterCleaning)
{
    const AppLocalizations &t = english();
    // An empty `error` marks a name that may be applied. The padded row is 3 + 25 + 2 = 30
    // characters as typed but 25 bytes once cleaned, so it passes. The last row holds just spaces,
    // two control characters and a zero width space, and it counts as empty, not as a short name.
    const struct {
        QString typed;
        QString error;
    } cases[] = {
        {QString(25, QLatin1Char('a')), {}},
        {QString(26, QLatin1Char('a')), t.bitchatNameShorter()},
        // Two bytes each: 12 of them and one more byte make 25, 13 make 26.
        {QString(12, QChar(0xe9)) + QLatin1Char('a'), {}},
        {QString(13, QChar(0xe9)), t.bitchatNameShorter()},
        // Runs of spaces become one, and the edges go, before counting.
        {QStringLiteral("   ") + QString(25, QLatin1Char('b')) + QStringLiteral("  "), {}},
        {QStringLiteral("    "), t.nickname_cannot_be_empty()},
        {QStringLiteral(" \u0007\u0001 \u200b "), t.nickname_cannot_be_empty()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // The editor belongs to the settings form, hence `false`. While it is open it takes the
        // place of the name row.
        BitchatChoiceInputs in = onAndUnread(false);
        in.editing = true;
        in.typedName = c.typed;
        const BitchatChoiceView v = decideBitchatChoice(in, t);
        ASSERT_TRUE(v.editorShown);
        EXPECT_FALSE(v.nameRowShown);
        EXPECT_EQ(v.nameError, c.error);
        // Apply follows the error exactly, whereas Cancel stays enabled even for an invalid name,
        // so the user can always leave the editor.
        EXPECT_EQ(v.applyEnabled, c.error.isEmpty());
        EXPECT_TRUE(v.cancelEnabled);
    }
}

// Both forms on one screen of a node with the Bitchat feature, an adult who may communicate.
class BitchatChoiceLab : public test::MeshScreenLab {
public:
    void SetUp() override
    {
        bitchat = true;
        // Both forms sit on one node and so share one stored choice. This lets a test change it in
        // one form and check what the other shows.
        TestNode &node = addWithScreen(true, u"en",
                                       "Column { width: 400; "
                                       "BitchatInformationCard { objectName: \"card\"; width: 400; active: true } "
                                       "BitchatModeTile { objectName: \"tile\"; width: 400; active: true } }");
        AppServices &services = node.services();
        // The node's own foreground gate is taken out first and replaced by one that reads
        // `probe`, so a test decides by a plain field whether the window has the focus. A result
        // of std::nullopt from `finish` is what these tests take as success.
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        probe->focused = true;
        // The gate is built on `*probe`, so the deleter holds a copy of the shared pointer: the
        // probe then lives at least as long as the gate, even if the fixture lets go of it first.
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, node.application, time),
                                                     [probe = probe](ForegroundGate *gate) { delete gate; }));
        node.application.setResumed(true);
        // Agreeing to the policy, giving an age and having a username are set up before the forms
        // are looked at. The birth date is today minus `years`, so 30 gives someone who turns 30
        // today and the subclass's 15 someone below 16.
        ASSERT_EQ(finish(node.policy().agree()), std::nullopt);
        ASSERT_EQ(finish(node.ageGate().submit(node.ageGate().today().addYears(-years))), std::nullopt);
        node.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
        card = choiceOf("card");
        tile = choiceOf("tile");
        ASSERT_TRUE(card && tile);
        // The tests may start only once both forms have finished their first load; before that,
        // what they show is not yet the stored choice.
        ASSERT_TRUE(runUntil([&] { return !card->decided().busy && !tile->decided().busy; }));
    }
    void TearDown() override
    {
        // The held database, if a case left it held, is let go before the nodes stop.
        if (gate) {
            // `gate` is engaged only between holdDatabase and release, which resets it, so a test
            // that released the database itself skips this.
            gate->complete();
        }
        stopAll();
    }

    BitchatChoice *choiceOf(const char *name)
    {
        // The model is searched for as a QObject child of the form's item, which keeps ownership.
        // A missing item or model gives null, which SetUp asserts against, so the tests use `card`
        // and `tile` unchecked.
        QQuickItem *found = item(QString::fromLatin1(name));
        QObject *model = found ? found->findChild<BitchatChoice *>() : nullptr;
        return qobject_cast<BitchatChoice *>(model);
    }
    BitchatModeService &mode() { return node(0).bitchatMode().mode(); }
    QQuickItem *item(const QString &name) { return wendl::test::findItem(screen(0).window->contentItem(), name); }
    QQuickItem *in(const char *form, const char *name)
    {
        // The same object names occur in both forms, for example "bitchat-choice-failure", so the
        // search starts from the named form and not from the window.
        return wendl::test::findItem(item(QString::fromLatin1(form)), QString::fromLatin1(name));
    }
    bool visible(const char *form, const char *name)
    {
        // isVisible also covers the ancestors, so a control inside a hidden form counts as hidden.
        // A control that was never created gives false too: EXPECT_FALSE(visible(...)) does not
        // tell the two apart.
        QQuickItem *found = in(form, name);
        return found && found->isVisible();
    }
    bool enabled(const char *form, const char *name)
    {
        // A hidden control counts as not enabled, so a true result means that the user can both
        // see and use it.
        QQuickItem *found = in(form, name);
        return found && found->isVisible() && found->isEnabled();
    }
    QString text(const char *form, const char *name)
    {
        QQuickItem *found = in(form, name);
        // Hidden text reads as empty, so comparing with a notice checks that it is shown as well
        // as what it says.
        return found && found->isVisible() ? found->property("text").toString() : QString();
    }
    void press(const char *form, const char *name, const char *signal = "clicked")
    {
        // The signal is invoked by name, with no mouse event, and that alone would work on a
        // hidden or disabled control. The assertion before it keeps the press to what a user could
        // do. Buttons use "clicked", while the switch and the name row need "tapped".
        QQuickItem *found = in(form, name);
        ASSERT_TRUE(found && found->isVisible() && found->isEnabled()) << name;
        ASSERT_TRUE(QMetaObject::invokeMethod(found, signal)) << name;
    }
    // Until neither form has a change in flight.
    void settled()
    {
        // Both forms are waited for, as well as a load in the service, because a change made in
        // one also alters the other. The items are given time to follow before a test reads them.
        ASSERT_TRUE(runUntil([&] { return card->inFlight() == 0 && tile->inFlight() == 0 && !mode().loadInFlight(); }));
        wendl::test::settle();
    }
    std::optional<QString> stored()
    {
        std::optional<QString> text;
        // The coroutine lambda captures nothing and takes its data as parameters, which are kept
        // in the coroutine frame; captures would live in the lambda object instead. `out` may be a
        // reference because `finish` completes the task before `text` goes out of scope.
        const auto task = [](FeatureStore store, QString nameSpace, std::optional<QString> &out) -> QCoro::Task<> {
            out = co_await store.read(nameSpace, QStringLiteral("local"));
        };
        EXPECT_EQ(finish(task(FeatureStore(node(0).database()), mode().nameSpace(), text)), std::nullopt);
        return text;
    }
    void exec(const QString &sql)
    {
        const auto task = [](DatabaseService &database, QString sql) -> QCoro::Task<> {
            const std::shared_ptr<Database> opened = co_await database.database();
            // `sql` is captured by reference, which holds because the run is awaited while this
            // coroutine's frame, and its own copy of the text, still exist.
            co_await opened->run([&](SqliteConnection &connection) { connection.execute(sql); });
        };
        ASSERT_EQ(finish(task(node(0).database(), sql)), std::nullopt);
    }
    // The stored choice's writes fail until `mend`.
    void breakWrites()
    {
        // RAISE(ABORT) makes the insert fail and undoes that statement. The WHEN clause limits
        // this to the choice's namespace, so other feature records can still be written and
        // reading is not affected.
        exec(QStringLiteral("CREATE TRIGGER refuse_choice BEFORE INSERT ON feature_records "
                            "WHEN NEW.namespace LIKE 'bitchat_mode_v1:%' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    void mend() { exec(QStringLiteral("DROP TRIGGER refuse_choice")); }
    // Holds the database in a transaction until the returned completer is completed.
    void holdDatabase()
    {
        // The completer must exist before the task is made, as the task is handed its future.
        gate.emplace();
        const auto task = [](DatabaseService &database, wendl::Future<void> until) -> QCoro::Task<> {
            const std::shared_ptr<Database> opened = co_await database.database();
            co_await opened->transaction([until](DatabaseTransaction &) -> QCoro::Task<> { co_await until; });
        };
        // The task is kept and not finished here, since it cannot end before the gate opens. Time
        // is then given for it to get into its transaction, so that a press made next finds the
        // database taken.
        held = wendl::share(task(node(0).database(), gate->future()));
        wendl::test::settle();
    }
    void release()
    {
        // The gate is opened first and the transaction's end awaited after; the other way round
        // the wait would never end. Resetting the gate also tells TearDown that nothing is held
        // any more.
        gate->complete();
        gate.reset();
        ASSERT_EQ(finish(wendl::toTask(*held)), std::nullopt);
        held.reset();
    }

    // Read by SetUp, so a subclass has to change it before calling the base SetUp.
    int years = 30;
    BitchatChoice *card = nullptr;
    BitchatChoice *tile = nullptr;
    std::optional<wendl::Completer<void>> gate;
    std::optional<wendl::Future<void>> held;
    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
};

// With no stored choice an eligible user sees Bitchat on and the card until "OK"; after it the
// card does not come back, not even for a card built again.
TEST_F(BitchatChoiceLab, TheCardShowsUntilOkAndThenStaysAway)
{
    const AppLocalizations &t = english();
    ASSERT_TRUE(runUntil([&] { return item(QStringLiteral("card"))->isVisible(); }));
    EXPECT_EQ(text("card", "bitchat-choice-heading"), t.bitchatRoomTitle());
    EXPECT_EQ(text("card", "bitchat-choice-paragraph-0"), t.bitchatExternalNotice());
    EXPECT_EQ(text("card", "bitchat-choice-paragraph-2"), t.bitchatTextNotice());
    // The card and the tile each leave out the other's controls: the card has no visible switch,
    // the tile no visible "OK".
    EXPECT_FALSE(visible("card", "bitchat-choice-switch"));
    EXPECT_TRUE(tile->decided().switchChecked);
    EXPECT_TRUE(visible("tile", "bitchat-choice-switch"));
    EXPECT_FALSE(visible("tile", "bitchat-choice-ok"));

    press("card", "bitchat-choice-ok");
    settled();
    EXPECT_FALSE(item(QStringLiteral("card"))->isVisible());
    ASSERT_TRUE(stored());
    // The record is checked as text, by one field of its JSON. "OK" stores just that the notice
    // was seen: the next check shows that Bitchat stays on.
    EXPECT_TRUE(stored()->contains(QStringLiteral("\"informationSeen\":true")));
    EXPECT_TRUE(mode().enabled());

    // This card is built directly in C++, without QML, over the same services. It has to be
    // attached before it is made active, and it then loads the choice by itself, so a hidden
    // result comes from what was stored and not from the first card's state.
    BitchatInformationCard again;
    again.attach(node(0).services(), lookupAppLocalizations(u"en"));
    again.setActive(true);
    ASSERT_TRUE(runUntil([&] { return !again.decided().busy; }));
    EXPECT_FALSE(again.decided().shown);
}

// "Turn off" shows "Saving…" with the progress bar, then the card goes; a failed store tells it
// may turn on again, and "Retry" stores it.
TEST_F(BitchatChoiceLab, TurnOffShowsSavingAndAFailedStoreOffersRetry)
{
    const AppLocalizations &t = english();
    ASSERT_TRUE(runUntil([&] { return item(QStringLiteral("card"))->isVisible(); }));
    // Holding the database keeps the store from finishing, so that "Saving…" can be observed.
    // Without it the change could be over before the first look.
    holdDatabase();
    press("card", "bitchat-choice-turn-off");
    ASSERT_TRUE(runUntil([&] { return visible("card", "bitchat-choice-saving"); }));
    EXPECT_EQ(text("card", "bitchat-choice-saving"), t.socialProfileSaving());
    EXPECT_TRUE(visible("card", "bitchat-choice-progress"));
    EXPECT_FALSE(visible("card", "bitchat-choice-ok"));
    // The change was started on the card, yet the tile's switch is locked too, because both forms
    // follow the same pending change.
    EXPECT_FALSE(enabled("tile", "bitchat-choice-switch")) << "one change at a time";
    release();
    settled();
    EXPECT_FALSE(item(QStringLiteral("card"))->isVisible());
    EXPECT_FALSE(mode().enabled());
    EXPECT_FALSE(tile->decided().switchChecked);

    // On again from the settings tile, the notice is not shown again (turning off marked it seen).
    press("tile", "bitchat-choice-switch", "tapped");
    settled();
    ASSERT_TRUE(mode().enabled());
    EXPECT_FALSE(item(QStringLiteral("card"))->isVisible());

    // Off from the tile with the store refusing: both forms tell the failure.
    breakWrites();
    press("tile", "bitchat-choice-switch", "tapped");
    settled();
    // The notice has been seen, so the card returns for the failure alone, without its "Turn off"
    // button.
    ASSERT_TRUE(runUntil([&] { return item(QStringLiteral("card"))->isVisible(); }));
    EXPECT_EQ(text("card", "bitchat-choice-failure"), t.bitchatOffFailure());
    EXPECT_EQ(text("tile", "bitchat-choice-failure"), t.bitchatOffFailure());
    EXPECT_FALSE(visible("card", "bitchat-choice-turn-off"));
    // Off takes effect although the store refused it. Until a retry succeeds the record still says
    // on, which is why the text warns the user.
    EXPECT_FALSE(mode().enabled());
    mend();
    // The writes are possible again by now, so Retry stores the pending "off". Both failure texts
    // then go and the card with them.
    press("card", "bitchat-choice-retry");
    settled();
    EXPECT_FALSE(item(QStringLiteral("card"))->isVisible());
    EXPECT_FALSE(visible("tile", "bitchat-choice-failure"));
    ASSERT_TRUE(stored());
    EXPECT_TRUE(stored()->contains(QStringLiteral("\"enabled\":false")));
}

// The name row opens the editor; an invalid name cannot be applied, a valid one is stored and
// closes the editor; Cancel closes it without storing.
TEST_F(BitchatChoiceLab, TheNameEditorStoresOnlyAValidName)
{
    const AppLocalizations &t = english();
    ASSERT_TRUE(runUntil([&] { return visible("tile", "bitchat-choice-name"); }));
    EXPECT_EQ(in("tile", "bitchat-choice-name")->property("subtitle").toString(), QStringLiteral("\u2068Ann\u2069"));
    press("tile", "bitchat-choice-name", "tapped");
    wendl::test::settle();
    ASSERT_TRUE(visible("tile", "bitchat-choice-editor"));
    // The field holds the bare name, without the isolates that the row's subtitle puts around it;
    // otherwise they would become part of the edited name.
    EXPECT_EQ(in("tile", "bitchat-choice-name-field")->property("text").toString(), QStringLiteral("Ann"));
    EXPECT_EQ(text("tile", "bitchat-choice-name-hint"), t.bitchatNameHint());

    tile->setTypedName(QString(26, QLatin1Char('z')));
    wendl::test::settle();
    EXPECT_EQ(text("tile", "bitchat-choice-name-error"), t.bitchatNameShorter());
    EXPECT_FALSE(enabled("tile", "bitchat-choice-apply"));
    // Called past the disabled button, to show that the choice itself refuses an invalid name and
    // does not depend on the button's state.
    tile->applyName();
    settled();
    // No Bitchat name is stored yet. The "Ann" shown so far comes from the login username that
    // SetUp gave.
    EXPECT_EQ(mode().nickname(), std::nullopt);

    // The edges are cut and the three inner spaces become one, which leaves "Zed Two", 7 bytes.
    // That cleaned form is stored, not what was typed.
    tile->setTypedName(QStringLiteral("  Zed   Two "));
    wendl::test::settle();
    EXPECT_FALSE(visible("tile", "bitchat-choice-name-error"));
    press("tile", "bitchat-choice-apply");
    settled();
    EXPECT_EQ(mode().nickname(), QStringLiteral("Zed Two"));
    EXPECT_FALSE(visible("tile", "bitchat-choice-editor"));
    EXPECT_EQ(in("tile", "bitchat-choice-name")->property("subtitle").toString(),
              QStringLiteral("\u2068Zed Two\u2069"));

    press("tile", "bitchat-choice-name", "tapped");
    wendl::test::settle();
    tile->setTypedName(QStringLiteral("Other"));
    press("tile", "bitchat-choice-cancel");
    settled();
    EXPECT_FALSE(visible("tile", "bitchat-choice-editor"));
    // "Other" was a valid name, so the unchanged nickname is due to Cancel and not to a refusal.
    EXPECT_EQ(mode().nickname(), QStringLiteral("Zed Two"));
}

// Minimised, every control is disabled and comes back on resume; a tap without the window's
// focus does nothing.
TEST_F(BitchatChoiceLab, MinimisedOrUnfocusedNothingChanges)
{
    ASSERT_TRUE(runUntil([&] { return enabled("card", "bitchat-choice-ok"); }));
    node(0).application.setResumed(false);
    wendl::test::settle();
    for (const char *name : {"bitchat-choice-ok", "bitchat-choice-turn-off"}) {
        EXPECT_FALSE(enabled("card", name)) << name;
    }
    EXPECT_FALSE(enabled("tile", "bitchat-choice-switch"));
    EXPECT_FALSE(enabled("tile", "bitchat-choice-name"));
    // The method is called directly because the button is disabled. The notice remains unread, so
    // the choice checks for itself that the app is resumed.
    card->acknowledge();
    settled();
    EXPECT_TRUE(mode().informationPending());

    node(0).application.setResumed(true);
    wendl::test::settle();
    EXPECT_TRUE(enabled("card", "bitchat-choice-ok"));
    EXPECT_TRUE(enabled("tile", "bitchat-choice-switch"));

    // The app is resumed here and just the window's focus is missing, so this tests the gate's
    // probe apart from the minimised state above.
    probe->focused = false;
    card->turnOff();
    settled();
    EXPECT_TRUE(mode().enabled());
    probe->focused = true;
}

// Leaving the tab while turning Bitchat on is stored: it is not stored, and back on the tab the
// failure shows with "Retry", which stores it.
TEST_F(BitchatChoiceLab, LeavingTheTabWhileTurningOnIsStoredShowsTheFailureOnReturn)
{
    const AppLocalizations &t = english();
    ASSERT_TRUE(runUntil([&] { return enabled("tile", "bitchat-choice-switch"); }));
    // Bitchat starts on, so it is turned off first; the change under test has to be a turning on.
    press("tile", "bitchat-choice-switch", "tapped");
    settled();
    ASSERT_FALSE(mode().enabled());

    holdDatabase();
    press("tile", "bitchat-choice-switch", "tapped");
    ASSERT_TRUE(runUntil([&] { return visible("tile", "bitchat-choice-saving"); }));
    // The tab is left while the write still waits for the held database, and only then is the
    // database released. In the other order the choice would already be stored.
    item(QStringLiteral("tile"))->setProperty("active", false);
    release();
    settled();
    EXPECT_FALSE(mode().enabled());
    ASSERT_TRUE(stored());
    EXPECT_TRUE(stored()->contains(QStringLiteral("\"enabled\":false")));

    item(QStringLiteral("tile"))->setProperty("active", true);
    wendl::test::settle();
    // A failed turning on has the general storage text; the text for turning off would be wrong,
    // as Bitchat is simply still off.
    EXPECT_EQ(text("tile", "bitchat-choice-failure"), t.storageUnavailableBody());
    press("tile", "bitchat-choice-retry");
    settled();
    EXPECT_TRUE(mode().enabled());
    EXPECT_FALSE(visible("tile", "bitchat-choice-failure"));
    EXPECT_TRUE(stored()->contains(QStringLiteral("\"enabled\":true")));
}

// Invisible mode (not discoverable) is told on the tile.
TEST_F(BitchatChoiceLab, InvisibleModeIsTold)
{
    node(0).loginController().bindableDiscoverable().setValue(false);
    // The runtime is told to update after the login value has changed, so that both forms can pick
    // up the new visibility.
    node(0).bitchatMode().update();
    wendl::test::settle();
    ASSERT_TRUE(runUntil([&] { return visible("tile", "bitchat-choice-switch"); }));
    EXPECT_EQ(in("tile", "bitchat-choice-switch")->property("subtitle").toString(),
              english().bitchatInvisibleNotice());
    EXPECT_EQ(text("card", "bitchat-choice-paragraph-1"), english().bitchatInvisibleNotice());
}

// The card and the room tile in the home page's conversation list, in English and in Arabic
// (mirrored), light and dark.
class BitchatInformationCardOnHome : public test::MeshScreenLab {
public:
    void TearDown() override { stopAll(); }
};

TEST_F(BitchatInformationCardOnHome, SitsInTheConversationList)
{
    bitchat = true;
    // Each pass adds one more node with its own screen, and the earlier one keeps running until
    // TearDown. `index` therefore points at the newest screen.
    for (const char16_t *locale : {u"en", u"ar"}) {
        SCOPED_TRACE(QString::fromUtf16(locale).toStdString());
        TestNode &node = addWithScreen(true, locale, "HomePage { routeOnTop: true; anchors.fill: parent }");
        const int index = size() - 1;
        // Wide enough that the card's first paragraph is one line with room on both sides of it.
        screen(index).window->resize(1000, 760);
        node.application.setResumed(true);
        ASSERT_EQ(finish(node.policy().agree()), std::nullopt);
        ASSERT_EQ(finish(node.ageGate().submit(node.ageGate().today().addYears(-30))), std::nullopt);
        node.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
        QQuickItem *list = screen(index).item("conversation-list");
        ASSERT_TRUE(list);
        QQuickItem *card = nullptr;
        // The card is looked up again on every try, as the list may create it late. Asking for a
        // height above zero waits until it has been laid out, without which the positions below
        // would mean nothing.
        ASSERT_TRUE(runUntil([&] {
            card = wendl::test::findItem(list, QStringLiteral("bitchat-information-card"));
            return card && card->isVisible() && card->height() > 0;
        }));
        const std::shared_ptr<const AppLocalizations> t = lookupAppLocalizations(locale);
        QQuickItem *ok = wendl::test::findItem(card, QStringLiteral("bitchat-choice-ok"));
        QQuickItem *off = wendl::test::findItem(card, QStringLiteral("bitchat-choice-turn-off"));
        ASSERT_TRUE(ok && off);
        EXPECT_EQ(ok->property("text").toString(), t->bitchatOkay());
        EXPECT_EQ(off->property("text").toString(), t->bitchatDisable());
        wendl::test::settle();
        // The heading, the paragraphs and the buttons each have their own place.
        EXPECT_EQ(test::overlappingControls(card, QStringLiteral("bitchat-choice-")), QString());
        // Positions are compared in scene coordinates, since the two buttons' own x values would
        // be relative to their parents.
        const double okX = ok->mapToScene(QPointF(0, 0)).x();
        const double offX = off->mapToScene(QPointF(0, 0)).x();
        // Mirrored in Arabic: "OK" comes first in reading order, so on the right.
        EXPECT_EQ(okX > offX, locale == std::u16string_view(u"ar"));
        screen(index).grab(QStringLiteral("bitchat-information-card-%1.png").arg(QString::fromUtf16(locale)));

        QQuickItem *tile = nullptr;
        // The width check waits for the resize to 1000 to reach the card; the measurements below
        // need the wide layout.
        ASSERT_TRUE(runUntil([&] {
            tile = wendl::test::findItem(list, QStringLiteral("bitchat-room-tile"));
            return tile && tile->isVisible() && card->width() > 800;
        }));
        wendl::test::settle();
        // The room row is something listed: no "No conversations yet" under it.
        QQuickItem *empty = wendl::test::findItem(list, QStringLiteral("conversation-empty"));
        ASSERT_TRUE(empty);
        EXPECT_FALSE(empty->isVisible());
        QQuickItem *trailing = wendl::test::findItem(tile, QStringLiteral("reflowTrailing"));
        QQuickItem *title = wendl::test::findItem(tile, QStringLiteral("reflowTitle"));
        ASSERT_TRUE(trailing && title);
        QQuickItem *chevron = trailing->property("item").value<QQuickItem *>();
        ASSERT_TRUE(chevron);
        const bool rtl = locale == std::u16string_view(u"ar");
        // The room tile's chevron sits at its trailing edge and, as drawn, points there: its ink's
        // middle row reaches further that way than its top rows.
        EXPECT_EQ(chevron->mapToScene(QPointF(0, 0)).x() < title->mapToScene(QPointF(0, 0)).x(), rtl);
        {
            // The grabbed image is in device pixels while items are in logical ones, so
            // coordinates are multiplied by the ratio: at a ratio of 2, a glyph at x = 10 starts
            // at pixel 20.
            const QImage drawn = screen(index).window->grabWindow();
            const qreal scale = drawn.devicePixelRatio();
            const QRect glyph = chevron->mapRectToScene(QRectF(0, 0, chevron->width(), chevron->height()))
                                    .toAlignedRect();
            // The glyph box's top left corner is taken as the background, so the chevron must not
            // reach into that corner. Any pixel of another colour counts as ink, softened edges
            // included.
            const QRgb paper = drawn.pixel(int(glyph.left() * scale), int(glyph.top() * scale));
            // Per ink row, the mean x of its ink.
            std::vector<std::pair<int, double>> rows;
            for (int y = int(glyph.top() * scale); y < int(glyph.bottom() * scale); ++y) {
                double sum = 0;
                int count = 0;
                for (int x = int(glyph.left() * scale); x < int(glyph.right() * scale); ++x) {
                    if (drawn.pixel(x, y) != paper) {
                        sum += x;
                        ++count;
                    }
                }
                // Rows without ink are left out, which avoids dividing by zero and makes the
                // indices below count ink rows, whatever empty space lies above the chevron.
                if (count > 0) {
                    rows.emplace_back(y, sum / count);
                }
            }
            // With six rows the middle index is 3, clear of rows 0 and 1 that make up the top.
            // Fewer rows would bring the two so close that the comparison would say little.
            ASSERT_GE(rows.size(), 6U) << "the chevron is drawn";
            // In a chevron pointing right, the middle row's ink lies further right than the top
            // rows' ink: means of 14 and 10, say, make `tip < top` false, as expected in English.
            // Pointing left turns it round, as expected in Arabic.
            const double tip = rows[rows.size() / 2].second;
            const double top = (rows[0].second + rows[1].second) / 2;
            EXPECT_EQ(tip < top, rtl) << "tip " << tip << " top " << top;
        }

        // The card's first paragraph starts with the Latin "Bitchat" in Arabic too; its ink starts
        // at the card's leading edge (past the margin), not at the edge its first letters lean to.
        QQuickItem *first = wendl::test::findItem(card, QStringLiteral("bitchat-choice-paragraph-0"));
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->property("text").toString().contains(t->bitchatExternalNotice()));
        const QImage shot = screen(index).window->grabWindow();
        const qreal ratio = shot.devicePixelRatio();
        const QRectF cardRect = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        const QRectF lineRect = first->mapRectToScene(QRectF(0, 0, first->width(), first->height()));
        const int rowFrom = int(lineRect.top() * ratio);
        const int rowTo = int(lineRect.bottom() * ratio);
        // The background is sampled inside the card, 4 logical pixels from its left edge and level
        // with the paragraph's middle. That spot is in the margin, so it must stay free of text.
        const QRgb background = shot.pixel(int((cardRect.left() + 4) * ratio), int(lineRect.center().y() * ratio));
        int inkLeft = -1;
        int inkRight = -1;
        // Columns are scanned from left to right. The first one with ink sets inkLeft for good and
        // every later one moves inkRight on, while the break ends a column at its first ink. If
        // nothing is drawn both stay at -1, which the assertion below catches.
        for (int x = int(lineRect.left() * ratio); x < int(lineRect.right() * ratio); ++x) {
            for (int y = rowFrom; y < rowTo; ++y) {
                if (shot.pixel(x, y) != background) {
                    inkLeft = inkLeft < 0 ? x : inkLeft;
                    inkRight = x;
                    break;
                }
            }
        }
        ASSERT_GE(inkLeft, 0) << "the paragraph is drawn";
        // Divided by the ratio to return to logical pixels: at a ratio of 2, ink at pixel 40 lies
        // at 20, and with the card's left edge at 4 the gap is 16.
        const double leftGap = inkLeft / ratio - cardRect.left();
        const double rightGap = cardRect.right() - inkRight / ratio;
        const double leadingGap = rtl ? rightGap : leftGap;
        const double trailingGap = rtl ? leftGap : rightGap;
        // The two bounds work together: text at the wrong edge would have a wide leading gap and a
        // narrow trailing one. The second bound needs a paragraph clearly shorter than the card,
        // which is why the window was made so wide.
        EXPECT_LE(leadingGap, 24) << "left " << leftGap << " right " << rightGap;
        EXPECT_GT(trailingGap, 100) << "left " << leftGap << " right " << rightGap;
        screen(index).grab(QStringLiteral("bitchat-room-tile-%1.png").arg(QString::fromUtf16(locale)));
        ThemeController *theme = ThemeController::of(*screen(index).engine);
        theme->setStoredAppearance(ThemeMode::dark, false);
        // The change of theme is brought to its end before the picture is taken, so it cannot show
        // colours halfway between light and dark. The pictures are saved and not compared here.
        theme->finishTransition();
        screen(index).grab(QStringLiteral("bitchat-room-tile-%1-dark.png").arg(QString::fromUtf16(locale)));
        screen(index).grab(QStringLiteral("bitchat-information-card-%1-dark.png").arg(QString::fromUtf16(locale)));
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
    }
}

class BitchatChoiceUnder16 : public BitchatChoiceLab {
public:
    void SetUp() override
    {
        // Set before the base SetUp runs, because that is where the birth date is worked out and
        // submitted.
        years = 15;
        BitchatChoiceLab::SetUp();
    }
};

TEST_F(BitchatChoiceUnder16, SeesNeitherForm)
{
    wendl::test::settle();
    // The item itself must exist, as it is used without a null check: an ineligible user has both
    // forms in the tree, just hidden.
    EXPECT_FALSE(item(QStringLiteral("card"))->isVisible());
    EXPECT_FALSE(item(QStringLiteral("tile"))->isVisible());
}

} // namespace
