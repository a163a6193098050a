// The private Bitchat threads under the room tile, on a whole node with the Bitchat feature over
// its real private history and SQLite file: paging by 256, nicknames and the query, previews of
// texts, voice clips and photos, a hidden message's preview, peer text as characters, and taps;
// the people strip of the "Around me" list with a scripted peer on the fake air; and the Bitchat
// notification's tap, checked against the real store before it opens the private page.
#include "view/pages/bitchat/bitchat_people.h"
#include "view/pages/bitchat/bitchat_private_threads.h"

#include "app/graph/bitchat_feature.h"
#include "app/notifications/bitchat_notifications.h"
#include "app/notifications/notification_controller.h"
#include "app/notifications/notification_environment.h"
#include "l10n/generated/app_localizations.h"
#include "testing/recording_notification_facility.h"
#include "view/pages/bitchat/bitchat_private_page.h"
#include "platform/foreground_gate.h"
#include "repository/database.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/bitchat/bitchat_public_room.h"
#include "testing/fake_foreground_probe.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "features/social/social_profile_action.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "support/scripted_bitchat_peer.h"

#include <QTest>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Index of the node that mountList adds. The lab adds no second one, so node(me) and screen(me)
// reach the same node throughout.
constexpr int me = 0;

// A peer's Noise fingerprint: 64 hex digits whose first 16 are its peer id.
QString fingerprint(int n)
{
    // Base 16, padded with zeros to 16 digits, then 48 times "e" to fill up to 64. For n = 10 the
    // peer id is "000000000000000a", so small numbers give distinct peer ids as well as distinct
    // fingerprints.
    return QStringLiteral("%1").arg(n, 16, 16, QLatin1Char('0')) + QString(48, QLatin1Char('e'));
}

// A node with the Bitchat feature whose first page holds one of the lists.
class BitchatListsLab : public test::MeshScreenLab {
public:
    // Builds the node with `page` as its first page, then fulfils what stands between a new node
    // and Bitchat: foreground, agreed policy, age and username. It leaves Bitchat's own switch
    // alone, which is what choose() is for, and ends with `runtime` set.
    void mountList(const QByteArray &page)
    {
        bitchat = true;
        TestNode &node = addWithScreen(true, u"en", page);
        texts = lookupAppLocalizations(u"en");
        AppServices &services = node.services();
        // The registry already has a ForegroundGate, so that one is taken out before a gate over
        // the scripted probe is added. In this suite finish() gives std::nullopt for success,
        // hence the comparison.
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        probe->focused = true;
        // The gate is built on a plain reference to the probe. The deleter carries its own shared
        // pointer, so the probe outlives the gate even when the registry lets go of it later than
        // the fixture would.
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, node.application, time),
                                                     [probe = probe](ForegroundGate *gate) { delete gate; }));
        node.application.setResumed(true);
        ASSERT_EQ(finish(node.policy().agree()), std::nullopt);
        // The birthday is counted back from the age gate's own idea of today, so the age is 30
        // whatever the lab's clock says.
        ASSERT_EQ(finish(node.ageGate().submit(node.ageGate().today().addYears(-30))), std::nullopt);
        node.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
        runtime = node.bitchatRuntime();
        ASSERT_TRUE(runtime);
    }
    void TearDown() override { stopAll(); }
    // A page maker that pushes nothing and notes the target instead. Tests of taps read `opened`:
    // an entry means the model accepted the tap, and an empty vector means that all taps so far
    // were refused.
    BitchatPrivatePageMaker recorder()
    {
        return [this](QObject *, const std::shared_ptr<BitchatDiscoveryRuntime> &, const BitchatPrivateTarget &target) {
            opened.push_back(target);
        };
    }

    // Flips the Bitchat mode and waits for the switch to end. The action's check always answers
    // true, so it counts as a live user gesture; std::nullopt means the switch went through.
    std::optional<QString> choose(bool on)
    {
        auto gesture = std::make_shared<wendl::SocialProfileAction>([] { return true; });
        return finish(wendl::toTask(node(me).bitchatMode().mode().setEnabled(on, gesture)));
    }
    QQuickItem *item(const QString &name) { return wendl::test::findItem(screen(me).window->contentItem(), name); }
    // False both for an item that does not exist and for one that is hidden, so a negative check
    // does not tell these two apart.
    bool visible(const QString &name)
    {
        QQuickItem *found = item(name);
        return found && found->isVisible();
    }
    // An item that is not there gives an empty string, so compare the result with a text that is
    // not empty.
    QString textOf(const QString &name)
    {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : QString();
    }

    std::shared_ptr<const AppLocalizations> texts;
    // Borrowed from the node, which owns it, and valid until stopAll() in TearDown.
    BitchatDiscoveryRuntime *runtime = nullptr;
    std::vector<BitchatPrivateTarget> opened;
    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
};

