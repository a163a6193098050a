// The Bitchat room page on a whole node with the Bitchat feature, over its real room and SQLite
// file, on an offscreen screen and by objectName: the states and notices, the local-choices
// pages, the history pages and the view's end, the message and author choices with their undo,
// a choice that could not be saved, and peer text shown as characters.
#include "view/pages/bitchat/bitchat_room_page.h"

#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "service/account/age_gate_service.h"
#include "service/account/login_controller.h"
#include "repository/database.h"
#include "service/attachments/audio_recording_service.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/bitchat/bitchat_public_room.h"
#include "testing/fake_foreground_probe.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "features/social/social_profile_action.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// The lab finds nodes and screens by index. SetUp adds a single node, so the helpers and tests
// here all talk to index 0.
constexpr int me = 0;

// A peer's fingerprint: 64 hex digits whose first 16 are its author id.
QString fingerprint(int n)
{
    // The number is written in hexadecimal and padded with zeros to 16 digits: fingerprint(257) is
    // 0000000000000101 followed by 48 times the letter e. The padding makes text order follow
    // number order, so peer 257 sorts after peer 256, which the paging test needs.
    return QStringLiteral("%1").arg(n, 16, 16, QLatin1Char('0')) + QString(48, QLatin1Char('e'));
}
// Cut from fingerprint() and not formatted a second time, so a row written by posts() and a record
// written by peer() for the same number belong to the same author.
QString author(int n)
{
    return fingerprint(n).left(16);
}

