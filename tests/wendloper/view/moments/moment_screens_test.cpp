// The moment screens on whole nodes with screens of their own: the real sociable and moment
// runtimes over SQLite files, contacts paired over a guarded "ble:" link. The people page opens
// the composer, the composer the audience picker; a shared moment reaches the contact, whose
// moments page offers hide, report and block while the author's offers only delete.
#include "service/moments/contact_moment_reading.h"
#include "service/moments/contact_moments.h"
#include "service/moments/moment_audience.h"
#include "view/pages/moments/moment_audience_picker.h"
#include "view/pages/moments/moment_compose.h"
#include "view/pages/moments/moments.h"
#include "service/social/sociable_feature_runtime.h"
#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "testing/fake_foreground_probe.h"
#include "testing/fake_haptics.h"
#include "transport/hub/transport_service.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "core/async.h"
#include "repository/database.h"
#include "service/storage/database_service.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/page_pictures.h"

#include <QPointer>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using test::a;
using test::b;

// A write that lands but is answered with an I/O error, after which the store cannot even tell
// what it wrote: the first commit that writes a record of `nameSpace` reaches the file, then a
// second connection takes the write lock before the answer, so the store's next check fails
// too, until release().
class LandedWriteReportedFailed {
public:
    using Locker = std::function<std::unique_ptr<SqliteConnection>()>;

    // The marker starts with a quote because it is looked for in expanded SQL, where a bound text
    // appears as a quoted literal. It therefore matches a value that begins with the name space
    // and not one that merely contains it.
    LandedWriteReportedFailed(sqlite3 *db, const QString &nameSpace, Locker lock)
        : db_(db), marker_(QLatin1Char('\'') + nameSpace), lock_(std::move(lock))
    {
        // Both hooks receive this object's address, so it must not move or go away while they are
        // installed; release takes them off.
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &LandedWriteReportedFailed::traced, this);
        // SQLite calls the WAL hook after the commit is in the file and the write lock is free.
        // That is why another connection can take the lock from inside the hook, and why an error
        // returned there fails the statement without undoing the write. A connection has one such
        // hook, so this displaces the automatic checkpoint until release.
        sqlite3_wal_hook(db_, &LandedWriteReportedFailed::committed, this);
    }
    // A test that stops at a failed assertion still takes its hooks off the connection and frees
    // the lock.
    ~LandedWriteReportedFailed() { release(); }

    // Tests check this so that a pass cannot come from a run in which no commit matched the
    // marker.
    bool fired() const { return fired_; }
    // The lock goes and the connection gets its own hooks back.
    void release()
    {
        // Clearing db_ here and held_ below makes a second call do nothing, which happens whenever
        // a test calls release and the destructor follows.
        if (db_) {
            sqlite3_trace_v2(db_, 0, nullptr, nullptr);
            // SQLite's automatic checkpoint is itself a WAL hook, so installing it again also
            // removes committed from the connection.
            sqlite3_wal_autocheckpoint(db_, 1000);
            db_ = nullptr;
        }
        if (held_) {
            // Ends the transaction that holds the write lock before its connection is closed.
            held_->execute(QStringLiteral("ROLLBACK"));
            held_.reset();
        }
    }

private:
    // Runs as each statement on the connection starts. BEGIN clears wrote_, so every transaction
    // is judged by its own statements: BEGIN, then an insert into feature_records with the marker,
    // leaves wrote_ true for the commit that follows; a transaction without such an insert leaves
    // it false.
    static int traced(unsigned, void *context, void *statement, void *)
    {
        auto *self = static_cast<LandedWriteReportedFailed *>(context);
        // The expanded text has the bound values filled in and belongs to the caller, hence
        // sqlite3_free. It can be null when memory runs out; that reads as an empty text, which
        // matches neither branch.
        char *expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(statement));
        const QString text = QString::fromUtf8(expanded ? expanded : "");
        sqlite3_free(expanded);
        if (text.startsWith(QLatin1String("BEGIN"))) {
            self->wrote_ = false;
        } else if (text.contains(QLatin1String("INTO feature_records")) && text.contains(self->marker_)) {
            self->wrote_ = true;
        }
        return 0;
    }
    // Fires once. Commits that wrote no matching record, and those after the first fault, are
    // answered as usual.
    static int committed(void *context, sqlite3 *, const char *, int)
    {
        auto *self = static_cast<LandedWriteReportedFailed *>(context);
        if (!self->wrote_ || self->fired_) {
            return SQLITE_OK;
        }
        self->fired_ = true;
        self->held_ = self->lock_();
        return SQLITE_IOERR;
    }

    // Null once release has run.
    sqlite3 *db_;
    QString marker_;
    Locker lock_;
    // The second connection, which keeps the write lock from the faulty commit until release.
    std::unique_ptr<SqliteConnection> held_;
    bool wrote_ = false;
    bool fired_ = false;
};

// The shared steps of the tests: build prepares both nodes, composeToB leads A through the picker,
// openReceived takes B to the received moment, and shareUncertain and pendingWithdrawal produce
// the two unsettled states. Helpers that return a model leave the check to the caller, because the
// ASSERT macros of gtest work only in functions that return void.
class MomentScreens : public test::MeshScreenLab {
protected:
    // Held through unique_ptr so that the probe given to the gate, and the gate given unowned to
    // the services, keep their addresses when extras_ grows. The probe is declared before the gate
    // and so outlives it.
    struct Extras {
        platform::FakeForegroundProbe probe;
        std::shared_ptr<CountingHaptics> haptics = std::make_shared<CountingHaptics>();
        std::unique_ptr<ForegroundGate> gate;
    };