class BitchatThreadsLab : public BitchatListsLab {
public:
    void SetUp() override
    {
        mountList("BitchatPrivateThreads { objectName: \"threads\"; width: 400; active: true }");
        QQuickItem *list = item(QStringLiteral("threads"));
        ASSERT_TRUE(list);
        // The QML item supplies its own model, so the test drives the very object the list shows.
        // The recording page maker goes in before any tap can happen.
        model = list->property("model").value<BitchatPrivateThreads *>();
        ASSERT_TRUE(model);
        model->setPageMaker(recorder());
    }
    // Bitchat on, with its private history bound and the list showing it.
    void on()
    {
        ASSERT_EQ(choose(true), std::nullopt);
        // Three things have to hold before rows can be seeded and read: the runtime runs, it has a
        // room, and private history may be read. capturePrivateRead() returns a check, which is
        // called at once here, so each round of the wait asks anew.
        ASSERT_TRUE(runUntil(
            [&] { return runtime->running() && runtime->room() && runtime->capturePrivateRead()(); },
            std::chrono::seconds(30)));
        // Fetched at every switch-on, because a test may turn Bitchat off and on again. Seeded
        // rows and key() take their account and persona from this room, so on() has to come before
        // them.
        room = runtime->room();
        ASSERT_EQ(finish(wendl::toTask(room->ready())), std::nullopt);
        refresh();
        ASSERT_TRUE(model->shown());
    }

    // Runs `work` on the node's own database connection and returns when it is done, so callers
    // may capture their locals by reference.
    void db(std::function<void(SqliteConnection &)> work)
    {
        // The coroutine captures nothing and takes `work` by value. Parameters are kept in the
        // coroutine's frame, while captures would live in the lambda object; the inner reference
        // to `work` thus holds until run() has been awaited.
        const auto task = [](DatabaseService &database, std::function<void(SqliteConnection &)> work) -> QCoro::Task<> {
            const std::shared_ptr<Database> opened = co_await database.database();
            co_await opened->run([&](SqliteConnection &connection) { work(connection); });
        };
        ASSERT_EQ(finish(task(node(me).database(), std::move(work))), std::nullopt);
    }
    // `count` threads of peers numbered from `first`, one incoming message each.
    void threads(int first, int count, const QString &nickname = QStringLiteral("p"), const QString &body = {},
                 BitchatStoredKind kind = BitchatStoredKind::text)
    {
        // One time serves the whole call, so its rows tie on both time columns. What tells them
        // apart is the order of insertion and the ids, which rise with n.
        const std::int64_t now = node(me).database().incomingFileNow().millis();
        db([&](SqliteConnection &connection) {
            // One transaction for the batch. Without it SQLite would commit after each statement,
            // which is slow for 255 threads of two inserts each.
            connection.execute(QStringLiteral("BEGIN"));
            for (int n = first; n < first + count; ++n) {
                // The nickname lives in the peer's row, not in the message. OR REPLACE lets a test
                // write the same peer again without a conflict.
                connection.run(QStringLiteral("INSERT OR REPLACE INTO bitchat_peers (account, persona, noise, "
                                              "nickname, blocked, muted) VALUES (?, ?, ?, ?, 0, 0)"),
                               {room->account(), room->persona(), fingerprint(n), nickname});
                // The message id is n in decimal, padded to 64 digits: for n = 7, 63 zeros and a
                // 7, with "text 7" as the body if none is given. Voice and image rows get such a
                // body too, so a preview that shows a label for them must have gone by the kind.
                connection.run(
                    QStringLiteral("INSERT INTO bitchat_private_messages (account, persona, noise, message_id, "
                                   "outgoing, body, recorded_at, queued_at, attempts, state, message_type) "
                                   "VALUES (?, ?, ?, ?, 0, ?, ?, ?, 0, 0, ?)"),
                    {room->account(), room->persona(), fingerprint(n),
                     QStringLiteral("%1").arg(n, 64, 10, QLatin1Char('0')),
                     body.isEmpty() ? QStringLiteral("text %1").arg(n) : body, now, now, std::int64_t(kind)});
            }
            connection.execute(QStringLiteral("COMMIT"));
        });
    }
    // Asks for a refresh, as the runtime's notice does, and waits for it.
    void refresh()
    {
        runtime->update();
        // First the model finishes its read, then settle() lets the view follow, since the tests
        // look up rows as items and not just as model data.
        ASSERT_TRUE(runUntil([&] { return !model->refreshing(); }));
        wendl::test::settle();
    }
    // The same string is the row's key in the model and the object name of its item; "-title",
    // "-subtitle" and "-preview" are added to it for the parts of the row. It needs `room`, so
    // on() must have run.
    QString key(int n) const { return QStringLiteral("bitchat-thread:") + room->persona() + QLatin1Char(':') + fingerprint(n); }
    // For the paging buttons: the button must be visible, and the page it asks for is loaded when
    // this returns. The signal is invoked directly, without a pointer event.
    void press(const QString &name)
    {
        QQuickItem *found = item(name);
        ASSERT_TRUE(found && found->isVisible()) << name.toStdString();
        ASSERT_TRUE(QMetaObject::invokeMethod(found, "clicked")) << name.toStdString();
        ASSERT_TRUE(runUntil([&] { return !model->refreshing(); }));
        wendl::test::settle();
    }
    // True means that the row was visible and got its click, not that a thread opened; `opened`
    // tells that. Unlike press() it does not wait, so the caller decides what state the tap meets.
    bool tapRow(int n)
    {
        QQuickItem *row = item(key(n));
        return row && row->isVisible() && QMetaObject::invokeMethod(row, "clicked");
    }
    QStringList keys()
    {
        QStringList out;
        for (const QVariant &row : model->rows()) {
            out.append(row.toMap().value(QStringLiteral("key")).toString());
        }
        return out;
    }

