// The moment screens on whole nodes with screens of their own: the real sociable and moment
// runtimes over SQLite files, contacts paired over a guarded "ble:" link. The people page opens
// the composer, the composer the audience picker; a shared moment reaches the contact, whose
// moments page offers hide, report and block while the author's offers only delete.
#include "app/contact_moment_reading.h"
#include "app/contact_moments.h"
#include "app/moment_audience.h"
#include "app/moment_audience_picker.h"
#include "app/moment_compose.h"
#include "app/moments.h"
#include "app/sociable_features.h"
#include "platform/foreground_gate.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "testing/fake_foreground_probe.h"
#include "testing/fake_haptics.h"
#include "transport/hub/transport_service.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "core/async.h"

#include <QPointer>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using test::a;
using test::b;

const auto always = [] { return true; };

class MomentScreens : public test::MeshScreenLab {
protected:
    struct Extras {
        platform::FakeForegroundProbe probe;
        std::shared_ptr<CountingHaptics> haptics = std::make_shared<CountingHaptics>();
        std::unique_ptr<ForegroundGate> gate;
    };

    // A and B, adults with the terms accepted and sociable mode on, paired over the mesh; each
    // with a screen in `locale`, a focus probe and counting haptics.
    void build(const char16_t *locale = u"en", bool pair = true)
    {
        for (int at : {a, b}) {
            TestNode &added = addWithScreen(false, locale);
            auto extra = std::make_unique<Extras>();
            extra->probe.focused = true;
            extra->gate = std::make_unique<ForegroundGate>(extra->probe, added.application, time);
            added.services().add(unowned(*extra->gate));
            added.services().add<Haptics>(extra->haptics);
            added.application.setResumed(true);
            extras_.push_back(std::move(extra));
            (void)at;
        }
        ASSERT_EQ(finish(hub->connect(node(a).service()._meshRouter(), node(b).service()._meshRouter(),
                                      QStringLiteral("ble:ab"), wendl::MeshLinkMedium::bluetooth)),
                  std::nullopt);
        for (const int at : {a, b}) {
            ASSERT_EQ(finish(node(at).service()._meshRouter().announce()), std::nullopt);
        }
        pump(2s);
        for (const int at : {a, b}) {
            ASSERT_EQ(finish(node(at).policy().agree()), std::nullopt);
            ASSERT_EQ(finish(node(at).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
            node(at).installSociable();
            ASSERT_TRUE(node(at).moments());
            ASSERT_EQ(finish(node(at).moments()->ready()), std::nullopt);
            ASSERT_EQ(setMode(at, true), std::nullopt);
        }
        if (pair) {
            ASSERT_TRUE(meshPair(a, b));
        }
    }

    // The hub link goes before any node stops.
    void TearDown() override
    {
        if (hub->connected(QStringLiteral("ble:ab"))) {
            hub->disconnect(QStringLiteral("ble:ab"));
        }
        stopAll();
    }

    std::optional<QString> setMode(int at, bool on)
    {
        auto setting = [](SociableFeatureRuntime &runtime, bool on) -> QCoro::Task<> {
            QCoro::Task<bool> writing = runtime.mode().setEnabled(on, std::make_shared<SocialProfileAction>(always));
            co_await std::move(writing);
        };
        return finish(setting(node(at).sociable(), on));
    }

    std::shared_ptr<ContactMomentRuntime> runtime(int at)
    {
        return node(at).services().readShared<ContactMomentRuntime>();
    }
    std::shared_ptr<SociableFeatureRuntime> sociable(int at)
    {
        return node(at).services().readShared<SociableFeatureRuntime>();
    }
    QString id(int at) { return node(at).contactIdOfSelf(); }
    Extras &extra(int at) { return *extras_[at]; }

    // The page on top of the stack when it has that name (a popped page lingers until its
    // transition ends and it is deleted).
    // A screenshot once the stack's transition has ended (it runs in real time).
    void snap(int at, const char *name)
    {
        workUntil([&] { return !screen(at).pushing(); }, 5'000);
        screen(at).grab(QString::fromLatin1(name));
    }
    QQuickItem *onTop(int at, const char *page)
    {
        auto *top = qobject_cast<QQuickItem *>(screen(at).item("navigator")->property("currentItem").value<QObject *>());
        return top && top->objectName() == QLatin1String(page) ? top : nullptr;
    }
    template<typename Model> Model *model(int at, const char *page)
    {
        QQuickItem *item = onTop(at, page);
        return item ? qobject_cast<Model *>(item->property("model").value<QObject *>()) : nullptr;
    }
    // The account's own rows to contacts.
    int ownRows(int at)
    {
        wendl::Future<MomentPage> page = wendl::share(runtime(at)->store().page(std::nullopt, true, true));
        if (!runUntil([&] { return page.isReady(); }) || page.hasError()) {
            return -1;
        }
        return int(page.result().items.size());
    }

    // Opens the people page of `at` and waits until it has loaded.
    MomentPeoplePageModel *openPeople(int at)
    {
        wendl::runDetached(showMoments(screen(at).item("first"), runtime(at)), QStringLiteral("test"));
        MomentPeoplePageModel *people = nullptr;
        runUntil([&] { return (people = model<MomentPeoplePageModel>(at, "momentPeoplePage")) && !people->loading(); });
        return people;
    }

    // The received moments of `at` from `from`.
    std::vector<StoredMoment> receivedFrom(int at, int from)
    {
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
        MomentPeoplePageModel *people = openPeople(a);
        EXPECT_TRUE(people);
        if (!people) {
            return nullptr;
        }
        click(a, "moments-compose");
        MomentComposePageModel *composer = nullptr;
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
        pick(*picker, id(b));
        if (pickerShot) {
            snap(a, pickerShot);
        }
        EXPECT_TRUE(picker->confirmEnabled()) << picker->items().size() << " rows, enabled " << picker->enabled()
                                              << " selection " << picker->selectionCurrent();
        click(a, "moment-audience-confirm");
        runUntil([&] { return !onTop(a, "momentAudiencePickerPage") && !composer->recipients().isEmpty(); });
        return composer;
    }

    void pick(MomentAudiencePickerPageModel &picker, const QString &peerId)
    {
        for (const QVariant &row : picker.items()) {
            if (row.toMap().value(QStringLiteral("id")).toString() == peerId) {
                picker.toggle(row.toMap().value(QStringLiteral("key")).toString());
            }
        }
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

    // Two presses, one publication.
    QQuickItem *share = screen(a).item("moment-draft-share");
    ASSERT_TRUE(share);
    QMetaObject::invokeMethod(share, "clicked");
    QMetaObject::invokeMethod(share, "clicked");
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentComposePage"); }, 30s)) << "closes after sharing";
    EXPECT_EQ(ownRows(a), 1) << "two presses, one publication";
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s));
    EXPECT_EQ(receivedFrom(b, a).front().content.text, QStringLiteral("At the lake \u2600"));

    // B's moments page of A: the received moment with hide, report and block.
    MomentPeoplePageModel *people = openPeople(b);
    ASSERT_TRUE(people);
    const QString row = QStringLiteral("moments-person-") + id(a);
    ASSERT_TRUE(runUntil([&] { return screen(b).item(row.toLatin1().constData()); }));
    snap(b, "moments-people-en.png");
    click(b, row.toLatin1().constData());
    ContactMomentsPageModel *contact = nullptr;
    ASSERT_TRUE(runUntil([&] {
        return (contact = model<ContactMomentsPageModel>(b, "contactMomentsPage")) && !contact->loading() &&
               contact->moments().size() == 1;
    }));
    const QVariantMap shown = contact->moments().front().toMap();
    EXPECT_EQ(shown.value(QStringLiteral("key")).toString(),
              QStringLiteral("moment:") + receivedFrom(b, a).front().id);
    EXPECT_EQ(contact->menuOf(shown.value(QStringLiteral("id")).toString()),
              (QStringList{QStringLiteral("hide"), QStringLiteral("report"), QStringLiteral("block")}));
    snap(b, "moments-contact-en.png");

    // Hiding gives "Show again", which brings the moment back once.
    const QString key = shown.value(QStringLiteral("id")).toString();
    contact->openMenu(key);
    contact->choose(key, QStringLiteral("hide"), contact->generation());
    ASSERT_TRUE(runUntil([&] { return !contact->busy() && contact->moments().isEmpty(); }));
    EXPECT_TRUE(contact->errorText().isEmpty());
    ASSERT_FALSE(node(b).notices.shown.empty());
    const SnackBar undo = node(b).notices.shown.back();
    EXPECT_EQ(undo.text, QStringLiteral("Content hidden on this device."));
    EXPECT_TRUE(undo.untilDismissed);
    ASSERT_TRUE(undo.action);
    EXPECT_EQ(undo.action->label, QStringLiteral("Show again"));
    undo.action->onPressed();
    ASSERT_TRUE(runUntil([&] { return contact->moments().size() == 1; })) << "shown again";
    // Once only: a second press hides nothing and shows nothing.
    const std::size_t notices = node(b).notices.shown.size();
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
    click(a, (QStringLiteral("moments-person-") + id(b)).toLatin1().constData());
    ContactMomentsPageModel *contact = nullptr;
    ASSERT_TRUE(runUntil([&] {
        return (contact = model<ContactMomentsPageModel>(a, "contactMomentsPage")) && contact->moments().size() == 1;
    }));
    const QString key = contact->moments().front().toMap().value(QStringLiteral("id")).toString();
    EXPECT_EQ(contact->menuOf(key), QStringList{QStringLiteral("delete")});
    EXPECT_TRUE(contact->moments().front().toMap().value(QStringLiteral("own")).toBool());
}

TEST_F(MomentScreens, WithoutTheFocusTheDraftIsReadOnlyAndALatePlanIsDropped)
{
    build();
    MomentComposePageModel *composer = composeToB(QStringLiteral("Hello"));
    ASSERT_TRUE(composer);
    const std::shared_ptr<MomentAudiencePlan> first = composer->plan();
    ASSERT_TRUE(first);

    extra(a).probe.focused = false;
    node(a).application.setResumed(false);
    node(a).application.setResumed(true);
    EXPECT_FALSE(composer->interactive());
    EXPECT_EQ(composer->status(), QStringLiteral("Turn on Sociable mode in Settings to share a moment."));
    EXPECT_FALSE(composer->shareEnabled());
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
    pick(*picker, id(b));
    pick(*picker, id(b));
    pick(*picker, id(b));
    ASSERT_TRUE(picker->confirmEnabled());
    picker->confirm();
    extra(a).probe.focused = false;
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentAudiencePickerPage"); }));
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
    pick(*picker, id(b));
    ASSERT_TRUE(picker->confirmEnabled());
    ASSERT_EQ(finish(node(a).service().blockList().add(id(b))), std::nullopt);
    picker->confirm();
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
    const std::shared_ptr<MomentAudiencePlan> kept = composer->plan();

    click(a, "moment-draft-audience");
    MomentAudiencePickerPageModel *picker = nullptr;
    ASSERT_TRUE(runUntil([&] { return (picker = model<MomentAudiencePickerPageModel>(a, "momentAudiencePickerPage")); }));
    ASSERT_EQ(picker->items().size(), 1);
    snap(a, "moment-audience-picker-en.png");
    node(a).application.setResumed(false);
    node(a).application.setResumed(true);
    pump(1s);
    EXPECT_TRUE(picker->items().isEmpty()) << "the selection is closed for good";
    EXPECT_FALSE(picker->enabled());
    EXPECT_EQ(picker->notice(), QStringLiteral("Return to Home to finish setting up Wendloper."));
    QMetaObject::invokeMethod(screen(a).item("momentAudiencePickerPage"), "close");
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentAudiencePickerPage"); }));
    pump(1s);
    EXPECT_EQ(composer->plan(), kept) << "going back gives no plan";

    // Confirm twice: the page closes once and the composer takes one plan.
    click(a, "moment-draft-audience");
    ASSERT_TRUE(runUntil([&] { return (picker = model<MomentAudiencePickerPageModel>(a, "momentAudiencePickerPage")); }));
    pick(*picker, id(b));
    const int depth = screen(a).depth();
    picker->confirm();
    picker->confirm();
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentAudiencePickerPage"); }));
    EXPECT_EQ(screen(a).depth(), depth - 1);
    EXPECT_NE(composer->plan(), kept);
    EXPECT_TRUE(composer->plan()->current());
}

TEST_F(MomentScreens, WithTheModeOffThePeoplePageShowsTheNoticeAndNoCompose)
{
    build();
    ASSERT_EQ(setMode(a, false), std::nullopt);
    MomentPeoplePageModel *people = openPeople(a);
    ASSERT_TRUE(people);
    EXPECT_EQ(people->modeNotice(), QStringLiteral("Turn on Sociable mode in Settings to share a moment."));
    EXPECT_FALSE(people->composeEnabled());
    EXPECT_TRUE(people->people().isEmpty());
    EXPECT_FALSE(shown(a, "moments-compose", "enabled").toBool());
    ASSERT_EQ(setMode(a, true), std::nullopt);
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
    QPointer<QObject> dialog;
    ASSERT_TRUE(runUntil([&] { return (dialog = screen(b).object("contactConfirmDialog")); }));
    EXPECT_EQ(dialog->property("text").toString(),
              QStringLiteral("This content will be hidden on this device. The report stays on this device and is not "
                             "sent to anyone."));
    ASSERT_EQ(finish(node(b).policy().report(ReportedContent{QStringLiteral("profile:somebody-else"), QString(), {}},
                                             QStringLiteral("profile"))),
              std::nullopt);
    ASSERT_TRUE(workUntil([&] { return !dialog || !dialog->property("visible").toBool(); }, 10'000));
    ASSERT_TRUE(workUntil([&] { return !contact->confirming(); }, 10'000));
    EXPECT_EQ(contact->moments().size(), 1) << "nothing was reported";

    // Asked again and confirmed: the moment is hidden on this device.
    ASSERT_TRUE(runUntil([&] { return contact->moments().size() == 1; }));
    contact->openMenu(key);
    contact->choose(key, QStringLiteral("report"), contact->generation());
    ASSERT_TRUE(runUntil([&] { return (dialog = screen(b).object("contactConfirmDialog")) && dialog->property("visible").toBool(); }));
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(workUntil([&] { return !contact->confirming(); }, 10'000));
    ASSERT_TRUE(runUntil([&] { return !contact->busy() && contact->moments().isEmpty(); }));
    EXPECT_TRUE(contact->errorText().isEmpty());
}

class ArabicMomentScreens : public MomentScreens {};

TEST_F(ArabicMomentScreens, TheScreensInArabic)
{
    build(u"ar");
    MomentComposePageModel *composer = composeToB(QStringLiteral("123 \u0645\u0631\u062d\u0628\u0627"),
                                                 "moment-audience-picker-ar.png");
    ASSERT_TRUE(composer);
    snap(a, "moment-composer-ar.png");
    click(a, "moment-draft-share");
    ASSERT_TRUE(runUntil([&] { return !onTop(a, "momentComposePage"); }, 30s))
        << composer->errorText().toStdString() << " " << composer->published() << " " << composer->status().toStdString();
    snap(a, "moments-people-ar.png");
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s));
    openPeople(b);
    click(b, (QStringLiteral("moments-person-") + id(a)).toLatin1().constData());
    ContactMomentsPageModel *contact = nullptr;
    ASSERT_TRUE(runUntil([&] {
        return (contact = model<ContactMomentsPageModel>(b, "contactMomentsPage")) && contact->moments().size() == 1;
    }));
    EXPECT_TRUE(contact->moments().front().toMap().value(QStringLiteral("rightToLeft")).toBool());
    snap(b, "moments-contact-ar.png");
}

} // namespace
} // namespace wendloper
