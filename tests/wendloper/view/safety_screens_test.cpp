// The safety screens: the "I'm safe" flow's texts and chooser rule, the flow drawn offscreen over
// a real safety status service, the emergency page's entries, its quick-message flow and the
// outdoor-use dialog.
#include "view/pages/safety/emergency.h"
#include "view/pages/safety/emergency_express.h"
#include "view/widgets/common/express_picker.h"
#include "view/widgets/popup_host.h"
#include "view/widgets/common/safety_routes.h"
#include "view/widgets/common/safety_status_dialog.h"

#include "controller/app_palette.h"
#include "controller/locale_controller.h"
#include "l10n/app_locale.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"
#include "service/safety/safety_groups.h"
#include "service/shell/app_ui.h"
#include "service/storage/feature_store.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_safety_transport.h"
#include "testing/fake_transport_ports.h"
#include "testing/messaging_pair.h"
#include "view/pages/home/home_ports.h"

#include "features/social/nickname_rules.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "support/temp_dir.h"
#include "wendloper/view/stack_window_fixture.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::test::run;
using wendl::test::settle;

// Checks the safety screens in three depths: functions that pick texts and enabled entries, the
// chooser model alone, and whole dialog flows in an offscreen window. The SafetyScreens fixture
// puts a real SafetyStatusService on a database of a MessagingPair, while FakeSafetyTransport
// supplies contacts and groups and records the posts. A flow test stores its selection or notice,
// calls open(), starts the flow, answers its popups by name and waits until it has ended. What was
// sent is then read from the transport, and what the user was told from RecordingMessenger.
std::shared_ptr<const AppLocalizations> en()
{
    return lookupAppLocalizations(u"en");
}

// Only the id is set: it is what the chooser compares with the remembered selection.
SafetyGroup group(const QString &id)
{
    SafetyGroup g;
    g.id = id;
    return g;
}

TEST(SafetyTexts, TheResultPicksIssuePendingOrStoredWithItsPlural)
{
    const std::shared_ptr<const AppLocalizations> pl = lookupAppLocalizations(u"pl");
    // An issue wins over a pending send, and both win over the stored text, whatever the count is.
    EXPECT_EQ(safetyResultText(*en(), true, true, 2), en()->safetyIssue());
    EXPECT_EQ(safetyResultText(*en(), false, true, 2), en()->safetyPending());
    EXPECT_EQ(safetyResultText(*en(), false, false, 1),
              QStringLiteral("Status saved for one group. Delivery is not yet confirmed."));
    EXPECT_EQ(safetyResultText(*en(), false, false, 3),
              QStringLiteral("Status saved for 3 groups. Delivery is not yet confirmed."));
    // Polish has its own forms for one, a few and many.
    EXPECT_EQ(safetyResultText(*pl, false, false, 1), pl->safetyStored(1));
    // By the Polish plural rules 3 takes the form for a few and 5 the one for many, so the texts
    // differ by more than their number.
    EXPECT_NE(pl->safetyStored(3), pl->safetyStored(5));
    EXPECT_NE(pl->safetyStored(1), pl->safetyStored(3));
    EXPECT_TRUE(pl->safetyStored(3).contains(QLatin1Char('3')));
}

TEST(SafetyTexts, TheNoticeListsTheExpiryAndTheCleanedNamedGroups)
{
    EXPECT_EQ(safetyNoticeLines(*en(), SafetyNotice{{}, true}), QStringList{en()->safetyExpired()});
    EXPECT_EQ(safetyNoticeCardText(*en(), SafetyNotice{{}, true}), en()->safetyExpired());
    // U+202E would turn the direction of the text after it, and U+0007 is a control character.
    // Group names come from other people, so neither may reach the sentence around the name.
    const QString hostile = QStringLiteral("Hik\u202Eers\u0007");
    const QStringList lines = safetyNoticeLines(*en(), SafetyNotice{{hostile, QString()}, false});
    // Two groups are given, but the unnamed one gets no line: the general issue line and one line
    // for the named group remain.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], en()->safetyIssue());
    EXPECT_EQ(lines[1], en()->safetyGroupUnavailable(wendl::isolatedNickname(hostile)));
    EXPECT_FALSE(lines[1].contains(QChar(0x202E)));
    // The sentence begins with the name, so its first character is the isolate that keeps the
    // name's direction from spreading.
    EXPECT_TRUE(lines[1].startsWith(QChar(0x2068)));
    // The card has room for one statement and leaves the group names to the dialog.
    EXPECT_EQ(safetyNoticeCardText(*en(), SafetyNotice{{hostile}, false}), en()->safetyIssue());
}