    std::shared_ptr<BitchatPublicRoom> room;
    BitchatPrivateThreads *model = nullptr;
};

TEST_F(BitchatThreadsLab, APageOfExactly256ThreadsOffersTheNextPageAndTheFirstPageComesBack)
{
    // Off from the start, the list must be hidden before there is any history to show.
    ASSERT_EQ(choose(false), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !model->shown(); }));
    EXPECT_FALSE(visible(QStringLiteral("threads")));
    on();
    // One short of a full page: all rows fit, so neither paging button may appear.
    threads(1, 255);
    refresh();
    EXPECT_EQ(model->rows().size(), 255);
    EXPECT_TRUE(visible(key(255)));
    EXPECT_FALSE(visible(QStringLiteral("bitchat-threads-next")));
    EXPECT_FALSE(visible(QStringLiteral("bitchat-threads-first")));

    // The 256th thread fills the page, and a full page is enough to offer the next one, although
    // nothing older exists yet.
    threads(256, 1);
    refresh();
    ASSERT_EQ(model->rows().size(), 256);
    // Newest first.
    EXPECT_EQ(keys().front(), key(256));
    ASSERT_TRUE(visible(QStringLiteral("bitchat-threads-next")));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-threads-next")), texts->nextPage());
    EXPECT_FALSE(visible(QStringLiteral("bitchat-threads-first")));

    // Now the first page holds threads 257 down to 2, and thread 1 is pushed out to the second
    // page.
    threads(257, 1);
    refresh();
    EXPECT_EQ(keys().front(), key(257));
    press(QStringLiteral("bitchat-threads-next"));
    // The page before the 256th-newest: only the oldest thread.
    EXPECT_EQ(keys(), QStringList{key(1)});
    EXPECT_FALSE(visible(QStringLiteral("bitchat-threads-next")));
    ASSERT_TRUE(visible(QStringLiteral("bitchat-threads-first")));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-threads-first")), texts->firstPage());
    press(QStringLiteral("bitchat-threads-first"));
    EXPECT_EQ(model->rows().size(), 256);
    EXPECT_EQ(keys().front(), key(257));

    // Switched off, the list hides and its rows go; on again it starts over from the first page.
    press(QStringLiteral("bitchat-threads-next"));
    ASSERT_EQ(keys(), QStringList{key(1)});
    ASSERT_EQ(choose(false), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !model->shown(); }));
    EXPECT_TRUE(model->rows().isEmpty());
    EXPECT_FALSE(visible(QStringLiteral("threads")));
    // Thread 1 alone would mean that the old position survived. A full page with no way back to a
    // first page proves the fresh start.
    on();
    EXPECT_EQ(model->rows().size(), 256);
    EXPECT_FALSE(model->hasFirst());
}