// The fixture runs one node with one screen. Tests put peers and messages straight into the node's
// tables with peer() and posts(), have the page load them with open() or refresh(), and then check
// both the page's model and the items on screen. Seeding through SQL keeps the tests free of a
// second device; the price is that the written columns must match the tables the room reads.
class BitchatRoomLab : public test::MeshScreenLab {
public:
    // Reads `locale` and `years`, so a derived fixture has to set them before it calls this
    // method. The steps go from building the node, over replacing its foreground gate, to passing
    // the policy, the age gate and the username, and end with fetching the runtime that the other
    // helpers use.
    void SetUp() override
    {
        // Set before the node is added, as the node is put together in the next call.
        bitchat = true;
        // The QML text is the content of the first page. The tile gets a fixed width and is active
        // from the start, so its test can find it by objectName without opening anything.
        TestNode &node = addWithScreen(true, locale, "BitchatRoomTile { objectName: \"tile\"; width: 400; active: true }");
        // The lookup takes the two-letter language at the front of the locale. The tests compare
        // with these texts and not with literals, so the same checks hold in each locale.
        texts = lookupAppLocalizations(QStringView(locale).left(2));
        AppServices &services = node.services();
        // The node's own gate has to be gone before another can be registered under the same type.
        // The removal is asynchronous, so finish() runs it to its end; an empty optional means
        // that no error came back.
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        probe->focused = true;
        // The gate is given the probe by reference. Its deleter holds a copy of the shared
        // pointer, so the probe lives at least as long as the gate, even if the services release
        // the gate after the fixture has let go of its own pointer.
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, node.application, time),
                                                     [probe = probe](ForegroundGate *gate) { delete gate; }));
        node.application.setResumed(true);
        ASSERT_EQ(finish(node.policy().agree()), std::nullopt);
        // The age gate takes a birth date, so the age is counted back from the gate's own today:
        // with `years` at 30 the user turns 30 on the day of the test. Using the gate's clock
        // keeps the age exact when the node's time is not the machine's.
        ASSERT_EQ(finish(node.ageGate().submit(node.ageGate().today().addYears(-years))), std::nullopt);
        node.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
        runtime = node.bitchatRuntime();
        ASSERT_TRUE(runtime);
    }
    // GoogleTest calls this before it destroys the fixture, so the nodes stop while `probe` and
    // `texts` still exist.
    void TearDown() override { stopAll(); }

    // Switches Bitchat on or off through the mode service and waits for the result: an empty
    // optional on success, otherwise the error text. The gesture passed along answers true
    // whenever it is asked, so the outcome does not hang on a real tap.
    std::optional<QString> choose(bool on)
    {
        auto gesture = std::make_shared<wendl::SocialProfileAction>([] { return true; });
        return finish(wendl::toTask(node(me).bitchatMode().mode().setEnabled(on, gesture)));
    }
    // Bitchat on and its room built.
    std::shared_ptr<BitchatPublicRoom> roomOn()
    {
        // Only EXPECT checks are used here, since a fatal ASSERT cannot stand in a function that
        // returns a value. After a failure the method goes on and may return null, so a caller has
        // to assert the returned room before it uses it.
        EXPECT_EQ(choose(true), std::nullopt);
        // The room's history is the persona's, installed once the radio runs.
        EXPECT_TRUE(runUntil([&] { return runtime->running() && runtime->room() && !runtime->room()->persona().isEmpty(); },
                             std::chrono::seconds(30)));
        // Read only after the wait above. peer() and posts() copy the room's account and persona
        // into the rows they write; with a persona that is still empty, the rows would be filed
        // under a key that the page does not read.
        std::shared_ptr<BitchatPublicRoom> room = runtime->room();
        if (room) {
            EXPECT_EQ(finish(wendl::toTask(room->ready())), std::nullopt);
        }
        return room;
    }

    // Runs `work` on the node's database connection.
    void db(std::function<void(SqliteConnection &)> work)
    {
        // The database and the work come in as parameters and not as captures. A coroutine keeps
        // its parameters in its own frame, while captures live in the lambda object and are gone
        // if that object dies before the coroutine resumes. The inner lambda may capture by
        // reference because its run is awaited while the frame is alive.
        const auto task = [](DatabaseService &database, std::function<void(SqliteConnection &)> work) -> QCoro::Task<> {
            const std::shared_ptr<Database> opened = co_await database.database();
            co_await opened->run([&](SqliteConnection &connection) { work(connection); });
        };
        // A failed ASSERT in a helper leaves the helper only; the test that called it runs on. The
        // failure is still recorded, so the test fails, but later checks may then fail as a
        // consequence.
        ASSERT_EQ(finish(task(node(me).database(), std::move(work))), std::nullopt);
    }
    // For statements without bound values, such as the table renames and triggers with which the
    // tests provoke failures.
    void exec(const QString &sql)
    {
        db([&](SqliteConnection &connection) { connection.execute(sql); });
    }
    // A peer record of author `n` with its choice.
    void peer(const std::shared_ptr<BitchatPublicRoom> &room, int n, bool blocked = false, bool muted = false,
              const QString &nickname = QStringLiteral("p"))
    {
        // With OR REPLACE, a row that collides with an existing one takes its place, and columns
        // not named here go back to their defaults. The choices are bound as integers because
        // SQLite has no boolean type. The write does not tell the page, which sees the record at
        // its next load.
        db([&](SqliteConnection &connection) {
            connection.run(QStringLiteral("INSERT OR REPLACE INTO bitchat_peers (account, persona, noise, nickname, "
                                          "blocked, muted) VALUES (?, ?, ?, ?, ?, ?)"),
                           {room->account(), room->persona(), fingerprint(n), nickname, std::int64_t(blocked),
                            std::int64_t(muted)});
        });
    }
    // `count` public rows by author `n` (the user's own for -1), numbered from `first`.
    void posts(const std::shared_ptr<BitchatPublicRoom> &room, int n, int count, int first = 0,
               const QString &body = {}, const QString &nickname = QStringLiteral("p"))
    {
        // The node's clock is read once per call, and row number `at` is dated `at` milliseconds
        // after a point ten seconds back: row 0 is 10000 ms old and row 300 is 9700 ms old.
        // Numbers below 10000 therefore stay in the past.
        const std::int64_t now = node(me).database().incomingFileNow().millis();
        db([&](SqliteConnection &connection) {
            // One transaction around the loop gives a single commit for the whole batch and not
            // one for each row, which matters with the 300 rows of the paging test.
            connection.execute(QStringLiteral("BEGIN"));
            // Without a given body a row's text is its author and number, such as 1:299, or -1:0
            // for the user's own first row. The tests use these texts to tell which rows a page
            // holds and in what order.
            for (int at = first; at < first + count; ++at) {
                // The id is a decimal number padded to 64 digits: author 1, row 5 gives 100005,
                // author 2, row 0 gives 200000, and the user's own row 0, written with -1, gives
                // 150000. Ids stay distinct as long as row numbers are below 50000 and do not
                // repeat for an author. The padding lets MIN(message_id) pick the lowest number.
                // The message type is not set, so it keeps the column's default.
                connection.run(
                    QStringLiteral("INSERT INTO bitchat_public_messages (account, persona, message_id, author, "
                                   "nickname, body, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                    {room->account(), room->persona(),
                     QStringLiteral("%1").arg(std::abs(n) * 100000 + at + (n < 0 ? 50000 : 0), 64, 10,
                                              QLatin1Char('0')),
                     n < 0 ? room->persona() : author(n), nickname,
                     body.isEmpty() ? QStringLiteral("%1:%2").arg(n).arg(at) : body, now - 10000 + at});
            }
            connection.execute(QStringLiteral("COMMIT"));
        });
    }

    // Opens the room over the first page and returns its model once everything is at rest: the
    // page is on top, the push has ended, the model has its surface and the first load is done.
    // Each wait builds on the one before it. Null comes back if the page did not appear, with the
    // failure recorded.
    BitchatRoomPage *open()
    {
        openBitchatRoom(screen(me).item("first"));
        BitchatRoomPage *model = nullptr;
        EXPECT_TRUE(runUntil([&] { return (model = shown()) != nullptr; }));
        EXPECT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        EXPECT_TRUE(runUntil([&] { return model && model->surface(); }));
        settled(model);
        return model;
    }
    // Gives a model only while the room is the navigator's current page. With a preview or media
    // page on top it returns null although the room still exists below, so tests compare it with
    // their model to learn that such a page has been left.
    BitchatRoomPage *shown()
    {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *item = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return item && item->objectName() == QLatin1String("bitchatRoom")
                   ? qobject_cast<BitchatRoomPage *>(item->property("model").value<QObject *>())
                   : nullptr;
    }
    // Until the refresh loop ran out.
    void settled(BitchatRoomPage *model)
    {
        // A null model, as open() returns after a failure, ends here and does not reach the lambda
        // below, which would dereference it.
        ASSERT_TRUE(model);
        ASSERT_TRUE(runUntil([&] { return !model->refreshing(); }));
        // The model being done does not mean that the items have followed. The checks after this
        // look at items on screen, so the pending work of the scene gets its turn first.
        wendl::test::settle();
    }
    // Asks the page to refresh (as the runtime's notice does) and waits for it.
    void refresh(BitchatRoomPage *model)
    {
        // Going through the runtime also tests that the page listens to it. Rows written by peer()
        // and posts() come in as plain SQL, so a test calls this after writing when the page is
        // already open.
        runtime->update();
        settled(model);
    }
    // Searches the whole window, not only the room, so the same helper finds items of a page
    // opened over it. It returns null when nothing has that name.
    QQuickItem *item(const QString &name) { return wendl::test::findItem(screen(me).window->contentItem(), name); }
    // Qt Quick reports an item as visible only if its parents are visible too, so a button in a
    // hidden section counts as not shown. An item scrolled out of view or covered by another still
    // counts as visible.
    bool visible(const QString &name)
    {
        QQuickItem *found = item(name);
        return found && found->isVisible();
    }
    // A missing item gives an empty text, so a comparison with an expected text fails and does not
    // crash. The text of a hidden item is returned as well; where that matters, tests ask
    // visible() too.
    QString textOf(const QString &name)
    {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : QString();
    }
    // Emits the button's signal directly, with no pointer event. A signal sent this way would also
    // reach the handler of a hidden or disabled button, so both states are checked first to keep
    // the press to what a user could do.
    void press(BitchatRoomPage *model, const QString &name)
    {
        QQuickItem *found = item(name);
        ASSERT_TRUE(found) << name.toStdString();
        ASSERT_TRUE(found->isVisible() && found->isEnabled()) << name.toStdString();
        ASSERT_TRUE(QMetaObject::invokeMethod(found, "clicked")) << name.toStdString();
        settled(model);
    }
    // A click on the header toggles the section, so a second call closes it again. The header's
    // name is a general one, which is why it is searched inside the local-choices section and not
    // in the whole window.
    void expandChoices(BitchatRoomPage *model)
    {
        QQuickItem *header = wendl::test::findItem(item(QStringLiteral("bitchat-local-choices")),
                                                   QStringLiteral("reflowExpansionHeader"));
        ASSERT_TRUE(header);
        ASSERT_TRUE(QMetaObject::invokeMethod(header, "clicked"));
        settled(model);
    }
    // A card's menu entry, as the menu item's trigger calls it.
    void menu(BitchatRoomPage *model, const QString &key, const char *entry)
    {
        // The menu button must be on screen, but the menu itself is not opened: the entry's name
        // goes straight to the model. This keeps the tests independent of popup handling while
        // still failing for a card that offers no menu.
        ASSERT_TRUE(visible(key + QStringLiteral("-menu"))) << key.toStdString();
        model->choose(key, QString::fromLatin1(entry));
        settled(model);
    }
    // The texts in the order of the model's rows. The tests rely on the oldest row of the page
    // being first and the newest last.
    QStringList bodies(BitchatRoomPage *model)
    {
        QStringList out;
        for (const QVariant &row : model->rows()) {
            out.append(row.toMap().value(QStringLiteral("body")).toString());
        }
        return out;
    }

    // SetUp reads this for the screen and the texts, so a derived class changes it before calling
    // the base method; a later change has no effect on either.
    const char16_t *locale = u"en";
    // The age that SetUp submits. The default of 30 allows photos; the fixture for the photo
    // restriction lowers it to 16.
    int years = 30;
    std::shared_ptr<const AppLocalizations> texts;
    // A plain pointer to the node's runtime, null until SetUp has fetched it and usable only while
    // the node exists.
    BitchatDiscoveryRuntime *runtime = nullptr;
    // Tests flip its `focused` flag to take the window's focus away and give it back. The pointer
    // is shared because the gate's deleter holds it as well.
    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
};