    // A and B, adults with the terms accepted and sociable mode on, paired over the mesh; each
    // with a screen in `locale`, a focus probe and counting haptics.
    void build(const char16_t *locale = u"en", bool pair = true)
    {
        // The gate and the haptics are registered in this first pass, ahead of installSociable in
        // the second, so they are in place for whatever it reads from the services.
        for (int at : {a, b}) {
            TestNode &added = addWithScreen(false, locale);
            auto extra = std::make_unique<Extras>();
            // Set before the gate is built, so the gate starts out with a focused window.
            extra->probe.focused = true;
            extra->gate = std::make_unique<ForegroundGate>(extra->probe, added.application, time);
            added.services().add(unowned(*extra->gate));
            added.services().add<Haptics>(extra->haptics);
            added.application.setResumed(true);
            // extra(at) uses the node's number as the index, so the order of the pushes has to
            // match the numbers a and b.
            extras_.push_back(std::move(extra));
            (void)at;
        }
        bleLink(a, b);
        for (const int at : {a, b}) {
            // finish gives nullopt when the task ended without an error. A failed step stops build
            // here instead of showing up later as a wait that runs out.
            ASSERT_EQ(finish(node(at).policy().agree()), std::nullopt);
            ASSERT_EQ(finish(node(at).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
            node(at).installSociable();
            ASSERT_TRUE(node(at).moments());
            ASSERT_EQ(finish(node(at).moments()->ready()), std::nullopt);
            ASSERT_EQ(setSociableMode(at, true), std::nullopt);
        }
        if (pair) {
            ASSERT_TRUE(meshPair(a, b));
        }
    }

    std::shared_ptr<ContactMomentRuntime> runtime(int at)
    {
        return node(at).services().readShared<ContactMomentRuntime>();
    }
    std::shared_ptr<SociableFeatureRuntime> sociable(int at)
    {
        return node(at).services().readShared<SociableFeatureRuntime>();
    }
    // The id under which the other node knows this one. Tests use it as the author of a moment, in
    // the names of the list rows and for the block list.
    QString id(int at) { return node(at).contactIdOfSelf(); }
    Extras &extra(int at) { return *extras_[at]; }

    // The page on top of the stack when it has that name (a popped page lingers until its
    // transition ends and it is deleted).
    // A screenshot once the stack's transition has ended (it runs in real time).
    void snap(int at, const char *name)
    {
        // The result of the wait is ignored: after the limit the picture is taken as it is.
        workUntil([&] { return !screen(at).pushing(); }, 5'000);
        screen(at).grab(QString::fromLatin1(name));
        // The file name decides: a picture whose name ends in "-ar.png" is also checked for a
        // mirrored layout.
        if (QByteArray(name).endsWith("-ar.png")) {
            test::expectMirrored(*screen(at).window);
        }
    }
    // Goes by the navigator's current item, so it turns null as soon as a page is no longer
    // current. Waiting for !onTop is how the tests see a page close.
    QQuickItem *onTop(int at, const char *page)
    {
        auto *top = qobject_cast<QQuickItem *>(screen(at).item("navigator")->property("currentItem").value<QObject *>());
        return top && top->objectName() == QLatin1String(page) ? top : nullptr;
    }
    // Null when the page is not on top and also when its model has another type, so it can be
    // asked again and again inside a wait.
    template<typename Model> Model *model(int at, const char *page)
    {
        QQuickItem *item = onTop(at, page);
        return item ? qobject_cast<Model *>(item->property("model").value<QObject *>()) : nullptr;
    }
    // The account's own rows to contacts.
    int ownRows(int at)
    {
        // The shared future can be polled while runUntil drives the nodes. The flags true, true
        // ask for the account's own rows; receivedFrom passes true, false for the received ones.
        wendl::Future<MomentPage> page = wendl::share(runtime(at)->store().page(std::nullopt, true, true));
        if (!runUntil([&] { return page.isReady(); }) || page.hasError()) {
            // Not 0, so that a failed read cannot pass for an empty store where a test expects no
            // rows.
            return -1;
        }
        return int(page.result().items.size());
    }

    // Opens the people page of `at` and waits until it has loaded.
    MomentPeoplePageModel *openPeople(int at)
    {
        // Started detached because the helper watches the stack for the page and not the task for
        // its end.
        wendl::runDetached(showMoments(screen(at).item("first"), runtime(at)), QStringLiteral("test"));
        MomentPeoplePageModel *people = nullptr;
        // The model is looked up anew at every check, since the page is pushed only some turns
        // later. A page that did not come leaves null.
        runUntil([&] { return (people = model<MomentPeoplePageModel>(at, "momentPeoplePage")) && !people->loading(); });
        return people;
    }

    // The received moments of `at` from `from`.
    std::vector<StoredMoment> receivedFrom(int at, int from)
    {
        // Read from the store and not from a page, so delivery can be checked on a node that has
        // no moments page open. A read that fails gives the same empty list as a store without
        // such moments.
        std::vector<StoredMoment> found;
        wendl::Future<MomentPage> page = wendl::share(runtime(at)->store().page(std::nullopt, true, false));
        if (!runUntil([&] { return page.isReady(); }) || page.hasError()) {
            return found;
        }
        for (const StoredMoment &moment : page.result().items) {
            if (moment.content.author == id(from)) {
                found.push_back(moment);
            }
        }
        return found;
    }

    // From the people page of A: the composer with "text" and B chosen in the picker.
    MomentComposePageModel *composeToB(const QString &text, const char *pickerShot = nullptr)
    {
        // The way a user goes: people page, composer, picker, and back. Only the text and the
        // choice of the row are set on the models; the other steps press the real buttons.
        MomentPeoplePageModel *people = openPeople(a);
        EXPECT_TRUE(people);
        if (!people) {
            return nullptr;
        }
        click(a, "moments-compose");
        MomentComposePageModel *composer = nullptr;
        // The text is set only after loading has ended, so the composer is in its final state when
        // the draft arrives.
        runUntil([&] {
            return (composer = model<MomentComposePageModel>(a, "momentComposePage")) && !composer->loading();
        });
        EXPECT_TRUE(composer);
        if (!composer) {
            return nullptr;
        }
        composer->setText(text);
        click(a, "moment-draft-audience");
        MomentAudiencePickerPageModel *picker = nullptr;
        runUntil([&] { return (picker = model<MomentAudiencePickerPageModel>(a, "momentAudiencePickerPage")); });
        EXPECT_TRUE(picker);
        if (!picker) {
            return nullptr;
        }
        // One toggle here and one Confirm below make the two haptic clicks that the first test
        // counts.
        pick(*picker, id(b));
        if (pickerShot) {
            snap(a, pickerShot);
            test::grabPageModes(*screen(a).window, *screen(a).engine, QStringLiteral("moment_audience_picker"),
                                QByteArray(pickerShot).endsWith("-ar.png") ? QStringLiteral("ar") : QStringLiteral("en"));
        }
        // The message prints the row count and the two states behind the button, which tell an
        // empty list from a selection that has gone stale.
        EXPECT_TRUE(picker->confirmEnabled()) << picker->items().size() << " rows, enabled " << picker->enabled()
                                              << " selection " << picker->selectionCurrent();
        click(a, "moment-audience-confirm");
        // Both conditions are needed: the picker leaving the top does not yet mean that the
        // composer has taken the plan, and a caller would otherwise get a composer without
        // recipients.
        runUntil([&] { return !onTop(a, "momentAudiencePickerPage") && !composer->recipients().isEmpty(); });
        return composer;
    }

    // Finds the row by its id but toggles it by its key. Each call flips the choice, so two calls
    // cancel out, and a peer that is not listed changes nothing.
    void pick(MomentAudiencePickerPageModel &picker, const QString &peerId)
    {
        for (const QVariant &row : picker.items()) {
            if (row.toMap().value(QStringLiteral("id")).toString() == peerId) {
                picker.toggle(row.toMap().value(QStringLiteral("key")).toString());
            }
        }
    }

    // A page's model whether or not it is on top.
    template<typename Model> Model *modelOf(int at, const char *page)
    {
        QQuickItem *item = screen(at).item(page);
        return item ? qobject_cast<Model *>(item->property("model").value<QObject *>()) : nullptr;
    }

    // Shares the composer's draft while A's database is locked: the store can neither write nor
    // tell whether it wrote, so the publication is left uncertain.
    void shareUncertain(MomentComposePageModel &composer)
    {
        // The lock is taken before the press and kept until Retry shows, so it covers both the
        // write and the check after it. Nothing reaches the file this way, unlike with
        // landNextMomentWriteUnseen, where the row is there.
        std::unique_ptr<SqliteConnection> lock = lockDatabase(a);
        click(a, "moment-draft-share");
        ASSERT_TRUE(runUntil([&] { return !composer.busy() && composer.retryShown(); }, 30s))
            << composer.errorText().toStdString();
        // Ends the transaction behind the lock, so that a later Retry can look into the store.
        lock->execute(QStringLiteral("ROLLBACK"));
    }

    // The next write of A's moments lands but is reported failed, and A's store stays locked
    // until the fault is released.
    std::unique_ptr<LandedWriteReportedFailed> landNextMomentWriteUnseen()
    {
        sqlite3 *handle = nullptr;
        // The coroutine takes what it needs as parameters and captures nothing, because captures
        // live in the lambda object while parameters are kept in the coroutine's frame. The
        // pointer to handle stays valid since finish waits for the task within this function.
        auto reading = [](DatabaseService &service, sqlite3 **out) -> QCoro::Task<> {
            const std::shared_ptr<Database> database = co_await service.database();
            *out = co_await database->run([](SqliteConnection &connection) { return connection.handle(); });
        };
        EXPECT_EQ(finish(reading(node(a).database(), &handle)), std::nullopt);
        // The name space ends in A's own id, so commits that write other records pass untouched.
        // The lock function is only stored here; the commit hook calls it later.
        return std::make_unique<LandedWriteReportedFailed>(handle, QStringLiteral("private_moments:") + id(a),
                                                           [this] { return lockDatabase(a); });
    }

    // A shares a moment with B and deletes it from A's moments page of B; the withdrawal lands
    // but the store cannot confirm it, so it stays pending. The page, still open.
    ContactMomentsPageModel *pendingWithdrawal()
    {
        MomentComposePageModel *composer = composeToB(QStringLiteral("Take me back"));
        if (!composer) {
            return nullptr;
        }
        click(a, "moment-draft-share");
        // Waits for both ends: the composer closed on A and the moment stored on B. The withdrawal
        // then has something to take back on both sides.
        if (!runUntil([&] { return !onTop(a, "momentComposePage"); }, 30s) ||
            !runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s)) {
            ADD_FAILURE() << "not shared";
            return nullptr;
        }
        click(a, (QStringLiteral("moments-person-") + id(b)).toLatin1().constData());
        ContactMomentsPageModel *own = nullptr;
        if (!runUntil([&] {
                return (own = model<ContactMomentsPageModel>(a, "contactMomentsPage")) && own->moments().size() == 1;
            })) {
            ADD_FAILURE() << "no moments page";
            return nullptr;
        }
        // Armed only after the share has been stored and delivered, so it is not the share's own
        // write that trips the fault.
        std::unique_ptr<LandedWriteReportedFailed> fault = landNextMomentWriteUnseen();
        confirm(a, *own, QStringLiteral("delete"), true);
        // The page is idle again and offers to recover: that combination is the pending withdrawal
        // the callers start from.
        const bool pending = runUntil([&] { return !own->busy() && own->recoverShown(); }, 30s);
        EXPECT_TRUE(pending) << own->errorText().toStdString();
        EXPECT_TRUE(fault->fired());
        EXPECT_EQ(own->errorText(),
                  QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
        // The fault goes out of scope with this return and frees the database, so the caller's
        // Retry can find out what was written.
        return pending ? own : nullptr;
    }

    // B's moments page of A with A's one moment listed.
    ContactMomentsPageModel *openReceived()
    {
        // The moment is in B's store before the page opens, so the list does not depend on an
        // update that arrives while it is shown.
        if (!runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s) || !openPeople(b)) {
            return nullptr;
        }
        MomentPeoplePageModel *people = model<MomentPeoplePageModel>(b, "momentPeoplePage");
        if (!runUntil([&] { return people->people().size() == 1; })) {
            return nullptr;
        }
        // An action carries the generation that the page had when the action was offered. A page
        // raises it to retire the actions it offered before, so it is read at the moment of the
        // call.
        people->openPerson(id(a), people->generation());
        ContactMomentsPageModel *contact = nullptr;
        runUntil([&] {
            return (contact = model<ContactMomentsPageModel>(b, "contactMomentsPage")) && !contact->loading() &&
                   contact->moments().size() == 1;
        });
        return contact;
    }

    // Asks for `action` on the first moment of `contact` and answers the confirmation; the
    // dialog's title and text.
    std::pair<QString, QString> confirm(int at, ContactMomentsPageModel &contact, const QString &action, bool yes)
    {
        // The page must list at least one moment, since the first row is read before any wait.
        const QString key = contact.moments().front().toMap().value(QStringLiteral("id")).toString();
        contact.openMenu(key);
        contact.choose(key, action, contact.generation());
        // The page may delete the dialog while a wait runs; the guarded pointer then turns null
        // instead of dangling.
        QPointer<QObject> dialog;
        if (!runUntil([&] {
                return (dialog = screen(at).object("contactConfirmDialog")) && dialog->property("visible").toBool();
            })) {
            // No dialog came: the empty pair makes the caller's check of the title fail.
            return {};
        }
        // Read before the answer is given, because the dialog may be gone afterwards.
        const std::pair<QString, QString> asked{dialog->property("title").toString(),
                                                dialog->property("text").toString()};
        QMetaObject::invokeMethod(dialog, yes ? "accept" : "reject");
        // Returns only once the page has dealt with the answer, so a caller can check the outcome
        // of a No without catching the question still open.
        EXPECT_TRUE(workUntil([&] { return !contact.confirming(); }, 10'000));
        return asked;
    }

    std::vector<std::unique_ptr<Extras>> extras_;
};

TEST_F(MomentScreens, AMomentComposedThroughThePickerReachesTheContactAndEachSideGetsItsMenu)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("At the lake \u2600"));
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->recipients().size(), 1);
    EXPECT_TRUE(composer->shareEnabled());
    EXPECT_EQ(extra(a).haptics->clicks, 2) << "one toggle and one confirm";
    snap(a, "moment-composer-en.png");
    test::grabPageModes(*screen(a).window, *screen(a).engine, QStringLiteral("moment_compose"), QStringLiteral("en"));

    // Two presses, one publication.
    QQuickItem *share = screen(a).item("moment-draft-share");
    ASSERT_TRUE(share);
    // Nothing runs between the two presses, so the second one arrives before the page could have
    // closed. The row count below shows that it started no second publication.
    QMetaObject::invokeMethod(share, "clicked");
    QMetaObject::invokeMethod(share, "clicked");
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentComposePage"); }, 30s)) << "closes after sharing";
    EXPECT_EQ(ownRows(a), 1) << "two presses, one publication";
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s));
    // The text ends in a character outside ASCII, so the comparison also covers its encoding on
    // the way through the store and the link.
    EXPECT_EQ(receivedFrom(b, a).front().content.text, QStringLiteral("At the lake \u2600"));

    // B's moments page of A: the received moment with hide, report and block.
    MomentPeoplePageModel *people = openPeople(b);
    ASSERT_TRUE(people);
    const QString row = QStringLiteral("moments-person-") + id(a);
    ASSERT_TRUE(runUntil([&] { return screen(b).item(row.toLatin1().constData()); }));
    snap(b, "moments-people-en.png");
    test::grabPageModes(*screen(b).window, *screen(b).engine, QStringLiteral("moments_people"), QStringLiteral("en"));
    click(b, row.toLatin1().constData());
    ContactMomentsPageModel *contact = nullptr;
    ASSERT_TRUE(runUntil([&] {
        return (contact = model<ContactMomentsPageModel>(b, "contactMomentsPage")) && !contact->loading() &&
               contact->moments().size() == 1;
    }));
    const QVariantMap shown = contact->moments().front().toMap();
    // The two names of a row differ: its key is "moment:" followed by the id in the store, while
    // its id is what menuOf, openMenu and choose take.
    EXPECT_EQ(shown.value(QStringLiteral("key")).toString(),
              QStringLiteral("moment:") + receivedFrom(b, a).front().id);
    // The lists are compared in order, so this fixes the order of the menu as well as its entries.
    EXPECT_EQ(contact->menuOf(shown.value(QStringLiteral("id")).toString()),
              (QStringList{QStringLiteral("hide"), QStringLiteral("report"), QStringLiteral("block")}));
    snap(b, "moments-contact-en.png");
    test::grabPageModes(*screen(b).window, *screen(b).engine, QStringLiteral("contact_moments"), QStringLiteral("en"));

    // Hiding gives "Show again", which brings the moment back once.
    const QString key = shown.value(QStringLiteral("id")).toString();
    contact->openMenu(key);
    contact->choose(key, QStringLiteral("hide"), contact->generation());
    ASSERT_TRUE(runUntil([&] { return !contact->busy() && contact->moments().isEmpty(); }));
    EXPECT_TRUE(contact->errorText().isEmpty());
    ASSERT_FALSE(node(b).notices.shown.empty());
    // A copy, because the action is pressed again after further notices may have been added to the
    // list.
    const SnackBar undo = node(b).notices.shown.back();
    EXPECT_EQ(undo.text, QStringLiteral("Content hidden on this device."));
    EXPECT_TRUE(undo.untilDismissed);
    ASSERT_TRUE(undo.action);
    EXPECT_EQ(undo.action->label, QStringLiteral("Show again"));
    undo.action->onPressed();
    ASSERT_TRUE(runUntil([&] { return contact->moments().size() == 1; })) << "shown again";
    // Once only: a second press hides nothing and shows nothing.
    const std::size_t notices = node(b).notices.shown.size();
    // Pressed with the moment visible again and then given a second to act; both the list and the
    // number of notices have to stay as they were.
    undo.action->onPressed();
    pump(1s);
    EXPECT_EQ(contact->moments().size(), 1);
    EXPECT_EQ(node(b).notices.shown.size(), notices);
}