TEST_F(BitchatThreadsLab, NicknamesPreviewsAndTheQuery)
{
    // A trap for rich text: the markup in thread 5 names an image on this local server. Were the
    // preview rendered as markup, loading the image would leave a connection waiting here.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const QString markup = QStringLiteral("<img src=http://127.0.0.1:%1/a.png> line one\nline two").arg(server.serverPort());
    on();
    // Each thread covers one case: no nickname, a voice clip, a photo with a nickname that looks
    // like a tag, mixed writing directions, and markup in the body. They are inserted one after
    // the other, so the list shows them as 5, 4, 3, 2, 1.
    threads(1, 1, QString(), QStringLiteral("no nickname"));
    threads(2, 1, QStringLiteral("Zed"), {}, BitchatStoredKind::voice);
    threads(3, 1, QStringLiteral("<b>x</b>"), {}, BitchatStoredKind::image);
    threads(4, 1, QStringLiteral("Ann"), QString::fromUtf16(u"123 \u0633\u0644\u0627\u0645 abc"));
    threads(5, 1, QStringLiteral("Bob"), markup);
    refresh();
    ASSERT_EQ(model->rows().size(), 5);

    struct Expected {
        int peer;
        QString title;
        QString preview;
        bool rightToLeft;
    };
    // Thread 1 falls back to "Bitchat" as its title. Thread 4 starts with digits, which have no
    // direction of their own, so the Arabic word after them turns the line to the right despite
    // the Latin letters at its end.
    const Expected expected[] = {
        {1, QStringLiteral("Bitchat"), QStringLiteral("no nickname"), false},
        {2, QStringLiteral("Zed"), texts->voiceMessageLabel(), false},
        {3, QStringLiteral("<b>x</b>"), texts->socialProfilePhoto(), false},
        {4, QStringLiteral("Ann"), QString::fromUtf16(u"123 \u0633\u0644\u0627\u0645 abc"), true},
        {5, QStringLiteral("Bob"), markup, false},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.peer);
        ASSERT_TRUE(visible(key(e.peer)));
        EXPECT_EQ(textOf(key(e.peer) + QStringLiteral("-title")), e.title);
        EXPECT_EQ(textOf(key(e.peer) + QStringLiteral("-subtitle")),
                  QStringLiteral("Bitchat \u00B7 ") + texts->unverifiedContact());
        EXPECT_EQ(textOf(key(e.peer) + QStringLiteral("-preview")), e.preview);
        // Peer text is never markup.
        EXPECT_EQ(item(key(e.peer) + QStringLiteral("-preview"))->property("textFormat").toInt(), int(Qt::PlainText));
        // Alignment follows the text of the message and not the language of the app, which is
        // English here.
        EXPECT_EQ(item(key(e.peer) + QStringLiteral("-preview"))->property("horizontalAlignment").toInt(),
                  int(e.rightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    }

    // Gives an image load, if there were one, the chance to reach the server before the check.
    wendl::test::settle();
    EXPECT_FALSE(server.hasPendingConnections());

    // The query is compared with the stored nickname, so the empty one matches only no query.
    struct Query {
        const char *query;
        QList<int> peers;
    };
    // Matching ignores case and looks anywhere in the nickname: "zed" finds "Zed", and "b" finds
    // both "Bob" and "<b>x</b>", newest first. "bitchat" finds nothing, because thread 1 merely
    // shows that word as its fallback title.
    const Query queries[] = {
        {"zed", {2}},
        {"b", {5, 3}},
        {"bitchat", {}},
        {"", {5, 4, 3, 2, 1}},
    };
    for (const Query &q : queries) {
        SCOPED_TRACE(q.query);
        // Setting the property is all it takes: no refresh is asked for, and the rows must have
        // followed by the time the view settles.
        item(QStringLiteral("threads"))->setProperty("query", QString::fromLatin1(q.query));
        wendl::test::settle();
        QStringList wanted;
        for (int peer : q.peers) {
            wanted.append(key(peer));
        }
        EXPECT_EQ(keys(), wanted);
        EXPECT_EQ(visible(key(1)), q.peers.contains(1));
    }
}

TEST(BitchatThreadPreview, TheFirstLetterAfterNeutralsDecidesTheDirection)
{
    struct Case {
        const char *name;
        QString text;
        bool rightToLeft;
    };
    // In "12 - " plus Hebrew, digits, spaces and the dash are passed over and the first Hebrew
    // letter decides. The emoji takes two UTF-16 units, neither of which may count as a letter.
    // The presentation form lies outside the basic Arabic block, and text with no letter at all
    // stays left to right.
    const Case cases[] = {
        {"empty", QString(), false},
        {"Latin", QStringLiteral("hello"), false},
        {"Arabic", QString::fromUtf16(u"\u0633\u0644\u0627\u0645"), true},
        {"Hebrew after digits and spaces", QString::fromUtf16(u"12 - \u05e9\u05dc\u05d5\u05dd"), true},
        {"Latin before Arabic", QString::fromUtf16(u"a \u0633"), false},
        {"Cyrillic", QString::fromUtf16(u"\u043f\u0440\u0438"), false},
        {"emoji, then Arabic", QString::fromUtf16(u"\U0001F600 \u0633"), true},
        {"Arabic presentation form", QString::fromUtf16(u"\ufe8d"), true},
        {"only neutrals", QStringLiteral("123 !?"), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bitchatPreviewIsRightToLeft(c.text), c.rightToLeft) << c.name;
    }
}

TEST_F(BitchatThreadsLab, AHiddenMessageDropsItsPreviewLineAndTheRowStays)
{
    on();
    // The second thread is the control: hiding the message of thread 1 must leave its preview
    // alone.
    threads(1, 2);
    refresh();
    ASSERT_TRUE(visible(key(1) + QStringLiteral("-preview")));
    // The policy knows messages by a content id, so this has to be made from the very values
    // threads() stored for peer 1: the padded message id and the fingerprint, with the account and
    // the persona. A difference in one of them would name another message.
    const QString id = CommunityPolicyService::bitchatContentId(QStringLiteral("%1").arg(1, 64, 10, QLatin1Char('0')),
                                                                fingerprint(1), false,
                                                                runtime->modeRuntime().accountId(), room->persona());
    ASSERT_EQ(finish(node(me).policy().hideBitchat(id, true)), std::nullopt);
    // At once, without a reload.
    wendl::test::settle();
    EXPECT_TRUE(visible(key(1)));
    EXPECT_FALSE(visible(key(1) + QStringLiteral("-preview")));
    EXPECT_TRUE(visible(key(2) + QStringLiteral("-preview")));
    // Shown again, the row has its old text back, so hiding affects the display and leaves the
    // stored body as it was.
    ASSERT_EQ(finish(node(me).policy().hideBitchat(id, false)), std::nullopt);
    wendl::test::settle();
    EXPECT_EQ(textOf(key(1) + QStringLiteral("-preview")), QStringLiteral("text 1"));
}

TEST_F(BitchatThreadsLab, ATapOpensTheThreadOnlyFromTheForegroundOfTheVisibleList)
{
    on();
    threads(7, 1, QStringLiteral("Eve"));
    refresh();
    ASSERT_TRUE(visible(key(7)));

    // Three taps, each with one condition broken and the others met: the window without focus, the
    // application not resumed, and the page not the current route. `opened` is checked once after
    // all three, so each must have been refused.
    probe->focused = false;
    ASSERT_TRUE(tapRow(7));
    node(me).application.setResumed(false);
    probe->focused = true;
    ASSERT_TRUE(tapRow(7));
    node(me).application.setResumed(true);
    item(QStringLiteral("threads"))->setProperty("routeCurrent", false);
    ASSERT_TRUE(tapRow(7));
    item(QStringLiteral("threads"))->setProperty("routeCurrent", true);
    EXPECT_TRUE(opened.empty());

    // A row built before the tab was hidden counts for nothing once it shows again.
    const int built = model->rows().front().toMap().value(QStringLiteral("generation")).toInt();
    item(QStringLiteral("threads"))->setProperty("active", false);
    item(QStringLiteral("threads"))->setProperty("active", true);
    EXPECT_FALSE(model->tap(key(7), built, item(key(7))));
    EXPECT_TRUE(opened.empty());

    // Once the list has loaded again, its row carries the current generation and the same tap goes
    // through. The target's peer id is the first 16 digits of the fingerprint, "0000000000000007".
    ASSERT_TRUE(runUntil([&] { return !model->refreshing(); }));
    wendl::test::settle();
    ASSERT_TRUE(tapRow(7));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].peerId, fingerprint(7).left(16));
    EXPECT_EQ(opened[0].noise, fingerprint(7));
    EXPECT_EQ(opened[0].nickname, QStringLiteral("Eve"));
    EXPECT_EQ(opened[0].persona, room->persona());
}