// One page model stays open through three states: no room, a room with rows, and no room again.
// This covers the page's way of following the runtime, which opening a new page for each state
// would miss.
TEST_F(BitchatRoomLab, WithoutARoomItShowsTheConnectionNoticeAndSwitchingOffEmptiesTheHistory)
{
    ASSERT_EQ(choose(false), std::nullopt);
    // Waits for the room itself to go, since the page is to be opened without one and the switch's
    // result alone does not show that.
    ASSERT_TRUE(runUntil([&] { return runtime->room() == nullptr; }));
    BitchatRoomPage *model = open();
    EXPECT_EQ(textOf(QStringLiteral("bitchat-room-heading")), QStringLiteral("Bitchat \u00B7 #mesh"));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-room-title")), texts->bitchatRoomTitle());
    EXPECT_EQ(textOf(QStringLiteral("bitchat-room-details")), texts->bitchatDetails());
    EXPECT_EQ(textOf(QStringLiteral("bitchat-room-empty")), texts->areaEmpty());
    EXPECT_EQ(textOf(QStringLiteral("bitchat-connection-notice")), texts->connectionFailed());
    EXPECT_FALSE(visible(QStringLiteral("bitchat-public-composer")));

    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    peer(room, 1);
    posts(room, 1, 3);
    refresh(model);
    ASSERT_EQ(bodies(model), (QStringList{"1:0", "1:1", "1:2"}));
    EXPECT_FALSE(visible(QStringLiteral("bitchat-room-empty")));
    // A card is named after its row's sequence value and not after the message id that posts()
    // made up. The sequence is known only from the loaded rows, so the tests build each card's
    // name from the model.
    EXPECT_TRUE(visible(QStringLiteral("bitchat-public-message:%1").arg(model->rows().front().toMap().value("sequence").toLongLong())));

    ASSERT_EQ(choose(false), std::nullopt);
    // No refresh() here on purpose: the page has to notice by itself that the room is gone and
    // drop its rows.
    ASSERT_TRUE(runUntil([&] { return model->rows().isEmpty(); }));
    settled(model);
    EXPECT_EQ(textOf(QStringLiteral("bitchat-room-empty")), texts->areaEmpty());
    EXPECT_EQ(textOf(QStringLiteral("bitchat-connection-notice")), texts->connectionFailed());
    EXPECT_FALSE(visible(QStringLiteral("bitchat-public-composer")));
}

// The tile shows while Bitchat can be read and opens the room page only while the window has
// the focus.
TEST_F(BitchatRoomLab, TheRoomTileOpensThePageFromTheForeground)
{
    // The tile sits on the first page since SetUp, so this test does not call open(); the tap has
    // to bring up the page.
    QQuickItem *tile = item(QStringLiteral("tile"));
    ASSERT_TRUE(tile);
    ASSERT_EQ(choose(false), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !tile->isVisible(); }));
    ASSERT_TRUE(roomOn());
    ASSERT_TRUE(runUntil([&] { return tile->isVisible(); }));
    EXPECT_EQ(wendl::test::findItem(tile, QStringLiteral("reflowTitle"))->property("text").toString(),
              texts->bitchatRoomTitle());
    EXPECT_EQ(wendl::test::findItem(tile, QStringLiteral("reflowSubtitle"))->property("text").toString(),
              QStringLiteral("Bitchat \u00B7 #mesh"));

    // The tap is sent although the window lacks the focus. settle() then gives a page that was
    // opened by mistake time to show, and a depth of 1 means that only the first page is there.
    probe->focused = false;
    ASSERT_TRUE(QMetaObject::invokeMethod(tile, "tapped"));
    wendl::test::settle();
    EXPECT_EQ(screen(me).depth(), 1);
    // The same tap with the focus back must work, which shows that the focus alone made the first
    // one do nothing.
    probe->focused = true;
    ASSERT_TRUE(QMetaObject::invokeMethod(tile, "tapped"));
    BitchatRoomPage *model = nullptr;
    ASSERT_TRUE(runUntil([&] { return (model = shown()) != nullptr; }));
    settled(model);
    EXPECT_EQ(textOf(QStringLiteral("bitchat-room-heading")), QStringLiteral("Bitchat \u00B7 #mesh"));
}

// Checks the page size at its edge with 255, 256 and 257 choices. A full page of 256 offers the
// next page even though no further row exists yet, so the button follows from the page being full
// and not from a known remainder.
TEST_F(BitchatRoomLab, ALocalChoicesPageOfExactly256OffersTheNextPage)
{
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    // One short of a full page, so there must be no button for a next page.
    for (int n = 1; n <= 255; ++n) {
        peer(room, n, true);
    }
    BitchatRoomPage *model = open();
    expandChoices(model);
    EXPECT_EQ(model->localChoiceRows().size(), 255);
    EXPECT_FALSE(visible(QStringLiteral("bitchat-local-choices-next")));
    EXPECT_TRUE(visible(QStringLiteral("bitchat-local-choice:%1").arg(fingerprint(1))));

    // The record that fills the page is a muted peer, while the others are blocked: both kinds of
    // choice are listed and count towards the same limit.
    peer(room, 256, false, true);
    refresh(model);
    EXPECT_EQ(model->localChoiceRows().size(), 256);
    ASSERT_TRUE(visible(QStringLiteral("bitchat-local-choices-next")));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-local-choices-next")), texts->nextPage());
    EXPECT_FALSE(visible(QStringLiteral("bitchat-local-choices-first")));

    // Added without a refresh, so the open page does not know it yet. Pressing the button reads
    // the next page from the database, and the new peer, whose fingerprint sorts after the first
    // 256, is its single row.
    peer(room, 257, true);
    press(model, QStringLiteral("bitchat-local-choices-next"));
    EXPECT_EQ(model->localChoiceRows().size(), 1);
    EXPECT_TRUE(visible(QStringLiteral("bitchat-local-choice:%1").arg(fingerprint(257))));
    EXPECT_FALSE(visible(QStringLiteral("bitchat-local-choices-next")));
    press(model, QStringLiteral("bitchat-local-choices-first"));
    EXPECT_EQ(model->localChoiceRows().size(), 256);
}