TEST_F(MomentScreens, TheAuthorsOwnMomentOffersOnlyDelete)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("Mine"));
    ASSERT_TRUE(composer);
    click(a, "moment-draft-share");
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentComposePage"); }, 30s));
    // The composer closes onto the people page, whose row for B leads to the moments A shared with
    // B.
    click(a, (QStringLiteral("moments-person-") + id(b)).toLatin1().constData());
    ContactMomentsPageModel *contact = nullptr;
    ASSERT_TRUE(runUntil([&] {
        return (contact = model<ContactMomentsPageModel>(a, "contactMomentsPage")) && contact->moments().size() == 1;
    }));
    const QString key = contact->moments().front().toMap().value(QStringLiteral("id")).toString();
    // The whole list is compared, so hide, report and block are shown to be absent for the author.
    EXPECT_EQ(contact->menuOf(key), QStringList{QStringLiteral("delete")});
    EXPECT_TRUE(contact->moments().front().toMap().value(QStringLiteral("own")).toBool());
}

TEST_F(MomentScreens, WithoutTheFocusTheDraftIsReadOnlyAndALatePlanIsDropped)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("Hello"));
    ASSERT_TRUE(composer);
    // Holding the plan keeps the object alive, so the comparison at the end is one of identity: a
    // new plan cannot turn up at the same address.
    const std::shared_ptr<MomentAudiencePlan> first = composer->plan();
    ASSERT_TRUE(first);

    // The application is resumed again right away, so the missing focus is what keeps the page
    // from being interactive.
    extra(a).probe.focused = false;
    node(a).application.setResumed(false);
    node(a).application.setResumed(true);
    EXPECT_FALSE(composer->interactive());
    EXPECT_EQ(composer->status(), QStringLiteral("Turn on Sociable mode in Settings to share a moment."));
    EXPECT_FALSE(composer->shareEnabled());
    // Taken before the gesture, because the refused share raises the number. The call to
    // chooseAudience further down reads it afresh for that reason.
    const int generation = composer->generation();
    composer->share(generation);
    EXPECT_FALSE(composer->busy()) << "a gesture without the focus does nothing";
    EXPECT_GT(composer->generation(), generation) << "and retires the page's actions";
    extra(a).probe.focused = true;
    EXPECT_TRUE(composer->interactive());

    // Open the picker, choose, and lose the focus before the plan comes back.
    composer->chooseAudience(composer->generation());
    MomentAudiencePickerPageModel *picker = nullptr;
    ASSERT_TRUE(runUntil([&] { return (picker = model<MomentAudiencePickerPageModel>(a, "momentAudiencePickerPage")); }));
    // The picker opens with nothing chosen, so three toggles run on, off, on and leave B chosen.
    pick(*picker, id(b));
    pick(*picker, id(b));
    pick(*picker, id(b));
    ASSERT_TRUE(picker->confirmEnabled());
    picker->confirm();
    // The focus goes after Confirm but before the nodes run again, so the plan comes back to a
    // page that no longer has it.
    extra(a).probe.focused = false;
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentAudiencePickerPage"); }));
    // Gives a late plan a second to arrive, so the check below does not pass merely by being
    // early.
    pump(1s);
    EXPECT_EQ(composer->plan(), first) << "the late plan is closed and the old one kept";
    extra(a).probe.focused = true;
}