// The notification controller over the node's registry with the graph's Bitchat part, showing on
// a recording facility, and the threads list as the home page the private page opens over.
class BitchatNotificationTapLab : public BitchatThreadsLab {
public:
    void SetUp() override
    {
        BitchatThreadsLab::SetUp();
        // An ASSERT that fails inside a called function returns from that function alone. Without
        // these checks SetUp would go on with a null model or room.
        if (HasFatalFailure()) {
            return;
        }
        on();
        if (HasFatalFailure()) {
            return;
        }
        AppServices &services = node(me).services();
        // The controller shows its toasts on the recording facility, so tests can read them from
        // `shown` and tap them by payload.
        notifications = std::make_shared<NotificationController>(NotificationController::Collaborators{
            registryNotificationEnvironment(services), &node(me).ui, time, [facility = facility] { return facility; },
            Logger(QStringLiteral("BitchatNotifications"))});
        installBitchatNotifications(services, *notifications, registryNotificationEnvironment(services));
        services.add(notifications);
        ASSERT_TRUE(runUntil([&] { return notifications->available(); }));
        // Taps push pages onto the navigator over this home page. uiReady() comes last, when the
        // controller is available and the home page is known.
        node(me).ui.setHomePage(screen(me).item("first"), [] {});
        notifications->uiReady();
    }
    void TearDown() override
    {
        // Null when SetUp stopped early. Otherwise the controller leaves the registry first, while
        // the node it works with is still running.
        if (notifications) {
            EXPECT_EQ(finish(node(me).services().remove<NotificationController>()), std::nullopt);
        }
        BitchatThreadsLab::TearDown();
    }
    // One incoming message of peer `n`, stored as the runtime stores it; its sequence.
    std::int64_t store(int n, const QString &messageId)
    {
        std::int64_t sequence = 0;
        const std::int64_t now = node(me).database().incomingFileNow().millis();
        db([&](SqliteConnection &connection) {
            connection.run(QStringLiteral("INSERT INTO bitchat_private_messages (account, persona, noise, message_id, "
                                          "outgoing, body, recorded_at, queued_at, attempts, state, message_type) "
                                          "VALUES (?, ?, ?, ?, 0, 'hello private', ?, ?, 0, 0, 0)"),
                           {room->account(), room->persona(), fingerprint(n), messageId, now, now});
            // Read on the same connection straight after the insert, since the value belongs to
            // the connection and the next insert would replace it.
            sequence = connection.lastInsertRowId();
        });
        return sequence;
    }
    void named(int n, const QString &nickname)
    {
        db([&](SqliteConnection &connection) {
            connection.run(QStringLiteral("INSERT OR REPLACE INTO bitchat_peers (account, persona, noise, "
                                          "nickname, blocked, muted) VALUES (?, ?, ?, ?, 0, 0)"),
                           {room->account(), room->persona(), fingerprint(n), nickname});
        });
    }
    // The runtime's notice of that message, raised as a received message raises it; the toast.
    NotificationToast raise(int n, const QString &messageId, std::int64_t sequence)
    {
        auto notice = std::make_shared<BitchatPrivateNotice>();
        notice->account = node(me).bitchatMode().accountKey();
        notice->owner = node(me).bitchatMode().accountId();
        notice->persona = room->persona();
        notice->noise = fingerprint(n);
        notice->messageId = messageId;
        notice->body = QStringLiteral("hello private");
        notice->sequence = sequence;
        notice->guard = [] { return true; };
        // Counted before the notice is raised, so the wait ends with a new toast and not with one
        // from an earlier call. If none was ever shown, an empty toast comes back instead of a
        // read past an empty list.
        const std::size_t before = facility->shown.size();
        runtime->raisePrivateNotice(notice);
        EXPECT_TRUE(runUntil([&] { return facility->shown.size() > before; }, std::chrono::seconds(30)));
        return facility->shown.empty() ? NotificationToast{} : facility->shown.back();
    }
    // Null unless the private page is on top of the navigator, so it serves as a condition to wait
    // for and as access to the page's model.
    BitchatPrivatePage *page()
    {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *top = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return top && top->objectName() == QLatin1String("bitchatPrivate")
                   ? top->property("model").value<BitchatPrivatePage *>()
                   : nullptr;
    }
    // Taps `payload` and lets the open run to its end; the pages on the stack then.
    int tapAndSettle(const std::optional<QString> &payload)
    {
        facility->tap(payload);
        // A refused tap gives no event to wait for. A second of pumping lets an open that should
        // not happen begin, and the wait after it lets a push that has begun finish, so the depth
        // is final.
        pump(std::chrono::seconds(1));
        runUntil([&] { return !screen(me).pushing(); });
        return screen(me).depth();
    }