TEST(SafetyChooser, StaleIdsAloneKeepTheButtonDisabledAndOnlyAvailableIdsReturn)
{
    const QList<SafetyGroup> available{group(QStringLiteral("g1")), group(QStringLiteral("g2"))};
    // The remembered id matches none of the available groups, so it does not count as a selection.
    SafetyChooserModel chooser(available, {QStringLiteral("gone")}, false);
    EXPECT_FALSE(chooser.confirmEnabled());
    chooser.confirm();
    // Confirming without a usable selection does nothing: the result stays open and the chooser
    // can still be used.
    EXPECT_FALSE(chooser.result().isReady());
    // toggle() takes the row index, so this selects g2. The stale id is then missing from the
    // result instead of travelling along.
    chooser.toggle(1);
    EXPECT_TRUE(chooser.confirmEnabled());
    chooser.confirm();
    ASSERT_TRUE(chooser.result().isReady());
    EXPECT_EQ(chooser.result().result(), QStringList{QStringLiteral("g2")});
}

TEST(EmergencyPageRules, EntriesFollowCommunicationSendingAndTheRegisteredFeatures)
{
    EmergencyPageInputs in;
    in.communicationAllowed = true;
    in.safetyRegistered = true;
    in.arrivalRegistered = true;
    in.relayRegistered = true;
    in.relayRoute = true;
    in.selfTestRoute = true;
    EmergencyPageView all = decideEmergencyPage(in);
    EXPECT_TRUE(all.sosEnabled && all.safetyEnabled && all.expressEnabled && all.arrivalShown && all.arrivalEnabled &&
                all.relayShown && all.selfTestShown && all.selfTestEnabled);
    EXPECT_TRUE(all.arrivalSubtitleKey.isEmpty());

    // Each case changes a copy of the full inputs, so the cases do not affect one another. "no
    // arrival service" also holds a trip, to show that an entry which is not shown gets no
    // subtitle either.
    const struct {
        const char *name;
        std::function<void(EmergencyPageInputs &)> change;
        std::function<bool(const EmergencyPageView &)> holds;
    } cases[] = {
        {"communication not allowed", [](auto &i) { i.communicationAllowed = false; },
         [](const auto &v) {
             // Missing permission disables entries but hides none, and the relay entry stays as it
             // was.
             return !v.sosEnabled && !v.safetyEnabled && !v.expressEnabled && v.arrivalShown && !v.arrivalEnabled &&
                    v.relayShown && v.selfTestShown && !v.selfTestEnabled;
         }},
        {"a safety send running", [](auto &i) { i.safetySending = true; },
         [](const auto &v) { return !v.safetyEnabled && v.sosEnabled && v.expressEnabled; }},
        {"no arrival service", [](auto &i) { i.arrivalRegistered = false; i.tripHeld = true; },
         [](const auto &v) { return !v.arrivalShown && v.arrivalSubtitleKey.isEmpty(); }},
        {"a trip held", [](auto &i) { i.tripHeld = true; },
         [](const auto &v) { return v.arrivalSubtitleKey == QLatin1String("arrivalYourTrip"); }},
        {"no relay service", [](auto &i) { i.relayRegistered = false; }, [](const auto &v) { return !v.relayShown; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EmergencyPageInputs changed = in;
        c.change(changed);
        EXPECT_TRUE(c.holds(decideEmergencyPage(changed)));
    }
}

TEST(EmergencyTargets, OnlyConsentedContactsAndGroupsWithAnotherJoinedMember)
{
    wendl::ManualTimeSource time;
    FakeSafetyTransport transport(time, QStringLiteral("me"));
    transport.addContact(QStringLiteral("bea"), QStringLiteral("Bea"));
    transport.addContact(QStringLiteral("cid"), QStringLiteral("Cid"));
    // Still a contact, but without consent, so Cid must be missing from the targets.
    transport.consented.remove(QStringLiteral("cid"));
    transport.addGroup(QStringLiteral("hikers"), QStringLiteral("Hikers"), 4, {QStringLiteral("bea")});
    transport.addGroup(QStringLiteral("alone"), QStringLiteral("Alone"), 1, {});
    // addGroup() returns a reference to the stored group, so the flag set here changes what the
    // transport reports. Declined and invited each differ from a usable group in one flag.
    transport.addGroup(QStringLiteral("declined"), QStringLiteral("Declined"), 1, {QStringLiteral("bea")}).declined = true;
    transport.addGroup(QStringLiteral("invited"), QStringLiteral("Invited"), 1, {QStringLiteral("bea")}).accepted = false;
    SafetyGroup &notJoined = transport.addGroup(QStringLiteral("unjoined"), QStringLiteral("Unjoined"), 1,
                                                {QStringLiteral("bea")});
    // Here the user's own id is missing from the joined members, although another member is there.
    notJoined.joined.remove(QStringLiteral("me"));
    const QList<PrivateTarget> targets = privateSafetyTargets(transport, QStringLiteral("me"));
    // Contacts come before groups. A group carries its epoch, 4 here, and a contact has none.
    EXPECT_EQ(targets, (QList<PrivateTarget>{PrivateTarget{QStringLiteral("bea"), QStringLiteral("Bea"), std::nullopt},
                                             PrivateTarget{QStringLiteral("hikers"), QStringLiteral("Hikers"), 4}}));
}

// Keeps the texts in the order they were shown, so a test can compare the full list and notice an
// extra message as well as a missing one.
class RecordingMessenger final : public AppMessenger {
public:
    void show(const SnackBar &snackBar) override { shown.append(snackBar.text); }
    QStringList shown;
};

// A's registry with a real safety status service over its database, the safety view a double.
struct SafetyScreens : ::testing::Test {
    wendl::test::TempDir dir;
    // Waits for the pair within the initializer, because the members below take its clock, id and
    // registry. dir has to come before it and pair before them.
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    FakeSafetyTransport transport{pair->time, pair->a.id};
    FakePreferenceStore preferences;
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    RecordingMessenger messenger;
    std::shared_ptr<FakeTransportLogin> login = std::make_shared<FakeTransportLogin>(pair->a.id);
    std::shared_ptr<SafetyStatusService> service;
    std::shared_ptr<SafetyRoutes> routes = std::make_shared<SafetyRoutes>();
    int groupsOpened = 0;
    // Refers into the pair, so it must not be used after the pair is gone.
    AppServices &services = pair->a.services();
    std::unique_ptr<AppServiceContext> scope;
    test::StackWindow window;

    SafetyScreens()
    {
        // The epochs 3 and 5 differ, so a post that carries the wrong group's epoch can be told
        // apart.
        transport.addGroup(QStringLiteral("g1"), QStringLiteral("Hikers"), 3, {QStringLiteral("bob")});
        transport.addGroup(QStringLiteral("g2"), QStringLiteral("Family"), 5, {QStringLiteral("cat")});
        ui->attachMessenger(&messenger);
        // Stands in for the groups page: it counts the call and returns a finished future, so a
        // flow that waits for the page goes on at once.
        routes->openGroups = [this](AppUi &) {
            ++groupsOpened;
            return wendl::Future<QVariant>::ready(QVariant());
        };
    }
    ~SafetyScreens() override
    {
        // The order matters: the page goes first because it uses the services, then the messenger
        // is detached, then the service closes while its database is still open, and the pair
        // closes last. A test that never called open() has no service to close.
        window.unmount();
        ui->detach();
        if (service) {
            run(service->onClose());
        }
        run(pair->close());
    }

    // Call it after the stored choice and notice are in place: it builds the service and waits
    // until it is ready. The services are registered before the scope is made and the page is
    // mounted, so the page finds them from the start.
    void open(const char16_t *locale = u"en", const QByteArray &page = QByteArray())
    {
        service = std::make_shared<SafetyStatusService>(preferences, std::make_shared<FeatureStore>(pair->a.database()),
                                                        transport, &pair->time);
        run(wendl::toTask(service->ready()));
        services.add(service);
        services.add<SafetyTransport>(unowned(transport));
        services.add(ui);
        services.add<TransportLogin>(login);
        services.add(routes);
        scope = std::make_unique<AppServiceContext>(services);
        window.mount(*scope, page, locale);
    }
    template<typename T>
    static std::shared_ptr<T> unowned(T &object)
    {
        // The deleter does nothing because the object is a member of the fixture. The registry
        // gets a shared pointer without owning it, so the object must outlive its use there.
        return std::shared_ptr<T>(&object, [](T *) {});
    }

    // Starts a flow and waits until `popup` is open (none: until the flow ends).
    void start(QCoro::Task<> flow, bool *done)
    {
        // The task and the flag go in as parameters and not as captures, because the lambda is
        // gone after this statement while its coroutine may still be suspended. done must stay
        // alive until the flow ends, so the tests wait for it before leaving its scope.
        wendl::runDetached(
            [](QCoro::Task<> task, bool *finished) -> QCoro::Task<> {
                co_await std::move(task);
                *finished = true;
            }(std::move(flow), done),
            QStringLiteral("flow"));
    }
    QObject *waitForPopup(const char *name)
    {
        QObject *found = nullptr;
        // The object alone is not enough, because a popup exists before it has finished opening.
        // After five seconds the failure is recorded, and the last object found, possibly null, is
        // returned; callers assert on it where they go on to use it.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            settle();
            found = window.object(name);
            return found && found->property("opened").toBool();
        }, 5000)) << name;
        return found;
    }
    void answer(QObject *popup, const QVariant &result)
    {
        // The result has to be set before the close, since the waiting flow goes on when the popup
        // closes. What a number means depends on the dialog; 0 is the answer that leaves things as
        // they are.
        popup->setProperty("result", result);
        QMetaObject::invokeMethod(popup, "close");
        settle();
    }
    bool waitFor(bool *done)
    {
        // settle() in each round lets the flow's pending steps run. False means that the flow did
        // not end within five seconds.
        return QTest::qWaitFor([&] {
            settle();
            return *done;
        }, 5000);
    }
    void storeNotice(bool expired, QStringList groups)
    {
        // Writes the stored notice directly, in the form the service reads when it starts: an
        // array of group names and the expired flag.
        wendl::Json names = wendl::Json::array();
        for (const QString &name : groups) {
            names.push_back(name.toStdString());
        }
        run(FeatureStore(pair->a.database())
                .put(QStringLiteral("safety_status"), QStringLiteral("notice"),
                     wendl::json::writeString(wendl::Json{{"groups", names}, {"expired", expired}})));
    }
    // Puts a saved selection into the preferences without going through the chooser, so it may
    // also name groups that do not exist.
    void choose(QStringList ids) { preferences.put(QStringLiteral("safety_group_selection_v1"), ids); }
    QObject *first() const { return window.item("first"); }
};