TEST_F(MomentScreens, ABlockedRecipientEmptiesThePlanAndThePickerGivesNoPlanForIt)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("Hello"));
    ASSERT_TRUE(composer);
    ASSERT_TRUE(composer->shareEnabled());

    // Chosen in the picker, then blocked: Confirm gives no plan and the row goes.
    click(a, "moment-draft-audience");
    MomentAudiencePickerPageModel *picker = nullptr;
    ASSERT_TRUE(runUntil([&] { return (picker = model<MomentAudiencePickerPageModel>(a, "momentAudiencePickerPage")); }));
    // Confirm is enabled on a choice that the block then overtakes, so the picker has to check the
    // recipient again when it is pressed.
    pick(*picker, id(b));
    ASSERT_TRUE(picker->confirmEnabled());
    ASSERT_EQ(finish(node(a).service().blockList().add(id(b))), std::nullopt);
    picker->confirm();
    // No change is expected that could be waited for, so the nodes run for a fixed time before the
    // page is checked.
    pump(1s);
    EXPECT_TRUE(onTop(a, "momentAudiencePickerPage")) << "no plan: the page stays";
    EXPECT_TRUE(picker->items().isEmpty());
    EXPECT_EQ(picker->notice(), QStringLiteral("First agree to a conversation or join a private group with another member."));
    EXPECT_FALSE(picker->confirmEnabled());
    QMetaObject::invokeMethod(onTop(a, "momentAudiencePickerPage"), "close");
    ASSERT_TRUE(runUntil([&] { return onTop(a, "momentComposePage"); }));

    // The composer's own plan went with the block.
    ASSERT_TRUE(runUntil([&] { return composer->recipients().isEmpty(); }));
    EXPECT_EQ(composer->status(), QStringLiteral("Choose who can see this moment."));
    EXPECT_FALSE(composer->shareEnabled());
}