// Follows the row count step by step: 300 rows at first, then one more at the end, one more while
// scrolled up, and one more while an older page is shown. Each step checks both which rows the
// page holds and where the view stands.
TEST_F(BitchatRoomLab, PreviousPageHoldsTheViewAndTheNewestPageFollowsTheEndOnlyFromTheEnd)
{
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    peer(room, 1);
    posts(room, 1, 300);
    BitchatRoomPage *model = open();
    auto *history = qobject_cast<QQuickItem *>(item(QStringLiteral("bitchat-public-history")));
    ASSERT_TRUE(history);
    const auto atEnd = [&] { return history->property("atEnd").toBool(); };
    // Of rows 0 to 299 the first page holds the newest 256, so it begins at 1:44 and ends at
    // 1:299.
    ASSERT_EQ(model->rows().size(), 256);
    EXPECT_EQ(bodies(model).back(), QStringLiteral("1:299"));
    ASSERT_TRUE(runUntil(atEnd)) << "the first page opens at its end";

    // A user at the end stays there as rows come in.
    posts(room, 1, 1, 300);
    // The view was at its end before this row came, so it has to be at the end again afterwards,
    // with the new row included.
    refresh(model);
    EXPECT_EQ(bodies(model).back(), QStringLiteral("1:300"));
    ASSERT_TRUE(runUntil(atEnd));

    // One who scrolled up is not pulled down.
    history->setProperty("contentY", 0);
    settled(model);

    posts(room, 1, 1, 301);
    // The new row joins the page, as the newest page keeps up with the history, but the view stays
    // where the user left it.
    refresh(model);
    EXPECT_EQ(bodies(model).back(), QStringLiteral("1:301"));
    EXPECT_EQ(history->property("contentY").toReal(), 0);

    // Rows 0 to 301 exist now, so a newest page of 256 begins at 1:46, and the page before it
    // reaches back to the very first row.
    press(model, QStringLiteral("bitchat-history-previous"));
    // The cursor is set while an older page is shown and empty on the newest one. The press on the
    // last-page button below has to clear it.
    ASSERT_TRUE(model->historyCursor());
    EXPECT_EQ(bodies(model).front(), QStringLiteral("1:0"));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-history-last")), texts->lastPage());
    // The position is taken after the page change has settled, so the comparison below measures
    // only what the new row does.
    const qreal before = history->property("contentY").toReal();
    posts(room, 1, 1, 302);
    refresh(model);
    EXPECT_EQ(history->property("contentY").toReal(), before) << "new rows do not move an older page";
    EXPECT_FALSE(bodies(model).contains(QStringLiteral("1:302")));

    // Going back to the newest page reads it again, so row 302, which the older page had left out,
    // is now at its end.
    press(model, QStringLiteral("bitchat-history-last"));
    EXPECT_FALSE(model->historyCursor());
    EXPECT_EQ(bodies(model).back(), QStringLiteral("1:302"));
    EXPECT_FALSE(visible(QStringLiteral("bitchat-history-last")));
}