TEST_F(SafetyScreens, AnUndismissedNoticeShowsFirstInBothModesAndOnlyItsButtonDismissesIt)
{
    storeNotice(false, {QStringLiteral("Hikers")});
    choose({QStringLiteral("g1")});
    open();
    // The same notice has to appear in both rounds, because closing the dialog with 0 does not
    // dismiss it.
    for (const bool configureOnly : {false, true}) {
        SCOPED_TRACE(configureOnly);
        bool done = false;
        start(showSafetyStatus(first(), configureOnly), &done);
        QObject *dialog = waitForPopup("safetyNoticeDialog");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->property("lines").toStringList(),
                  (QStringList{en()->safetyIssue(), en()->safetyGroupUnavailable(wendl::isolatedNickname(u"Hikers"))}));
        answer(dialog, 0);
        ASSERT_TRUE(waitFor(&done));
        EXPECT_TRUE(service->notice());
    }
    // g1 is selected and available, so a flow that ran on past the notice would have sent by now.
    EXPECT_TRUE(transport.groupPosts.empty());

    bool done = false;
    start(showSafetyStatus(first()), &done);
    // 1 is the dialog's own button. It dismisses the notice, yet the flow ends there: the status
    // is not sent in the same go.
    answer(waitForPopup("safetyNoticeDialog"), 1);
    ASSERT_TRUE(waitFor(&done));
    EXPECT_FALSE(service->notice());
    EXPECT_TRUE(transport.groupPosts.empty());
}