TEST_F(MomentScreens, ThePickerGivesUpForGoodWhenTheAppLeavesResumedAndConfirmsOnce)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("Hello"));
    ASSERT_TRUE(composer);
    // Held for the comparisons by identity below; the second one expects a different plan.
    const std::shared_ptr<MomentAudiencePlan> kept = composer->plan();

    click(a, "moment-draft-audience");
    MomentAudiencePickerPageModel *picker = nullptr;
    ASSERT_TRUE(runUntil([&] { return (picker = model<MomentAudiencePickerPageModel>(a, "momentAudiencePickerPage")); }));
    ASSERT_EQ(picker->items().size(), 1);
    snap(a, "moment-audience-picker-en.png");
    test::grabPageModes(*screen(a).window, *screen(a).engine, QStringLiteral("moment_audience_picker"),
                        QStringLiteral("en"));
    // The application is resumed again before anything is checked. A picker that merely followed
    // the state would list its row once more; this one has to stay closed.
    node(a).application.setResumed(false);
    node(a).application.setResumed(true);
    pump(1s);
    EXPECT_TRUE(picker->items().isEmpty()) << "the selection is closed for good";
    EXPECT_FALSE(picker->enabled());
    // The notice of a picker that is not enabled, and not the one for an account without possible
    // recipients, although the list is empty here too.
    EXPECT_EQ(picker->notice(), QStringLiteral("Return to Home to finish setting up Wendloper."));
    QMetaObject::invokeMethod(screen(a).item("momentAudiencePickerPage"), "close");
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentAudiencePickerPage"); }));
    pump(1s);
    // The plan chosen before the picker was opened is still the composer's, the very same object.
    EXPECT_EQ(composer->plan(), kept) << "going back gives no plan";

    // Confirm twice: the page closes once and the composer takes one plan.
    click(a, "moment-draft-audience");
    ASSERT_TRUE(runUntil([&] { return (picker = model<MomentAudiencePickerPageModel>(a, "momentAudiencePickerPage")); }));
    pick(*picker, id(b));
    // One page must go, which makes the depth one less. A second Confirm that also closed a page
    // would take the composer with it and give depth - 2.
    const int depth = screen(a).depth();
    picker->confirm();
    picker->confirm();
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentAudiencePickerPage"); }));
    EXPECT_EQ(screen(a).depth(), depth - 1);
    EXPECT_NE(composer->plan(), kept);
    // Unlike the picker that was shut down, this one gives a plan that can still be used.
    EXPECT_TRUE(composer->plan()->current());
}

TEST_F(MomentScreens, WithTheModeOffThePeoplePageShowsTheNoticeAndNoCompose)
{
    build();
    // Turned off before the page opens and on again while it is shown, so the test covers both the
    // first look and the page following the change.
    ASSERT_EQ(setSociableMode(a, false), std::nullopt);
    MomentPeoplePageModel *people = openPeople(a);
    ASSERT_TRUE(people);
    EXPECT_EQ(people->modeNotice(), QStringLiteral("Turn on Sociable mode in Settings to share a moment."));
    EXPECT_FALSE(people->composeEnabled());
    // B is paired all the same; with the mode off the list stays empty, and B comes back below
    // once the mode is on.
    EXPECT_TRUE(people->people().isEmpty());
    // Reads the button itself beside the model, so a button that is not bound to composeEnabled
    // would be noticed.
    EXPECT_FALSE(shown(a, "moments-compose", "enabled").toBool());
    ASSERT_EQ(setSociableMode(a, true), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return people->composeEnabled() && people->people().size() == 1; }));
}

