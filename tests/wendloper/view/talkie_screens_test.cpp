// The talkie screens over whole nodes: A's private talkie page with B over a LAN session, the
// floor while B speaks, errors, the foreground and the registration, the openers, and the public
// page with its notice. A's window is driven by pointer events; its foreground focus is a probe.
#include "view/pages/talkie/private_talkie_page.h"
#include "view/pages/talkie/public_talkie_page.h"
#include "view/pages/talkie/talkie_openers.h"
#include "view/pages/talkie/talkie_page.h"

#include "controller/group_talkie_controller.h"
#include "controller/messages_controller.h"
#include "controller/private_talkie_controller.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "platform/application_state.h"
#include "platform/audio_recorder.h"
#include "platform/foreground_gate.h"
#include "platform/tap_feedback.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/area/area_voice_service.h"
#include "service/messaging/message_service.h"
#include "service/talkie/leased_talkie_audio_input.h"
#include "testing/fake_audio_recorder.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_foreground_probe.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_tap_feedback.h"
#include "view/widgets/nickname_text_helper.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "support/async_test_support.h"
#include "support/private_audio_server.h"
#include "support/vectors.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/page_pictures.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::TalkieCaptureState;

namespace {

// A's screen in `GetParam()`'s locale, B without one; both have agreed and are adults.
class TalkieScreenLab : public test::MeshScreenLab, public ::testing::WithParamInterface<const char16_t *> {
public:
    // Builds A with a window and B without, takes both past the policy and the age gate, then
    // swaps A's foreground gate and tap feedback for ones the tests control. The recorder factory
    // is set before the nodes are added, so that it is in place when they ask for a recorder.
    void SetUp() override
    {
        const QByteArray tone = wendl::test::readVector(QStringLiteral("aac/mono_44100.m4a"));
        // realMicrophone is read when a recorder is made, not here, so a derived fixture has to
        // set it before calling this SetUp.
        audioRecorder = [this, tone]() -> std::unique_ptr<AudioRecorder> {
            if (realMicrophone) {
                return createSystemAudioRecorder();
            }
            auto recorder = std::make_unique<FakeAudioRecorder>();
            recorder->finishedBytes = tone;
            // The node owns the recorder; this list keeps only a bare pointer, good for as long as
            // the node keeps it.
            recorders.push_back(recorder.get());
            return recorder;
        };
        // locale() is virtual and gives the derived fixture's answer because this runs in SetUp
        // and not in the constructor.
        addWithScreen(false, locale());
        add();
        texts = lookupAppLocalizations(QStringView(locale()).left(2));
        for (int index = test::a; index <= test::b; ++index) {
            ASSERT_EQ(finish(node(index).policy().agree()), std::nullopt);
            ASSERT_EQ(finish(node(index).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
        }
        AppServices &services = node(test::a).services();
        // The old gate's removal is awaited before its replacement is registered under the same
        // type.
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        probe->focused = true;
        // The gate takes the probe by reference, so the deleter holds a share of it. The fixture's
        // own members are destroyed before its base class, and without that share the probe could
        // go while a gate registered in the services still uses it.
        services.add(std::shared_ptr<ForegroundGate>(
            new ForegroundGate(*probe, node(test::a).application, time),
            [probe = probe](ForegroundGate *gate) { delete gate; }));
        ASSERT_EQ(finish(services.remove<TapFeedback>()), std::nullopt);
        services.add<TapFeedback>(feedback);
        node(test::a).application.setResumed(true);
        node(test::a).ui.attachMessenger(&messenger);
    }
    // The messenger is a plain member of this fixture and the ui holds only its address, so it is
    // detached before the fixture's members are destroyed.
    void TearDown() override { node(test::a).ui.attachMessenger(nullptr); }

    // A fixed locale and not GetParam(), because the TEST_F tests use this class directly and
    // GetParam() is valid only inside a TEST_P test. The parameterised fixture overrides it.
    virtual const char16_t *locale() const { return u"en"; }
    QString tag() const { return QString::fromUtf16(locale()).left(2); }

    // Opens A's private talkie with B and waits until it can record.
    TalkiePage *openPrivate(bool recordable = true)
    {
        // The opener is started without waiting for its result; the page is then found through the
        // window once it is on the stack.
        wendl::runDetached(showPrivateTalkie(screen(test::a).item("first"), node(test::b).setup.name,
                                             node(test::b).contactIdOfSelf()),
                           QStringLiteral("talkie"));
        TalkiePage *page = nullptr;
        EXPECT_TRUE(runUntil([&] { return (page = shownPage()) != nullptr; }));
        // The push transition runs on real time.
        EXPECT_TRUE(workUntil([&] { return !screen(test::a).pushing(); }));
        // Arming and the controller's readiness come separately, and both are needed before a tap
        // can record. With `recordable` false only arming is awaited. The checks here are EXPECT
        // because ASSERT cannot be used in a function that returns a value, so callers test the
        // result for null.
        EXPECT_TRUE(runUntil([&] {
            return page && page->controls()->armed() && (!recordable || page->controller()->canRecord());
        })) << "wanted " << (page && page->_wanted());
        return page;
    }
    TalkiePage *shownPage()
    {
        // The item named "talkie" carries its TalkiePage in the "model" property. The result is
        // null while no such item is in the window, which is how tests wait for a page to appear
        // or go.
        QQuickItem *item = screen(test::a).item("talkie");
        return item ? qobject_cast<TalkiePage *>(item->property("model").value<QObject *>()) : nullptr;
    }
    // A pointer tap on the talk button.
    void tapTalk()
    {
        QQuickItem *button = screen(test::a).item("talkie-button");
        ASSERT_NE(button, nullptr);
        // The centre is mapped to the scene at each call, so the click lands on the button in the
        // mirrored layout too.
        const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseClick(screen(test::a).window.get(), Qt::LeftButton, {}, centre);
        wendl::test::settle();
    }
    // The account's setting and what the transport reads of it.
    void setDiscoverable(bool discoverable)
    {
        ASSERT_EQ(finish(node(test::a).services().read<LoginController>().saveDiscoverability(discoverable)),
                  std::nullopt);
        node(test::a).login.visible = discoverable;
    }
    QString text(const char *name) { return MeshScreenLab::text(test::a, name); }
    bool visible(const char *name) { return shown(test::a, name).toBool(); }
    // Formats as the page does, padded to two digits: 8 becomes "0:08" in English.
    QString seconds(int value) const { return QStringLiteral("0:") + LocaleFormat::formatInteger(value, tag(), 2); }
    void grab(const char *name)
    {
        // The language tag is part of the name, as in "talkie_idle_en.png", so the two locales do
        // not overwrite each other's pictures. Arabic also has the window checked for mirroring.
        screen(test::a).grab(QStringLiteral("talkie_%1_%2.png").arg(QLatin1String(name), tag()));
        if (tag() == QStringLiteral("ar")) {
            test::expectMirrored(*screen(test::a).window);
        }
    }

    // The nodes record from the system's microphone (a private audio server's).
    bool realMicrophone = false;
    // The recorders of the nodes, A's first.
    std::vector<FakeAudioRecorder *> recorders;
    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
    std::shared_ptr<FakeTapFeedback> feedback = std::make_shared<FakeTapFeedback>();
    FakeChatMessenger messenger;
    std::shared_ptr<const AppLocalizations> texts;
};

class TalkieScreenLocales : public TalkieScreenLab {
public:
    const char16_t *locale() const override { return GetParam(); }
};

TEST_P(TalkieScreenLocales, ATapAboutTwoSecondsAndASecondTapSendOneClipThatBStores)
{
    ASSERT_TRUE(lanPair(test::a, test::b));
    std::vector<Message> ready;
    // Declared after `ready`, so it is destroyed first and the connection ends before the vector
    // that the slot writes to is gone.
    QObject context;
    QObject::connect(&node(test::b).messages(), &MessageService::readyTalkies, &context,
                     [&ready](const Message &message) { ready.push_back(message); });
    TalkiePage *page = openPrivate();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(text("talkie-own-time"), texts->arrivalTimeRemaining(seconds(10)));
    EXPECT_EQ(text("talkie-closing"), texts->talkieManualPlayback());
    EXPECT_EQ(text("talkie-app-title"), texts->talkieTitle());
    EXPECT_EQ(shown(test::a, "talkie-title", "nickname").toString(), node(test::b).setup.name);
    EXPECT_FALSE(visible("talkie-public-icon"));
    EXPECT_FALSE(visible("talkie-sent"));
    grab("idle");
    test::grabPageModes(*screen(test::a).window, *screen(test::a).engine, QStringLiteral("talkie"), tag());

    tapTalk();
    ASSERT_TRUE(runUntil([&] { return page->controller()->capture().state() == TalkieCaptureState::recording; }));
    EXPECT_TRUE(page->controller()->capture().locked()) << "a tap records hands-free";
    EXPECT_EQ(text("talkie-main-label"), texts->sendMessageAction());
    // The screen redraws every second while recording, counting down.
    pump(2s);
    // Ten seconds less the two just pumped gives 8. The extra second allows for a redraw that
    // falls a little after the pump.
    EXPECT_TRUE(runUntil([&] { return text("talkie-own-time") == texts->arrivalTimeRemaining(seconds(8)); }, 1s))
        << text("talkie-own-time").toStdString();
    grab("recording");

    tapTalk();
    ASSERT_TRUE(runUntil([&] { return page->controller()->capture().sentCount() == 1; }, 30s));
    EXPECT_EQ(text("talkie-sent"), texts->talkieQueued());
    EXPECT_FALSE(visible("talkie-error-row"));
    EXPECT_EQ(feedback->plays, 2) << "the start and the finish";
    ASSERT_TRUE(runUntil([&] { return !ready.empty(); }, 30s));
    // The wait ends at the first clip, and this then requires that it is the only one.
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_TRUE(ready[0].ptt);
    EXPECT_EQ(ready[0].fromDeviceId, node(test::a).contactIdOfSelf());
}

TEST_P(TalkieScreenLocales, WhileBSpeaksTheOwnTimeGivesWayToTheFloorAndAPressOnlyGivesFeedback)
{
    ASSERT_TRUE(lanPair(test::a, test::b));
    TalkiePage *page = openPrivate();
    ASSERT_NE(page, nullptr);
    // B has no window, so its controller is made by hand and given the calls its page would make:
    // onInit, then the context, then a start.
    const std::shared_ptr<PrivateTalkieController> atB = createPrivateTalkieController(
        node(test::b).services(), node(test::a).contactIdOfSelf(), node(test::a).setup.name, [] { return true; });
    atB->onInit();
    atB->context(true, true);
    ASSERT_TRUE(runUntil([&] { return atB->canRecord(); }));
    ASSERT_TRUE(wendl::test::run(atB->capture().start(true)));
    // Only B's side has been touched so far; A learns of the speaker over the LAN session.
    ASSERT_TRUE(runUntil([&] { return page->controller()->waitingForSpeaker(); }));
    pump(1s);

    EXPECT_FALSE(visible("talkie-own-time"));
    EXPECT_EQ(text("talkie-floor"), texts->talkiePreparing(isolatedNickname(node(test::b).setup.name)));
    const QString floor = text("talkie-floor-time");
    // Filling the sentence with a bare "0:" gives all the text that stands before the seconds. The
    // exact number depends on the timing, so only its form and its range are checked.
    const QString prefix = texts->arrivalTimeRemaining(QStringLiteral("0:"));
    ASSERT_TRUE(floor.startsWith(prefix)) << floor.toStdString();
    const QString digits = floor.mid(prefix.size());
    EXPECT_EQ(digits.size(), 2) << "two plain digits";
    EXPECT_GE(digits.toInt(), 0);
    EXPECT_LE(digits.toInt(), 60);
    EXPECT_FALSE(visible("talkie-availability")) << "waiting for a speaker is no unavailability";
    grab("waiting");

    // Only the difference counts: one more play, with A's capture still idle, shows that the press
    // was answered but started nothing.
    const int before = feedback->plays;
    tapTalk();
    pump(300ms);
    EXPECT_EQ(feedback->plays, before + 1);
    EXPECT_EQ(page->controller()->capture().state(), TalkieCaptureState::idle);

    (void)atB->capture().cancel();
    ASSERT_TRUE(runUntil([&] { return !page->controller()->waitingForSpeaker(); }));
    EXPECT_TRUE(visible("talkie-own-time"));
    // This controller was never registered in B's services, so the test closes it itself and waits
    // for that to end.
    ASSERT_EQ(finish(atB->onClose()), std::nullopt);
}

TEST_P(TalkieScreenLocales, ThePublicNoticeIsAcceptedOnceAndThenThePageRecordsWithoutReopening)
{
    TestNode &at = node(test::a);
    auto *preferences = dynamic_cast<FakePreferenceStore *>(at.setup.preferences);
    ASSERT_NE(preferences, nullptr);
    ASSERT_TRUE(runUntil([&] { return at.areaVoice().available(); }));
    // Done before opening, so the notice first appears without its accept button.
    setDiscoverable(false);
    wendl::runDetached(showPublicTalkie(screen(test::a).item("first")), QStringLiteral("public talkie"));
    TalkiePage *page = nullptr;
    // Page and controller are awaited together, since the page can be on the stack before its
    // controller is there.
    ASSERT_TRUE(runUntil([&] { return (page = shownPage()) && page->controller(); }));
    ASSERT_TRUE(workUntil([&] { return !screen(test::a).pushing(); }));
    pump(500ms);
    EXPECT_EQ(text("talkie-app-title"), texts->areaTitle());
    EXPECT_TRUE(visible("talkie-public-icon"));
    // The public page has the area title at the top and the talkie title in the place where a
    // private page shows the contact's name.
    EXPECT_EQ(shown(test::a, "talkie-title", "nickname").toString(), texts->talkieTitle());
    EXPECT_EQ(text("talkie-closing"), texts->saveFile());
    ASSERT_TRUE(visible("public-voice-notice"));
    EXPECT_FALSE(visible("public-notice-accept")) << "invisible mode";
    EXPECT_EQ(text("talkie-availability"), texts->areaInvisible());

    // The page stays open across this change, so the accept button has to appear from the new
    // setting alone.
    setDiscoverable(true);
    ASSERT_TRUE(runUntil([&] { return visible("public-notice-accept"); }));
    EXPECT_EQ(text("talkie-availability"), texts->communityPublicSummary());
    EXPECT_FALSE(page->controller()->canRecord());
    grab("public");

    // A refused save shows the generic error and gives the button back.
    preferences->setFailWrites(true);
    click(test::a, "public-notice-accept");
    ASSERT_TRUE(runUntil([&] { return visible("public-notice-error"); }));
    EXPECT_EQ(text("public-notice-error"), texts->error_generic());
    EXPECT_TRUE(shown(test::a, "public-notice-accept", "enabled").toBool());
    preferences->setFailWrites(false);

    // A second press while the first is being saved does nothing.
    const qsizetype writes = preferences->writes().size();
    // Holding the store keeps the save pending, which makes the state in between visible: the
    // button is disabled and the error of the earlier attempt is gone. The save goes through only
    // after release().
    preferences->hold();
    click(test::a, "public-notice-accept");
    EXPECT_FALSE(shown(test::a, "public-notice-accept", "enabled").toBool());
    EXPECT_FALSE(visible("public-notice-error"));
    QQuickItem *notice = screen(test::a).item("public-voice-notice");
    ASSERT_NE(notice, nullptr);
    auto *model = notice->findChild<PublicVoiceNotice *>();
    ASSERT_NE(model, nullptr);
    // The button is disabled by now and would not pass on a click, so the model is called directly
    // to show that it also ignores a second accept. The write count below grows by one, not two.
    model->accept();
    pump(200ms);
    preferences->release();
    ASSERT_TRUE(runUntil([&] { return !visible("public-notice-accept"); }));
    EXPECT_EQ(preferences->writes().size(), writes + 1);
    EXPECT_TRUE(at.policy().publicNoticeAcknowledged());
    ASSERT_TRUE(runUntil([&] { return page->controller()->canRecord(); })) << "without reopening";
    EXPECT_TRUE(runUntil([&] { return page->controls()->decided().pressable; }));
    EXPECT_FALSE(visible("talkie-availability"));
}

// The locale becomes the end of each test's name, as in "/en" and "/ar".
INSTANTIATE_TEST_SUITE_P(Locales, TalkieScreenLocales, ::testing::Values(u"en", u"ar"),
                         [](const auto &info) { return QString::fromUtf16(info.param).toStdString(); });

// Runs the same recording twice, once losing the window's focus and once the resumed state, since
// either alone must stop it. The page's generation has to rise and _wanted() turn false at once,
// before the event loop runs; the capture becomes idle later.
TEST_F(TalkieScreenLab, LosingTheFocusOrTheResumedStateCancelsARunningRecording)
{
    ASSERT_TRUE(lanPair(test::a, test::b));
    TalkiePage *page = openPrivate();
    ASSERT_NE(page, nullptr);
    for (int lost = 0; lost < 2; ++lost) {
        SCOPED_TRACE(lost == 0 ? "focus" : "resumed");
        tapTalk();
        ASSERT_TRUE(runUntil([&] { return page->controller()->capture().state() == TalkieCaptureState::recording; }));
        const int generation = page->generation();
        if (lost == 0) {
            probe->focused = false;
            // The probe is a plain flag that tells nobody of a change, so the page is told by
            // hand. The resumed state below needs no such call.
            page->focusChanged();
        } else {
            node(test::a).application.setResumed(false);
        }
        EXPECT_GT(page->generation(), generation);
        EXPECT_FALSE(page->_wanted());
        ASSERT_TRUE(runUntil([&] { return page->controller()->capture().state() == TalkieCaptureState::idle; }));
        EXPECT_EQ(page->controller()->capture().sentCount(), 0) << "cancelled, not sent";
        // Both conditions are restored whichever was lost, and the wait below makes sure the
        // second round starts from a page that can record.
        probe->focused = true;
        node(test::a).application.setResumed(true);
        page->focusChanged();
        ASSERT_TRUE(runUntil([&] { return page->controller()->canRecord(); }));
    }
}

TEST_F(TalkieScreenLab, ARefusedStartAsksForPermissionAndOffersRetry)
{
    ASSERT_TRUE(lanPair(test::a, test::b));
    ASSERT_FALSE(recorders.empty());
    // The first recorder is A's. The permission is taken away before the page opens, so the first
    // tap already meets the refusal.
    recorders.front()->permission = false;
    TalkiePage *page = openPrivate();
    ASSERT_NE(page, nullptr);
    tapTalk();
    ASSERT_TRUE(runUntil([&] { return visible("talkie-error-row"); }));
    EXPECT_EQ(text("talkie-error"), texts->error_permission());
    EXPECT_EQ(shown(test::a, "talkie-retry", "text").toString(), texts->retryAction());
    // The start feedback belongs to a recording that really began; a refused start plays nothing.
    EXPECT_EQ(feedback->plays, 0);
}

// Works on decideTalkiePage and the two seconds helpers alone, with no node or window. `in` is
// changed step by step and keeps earlier values, so each check depends on the order of the lines
// above it.
TEST(TalkiePageView, ErrorsSentLinesAndAvailability)
{
    const std::shared_ptr<const AppLocalizations> en = lookupAppLocalizations(u"en");
    TalkiePageInputs in;
    in.hasController = true;
    in.canRecord = true;
    in.wanted = true;
    in.lastError = std::make_exception_ptr(wendl::StateError(QStringLiteral("Public rate limit")));
    in.publicScope = true;
    in.sentCount = 1;
    TalkiePageView view = decideTalkiePage(in, *en);
    EXPECT_EQ(view.errorText, QStringLiteral("Please wait before posting again."));
    EXPECT_EQ(view.retryLabel, QStringLiteral("Retry"));
    EXPECT_TRUE(view.sentText.isEmpty()) << "the error line takes the place of the sent line";
    EXPECT_EQ(view.appTitle, QStringLiteral("Around me"));
    EXPECT_EQ(view.closingNote, QStringLiteral("Save File"));

    // One added character is enough to fall back to the generic text: the message must match
    // exactly to get its own wording.
    in.lastError = std::make_exception_ptr(wendl::StateError(QStringLiteral("Public rate limit!")));
    EXPECT_EQ(decideTalkiePage(in, *en).errorText, QStringLiteral("Something went wrong. Please try again."));
    in.lastError = nullptr;
    EXPECT_EQ(decideTalkiePage(in, *en).sentText, QStringLiteral("Voice clip published."));

    // Without a microphone lease the availability line is the busy one, whatever else holds.
    in.hasAudioInput = false;
    in.canRecord = false;
    in.waitingForSpeaker = true;
    in.unavailableText = QStringLiteral("Something else");
    EXPECT_EQ(decideTalkiePage(in, *en).availability,
              QStringLiteral("Finish or cancel the voice message in the conversation first."));
    // From here the conditions are lifted one by one, which shows their rank: a missing microphone
    // first, then waiting for a speaker, which gives an empty line, then the controller's own
    // text.
    in.hasAudioInput = true;
    EXPECT_TRUE(decideTalkiePage(in, *en).availability.isEmpty()) << "waiting for a speaker";
    in.waitingForSpeaker = false;
    EXPECT_EQ(decideTalkiePage(in, *en).availability, QStringLiteral("Something else"));
    in.unavailableText.clear();
    in.wanted = false;
    EXPECT_TRUE(decideTalkiePage(in, *en).availability.isEmpty()) << "only while wanted";

    // The floor's seconds: rounded up, clamped to 0..60; the own time from the elapsed time.
    EXPECT_EQ(talkieFloorSeconds(wendl::Micros(-5)), 0);
    // The time is first cut to whole milliseconds and then rounded up to seconds: 1 microsecond is
    // 0 ms and gives 0, while 1000 microseconds is 1 ms and gives 1.
    EXPECT_EQ(talkieFloorSeconds(wendl::Micros(1)), 0) << "below a millisecond";
    EXPECT_EQ(talkieFloorSeconds(wendl::Micros(1000)), 1);
    EXPECT_EQ(talkieFloorSeconds(std::chrono::seconds(75)), 60);
    EXPECT_EQ(talkieSecondsLeft(wendl::Micros(0)), 10);
    // 1.5 seconds used leaves 8.5, shown as 9, so a number stays until its whole second has gone.
    EXPECT_EQ(talkieSecondsLeft(std::chrono::milliseconds(1500)), 9);
    EXPECT_EQ(talkieSecondsLeft(std::chrono::seconds(10)), 0);
    in.floorSpeakerName = QStringLiteral("<b>Bo</b>");
    in.waitingForSpeaker = true;
    // 4.2 seconds round up to 5, hence "0:05" below.
    in.floorRemaining = std::chrono::milliseconds(4200);
    view = decideTalkiePage(in, *en);
    EXPECT_FALSE(view.ownTimeShown);
    EXPECT_EQ(view.floorTime, QStringLiteral("Time remaining: 0:05"));
    EXPECT_TRUE(view.floorText.startsWith(QChar(0x2068))) << "the name is isolated";
}

TEST_F(TalkieScreenLab, WithoutAMicrophoneLeaseThePageSaysTheMicrophoneIsBusy)
{
    ASSERT_TRUE(lanPair(test::a, test::b));
    // Stands for another part of the app that holds the microphone. It lives to the end of the
    // test, so the page can never get the lease.
    std::unique_ptr<LeasedTalkieAudioInput> held = createTalkieAudioInput(node(test::a).services());
    ASSERT_TRUE(held);
    // The page object is used without QML or a navigator, so the test makes the calls itself:
    // attach, then the route becoming current, then dispose.
    TalkiePage page;
    page.attach(node(test::a).services(),
                PrivateTalkiePage{node(test::b).contactIdOfSelf(), node(test::b).setup.name}.setup(), texts);
    page.setRouteCurrent(true);
    // The controller exists even without audio input; the lease decides only whether it can
    // record.
    ASSERT_NE(page.controller(), nullptr);
    EXPECT_FALSE(page.controller()->audioInput());
    EXPECT_EQ(page.decided().availability, texts->talkieBusy());
    EXPECT_FALSE(page.controls()->decided().pressable);
    page.dispose();
    // The removal ends after dispose() returns. It is awaited here because `page` is a local, and
    // because the registration is checked next.
    ASSERT_TRUE(runUntil([&] { return page.removed().isReady(); }));
    EXPECT_FALSE(node(test::a).services().contains<PrivateTalkieController>());
}

TEST_F(TalkieScreenLab, RemovingThePageRemovesItsControllerOnlyWhileItIsTheRegisteredOne)
{
    ASSERT_TRUE(lanPair(test::a, test::b));
    AppServices &services = node(test::a).services();
    TalkiePage *page = openPrivate();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(services.readShared<PrivateTalkieController>().get(), page->controller());
    // Another screen of the same kind replaced the registration meanwhile.
    ASSERT_EQ(finish(services.remove<PrivateTalkieController>()), std::nullopt);
    const std::shared_ptr<PrivateTalkieController> newer = createPrivateTalkieController(
        services, node(test::b).contactIdOfSelf(), node(test::b).setup.name, [] { return true; });
    // The open page still holds its first controller, while the services now name this one under
    // the same type.
    services.add(newer);
    QMetaObject::invokeMethod(screen(test::a).item("navigator"), "popPage");
    ASSERT_TRUE(workUntil([&] { return !shownPage() && !screen(test::a).pushing(); }));
    EXPECT_EQ(services.readShared<PrivateTalkieController>(), newer) << "the newer controller is left alone";
    // Clears the newer registration, so the second half starts with none and tests only what the
    // next page adds.
    ASSERT_EQ(finish(services.remove<PrivateTalkieController>()), std::nullopt);

    // Its own registration goes with it.
    ASSERT_NE(openPrivate(), nullptr);
    QMetaObject::invokeMethod(screen(test::a).item("navigator"), "popPage");
    ASSERT_TRUE(workUntil([&] { return !shownPage() && !screen(test::a).pushing(); }));
    // The page leaves the window first and its controller's removal may end later, so the two are
    // awaited one after the other.
    ASSERT_TRUE(runUntil([&] { return !services.contains<PrivateTalkieController>(); }));
}

TEST_F(TalkieScreenLab, OpenersRefuseWhileTheMicrophoneIsTakenAfterRemovingTheStaleController)
{
    ASSERT_TRUE(lanPair(test::a, test::b));
    AppServices &services = node(test::a).services();
    // The chat records; a stale talkie of the same kind is still registered.
    std::unique_ptr<LeasedTalkieAudioInput> chat = createTalkieAudioInput(services);
    ASSERT_TRUE(chat);
    services.add(createPrivateTalkieController(services, node(test::b).contactIdOfSelf(), node(test::b).setup.name,
                                               [] { return true; }));
    // A refused opener ends by itself, so it can be awaited here, unlike the openings that put up
    // a page.
    EXPECT_EQ(finish(showPrivateTalkie(screen(test::a).item("first"), node(test::b).setup.name,
                                       node(test::b).contactIdOfSelf())),
              std::nullopt);
    EXPECT_FALSE(services.contains<PrivateTalkieController>()) << "the previous controller was removed first";
    EXPECT_FALSE(shownPage());
    EXPECT_EQ(screen(test::a).depth(), 1);
    ASSERT_EQ(messenger.shown.size(), 1u);
    EXPECT_EQ(messenger.shown[0].text, texts->talkieBusy());
    // With the microphone free again, the refusal below can come only from the area voice
    // permission.
    chat.reset();

    // The public opener does nothing while area voice is not permitted, and says nothing either.
    ASSERT_EQ(finish(node(test::a).contactAccess.setRestricted(true)), std::nullopt);
    ASSERT_FALSE(node(test::a).service().area().voicePermitted());
    EXPECT_EQ(finish(showPublicTalkie(screen(test::a).item("first"))), std::nullopt);
    pump(500ms);
    EXPECT_EQ(screen(test::a).depth(), 1);
    // Still the one message from the private opener, so the public one was silent.
    EXPECT_EQ(messenger.shown.size(), 1u);
}

TEST_F(TalkieScreenLab, AGroupTalkieThatCannotBeBuiltShowsTheGenericErrorAndStaysDisabled)
{
    // A group id with ":" is refused by the group scope: the screen opens without a controller.
    wendl::runDetached(showGroupTalkie(screen(test::a).item("first"), QStringLiteral("bad:id"), QStringLiteral("Hikers")),
                       QStringLiteral("group talkie"));
    TalkiePage *page = nullptr;
    ASSERT_TRUE(runUntil([&] { return (page = shownPage()) != nullptr; }));
    ASSERT_TRUE(workUntil([&] { return !screen(test::a).pushing(); }));
    pump(500ms);
    EXPECT_EQ(page->controller(), nullptr);
    EXPECT_FALSE(node(test::a).services().contains<GroupTalkieController>());
    // The title comes from the name given to the opener, so it is right even though no controller
    // was built.
    EXPECT_EQ(shown(test::a, "talkie-title", "nickname").toString(), QStringLiteral("Hikers"));
    EXPECT_EQ(text("talkie-error"), texts->error_generic());
    EXPECT_FALSE(page->controls()->decided().pressable);
    EXPECT_EQ(text("talkie-closing"), texts->talkieManualPlayback());
    // Closing has to work as well when there is no controller to remove.
    QMetaObject::invokeMethod(screen(test::a).item("navigator"), "popPage");
    ASSERT_TRUE(workUntil([&] { return !shownPage() && !screen(test::a).pushing(); }));
}

// The same page over the system's recorder, on a private audio server fed with a tone.
class PulseTalkieScreen : public TalkieScreenLab {
protected:
    // One server serves the whole suite: it is made before the first test and deleted after the
    // last.
    static void SetUpTestSuite() { server_ = new wendl::test::PrivateAudioServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a server that did not come
        // up is reported here with its own text.
        ASSERT_TRUE(server_->failure().isEmpty()) << server_->failure().toStdString();
        // Set before the base SetUp, during which the nodes may already ask for their recorders.
        realMicrophone = true;
        TalkieScreenLab::SetUp();
    }
    void TearDown() override
    {
        // Stops the sound after a failed test too, since the server outlives each test. The base
        // TearDown must still be called, as it detaches the messenger.
        server_->stopFeed();
        TalkieScreenLab::TearDown();
    }

    static wendl::test::PrivateAudioServer *server_;
};

wendl::test::PrivateAudioServer *PulseTalkieScreen::server_ = nullptr;

TEST_F(PulseTalkieScreen, ATapAboutTwoSecondsAndASecondTapSendOneClipThatBStoresAsPushToTalk)
{
    ASSERT_TRUE(lanPair(test::a, test::b));
    const QString tone = server_->makeTone(QStringLiteral("tone.wav"), 60, 440);
    ASSERT_FALSE(tone.isEmpty()) << "sox could not make the tone";
    // The tone is already playing when the recording starts, so the clip has sound from its
    // beginning.
    ASSERT_TRUE(server_->startFeed(tone));
    std::vector<Message> ready;
    QObject context;
    QObject::connect(&node(test::b).messages(), &MessageService::readyTalkies, &context,
                     [&ready](const Message &message) { ready.push_back(message); });
    TalkiePage *page = openPrivate();
    ASSERT_NE(page, nullptr);
    tapTalk();
    // The microphone starts in real time.
    ASSERT_TRUE(workUntil([&] { return page->controller()->capture().state() != TalkieCaptureState::starting; }))
        << (page->controller()->lastError() ? "the microphone failed" : "still starting");
    ASSERT_EQ(page->controller()->capture().state(), TalkieCaptureState::recording) << text("talkie-error").toStdString();
    // About two seconds of sound; the lab's clock stands still meanwhile.
    QElapsedTimer held;
    held.start();
    // Waits in real time because the system's recorder does not follow the lab's clock. The event
    // loop keeps running meanwhile, so the recorder's events are still handled.
    wendl::test::waitInEventLoop([&] { return held.elapsed() >= 2000; }, 60'000);
    tapTalk();
    ASSERT_TRUE(runUntil([&] { return page->controller()->capture().sentCount() == 1; }, 60s))
        << (page->controller()->lastError() ? "the recording failed" : "nothing sent");
    EXPECT_EQ(text("talkie-sent"), texts->talkieQueued());
    ASSERT_TRUE(runUntil([&] { return !ready.empty(); }, 60s));
    ASSERT_EQ(ready.size(), 1u);
    // The flag marks the clip as push-to-talk on B's side, so it is told apart from an ordinary
    // audio message.
    EXPECT_TRUE(ready[0].ptt);
    EXPECT_EQ(ready[0].fileName, QStringLiteral("talkie.m4a"));
}

} // namespace