TEST_F(SafetyScreens, APendingSendIsRetriedOrAbandonedAndOnlyConfigureGoesOnToTheChooser)
{
    choose({QStringLiteral("g1"), QStringLiteral("g2")});
    open();
    // Fails one post only, so it is set again before each send that has to stay pending. The send
    // for both groups then remains as a pending one.
    transport.failNextPost = QStringLiteral("Groups unavailable");
    run(service->send(QStringLiteral("I'm safe.")));
    ASSERT_TRUE(service->pending());

    // Retry: one pass, its result notice, and nothing more.
    bool done = false;
    transport.failNextPost = QStringLiteral("Groups unavailable");
    start(showSafetyStatus(first(), true), &done);
    // 1 retries and 2 abandons. The retry fails as well, so the result notice reads pending.
    answer(waitForPopup("safetyPendingDialog"), 1);
    ASSERT_TRUE(waitFor(&done));
    EXPECT_EQ(messenger.shown, QStringList{en()->safetyPending()});
    // The flow was started for configuring, but a retry still ends it without the chooser.
    EXPECT_EQ(window.object("safetyChooserDialog"), nullptr);

    // Abandon from the action ends the flow.
    done = false;
    start(showSafetyStatus(first()), &done);
    answer(waitForPopup("safetyPendingDialog"), 2);
    ASSERT_TRUE(waitFor(&done));
    EXPECT_FALSE(service->pending());
    EXPECT_EQ(window.object("safetyChooserDialog"), nullptr);

    // Abandon while configuring goes on to the chooser.
    transport.failNextPost = QStringLiteral("Groups unavailable");
    // The abandoned send is gone, so a new one has to fail before the pending dialog can appear
    // again.
    run(service->send(QStringLiteral("I'm safe.")));
    ASSERT_TRUE(service->pending());
    done = false;
    start(showSafetyStatus(first(), true), &done);
    answer(waitForPopup("safetyPendingDialog"), 2);
    QObject *chooser = waitForPopup("safetyChooserDialog");
    ASSERT_TRUE(chooser);
    // The chooser is ended through its model, not by a result on the popup as the other dialogs
    // are.
    qobject_cast<SafetyChooserModel *>(chooser->property("model").value<QObject *>())->cancel();
    ASSERT_TRUE(waitFor(&done));
}