TEST_F(MomentScreens, AReportIsConfirmedFirstAndAnOpenConfirmationClosesWhenTheReadingRefreshes)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("Report me"));
    ASSERT_TRUE(composer);
    click(a, "moment-draft-share");
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s));
    MomentPeoplePageModel *people = openPeople(b);
    ASSERT_TRUE(people);

    // Without the focus a tap on a row retires the page's actions and opens nothing.
    const QString row = QStringLiteral("moments-person-") + id(a);
    ASSERT_TRUE(runUntil([&] { return people->people().size() == 1; }));
    extra(b).probe.focused = false;
    const int generation = people->generation();
    // The generation passed is the current one, so it is the missing focus that refuses the tap
    // and not an outdated number.
    people->openPerson(id(a), generation);
    EXPECT_GT(people->generation(), generation);
    pump(1s);
    EXPECT_TRUE(onTop(b, "momentPeoplePage"));
    extra(b).probe.focused = true;

    people->openPerson(id(a), people->generation());
    ContactMomentsPageModel *contact = nullptr;
    ASSERT_TRUE(runUntil([&] {
        return (contact = model<ContactMomentsPageModel>(b, "contactMomentsPage")) && contact->moments().size() == 1;
    }));
    const QString key = contact->moments().front().toMap().value(QStringLiteral("id")).toString();

    // A change of the community lists refreshes the reading, which closes the open question.
    contact->openMenu(key);
    contact->choose(key, QStringLiteral("report"), contact->generation());
    // The refresh may hide the dialog or delete it. The guarded pointer turns null in the second
    // case, and the wait below accepts either.
    QPointer<QObject> dialog;
    ASSERT_TRUE(runUntil([&] { return (dialog = screen(b).object("contactConfirmDialog")); }));
    EXPECT_EQ(dialog->property("text").toString(),
              QStringLiteral("This content will be hidden on this device. The report stays on this device and is not "
                             "sent to anyone."));
    // The report concerns other content, so the moment itself has to stay. What matters is that
    // the community lists change while the question is open.
    ASSERT_EQ(finish(node(b).policy().report(ReportedContent{QStringLiteral("profile:somebody-else"), QString(), {}},
                                             QStringLiteral("profile"))),
              std::nullopt);
    ASSERT_TRUE(workUntil([&] { return !dialog || !dialog->property("visible").toBool(); }, 10'000));
    ASSERT_TRUE(workUntil([&] { return !contact->confirming(); }, 10'000));
    EXPECT_EQ(contact->moments().size(), 1) << "nothing was reported";

    // Asked again and confirmed: the moment is hidden on this device.
    ASSERT_TRUE(runUntil([&] { return contact->moments().size() == 1; }));
    // The key was read before the refresh and still names the same moment after it.
    contact->openMenu(key);
    contact->choose(key, QStringLiteral("report"), contact->generation());
    // The dialog is looked up anew and has to be visible, because the one closed before may still
    // exist for a while.
    ASSERT_TRUE(runUntil([&] { return (dialog = screen(b).object("contactConfirmDialog")) && dialog->property("visible").toBool(); }));
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(workUntil([&] { return !contact->confirming(); }, 10'000));
    ASSERT_TRUE(runUntil([&] { return !contact->busy() && contact->moments().isEmpty(); }));
    EXPECT_TRUE(contact->errorText().isEmpty());
}

TEST_F(MomentScreens, AnUncertainPublicationOffersRetryAndAnotherComposerWaitsForIt)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("Maybe stored"));
    ASSERT_TRUE(composer);
    // The lock is free again when this returns, yet the composer stays uncertain: it is Retry that
    // looks again, not the end of the fault.
    shareUncertain(*composer);
    const QString storage = QStringLiteral("Your local data cannot be read or saved right now. Please try again.");
    EXPECT_EQ(composer->errorText(), storage);
    // While the outcome is open, another share could store the same draft twice, so Retry is
    // offered in its place.
    EXPECT_FALSE(composer->shareEnabled());
    EXPECT_TRUE(shown(a, "moment-draft-retry").toBool());
    snap(a, "moment-composer-uncertain-en.png");

    // Retry finds nothing stored: the page stays with its draft and the storage message.
    click(a, "moment-draft-retry");
    // Retry settles what happened and does not publish again: no row was written, so the draft is
    // kept and can be shared anew.
    ASSERT_TRUE(runUntil([&] { return !composer->busy() && !composer->retryShown(); }, 30s));
    EXPECT_TRUE(onTop(a, "momentComposePage"));
    EXPECT_FALSE(composer->published());
    EXPECT_EQ(composer->text(), QStringLiteral("Maybe stored"));
    EXPECT_EQ(composer->errorText(), storage);
    EXPECT_EQ(ownRows(a), 0);

    // Uncertain once more, then the page goes: the people page's compose button reads Retry.
    ASSERT_TRUE(composer->shareEnabled());
    shareUncertain(*composer);
    // The unsettled publication outlives the composer that started it, which is why the people
    // page and the next composer still know of it.
    QMetaObject::invokeMethod(onTop(a, "momentComposePage"), "close");
    ASSERT_TRUE(runUntil([&] { return onTop(a, "momentPeoplePage"); }));
    MomentPeoplePageModel *people = model<MomentPeoplePageModel>(a, "momentPeoplePage");
    ASSERT_TRUE(people);
    EXPECT_EQ(people->composeText(), QStringLiteral("Retry"));
    EXPECT_TRUE(people->storageShown());
    // Enabled although something is unsettled, because the button now leads to the Retry. A
    // pending withdrawal, in a later test, disables it instead.
    EXPECT_TRUE(people->composeEnabled());

    // A composer opened meanwhile starts disabled with Retry, and settling the other page's
    // publication does not close it.
    click(a, "moments-compose");
    MomentComposePageModel *second = nullptr;
    ASSERT_TRUE(runUntil([&] {
        return (second = model<MomentComposePageModel>(a, "momentComposePage")) && !second->loading();
    }));
    EXPECT_TRUE(second->retryShown());
    EXPECT_FALSE(second->interactive());
    EXPECT_FALSE(second->shareEnabled());
    // The page is current once its push transition (real time) has ended.
    ASSERT_TRUE(workUntil([&] { return !screen(a).pushing() && second->retryEnabled(); }, 10'000));
    EXPECT_FALSE(second->shareEnabled());
    // Settled from a page that did not start the publication: its Retry goes away, but the page
    // neither closes nor counts as published.
    click(a, "moment-draft-retry");
    ASSERT_TRUE(runUntil([&] { return !second->busy() && !second->retryShown(); }, 30s));
    pump(1s);
    EXPECT_TRUE(onTop(a, "momentComposePage"));
    EXPECT_FALSE(second->published());
    EXPECT_FALSE(people->composeRetry());
    EXPECT_EQ(people->composeText(), lookupAppLocalizations(u"en")->momentComposeTitle());

    // The next share is a publication of its own, stored and delivered once.
    second->setText(QStringLiteral("Stored now"));
    // The picker's steps are written out here because composeToB would start again from a new
    // people page, while this test needs the composer that is already open.
    click(a, "moment-draft-audience");
    MomentAudiencePickerPageModel *picker = nullptr;
    ASSERT_TRUE(runUntil([&] { return (picker = model<MomentAudiencePickerPageModel>(a, "momentAudiencePickerPage")); }));
    pick(*picker, id(b));
    click(a, "moment-audience-confirm");
    ASSERT_TRUE(runUntil([&] { return onTop(a, "momentComposePage") && second->shareEnabled(); }));
    click(a, "moment-draft-share");
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentComposePage"); }, 30s));
    // One row in all: neither of the two uncertain attempts left anything in the store.
    EXPECT_EQ(ownRows(a), 1);
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s));
    EXPECT_EQ(receivedFrom(b, a).front().content.text, QStringLiteral("Stored now"));
}

TEST_F(MomentScreens, AnUncertainPublicationThatLandedIsFoundByRetryAndThePageClosesSaved)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("Landed after all"));
    ASSERT_TRUE(composer);
    // Armed after the composer is ready, so the publication is the write that it reports as
    // failed.
    std::unique_ptr<LandedWriteReportedFailed> fault = landNextMomentWriteUnseen();
    click(a, "moment-draft-share");
    ASSERT_TRUE(runUntil([&] { return !composer->busy() && composer->retryShown(); }, 30s))
        << composer->errorText().toStdString();
    EXPECT_TRUE(fault->fired());
    EXPECT_FALSE(composer->published());
    // Released before the rows are read, since the held lock keeps the store from being checked.
    fault->release();
    EXPECT_EQ(ownRows(a), 1) << "the write reached the file";
    // A second in which the moment could have reached B, so that its absence means something.
    pump(1s);
    EXPECT_TRUE(receivedFrom(b, a).empty()) << "nothing is sent while the publication is uncertain";

    // Retry finds it stored: the page closes as shared and the moment goes out once.
    const std::size_t notices = node(a).notices.shown.size();
    click(a, "moment-draft-retry");
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentComposePage"); }, 30s)) << composer->errorText().toStdString();
    ASSERT_TRUE(runUntil([&] { return node(a).notices.shown.size() > notices; }));
    EXPECT_EQ(node(a).notices.shown.back().text, QStringLiteral("Saved on this device"));
    MomentPeoplePageModel *people = model<MomentPeoplePageModel>(a, "momentPeoplePage");
    ASSERT_TRUE(people);
    EXPECT_FALSE(people->storageShown());
    // Still one row: Retry recognised the one that had landed and did not write a second.
    EXPECT_EQ(ownRows(a), 1);
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s));
    EXPECT_EQ(receivedFrom(b, a).front().content.text, QStringLiteral("Landed after all"));
}