    std::shared_ptr<RecordingNotificationFacility> facility = std::make_shared<RecordingNotificationFacility>();
    std::shared_ptr<NotificationController> notifications;
};

TEST_F(BitchatNotificationTapLab, ATapOpensThePrivatePageOfTheStoredMessageOnlyWhileItIsStored)
{
    named(3, QStringLiteral("Eve"));
    const std::int64_t sequence = store(3, QStringLiteral("m-eve"));
    const NotificationToast toast = raise(3, QStringLiteral("m-eve"), sequence);
    ASSERT_EQ(toast.id, NotificationController::kBitchatId);
    ASSERT_TRUE(toast.payload);
    // The payload identifies the message and must not give away its text or the sender's nickname.
    EXPECT_FALSE(toast.payload->contains(QStringLiteral("hello private")));
    EXPECT_FALSE(toast.payload->contains(QStringLiteral("Eve")));
    const int home = screen(me).depth();

    // Payloads that name no stored row of this account open nothing.
    const wendl::Json original = wendl::json::parse(*toast.payload);
    // Changes one field in a copy of the real payload. All other fields still fit the stored row,
    // so a refusal can be put down to that field.
    const auto edited = [&](const char *key, wendl::Json value) {
        wendl::Json payload = original;
        payload[key] = std::move(value);
        return std::optional<QString>(wendl::json::writeString(payload));
    };
    const struct {
        const char *name;
        std::optional<QString> payload;
    } refused[] = {
        {"another sequence", edited("sequence", sequence + 1)},
        {"another message", edited("messageId", wendl::json::fromString(QStringLiteral("m-other")))},
        {"another account", edited("account", wendl::json::fromString(QStringLiteral("other-account")))},
        {"another peer", edited("noise", wendl::json::fromString(fingerprint(4)))},
        {"4097 characters", QString(4097, QLatin1Char(' ')).replace(0, toast.payload->size(), *toast.payload)},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(tapAndSettle(c.payload), home) << c.name;
    }

    // Two quick taps open the page once, under the stored nickname.
    facility->tap(toast.payload);
    facility->tap(toast.payload);
    ASSERT_TRUE(runUntil([&] { return page() && !screen(me).pushing(); }, std::chrono::seconds(30)));
    // Time for the second tap to open a page of its own, which would show as home + 2.
    pump(std::chrono::seconds(1));
    EXPECT_EQ(screen(me).depth(), home + 1);
    EXPECT_EQ(page()->nickname(), QStringLiteral("Eve"));
    EXPECT_EQ(page()->noise(), fingerprint(3));
    EXPECT_EQ(page()->persona(), room->persona());
    EXPECT_EQ(page()->peerId(), fingerprint(3).left(16));
    QMetaObject::invokeMethod(screen(me).item("navigator"), "popPage");
    // The page leaves through its exit transition, which runs on the real clock, not the lab's.
    const auto backHome = [&] { return screen(me).depth() == home && !screen(me).pushing(); };
    // qWaitFor runs the real event loop, so the transition can advance; each round then gives the
    // lab 20 milliseconds to see whether the page has gone. The whole wait is limited to 30
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return runUntil(backHome, std::chrono::milliseconds(20)); }, 30000));

    // A peer with no stored nickname is "Bitchat".
    const std::int64_t unnamed = store(5, QStringLiteral("m-unnamed"));
    const NotificationToast second = raise(5, QStringLiteral("m-unnamed"), unnamed);
    facility->tap(second.payload);
    ASSERT_TRUE(runUntil([&] { return page() && !screen(me).pushing(); }, std::chrono::seconds(30)));
    EXPECT_EQ(page()->nickname(), QStringLiteral("Bitchat"));
    QMetaObject::invokeMethod(screen(me).item("navigator"), "popPage");
    ASSERT_TRUE(QTest::qWaitFor([&] { return runUntil(backHome, std::chrono::milliseconds(20)); }, 30000));

    // Once every message is deleted the same payload opens nothing.
    ASSERT_EQ(finish(node(me).database().deleteAllMessages()), std::nullopt);
    EXPECT_EQ(tapAndSettle(toast.payload), home);
    EXPECT_EQ(tapAndSettle(second.payload), home);
}