TEST_F(SafetyScreens, TheFirstSendChoosesAndSendsWhileConfigureOnlySaves)
{
    open();
    // Configure only: the button reads Save Changes, the choice is stored and nothing is sent.
    bool done = false;
    start(showSafetyStatus(first(), true), &done);
    QObject *dialog = waitForPopup("safetyChooserDialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(window.item("safetyChooserConfirm")->property("text").toString(), en()->save_changes());
    auto *chooser = qobject_cast<SafetyChooserModel *>(dialog->property("model").value<QObject *>());
    ASSERT_TRUE(chooser);
    const QVariantList rows = chooser->rows();
    ASSERT_EQ(rows.size(), 2);
    // The user's own id comes first, then the others. Each name is isolated by itself, so a name
    // written from right to left cannot reorder the list.
    EXPECT_EQ(rows[0].toMap().value(QStringLiteral("members")).toString(),
              wendl::isolatedNickname(pair->a.id) + QStringLiteral(", ") + wendl::isolatedNickname(u"bob"));
    // Row 1 is g2, which is not the default first row, so the stored choice shows that the index
    // was followed.
    chooser->toggle(1);
    chooser->confirm();
    ASSERT_TRUE(waitFor(&done));
    EXPECT_EQ(service->selectedGroups(), QStringList{QStringLiteral("g2")});
    EXPECT_TRUE(transport.groupPosts.empty());
    EXPECT_TRUE(messenger.shown.isEmpty());

    // The action with a saved available group sends at once.
    done = false;
    // No popup is answered here: if the flow asked anything, waiting for its end would time out.
    start(showSafetyStatus(first()), &done);
    ASSERT_TRUE(waitFor(&done));
    ASSERT_EQ(transport.groupPosts.size(), 1u);
    EXPECT_EQ(transport.groupPosts[0].text, en()->safetyMessage());
    // The message from the configure step would show up here too, so the list also proves that
    // saving stayed silent.
    EXPECT_EQ(messenger.shown, QStringList{en()->safetyStored(1)});
}

TEST_F(SafetyScreens, WithoutAvailableGroupsTheNoGroupsDialogOpensTheGroupsPage)
{
    transport.groupList.clear();
    open();
    bool done = false;
    start(showSafetyStatus(first()), &done);
    // 0 closes the dialog without opening the groups page; 1, in the second round, opens it.
    answer(waitForPopup("safetyNoGroupsDialog"), 0);
    ASSERT_TRUE(waitFor(&done));
    EXPECT_EQ(groupsOpened, 0);
    done = false;
    start(showSafetyStatus(first(), true), &done);
    answer(waitForPopup("safetyNoGroupsDialog"), 1);
    ASSERT_TRUE(waitFor(&done));
    EXPECT_EQ(groupsOpened, 1);
}

TEST_F(SafetyScreens, AStaleSelectionOpensTheChooserAndARefusedSendTellsTheGenericError)
{
    choose({QStringLiteral("gone")});
    open();
    bool done = false;
    start(showSafetyStatus(first()), &done);
    QObject *dialog = waitForPopup("safetyChooserDialog");
    ASSERT_TRUE(dialog);
    // The chooser opens with the stale id remembered, but the button waits until an available
    // group is picked.
    EXPECT_FALSE(window.item("safetyChooserConfirm")->isEnabled());
    auto *chooser = qobject_cast<SafetyChooserModel *>(dialog->property("model").value<QObject *>());
    chooser->toggle(0);
    EXPECT_EQ(window.item("safetyChooserConfirm")->property("text").toString(), en()->safetySend());
    // The groups vanish after the chooser has listed them. The choice is valid for the dialog but
    // not for the send, so the refusal has to reach the user as a message.
    transport.groupList.clear();
    chooser->confirm();
    ASSERT_TRUE(waitFor(&done));
    EXPECT_EQ(messenger.shown, QStringList{en()->error_generic()});
}

TEST_F(SafetyScreens, TheCardFollowsTheNoticeAndReadsExpiredOrIssue)
{
    storeNotice(true, {});
    open(u"en", "SafetyStatusNotice { objectName: \"card\"; width: parent.width }");
    ASSERT_TRUE(window.item("card")->isVisible());
    EXPECT_EQ(window.item("safety-status-text")->property("text").toString(), en()->safetyExpired());
    window.grab(QStringLiteral("safety_notice_card.png"));
    // The notice to dismiss is passed along. The card follows the service without being mounted
    // again.
    run(service->dismissNotice(service->notice()));
    settle();
    EXPECT_FALSE(window.item("card")->isVisible());
    // Hidden is not enough, since an item with a height would leave a gap in the page around it.
    EXPECT_EQ(window.item("card")->height(), 0);
}

TEST_F(SafetyScreens, TheEmergencyPageInEnglishAndArabic)
{
    open(u"en", "EmergencyPage { anchors.fill: parent }");
    QQuickItem *sos = window.item("emergency-sos");
    ASSERT_TRUE(sos);
    EXPECT_TRUE(sos->isEnabled());
    EXPECT_GE(sos->height(), 56);
    EXPECT_EQ(window.item("emergency-sos-background")->property("color").value<QColor>(), AppPalette::light().emergency);
    // Without an arrival service the entry is not created at all, whereas the lost entry below
    // exists and is merely hidden.
    EXPECT_EQ(window.item("emergency-arrival"), nullptr);
    EXPECT_TRUE(window.item("emergency-safety")->isVisible());
    EXPECT_FALSE(window.item("finding-lost-entry")->isVisible()) << "no finding runtime, no lost entry";
    window.grab(QStringLiteral("emergency_page_en.png"));
    // The label is the literal "SOS" in every language.
    for (const AppLocale &each : AppLocalizations::supportedLocales()) {
        LocaleController::of(*window.engine)->setLocale(each);
        settle();
        EXPECT_EQ(sos->property("text").toString(), QStringLiteral("SOS")) << each.name().toStdString();
    }
    // Pins the number of languages the loop went through. Adding or removing one means changing
    // this number.
    EXPECT_EQ(AppLocalizations::supportedLocales().size(), 45);
    // The loop leaves the last supported language set, so Arabic is chosen explicitly before the
    // picture is taken.
    LocaleController::of(*window.engine)->setLocale(AppLocale(u"ar"));
    settle();
    window.grab(QStringLiteral("emergency_page_ar.png"));
    // The page is already open, so the button has to follow the change by itself.
    login->allowed = false;
    settle();
    EXPECT_FALSE(sos->isEnabled());
}

TEST_F(SafetyScreens, TheQuickMessageFlowSendsOnlyAChosenPhraseAndTellsFailures)
{
    // Set aside so that the flow can first be tried with nobody to write to, and put back
    // afterwards.
    const QList<SafetyGroup> groups = transport.groupList;
    transport.groupList.clear();
    open();
    // Runs one flow from start to end, with pick playing the user from the recipient dialog on. An
    // ASSERT in here leaves only the lambda, and the test goes on after it.
    const auto flow = [&](std::function<void(QObject *recipients)> pick) {
        bool done = false;
        start(showEmergencyExpress(first()), &done);
        QObject *recipients = waitForPopup("emergencyRecipientDialog");
        ASSERT_TRUE(recipients);
        pick(recipients);
        ASSERT_TRUE(waitFor(&done));
    };
    // Makes a pick step that takes the first recipient and then the given phrase; without a phrase
    // it closes the picker. The phrase is captured by value because the step runs after this call
    // has returned.
    const auto pickPhrase = [&](std::optional<wendl::ExpressMessage> phrase) {
        return [this, phrase](QObject *recipients) {
            // The answer is the row number counted from 1, with 0 for none: 1 is g1 while the
            // groups are there, and Bea once she is the only target.
            answer(recipients, 1);
            QObject *dialog = waitForPopup("expressPicker");
            ASSERT_TRUE(dialog);
            auto *picker = dialog->findChild<ExpressPickerModel *>();
            ASSERT_TRUE(picker);
            if (!phrase) {
                QMetaObject::invokeMethod(dialog, "close");
                return;
            }
            picker->choose(wendl::code(*phrase));
            picker->send();
        };
    };

    // Nobody to write to: only the explanation and Cancel.
    flow([&](QObject *recipients) {
        EXPECT_TRUE(recipients->property("rows").toList().isEmpty());
        EXPECT_TRUE(window.object("emergencyRecipientEmpty")->property("visible").toBool());
        answer(recipients, 0);
    });
    EXPECT_TRUE(messenger.shown.isEmpty());

    transport.groupList = groups;
    // A cancelled picker sends nothing and tells nothing.
    flow(pickPhrase(std::nullopt));
    EXPECT_TRUE(transport.groupPosts.empty());
    EXPECT_TRUE(messenger.shown.isEmpty());

    // A phrase goes to the group in the sender's language with its code and the list's epoch.
    flow(pickPhrase(wendl::ExpressMessage::water));
    ASSERT_EQ(transport.groupPosts.size(), 1u);
    EXPECT_EQ(transport.groupPosts[0].groupId, QStringLiteral("g1"));
    EXPECT_EQ(transport.groupPosts[0].text, en()->expressWater());
    // The code of the phrase, sent along with the text.
    EXPECT_EQ(transport.groupPosts[0].post.express, 3);
    // The epoch g1 was given in the fixture. That it equals the code above is chance.
    EXPECT_EQ(transport.groupPosts[0].post.expectedEpoch, 3);
    EXPECT_EQ(messenger.shown, QStringList{en()->messagePendingLabel()});

    // A refused post and a contact who lost consent meanwhile end in the generic error.
    transport.failNextPost = QStringLiteral("Meeting recipients changed");
    // The transport refuses this post, which sets the error apart from the consent case below,
    // where the flow itself has to find the contact gone.
    flow(pickPhrase(wendl::ExpressMessage::help));
    transport.groupList.clear();
    transport.addContact(QStringLiteral("bea"), QStringLiteral("Bea"));
    flow([&](QObject *recipients) {
        // Consent goes away while the recipient dialog already lists Bea, so the check made for
        // the list is out of date and has to be made again before sending.
        transport.consented.clear();
        pickPhrase(wendl::ExpressMessage::yes)(recipients);
    });
    EXPECT_EQ(messenger.shown,
              (QStringList{en()->messagePendingLabel(), en()->error_generic(), en()->error_generic()}));
    // Still the one post from the water phrase: neither failed attempt left another.
    EXPECT_EQ(transport.groupPosts.size(), 1u);
}

TEST_F(SafetyScreens, AQuickMessageTheMessageServiceDoesNotQueueEndsInTheGenericError)
{
    transport.groupList.clear();
    transport.addContact(QStringLiteral("bea"), QStringLiteral("Bea"));
    open();
    bool done = false;
    start(showEmergencyExpress(first()), &done);
    QObject *recipients = waitForPopup("emergencyRecipientDialog");
    ASSERT_TRUE(recipients);
    // Bea is the only target, so answer 1 below can mean nobody else.
    ASSERT_EQ(recipients->property("rows").toList().size(), 1);
    answer(recipients, 1);
    QObject *dialog = waitForPopup("expressPicker");
    ASSERT_TRUE(dialog);
    auto *picker = dialog->findChild<ExpressPickerModel *>();
    ASSERT_TRUE(picker);
    // The message service shuts down while the picker is open: it queues nothing.
    run(pair->a.messages().onClose());
    // Bea still consents, so the error can only come from the closed message service, which must
    // not be taken for a success.
    picker->choose(wendl::code(wendl::ExpressMessage::water));
    picker->send();
    ASSERT_TRUE(waitFor(&done));
    EXPECT_EQ(messenger.shown, QStringList{en()->error_generic()});
    // The user was told that it failed, so nothing may remain in the chat to be sent later.
    EXPECT_TRUE(run(pair->a.database().getMessagesForChat(pair->a.id, QStringLiteral("bea"), 10)).empty());
}

TEST_F(SafetyScreens, TheOutdoorDialogHoldsItsSummaryInWeight600AndTheDetails)
{
    open();
    bool done = false;
    // The item is a parameter and not a capture: the lambda is a temporary, and its captures would
    // be gone when the coroutine resumes.
    start([](QObject *at) -> QCoro::Task<> {
        co_await showPopup(at, QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/settings/OutdoorSafetyDialog.qml")));
    }(first()), &done);
    QObject *dialog = waitForPopup("outdoorSafetyDialog");
    ASSERT_TRUE(dialog);
    QObject *summary = window.object("outdoorSafetySummary");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->property("text").toString(), en()->outdoorSafetySummary());
    // 600 is Qt's DemiBold, read from the font in use and not from the QML source.
    EXPECT_EQ(summary->property("font").value<QFont>().weight(), 600);
    EXPECT_EQ(window.object("outdoorSafetyDetails")->property("text").toString(), en()->outdoorSafetyDetails());
    window.grab(QStringLiteral("outdoor_safety_dialog.png"));
    QMetaObject::invokeMethod(dialog, "close");
    ASSERT_TRUE(waitFor(&done));
}

// A model declared in a page is no item itself: its popup opens over the page's window all the
// same, and its flow ends when the popup closes.
TEST_F(SafetyScreens, APopupAskedForByAModelInAPageOpensOverThePagesWindow)
{
    open();
    // A plain QObject with the page's item as parent: it has a place in the object tree but no
    // window of its own, so showPopup has to find one through what is around it. The parent also
    // deletes it.
    auto *model = new QObject(first());
    // An object made in C++ has no QML context. With the page's context it looks like a model
    // declared in that page.
    QQmlEngine::setContextForObject(model, qmlContext(first()));
    bool done = false;
    start([](QObject *at) -> QCoro::Task<> {
        co_await showPopup(at, QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/settings/OutdoorSafetyDialog.qml")));
    }(model), &done);
    QObject *dialog = waitForPopup("outdoorSafetyDialog");
    ASSERT_TRUE(dialog);
    // Closing without a result must end the flow too, or the coroutine would stay suspended.
    QMetaObject::invokeMethod(dialog, "close");
    ASSERT_TRUE(waitFor(&done));
}

} // namespace
} // namespace wendloper