TEST_F(MomentScreens, APendingWithdrawalDisablesComposeUntilRetrySettlesIt)
{
    build();
    ContactMomentsPageModel *own = pendingWithdrawal();
    ASSERT_TRUE(own);
    QMetaObject::invokeMethod(onTop(a, "contactMomentsPage"), "close");
    // The pop transition runs in real time.
    ASSERT_TRUE(workUntil([&] { return onTop(a, "momentPeoplePage") && !screen(a).pushing(); }, 10'000));
    MomentPeoplePageModel *people = model<MomentPeoplePageModel>(a, "momentPeoplePage");
    ASSERT_TRUE(people);
    EXPECT_TRUE(people->recoverShown());
    EXPECT_TRUE(people->storageShown());
    // Compare the uncertain publication, where the button stays enabled and reads Retry: here it
    // is disabled, keeps its usual text, and the recovery has a button of its own.
    EXPECT_FALSE(people->composeEnabled()) << "no new moment while a withdrawal is pending";
    EXPECT_EQ(people->composeText(), lookupAppLocalizations(u"en")->momentComposeTitle());
    pump(1s);
    // The withdrawal is in A's file by now, but B keeps the moment until A has confirmed it.
    EXPECT_EQ(receivedFrom(b, a).size(), 1) << "nothing is sent while the withdrawal is pending";

    // Retry finds it applied: the notice goes, compose comes back and B loses the moment.
    ASSERT_TRUE(workUntil([&] { return people->recoverEnabled(); }, 10'000));
    click(a, "moments-recover");
    ASSERT_TRUE(runUntil([&] { return !people->recoverShown(); }, 30s));
    EXPECT_FALSE(people->storageShown());
    EXPECT_TRUE(people->errorText().isEmpty());
    EXPECT_TRUE(people->composeEnabled());
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).empty(); }, 30s)) << "the withdrawal reached B";
}

TEST_F(MomentScreens, RetryOnTheMomentsPageSettlesTheWithdrawalAndTakesTheMomentOff)
{
    build();
    ContactMomentsPageModel *own = pendingWithdrawal();
    ASSERT_TRUE(own);
    // The fault went with the helper, so the store can be read again and recovery is open without
    // leaving the page.
    ASSERT_TRUE(own->recoverEnabled());
    // The people page below holds a button of the same name.
    own->recover(own->generation());
    ASSERT_TRUE(runUntil([&] { return !own->busy() && !own->recoverShown(); }, 30s));
    EXPECT_TRUE(own->errorText().isEmpty());
    ASSERT_TRUE(runUntil([&] { return own->moments().isEmpty(); })) << "the open page hears of the withdrawal";
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).empty(); }, 30s));
}