class BitchatPeopleLab : public BitchatListsLab {
public:
    void SetUp() override
    {
        // The peer is on the air before the node exists, so it is there to be found as soon as
        // Bitchat starts.
        finish(peer.publish());
        mountList("BitchatPeople { objectName: \"people\"; width: 400; active: true }");
        model = item(QStringLiteral("people"))->property("model").value<BitchatPeople *>();
        ASSERT_TRUE(model);
        model->setPageMaker(recorder());
    }
    // Bitchat on and the scripted peer heard.
    void heard()
    {
        ASSERT_EQ(choose(true), std::nullopt);
        ASSERT_TRUE(runUntil([&] { return runtime->running(); }, std::chrono::seconds(30)));
        // The node must have written to the peer first; the peer then answers with its announce,
        // which is what puts it among the people. After that the test waits for the row as well,
        // so the tests can use its item right away.
        ASSERT_TRUE(runUntil([&] { return !peer.writes().empty(); }, std::chrono::seconds(30)));
        finish(peer.notify(QStringLiteral("AA:BB:CC:00:00:01"), peer.frame("announce")));
        ASSERT_TRUE(runUntil([&] { return !runtime->people().isEmpty(); }, std::chrono::seconds(30)));
        person = runtime->people().front();
        ASSERT_TRUE(runUntil([&] { return visible(QStringLiteral("bitchat-person-") + person.peerId); }));
    }