// Hiding works on one message and is undone from its snack bar; blocking and muting work on the
// author and are undone from the list of local choices. Both ways back are walked to the end, so
// each step starts from the same four rows.
TEST_F(BitchatRoomLab, HideIsUndoneFromItsSnackBarAndBlockOrMuteListTheAuthor)
{
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    peer(room, 1, false, false, QStringLiteral("Bo"));
    peer(room, 2, false, false, QStringLiteral("Cy"));
    posts(room, 1, 2, 0, {}, QStringLiteral("Bo"));
    posts(room, 2, 1, 0, {}, QStringLiteral("Cy"));
    // The user's own row is stored under the room's persona and needs no peer record.
    posts(room, -1, 1);
    BitchatRoomPage *model = open();
    ASSERT_EQ(model->rows().size(), 4);
    // Looks up the row when it is called, so the same index can name another card after a row has
    // gone: once 1:0 is hidden, index 0 means 1:1.
    const auto key = [&](int index) {
        return QStringLiteral("bitchat-public-message:%1")
            .arg(model->rows().at(index).toMap().value(QStringLiteral("sequence")).toLongLong());
    };
    ASSERT_TRUE(visible(key(3)));
    EXPECT_FALSE(visible(key(3) + QStringLiteral("-menu"))) << "the user's own row has no menu";

    // Only the chosen row goes. 1:1 by the same author stays, which tells hiding apart from
    // blocking and muting below.
    menu(model, key(0), "hide");
    EXPECT_EQ(bodies(model), (QStringList{"1:1", "2:0", "-1:0"}));
    ASSERT_FALSE(node(me).notices.shown.empty());
    // Taken as a copy, so its text and action stay usable whatever happens to the list of notices
    // while the undo runs.
    const SnackBar hidden = node(me).notices.shown.back();
    EXPECT_EQ(hidden.text, texts->communityReportQueued());
    EXPECT_TRUE(hidden.untilDismissed);
    ASSERT_TRUE(hidden.action);
    EXPECT_EQ(hidden.action->label, texts->cancel());
    hidden.action->onPressed();
    // The snack bar's action is called directly and not through press(), so nothing has waited for
    // the page yet. The row must return, and to its old place at the front, not at the end.
    ASSERT_TRUE(runUntil([&] { return model->rows().size() == 4; }));
    settled(model);
    EXPECT_EQ(bodies(model).front(), QStringLiteral("1:0"));

    // One entry per author-wide choice: the menu entry, the author it is used on, the nickname the
    // list must show, and the label of the button that takes the choice back.
    struct Case {
        const char *entry;
        int author;
        const char *nickname;
        QString label;
    };
    const Case cases[] = {{"block", 1, "Bo", texts->unblock()}, {"mute", 2, "Cy", texts->communityUnmute()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        // Finds the author's first row and needs one to be on the page, since the loop has no
        // other end. The colon belongs to the match: with rows 1:0, 1:1, 2:0 and -1:0, author 2 is
        // found at index 2, and the user's own -1:0 is not taken for author 1.
        int index = 0;
        while (!model->rows().at(index).toMap().value("body").toString().startsWith(QString::number(c.author) + ':')) {
            ++index;
        }
        menu(model, key(index), c.entry);
        for (const QString &body : bodies(model)) {
            EXPECT_FALSE(body.startsWith(QString::number(c.author) + ':')) << body.toStdString();
        }
        // Listed under "Hidden or blocked people", whose button restores the author's rows.
        expandChoices(model);
        const QString listed = QStringLiteral("bitchat-local-choice-restore:%1").arg(fingerprint(c.author));
        ASSERT_TRUE(visible(listed));
        EXPECT_EQ(textOf(listed), c.label);
        EXPECT_EQ(textOf(QStringLiteral("bitchat-local-choice-nickname:%1").arg(fingerprint(c.author))),
                  QString::fromLatin1(c.nickname));
        press(model, listed);
        EXPECT_FALSE(visible(listed));
        EXPECT_TRUE(bodies(model).contains(QString::number(c.author) + QStringLiteral(":0")));
        // This second click closes the section again, so that the next round's click opens it.
        expandChoices(model);
    }
    EXPECT_FALSE(visible(QStringLiteral("bitchat-room-notice")));
}

// Two kinds of failure are told in two places: a failed read by the page's notice with its retry
// button, a failed choice by its own section with a retry for each author. Each is caused in the
// database, then removed, and the retry has to succeed without opening the page anew.
TEST_F(BitchatRoomLab, AFailedLoadOrChoiceIsToldAndRetried)
{
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    peer(room, 1, false, false, QStringLiteral("Bo"));
    posts(room, 1, 2);
    BitchatRoomPage *model = open();
    ASSERT_EQ(model->rows().size(), 2);

    // The history cannot be read: the rows stay, with the notice and Retry.
    exec(QStringLiteral("ALTER TABLE bitchat_public_messages RENAME TO bitchat_public_aside"));
    // With the table renamed the query fails, yet the two rows already loaded must remain, because
    // an error is not an empty history.
    refresh(model);
    EXPECT_EQ(model->rows().size(), 2);
    EXPECT_EQ(textOf(QStringLiteral("bitchat-room-notice")), texts->error_database());
    ASSERT_TRUE(visible(QStringLiteral("bitchat-room-retry")));
    exec(QStringLiteral("ALTER TABLE bitchat_public_aside RENAME TO bitchat_public_messages"));
    // The table has its name back at this point, so the retry reads it normally and has to clear
    // both the notice and the button.
    press(model, QStringLiteral("bitchat-room-retry"));
    EXPECT_FALSE(visible(QStringLiteral("bitchat-room-notice")));
    EXPECT_FALSE(visible(QStringLiteral("bitchat-room-retry")));

    // A block that cannot be saved stays pending, told by its section and not by a notice.
    exec(QStringLiteral("CREATE TRIGGER refuse_choice BEFORE UPDATE ON bitchat_peers BEGIN "
                        "SELECT RAISE(ABORT, 'refused'); END"));
    // The second trigger is needed because a choice could reach the table as an update or as an
    // insert. RAISE(ABORT) makes SQLite undo the refused statement and report an error.
    exec(QStringLiteral("CREATE TRIGGER refuse_peer BEFORE INSERT ON bitchat_peers BEGIN "
                        "SELECT RAISE(ABORT, 'refused'); END"));
    const QString key = QStringLiteral("bitchat-public-message:%1")
                            .arg(model->rows().front().toMap().value(QStringLiteral("sequence")).toLongLong());
    menu(model, key, "block");
    ASSERT_EQ(model->pendingChoiceRows().size(), 1);
    EXPECT_EQ(textOf(QStringLiteral("bitchat-pending-failure")), texts->bitchatLocalChoiceFailure());
    const QString retry = QStringLiteral("bitchat-pending-retry:%1").arg(fingerprint(1));
    ASSERT_TRUE(visible(retry));
    EXPECT_EQ(textOf(retry), texts->retryAction());
    EXPECT_FALSE(visible(QStringLiteral("bitchat-room-notice")));

    // Both triggers have to go before the retry, or the pending choice would be refused once more.
    exec(QStringLiteral("DROP TRIGGER refuse_choice"));
    exec(QStringLiteral("DROP TRIGGER refuse_peer"));
    press(model, retry);
    EXPECT_TRUE(model->pendingChoiceRows().isEmpty());
    EXPECT_FALSE(visible(QStringLiteral("bitchat-pending-failure")));
    EXPECT_TRUE(bodies(model).isEmpty()) << "the saved block hides the author's rows";
}

// Markup in a body or nickname must reach the screen as written. The body is an image tag that
// points at a port this test listens on, so a text item that interpreted it would show itself by
// trying to connect.
TEST_F(BitchatRoomLab, PeerTextIsShownAsItsCharacters)
{
    // Listening without a given port lets the system choose a free one, which is then written into
    // the body. Test runs at the same time thus do not get in each other's way.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const QString body = QStringLiteral("<img src=http://127.0.0.1:%1/a.png>").arg(listener.serverPort());
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    peer(room, 1, false, false, QStringLiteral("<b>x</b>"));
    posts(room, 1, 1, 0, body, QStringLiteral("<b>x</b>"));
    BitchatRoomPage *model = open();
    ASSERT_EQ(model->rows().size(), 1);
    const QString key = QStringLiteral("bitchat-public-message:%1")
                            .arg(model->rows().front().toMap().value(QStringLiteral("sequence")).toLongLong());
    QQuickItem *shownBody = item(key + QStringLiteral("-body"));
    ASSERT_TRUE(shownBody);
    EXPECT_EQ(shownBody->property("text").toString(), body);
    EXPECT_EQ(shownBody->property("textFormat").toInt(), 0) << "TextEdit.PlainText";
    EXPECT_EQ(shownBody->property("readOnly").toBool(), true);
    EXPECT_EQ(textOf(key + QStringLiteral("-nickname")), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(item(key + QStringLiteral("-nickname"))->property("textFormat").toInt(), int(Qt::PlainText));
    // A blocked author's nickname in "Hidden or blocked people" too.
    peer(room, 2, true, false, QStringLiteral("<i>y</i>"));
    // Author 2 was blocked after the page had opened and has no message, so the nickname is
    // checked in the list alone. That list uses other items than the cards and needs its own
    // check.
    expandChoices(model);
    const QString listed = QStringLiteral("bitchat-local-choice-nickname:%1").arg(fingerprint(2));
    ASSERT_TRUE(visible(listed));
    EXPECT_EQ(textOf(listed), QStringLiteral("<i>y</i>"));
    EXPECT_EQ(item(listed)->property("textFormat").toInt(), int(Qt::PlainText));
    // Taking the picture makes the scene render, which gives an image load the chance to start
    // before the listener is asked.
    screen(me).grab(QStringLiteral("bitchat_room_peer_text_en.png"));
    // A timeout of zero asks without waiting. The check below it also finds a connection that the
    // event loop had accepted earlier in the test.
    EXPECT_FALSE(listener.waitForNewConnection(0));
    EXPECT_FALSE(listener.hasPendingConnections());
}

} // namespace

namespace {

// The composer over a writable room: the length limit, the preview from 100 bytes with its
// Cancel, and a short text sent, its own row without a menu.
TEST_F(BitchatRoomLab, TheComposerChecksTheLengthAndPreviewsLongTexts)
{
    // The room has to be writable for the composer to appear, and for that the user must be
    // discoverable. This is set before the room is switched on.
    node(me).loginController().bindableDiscoverable().setValue(true);
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    ASSERT_TRUE(runUntil([&] { return room->canWrite(); }, std::chrono::seconds(30)));
    BitchatRoomPage *model = open();
    ASSERT_TRUE(visible(QStringLiteral("bitchat-public-composer")));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-public-draft-label")), texts->messageInputHint());
    QQuickItem *composer = item(QStringLiteral("bitchat-public-composer"));
    // Sets the composer's text and checks that the model's draft has followed. send() works on the
    // draft, so sending without this check could test an older text.
    const auto type = [&](const QString &text) {
        composer->setProperty("text", text);
        wendl::test::settle();
        ASSERT_EQ(model->draft(), text);
    };

    // 2049 bytes (one two-byte character) are refused with the notice; nothing is sent.
    type(QString(2047, QLatin1Char('a')) + QStringLiteral("\u00E9"));
    // 2047 plain letters and one accented letter are 2048 characters but 2049 bytes in UTF-8. A
    // limit counted in characters would let this text through, so the case shows that bytes are
    // counted.
    model->send();
    settled(model);
    EXPECT_EQ(textOf(QStringLiteral("bitchat-room-notice")), texts->areaTooLong());
    // A depth of 2 is the first page and the room. A preview would have made it 3.
    EXPECT_EQ(screen(me).depth(), 2);
    EXPECT_TRUE(model->rows().isEmpty());

    // 2048 bytes pass the check; from 100 bytes the preview comes first, and Cancel keeps the text.
    const QString longText = QString(2048, QLatin1Char('a'));
    type(longText);
    model->send();
    ASSERT_TRUE(runUntil([&] { return visible(QStringLiteral("bitchat-preview-cancel")); }));
    // The cancel button is visible before the push has ended, so the press waits until the page
    // has come to rest.
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
    // The notice from the refused text must be gone once a text is accepted for the preview.
    EXPECT_FALSE(visible(QStringLiteral("bitchat-room-notice")));
    press(model, QStringLiteral("bitchat-preview-cancel"));
    // Leaving the preview takes two things: the room is on top again, and its model has finished
    // the send that was waiting for an answer.
    ASSERT_TRUE(runUntil([&] { return shown() == model && !model->busy(); }));
    settled(model);
    EXPECT_EQ(composer->property("text").toString(), longText);
    EXPECT_TRUE(model->rows().isEmpty());

    // 99 bytes go at once, without the preview; with no Bitchat peer in reach the room refuses,
    // which is told as a connection failure with the text kept.
    const QString shortText = QString(99, QLatin1Char('b'));
    type(shortText);
    model->send();
    // Checked directly after send() and again once the send has ended, so a preview that opens
    // late is found as well.
    EXPECT_EQ(screen(me).depth(), 2) << "no preview";
    ASSERT_TRUE(runUntil([&] { return !model->busy(); }, std::chrono::seconds(30)));
    settled(model);
    EXPECT_EQ(screen(me).depth(), 2);
    EXPECT_EQ(textOf(QStringLiteral("bitchat-room-notice")), texts->connectionFailed());
    EXPECT_EQ(composer->property("text").toString(), shortText);
    EXPECT_TRUE(model->rows().isEmpty());
}


// The composer's photo and voice buttons and a media row's open button: each opens its page over
// the room, a button built before a change of focus does nothing until the page is built again,
// and without a microphone service there is no voice action.
TEST_F(BitchatRoomLab, TheMediaButtonsOpenTheirPagesOnlyFromTheBuildTheyWereMadeIn)
{
    node(me).loginController().bindableDiscoverable().setValue(true);
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    // Photos depend on more than writing, so the wait covers both conditions before the page is
    // opened.
    ASSERT_TRUE(runUntil([&] { return room->canWrite() && room->canUseImages(); }, std::chrono::seconds(30)));
    peer(room, 1, false, false, QStringLiteral("Bo"));
    posts(room, 1, 2, 0, QStringLiteral("media"), QStringLiteral("Bo"));
    // Message type 1 is a voice row and 2 a photo row, as the loop further down reads them. The
    // padded ids make the smallest one belong to row 0, which becomes the voice message.
    exec(QStringLiteral("UPDATE bitchat_public_messages SET message_type = 1 WHERE body = 'media' AND "
                        "message_id = (SELECT MIN(message_id) FROM bitchat_public_messages)"));
    // Runs second and takes what still has type 0, which is row 1. In the other order both rows
    // would become photos.
    exec(QStringLiteral("UPDATE bitchat_public_messages SET message_type = 2 WHERE body = 'media' AND "
                        "message_type = 0"));
    BitchatRoomPage *model = open();
    ASSERT_EQ(model->rows().size(), 2);
    // The name of the page on top, whatever it is, or an empty text without one. shown() cannot
    // serve here because it knows only the room.
    const auto topName = [&] {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *top = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return top ? top->objectName() : QString();
    };
    // Presses `button` and expects `page` on top, then leaves it by `back`.
    const auto opens = [&](QQuickItem *button, const char *page, const QString &title, const char *titleItem,
                           const char *back) {
        ASSERT_TRUE(button && button->isVisible() && button->isEnabled());
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
        ASSERT_TRUE(runUntil([&] { return topName() == QLatin1String(page); })) << page;
        ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        // While a page is open over the room the model counts as busy. The wait after the way back
        // looks for this to end, so that the next button is not pressed too early.
        EXPECT_TRUE(model->busy());
        ASSERT_TRUE(runUntil([&] { return visible(QLatin1String(titleItem)); })) << titleItem;
        EXPECT_EQ(item(QLatin1String(titleItem))->property("nickname").toString(), title) << page;
        press(model, QLatin1String(back));
        ASSERT_TRUE(runUntil([&] { return shown() == model && !model->busy(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        settled(model);
    };
    const QString heading = QStringLiteral("Bitchat \u00b7 #mesh");
    QQuickItem *composer = item(QStringLiteral("bitchat-public-composer"));
    ASSERT_TRUE(composer);
    EXPECT_TRUE(composer->property("hasRecord").toBool());
    QQuickItem *photo = item(QStringLiteral("bitchat-public-photo"));
    ASSERT_TRUE(photo && photo->isVisible());

    // Focus lost and back: the buttons built before do nothing until the next build.
    probe->focused = false;
    // The flag alone tells the page nothing, so each change is followed by a direct call. Focus is
    // back when the buttons are clicked, so only the change in between can be what stops them.
    model->focusChanged();
    probe->focused = true;
    model->focusChanged();
    ASSERT_TRUE(QMetaObject::invokeMethod(photo, "clicked"));
    ASSERT_TRUE(QMetaObject::invokeMethod(wendl::test::findItem(composer, QStringLiteral("composer-action")),
                                          "clicked"));
    settled(model);
    EXPECT_EQ(screen(me).depth(), 2);
    EXPECT_FALSE(model->busy());
    // Setting the route state makes the page build again, and from then on the same buttons work.
    // Without it the photo button below would still do nothing.
    model->setRouteState(true);
    settled(model);

    opens(photo, "bitchatImage", heading, "bitchat-image-nickname", "bitchat-image-back");
    opens(wendl::test::findItem(item(QStringLiteral("bitchat-public-composer")), QStringLiteral("composer-action")),
          "bitchatVoiceCapture", heading, "bitchat-voice-nickname", "bitchat-voice-back");
    // A copy, since each opened page leads to another load that may replace the model's rows while
    // the loop runs.
    const QVariantList rows = model->rows();
    for (const QVariant &value : rows) {
        const QVariantMap row = value.toMap();
        const QString key =
            QStringLiteral("bitchat-public-message:%1").arg(row.value(QStringLiteral("sequence")).toLongLong());
        const bool voice = row.value(QStringLiteral("message_type")).toInt() == 1;
        opens(item(key + QStringLiteral("-open")), voice ? "bitchatVoicePreview" : "bitchatImage",
              QStringLiteral("Bo"), voice ? "bitchat-voice-preview-nickname" : "bitchat-image-nickname",
              voice ? "bitchat-voice-preview-back" : "bitchat-image-back");
    }
    EXPECT_FALSE(visible(QStringLiteral("bitchat-room-notice")));

    // No microphone service: no voice action.
    ASSERT_EQ(finish(node(me).services().remove<AudioRecordingService>()), std::nullopt);
    refresh(model);
    EXPECT_FALSE(item(QStringLiteral("bitchat-public-composer"))->property("hasRecord").toBool());
}

// Too young for photos: the room is written to, but the composer has no photo button and a photo
// row cannot be shown.
class BitchatRoomWithoutPhotos : public BitchatRoomLab {
public:
    void SetUp() override
    {
        // Has to come before the base SetUp, which turns the age into the birth date it submits.
        years = 16;
        BitchatRoomLab::SetUp();
    }
};

// The age limit is kept in three places that are checked in turn: the composer has no photo
// button, the card's button is disabled, and the model itself turns down the action.
TEST_F(BitchatRoomWithoutPhotos, OffersNoPhotoButtonAndDisablesShowPhoto)
{
    node(me).loginController().bindableDiscoverable().setValue(true);
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    ASSERT_TRUE(runUntil([&] { return room->canWrite(); }, std::chrono::seconds(30)));
    // The room is already writable at this point, so the refusal of images comes from the age and
    // not from a room that is still starting.
    EXPECT_FALSE(room->canUseImages());
    peer(room, 1, false, false, QStringLiteral("Bo"));
    posts(room, 1, 1, 0, QStringLiteral("photo"), QStringLiteral("Bo"));
    // No condition is needed, as the table holds only the one row written above.
    exec(QStringLiteral("UPDATE bitchat_public_messages SET message_type = 2"));
    BitchatRoomPage *model = open();
    ASSERT_EQ(model->rows().size(), 1);
    const QString key = QStringLiteral("bitchat-public-message:%1")
                            .arg(model->rows().front().toMap().value(QStringLiteral("sequence")).toLongLong());
    ASSERT_TRUE(visible(QStringLiteral("bitchat-public-composer")));
    // The button must not exist at all; a hidden one would still be found by name.
    EXPECT_EQ(item(QStringLiteral("bitchat-public-photo")), nullptr);
    QQuickItem *open = item(key + QStringLiteral("-open"));
    ASSERT_TRUE(open && open->isVisible());
    EXPECT_EQ(open->property("text").toString(), texts->socialProfileShowPhoto());
    EXPECT_FALSE(open->isEnabled());
    // Even a tap that reaches the model opens nothing.
    model->tap(model->guard(false), QStringLiteral("openImage"), key);
    // A wrongly opened page would need time to appear, so the depth and the busy state are read
    // only after the page has settled.
    settled(model);
    EXPECT_EQ(screen(me).depth(), 2);
    EXPECT_FALSE(model->busy());
}
} // namespace

namespace {

// Runs its tests once for each locale of the suite below and saves pictures on the way. Besides
// the pictures, the tests check the order of items from left to right, which is reversed in
// Arabic.
class BitchatRoomPictures : public BitchatRoomLab, public ::testing::WithParamInterface<const char16_t *> {
public:
    void SetUp() override
    {
        // Set before the base SetUp builds the screen and loads the texts in this language.
        locale = GetParam();
        BitchatRoomLab::SetUp();
    }
    // The locale is part of the file name, as in bitchat_room_empty_ar.png, so the runs do not
    // overwrite each other's pictures.
    void grab(const char *name)
    {
        screen(me).grab(QStringLiteral("bitchat_room_%1_%2.png").arg(QLatin1String(name), QString::fromUtf16(GetParam())));
    }
    // Switches to dark, takes the picture and switches back, so a grab() that follows is light
    // again. finishTransition() is called after each switch so that no picture shows colours
    // halfway through the change.
    void grabDark(const char *name)
    {
        ThemeController *theme = ThemeController::of(*screen(me).engine);
        theme->setStoredAppearance(ThemeMode::dark, false);
        theme->finishTransition();
        grab(name);
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
    }
};

// The page empty with the connection notice, then with history, hidden people and the choices
// open; in a right-to-left locale the card's menu sits left of its nickname.
TEST_P(BitchatRoomPictures, ThePageEmptyAndWithHistoryAndChoices)
{
    // Opened before Bitchat has a room, which gives the empty page with its notice. The same page
    // then receives the history.
    BitchatRoomPage *model = open();
    grab("empty");
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    peer(room, 1, false, false, QStringLiteral("Bo"));
    peer(room, 2, true, false, QStringLiteral("Cy"));
    peer(room, 3, false, false, QStringLiteral("\u0633\u0627\u0631\u0629"));
    posts(room, 1, 2, 0, QStringLiteral("Hello from the square"), QStringLiteral("Bo"));
    posts(room, 3, 1, 0, QStringLiteral("\u0645\u0631\u062D\u0628\u0627"), QStringLiteral("\u0633\u0627\u0631\u0629"));
    refresh(model);
    ASSERT_EQ(model->rows().size(), 3);
    expandChoices(model);
    // Only peer 2 is blocked. It has no messages, so the three rows above are the two by peer 1
    // and the one by peer 3.
    ASSERT_EQ(model->localChoiceRows().size(), 1);
    const QString key = QStringLiteral("bitchat-public-message:%1")
                            .arg(model->rows().front().toMap().value(QStringLiteral("sequence")).toLongLong());
    QQuickItem *nickname = item(key + QStringLiteral("-nickname"));
    QQuickItem *menu = item(key + QStringLiteral("-menu"));
    ASSERT_TRUE(nickname && menu);
    // Both positions are mapped to the scene. An item's own x counts from its parent, so the
    // values of two items with different parents could not be compared.
    const qreal nicknameX = nickname->mapToScene(QPointF(0, 0)).x();
    const qreal menuX = menu->mapToScene(QPointF(0, 0)).x();
    if (QStringView(GetParam()) == u"ar") {
        EXPECT_LT(menuX, nicknameX) << "mirrored";
    } else {
        EXPECT_GT(menuX, nicknameX);
    }
    grab("history");
}


// The history in the dark appearance, the "Before sending" preview of a long text over the room,
// and the Bluetooth notice with its retry; in a right-to-left locale the preview's Send sits left
// of its Cancel and the composer's photo button right of the text.
TEST_P(BitchatRoomPictures, ThePreviewTheBluetoothNoticeAndTheDarkAppearance)
{
    node(me).loginController().bindableDiscoverable().setValue(true);
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    ASSERT_TRUE(runUntil([&] { return room->canWrite(); }, std::chrono::seconds(30)));
    peer(room, 1, false, false, QStringLiteral("Bo"));
    posts(room, 1, 2, 0, QStringLiteral("Hello from the square"), QStringLiteral("Bo"));
    BitchatRoomPage *model = open();
    ASSERT_EQ(model->rows().size(), 2);
    QQuickItem *photo = item(QStringLiteral("bitchat-public-photo"));
    QQuickItem *composer = item(QStringLiteral("bitchat-public-composer"));
    ASSERT_TRUE(photo && composer);
    const bool rtl = QStringView(GetParam()) == u"ar";
    const qreal photoX = photo->mapToScene(QPointF(0, 0)).x();
    const qreal middle = composer->mapToScene(QPointF(composer->width() / 2, 0)).x();
    // The button's left edge is compared with the middle of the composer: left of it in English,
    // right of it in Arabic. One comparison with `rtl` covers both.
    EXPECT_EQ(photoX > middle, rtl) << "the photo button leads the composer";
    grabDark("history_dark");

    // 150 bytes are above the limit of 100 from which the preview opens.
    composer->setProperty("text", QString(150, QLatin1Char('a')));
    wendl::test::settle();
    model->send();
    ASSERT_TRUE(runUntil([&] { return visible(QStringLiteral("bitchat-preview-cancel")); }));
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
    QQuickItem *cancel = item(QStringLiteral("bitchat-preview-cancel"));
    QQuickItem *send = item(QStringLiteral("bitchat-preview-send"));
    ASSERT_TRUE(cancel && send);
    EXPECT_EQ(send->mapToScene(QPointF(0, 0)).x() < cancel->mapToScene(QPointF(0, 0)).x(), rtl);
    grab("preview");
    grabDark("preview_dark");
    // The preview is cancelled, so nothing is sent and the Bluetooth pictures show the room
    // itself.
    press(model, QStringLiteral("bitchat-preview-cancel"));
    ASSERT_TRUE(runUntil([&] { return shown() == model && !model->busy(); }));
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));

    // The node runs on a fake Bluetooth plugin, so the adapter's state can be set from here. The
    // page hears of it through the node, hence the long wait for the retry button.
    static_cast<platform::FakeBlePlugin *>(node(me).setup.blePlugin)->setAdapterState(platform::BleAdapterState::other);
    ASSERT_TRUE(runUntil([&] { return visible(QStringLiteral("bitchat-ble-retry")); }, std::chrono::seconds(30)));
    settled(model);
    grab("bluetooth");
    grabDark("bluetooth_dark");
}

// The tests recognise a right-to-left run by comparing with "ar". Another such locale added here
// would be checked as left-to-right until those comparisons know it.
INSTANTIATE_TEST_SUITE_P(Locales, BitchatRoomPictures, ::testing::Values(u"en", u"ar"));

} // namespace

namespace {

// A room that cannot be written to: the Bluetooth notice and its retry while the user can be
// visible, the reading notice while not; no composer either way.
TEST_F(BitchatRoomLab, ARoomThatCannotBeWrittenToTellsWhy)
{
    node(me).loginController().bindableDiscoverable().setValue(true);
    const std::shared_ptr<BitchatPublicRoom> room = roomOn();
    ASSERT_TRUE(room);
    // Opened while Bluetooth still works, so the page has to follow the change of state and not
    // merely read it when it opens.
    BitchatRoomPage *model = open();
    static_cast<platform::FakeBlePlugin *>(node(me).setup.blePlugin)->setAdapterState(platform::BleAdapterState::other);
    ASSERT_TRUE(runUntil([&] { return textOf(QStringLiteral("bitchat-connection-notice")) == texts->bleOff(); },
                         std::chrono::seconds(30)));
    settled(model);
    ASSERT_TRUE(visible(QStringLiteral("bitchat-ble-retry")));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-ble-retry")), texts->bleRetry());
    EXPECT_FALSE(visible(QStringLiteral("bitchat-public-composer")));

    // The adapter is still in the same state, yet the notice changes and the retry button goes:
    // not being discoverable comes before the Bluetooth state when the page picks its reason. No
    // refresh is asked for, so the page has to notice the change itself.
    node(me).loginController().bindableDiscoverable().setValue(false);
    ASSERT_TRUE(runUntil([&] {
        return textOf(QStringLiteral("bitchat-connection-notice")) == texts->bitchatInvisibleNotice();
    }));
    EXPECT_FALSE(visible(QStringLiteral("bitchat-ble-retry")));
    EXPECT_FALSE(visible(QStringLiteral("bitchat-public-composer")));
}

} // namespace