TEST_F(MomentScreens, DeleteAndBlockAskFirstAndActOnlyWhenConfirmed)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("Ask me first"));
    ASSERT_TRUE(composer);
    click(a, "moment-draft-share");
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentComposePage"); }, 30s));
    const auto texts = lookupAppLocalizations(u"en");

    // The author's delete: its notice, nothing on No, the withdrawal on Yes.
    click(a, (QStringLiteral("moments-person-") + id(b)).toLatin1().constData());
    ContactMomentsPageModel *own = nullptr;
    ASSERT_TRUE(runUntil([&] {
        return (own = model<ContactMomentsPageModel>(a, "contactMomentsPage")) && own->moments().size() == 1;
    }));
    // Answered with No: the helper returns the dialog's words either way, so the texts and the
    // refusal are checked in one go.
    const auto [deleteTitle, deleteText] = confirm(a, *own, QStringLiteral("delete"), false);
    EXPECT_EQ(deleteTitle, texts->deleteAction());
    EXPECT_EQ(deleteText, QStringLiteral("The withdrawal will be shared when you meet these contacts. The moment still "
                                         "expires after 24 hours."));
    pump(1s);
    EXPECT_EQ(own->moments().size(), 1) << "No keeps the moment";

    // B blocks A from A's moments page: the dialog names A; No keeps A, Yes blocks.
    ContactMomentsPageModel *received = openReceived();
    // B opens its page while A's own page stays open on the other node; the end of the test
    // deletes from that same page.
    ASSERT_TRUE(received);
    const auto [blockTitle, blockText] = confirm(b, *received, QStringLiteral("block"), false);
    EXPECT_EQ(blockTitle, QStringLiteral("Block"));
    // confirm gives an empty text when no dialog came, so the comparison with the name below would
    // mean little if both could be empty.
    EXPECT_FALSE(blockText.isEmpty());
    EXPECT_EQ(blockText, received->displayName());
    // Time for a block to take effect in spite of the No.
    pump(1s);
    EXPECT_FALSE(node(b).service().blockList().isBlacklisted(id(a)));
    confirm(b, *received, QStringLiteral("block"), true);
    ASSERT_TRUE(runUntil([&] { return node(b).service().blockList().isBlacklisted(id(a)); }));
    ASSERT_TRUE(runUntil([&] { return !received->busy(); }));
    EXPECT_TRUE(received->errorText().isEmpty());
    ASSERT_FALSE(node(b).notices.shown.empty());
    EXPECT_EQ(node(b).notices.shown.back().text, QStringLiteral("Saved on this device"));

    // A deletes after all: the withdrawal is stored and the moment leaves A's page.
    const std::size_t notices = node(a).notices.shown.size();
    confirm(a, *own, QStringLiteral("delete"), true);
    ASSERT_TRUE(runUntil([&] { return !own->busy() && own->moments().isEmpty(); }, 30s)) << own->errorText().toStdString();
    EXPECT_TRUE(own->errorText().isEmpty());
    ASSERT_GT(node(a).notices.shown.size(), notices);
    EXPECT_EQ(node(a).notices.shown.back().text, QStringLiteral("Saved on this device"));
}

TEST_F(MomentScreens, ShowAgainThatFailsSaysSoAndLeavesTheMomentHidden)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("Hide me"));
    ASSERT_TRUE(composer);
    click(a, "moment-draft-share");
    // Waits until the moment has reached B's store, so the end of the share on A needs no wait of
    // its own.
    ContactMomentsPageModel *contact = openReceived();
    ASSERT_TRUE(contact);
    const QString key = contact->moments().front().toMap().value(QStringLiteral("id")).toString();
    contact->openMenu(key);
    contact->choose(key, QStringLiteral("hide"), contact->generation());
    ASSERT_TRUE(runUntil([&] { return !contact->busy() && contact->moments().isEmpty(); }));
    ASSERT_FALSE(node(b).notices.shown.empty());
    const SnackBar undo = node(b).notices.shown.back();
    ASSERT_TRUE(undo.action);

    // Locked after the hiding was stored, so it is the undo that fails and not the hide before it.
    std::unique_ptr<SqliteConnection> lock = lockDatabase(b);
    undo.action->onPressed();
    // The offer to undo was the last notice so far; a last notice with another text is the answer
    // to the press.
    ASSERT_TRUE(runUntil([&] { return node(b).notices.shown.back().text != undo.text; }));
    lock->execute(QStringLiteral("ROLLBACK"));
    EXPECT_EQ(node(b).notices.shown.back().text, QStringLiteral("Something went wrong. Please try again."));
    // The list is read again with the lock gone, so its emptiness comes from the store and not
    // from a page that was not updated.
    contact->refresh();
    pump(1s);
    EXPECT_TRUE(contact->moments().isEmpty()) << "still hidden";
    // The undo was spent on the failed attempt.
    const std::size_t notices = node(b).notices.shown.size();
    // The database is free now, so an undo that could still be used would succeed and bring the
    // moment back.
    undo.action->onPressed();
    pump(1s);
    EXPECT_TRUE(contact->moments().isEmpty());
    EXPECT_EQ(node(b).notices.shown.size(), notices);
}

// The same fixture under its own name, which groups the Arabic run apart from the English ones.
class ArabicMomentScreens : public MomentScreens {};

TEST_F(ArabicMomentScreens, TheScreensInArabic)
{
    build(u"ar");
    // The digits in front have no strong direction, so the Arabic word after them decides. The
    // received row is therefore expected to be marked right to left at the end.
    MomentComposePageModel *composer = composeToB(QStringLiteral("123 \u0645\u0631\u062d\u0628\u0627"),
                                                 "moment-audience-picker-ar.png");
    ASSERT_TRUE(composer);
    snap(a, "moment-composer-ar.png");
    test::grabPageModes(*screen(a).window, *screen(a).engine, QStringLiteral("moment_compose"), QStringLiteral("ar"));
    shareUncertain(*composer);
    snap(a, "moment-composer-uncertain-ar.png");
    // Sharing is off while the publication is uncertain, so the Retry has to settle it before the
    // press on share below can work.
    click(a, "moment-draft-retry");
    ASSERT_TRUE(runUntil([&] { return !composer->busy() && !composer->retryShown(); }, 30s));
    click(a, "moment-draft-share");
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentComposePage"); }, 30s))
        << composer->errorText().toStdString() << " " << composer->published() << " " << composer->status().toStdString();
    snap(a, "moments-people-ar.png");
    test::grabPageModes(*screen(a).window, *screen(a).engine, QStringLiteral("moments_people"), QStringLiteral("ar"));
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s));
    openPeople(b);
    click(b, (QStringLiteral("moments-person-") + id(a)).toLatin1().constData());
    ContactMomentsPageModel *contact = nullptr;
    ASSERT_TRUE(runUntil([&] {
        return (contact = model<ContactMomentsPageModel>(b, "contactMomentsPage")) && contact->moments().size() == 1;
    }));
    // B works the direction out from the text that arrived, digits first, and its page hands it to
    // the row.
    EXPECT_TRUE(contact->moments().front().toMap().value(QStringLiteral("rightToLeft")).toBool());
    snap(b, "moments-contact-ar.png");
    test::grabPageModes(*screen(b).window, *screen(b).engine, QStringLiteral("contact_moments"), QStringLiteral("ar"));
}

} // namespace
} // namespace wendloper