    test::ScriptedBitchatPeer peer{air, QStringLiteral("11:00:00:00:00:0E")};
    BitchatPeople *model = nullptr;
    BitchatPerson person;
};

TEST_F(BitchatPeopleLab, ItListsThePeopleAndATapFromTheForegroundOpensTheirPage)
{
    heard();
    const QString key = QStringLiteral("bitchat-person-") + person.peerId;
    EXPECT_EQ(textOf(key + QStringLiteral("-title")), person.nickname);
    EXPECT_FALSE(visible(QStringLiteral("bitchat-people-retry")));

    // A query that the nickname does not hold, and people not to be shown, list nobody.
    item(QStringLiteral("people"))->setProperty("query", QStringLiteral("\u2603"));
    wendl::test::settle();
    EXPECT_FALSE(visible(key));
    item(QStringLiteral("people"))->setProperty("query", person.nickname.left(1).toLower());
    wendl::test::settle();
    EXPECT_TRUE(visible(key));
    item(QStringLiteral("people"))->setProperty("showPeople", false);
    wendl::test::settle();
    EXPECT_FALSE(visible(key));
    // The model refuses by itself while people are not to be shown; the hidden row is not the only
    // barrier.
    EXPECT_FALSE(model->tap(person.peerId, nullptr));
    item(QStringLiteral("people"))->setProperty("showPeople", true);
    wendl::test::settle();

    // First a tap without focus, then one with focus on a list that is not active. The row's item
    // still exists in both cases and gets the click, so the model has to refuse it.
    probe->focused = false;
    ASSERT_TRUE(QMetaObject::invokeMethod(item(key), "clicked"));
    item(QStringLiteral("people"))->setProperty("active", false);
    probe->focused = true;
    ASSERT_TRUE(QMetaObject::invokeMethod(item(key), "clicked"));
    EXPECT_TRUE(opened.empty());
    item(QStringLiteral("people"))->setProperty("active", true);
    EXPECT_FALSE(model->tap(QStringLiteral("00000000000000ff"), nullptr)) << "no longer among the people";
    ASSERT_TRUE(QMetaObject::invokeMethod(item(key), "clicked"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].peerId, person.peerId);
    EXPECT_EQ(opened[0].nickname, person.nickname);
    // A person heard nearby is opened by peer id and nickname alone. The persona and the
    // fingerprint stay empty, unlike in a target from the threads list.
    EXPECT_TRUE(opened[0].persona.isEmpty());
    EXPECT_TRUE(opened[0].noise.isEmpty());
}

TEST_F(BitchatPeopleLab, AFailedStartShowsTheNoticeAndRetryStartsAgain)
{
    ASSERT_EQ(choose(true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime->running(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(visible(QStringLiteral("bitchat-people-retry")));
    // Reports a failure to the runtime directly while it is running. The notice must show the
    // app's general text and not the message of the error.
    runtime->_error(std::make_exception_ptr(wendl::StateError(QStringLiteral("Disk gone"))));
    ASSERT_TRUE(runUntil([&] { return visible(QStringLiteral("bitchat-people-retry")); }));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-people-failure")), texts->connectionFailed());
    EXPECT_EQ(textOf(QStringLiteral("bitchat-people-retry")), texts->bleRetry());

    // Not from the background.
    probe->focused = false;
    ASSERT_TRUE(QMetaObject::invokeMethod(item(QStringLiteral("bitchat-people-retry")), "clicked"));
    EXPECT_FALSE(runtime->retrying());
    probe->focused = true;

    ASSERT_TRUE(QMetaObject::invokeMethod(item(QStringLiteral("bitchat-people-retry")), "clicked"));
    // While it runs no second retry starts.
    ASSERT_TRUE(runtime->retrying());
    EXPECT_FALSE(model->retry());
    // Both conditions count: the retry has ended and the runtime runs again. Then the failure is
    // cleared and the retry button goes.
    ASSERT_TRUE(runUntil([&] { return !runtime->retrying() && runtime->running(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(runtime->failed());
    EXPECT_FALSE(visible(QStringLiteral("bitchat-people-retry")));
}

} // namespace
