// The public voice clip page over two whole nodes paired over LAN: the holder publishes a voice
// post, the viewer opens its page, fetches the clip and saves it through the save dialog double;
// the foreground, a public-history erasure, a second page and a blocked author.
#include "view/pages/area/public_voice_preview_page.h"

#include "controller/public_talkie_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "platform/save_dialog.h"
#include "service/area/area_voice_service.h"
#include "service/messaging/message_history_guards.h"
#include "service/messaging/message_repository.h"
#include "testing/fake_audio_recorder.h"
#include "testing/fake_foreground_probe.h"
#include "testing/fake_save_dialog.h"
#include "testing/transport_service_test_access.h"
#include "transport/area/area_board.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/page_pictures.h"

#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/area/area_voice.h"
#include "mesh/mesh_router.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

// The values are node indexes, fixed by the order of the add calls in SetUp: the node with a
// screen comes first and is 0, the one without is 1. SetUp also loops from viewer to holder, so
// the two must stay consecutive.
constexpr int viewer = 0;
constexpr int holder = 1;

// The parameter is the locale, so each test body runs once per language. When SetUp succeeds, the
// viewer already holds the post, `clip` has the bytes to compare with and the dialog has a path to
// answer; a test only has to call open(). A fatal failure in SetUp skips the test body, which is
// why the tests dereference `post` without checking it.
class PublicVoicePreviewLab : public test::MeshScreenLab, public ::testing::WithParamInterface<const char16_t *> {
public:
    void SetUp() override
    {
        // Captured by value, so every recorder the factory makes can finish with the same real AAC
        // bytes after SetUp has returned.
        const QByteArray tone = wendl::test::readVector(QStringLiteral("aac/mono_44100.m4a"));
        audioRecorder = [tone]() -> std::unique_ptr<AudioRecorder> {
            auto recorder = std::make_unique<FakeAudioRecorder>();
            recorder->finishedBytes = tone;
            return recorder;
        };
        addWithScreen(false, GetParam());
        add();
        // The expected strings come from the same locale as the viewer's screen, so the tests
        // compare against `texts` and hold no literals that would be right in one language only.
        texts = lookupAppLocalizations(QStringView(GetParam()).left(2));
        ASSERT_TRUE(lanPair(holder, viewer));
        for (int index = viewer; index <= holder; ++index) {
            ASSERT_TRUE(runUntil([&] { return node(index).areaVoice().available(); }));
            ASSERT_EQ(finish(node(index).policy().agree()), std::nullopt);
        }
        AppServices &services = node(viewer).services();
        // The gate the node came with must be gone before another is added under the same type, so
        // the removal is awaited first. The save dialog below is swapped in the same way.
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        probe->focused = true;
        // The gate is handed the bare probe, so the deleter keeps a shared copy of it. The
        // fixture's own members are destroyed before its base class, and without that copy the
        // probe could go while the gate still existed.
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, node(viewer).application, time),
                                                     [probe = probe](ForegroundGate *gate) { delete gate; }));
        ASSERT_EQ(finish(services.remove<SaveDialog>()), std::nullopt);
        dialog->answer = dir.file(QStringLiteral("saved.m4a"));
        services.add<SaveDialog>(dialog);
        node(viewer).application.setResumed(true);

        // The holder publishes one clip.
        ASSERT_EQ(finish(node(holder).policy().acknowledgePublicNotice()), std::nullopt);
        const std::shared_ptr<PublicTalkieController> speaker =
            createPublicTalkieController(node(holder).services(), [] { return true; }, QStringLiteral("Voice message"));
        speaker->onInit();
        speaker->context(true, true);
        ASSERT_TRUE(runUntil([&] { return speaker->canRecord(); }));
        ASSERT_TRUE(wendl::test::run(speaker->capture().start()));
        pump(2s);
        (void)speaker->capture().release();
        // The result of release() is discarded; the sent count reaching 1 is what shows that the
        // clip went out. The controller is closed only after that.
        ASSERT_TRUE(runUntil([&] { return speaker->capture().sentCount() == 1; }, 30s));
        ASSERT_EQ(finish(speaker->onClose()), std::nullopt);
        const wendl::AreaPost own = node(holder).service().areaPosts().front();
        // The reference bytes are read back from the holder's voice service and not taken from
        // `tone`, so the later comparison is with what the holder actually stores for this post.
        clip = wendl::test::run(node(holder).areaVoice().read(own.id()))->content().toByteArray();
        // The post travels over the LAN pairing, hence the long limit. Waiting for a size of
        // exactly 1 also makes front() on the next line valid.
        ASSERT_TRUE(runUntil([&] { return node(viewer).service().areaPosts().size() == 1; }, 30s));
        post = node(viewer).service().areaPosts().front();
    }

    // Waits in three steps: the page is on top and has its controller, the push has ended, and the
    // controller can start a fetch. It returns a value, so it can't use the ASSERT macros; a
    // failed wait is recorded and the result may be null, which each caller must check.
    PublicVoicePreviewPage *open()
    {
        wendl::runDetached(showPublicVoicePreview(screen(viewer).item("first"), *post), QStringLiteral("voice page"));
        PublicVoicePreviewPage *page = nullptr;
        EXPECT_TRUE(runUntil([&] { return (page = shown()) != nullptr && page->controller(); }));
        EXPECT_TRUE(workUntil([&] { return !screen(viewer).pushing(); }));
        EXPECT_TRUE(runUntil([&] { return page && page->controller()->canStart(); }));
        return page;
    }
    // Gives null when there is no navigator, when the top item has another object name or when its
    // model is of another type, so it can be polled while a push is still under way.
    PublicVoicePreviewPage *shown()
    {
        // The top page of the stack.
        QQuickItem *navigator = screen(viewer).item("navigator");
        auto *item = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return item && item->objectName() == QLatin1String("publicVoicePreview") ? qobject_cast<PublicVoicePreviewPage *>(item->property("model").value<QObject *>()) : nullptr;
    }
    // The class qualifier is needed: this overload hides the base's text(), just as shown() above
    // hides the base's shown().
    QString text(const char *name) { return MeshScreenLab::text(viewer, name); }
    bool saveEnabled() { return MeshScreenLab::shown(viewer, "voice-preview-save", "enabled").toBool(); }
    void grab(const char *name)
    {
        screen(viewer).grab(QStringLiteral("voice_preview_%1_%2.png")
                                .arg(QLatin1String(name), QString::fromUtf16(GetParam()).left(2)));
    }

    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
    // The same object is registered as the viewer's SaveDialog, so a test steers the running page
    // by changing `answer` or `whileOpen` here and reads what was asked from `requests`.
    std::shared_ptr<FakeSaveDialog> dialog = std::make_shared<FakeSaveDialog>();
    wendl::test::TempDir dir;
    std::shared_ptr<const AppLocalizations> texts;
    // Empty until the end of SetUp, then a copy of the viewer's post as first received. Later
    // updates do not change it, so tests look up the current state by its id.
    std::optional<wendl::AreaPost> post;
    QByteArray clip;
};

TEST_P(PublicVoicePreviewLab, SaveFileFetchesTheHoldersClipAndWritesItWhereTheDialogSays)
{
    PublicVoicePreviewPage *page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(text("voice-preview-title"), texts->voiceMessageLabel());
    EXPECT_EQ(MeshScreenLab::shown(viewer, "voice-preview-author", "nickname").toString(), node(holder).setup.name);
    EXPECT_EQ(text("voice-preview-privacy"), texts->talkiePublicPrivacy());
    EXPECT_TRUE(saveEnabled());

    bool cancelDisabledWhileOpen = false;
    // The state lasts only as long as the dialog, so it is sampled from inside and checked
    // afterwards. The button must be visible as well as disabled, and because the flag starts
    // false, a dialog that never opened fails the check too.
    dialog->whileOpen = [&] { cancelDisabledWhileOpen = !page->decided().cancelEnabled && page->decided().cancelShown; };
    click(viewer, "voice-preview-save");
    EXPECT_EQ(text("voice-preview-waiting"), texts->messageWaitingFileLabel());
    EXPECT_FALSE(saveEnabled()) << "one fetch at a time";
    grab("fetching");
    ASSERT_TRUE(runUntil([&] { return page->controller()->saved(); }, 30s));
    EXPECT_TRUE(cancelDisabledWhileOpen) << "Cancel is disabled while the save dialog is open";
    ASSERT_EQ(dialog->requests.size(), 1);
    EXPECT_EQ(dialog->requests[0].first, texts->saveFile());
    EXPECT_EQ(dialog->requests[0].second, QStringLiteral("Wendloper-voice.m4a"));
    QFile saved(*dialog->answer);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), clip) << "the holder's clip, byte for byte";
    EXPECT_EQ(text("voice-preview-saved"), texts->fileSavedLabel());
    EXPECT_TRUE(saveEnabled());
    grab("saved");
    test::grabPageModes(*screen(viewer).window, *screen(viewer).engine, QStringLiteral("public_voice_preview"),
                        QString::fromUtf16(GetParam()).left(2));
}

TEST_P(PublicVoicePreviewLab, LeavingTheForegroundDropsTheFetchAndAnErasureWaitsForItsEnd)
{
    PublicVoicePreviewPage *page = open();
    ASSERT_NE(page, nullptr);
    // The user switches away while the dialog is up: nothing is written, and coming back offers
    // "Save File" again.
    dialog->whileOpen = [&] { node(viewer).application.setResumed(false); };
    click(viewer, "voice-preview-save");
    ASSERT_TRUE(runUntil([&] { return !page->controller()->running(); }));
    EXPECT_FALSE(page->controller()->saved());
    // The dialog still has a path as its answer, so a missing file means the page dropped the save
    // and not that the dialog was cancelled.
    EXPECT_FALSE(QFile::exists(*dialog->answer));
    EXPECT_FALSE(saveEnabled());
    node(viewer).application.setResumed(true);
    ASSERT_TRUE(runUntil([&] { return saveEnabled(); }));

    // A public-history erasure that starts during a fetch stops it first and keeps the button
    // disabled until it has ended.
    MessageHistoryGuards &guards = node(viewer).repository().historyGuards();
    // Holds the erasure open: its body waits on this and sets `erased` only after complete() is
    // called, so the test decides how long the erasure lasts.
    wendl::Completer<void> erasing;
    bool erased = false;
    std::optional<wendl::Future<void>> erasure;
    // Replaces the earlier hook, so this time the dialog starts an erasure and the application
    // stays resumed.
    dialog->whileOpen = [&] {
        erasure = wendl::share(guards.run<void>(MessageHistoryScope::publicAreaOnly(),
                                                [&]() -> QCoro::Task<> {
                                                    co_await erasing.future();
                                                    erased = true;
                                                }));
    };
    click(viewer, "voice-preview-save");
    // `erasure` is empty until the dialog opens. Testing it first keeps the wait from ending
    // before the erasure has begun.
    ASSERT_TRUE(runUntil([&] { return erasure && !page->controller()->running(); }));
    EXPECT_FALSE(page->controller()->saved()) << "the erasure stopped the save";
    // Gives the button time to come back too early. `erased` still being false then shows that the
    // disabled state was observed during the erasure and not after it.
    pump(1s);
    EXPECT_FALSE(saveEnabled());
    EXPECT_FALSE(erased);
    erasing.complete();
    ASSERT_TRUE(runUntil([&] { return erasure->isReady(); }));
    EXPECT_FALSE(erasure->hasError());
    EXPECT_TRUE(erased);
    ASSERT_TRUE(runUntil([&] { return saveEnabled(); }));
}

TEST_P(PublicVoicePreviewLab, ASecondPageClosesTheFirstControllerAndABlockedAuthorDisablesSaving)
{
    PublicVoicePreviewPage *page = open();
    ASSERT_NE(page, nullptr);
    AppServices &services = node(viewer).services();
    // Holding a shared pointer keeps the first controller alive after its registration is
    // replaced, so isClosed() can still be asked and the comparison below can't be misled by a
    // reused address.
    const std::shared_ptr<PublicVoicePreviewController> first = services.readShared<PublicVoicePreviewController>();
    ASSERT_EQ(first.get(), page->controller());
    wendl::runDetached(showPublicVoicePreview(screen(viewer).item("first"), *post), QStringLiteral("second page"));
    ASSERT_TRUE(runUntil([&] {
        // Presence is checked before reading, since there may be a moment between the two pages
        // when no controller is registered.
        return services.contains<PublicVoicePreviewController>() &&
               services.readShared<PublicVoicePreviewController>() != first;
    }));
    EXPECT_TRUE(first->isClosed()) << "closed before the new page was pushed";
    // The starting screen and two preview pages: the second was pushed over the first and did not
    // replace it.
    EXPECT_EQ(screen(viewer).depth(), 3);
    ASSERT_TRUE(workUntil([&] { return !screen(viewer).pushing(); }));
    PublicVoicePreviewPage *second = shown();
    ASSERT_NE(second, nullptr);
    // The first page still lies below it; the second page's own button is its model's.
    EXPECT_FALSE(page->decided().saveEnabled);
    ASSERT_TRUE(runUntil([&] { return second->decided().saveEnabled; }));
    // Counted only from here, after the button was enabled, so earlier changes don't satisfy the
    // last wait. That wait needs both a disabled decision and a changed signal, which is what
    // tells the view to follow.
    int redraws = 0;
    QObject::connect(second, &PublicVoicePreviewPage::changed, [&redraws] { ++redraws; });

    ASSERT_EQ(finish(node(viewer).blacklist.add(node(holder).contactIdOfSelf())), std::nullopt);
    // Establishes that the area's own rule already refuses the voice, so the wait below tests only
    // whether the open page takes notice.
    ASSERT_FALSE(node(viewer).service().area().mayUseVoice(*post));
    EXPECT_TRUE(runUntil([&] { return !second->decided().saveEnabled && redraws > 0; }, 3s));
}

TEST_P(PublicVoicePreviewLab, ThePostEndingDisablesSaveFileOnTheOpenPage)
{
    PublicVoicePreviewPage *page = open();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(saveEnabled());
    // The page holds the post as it was opened; its author's ending reaches the viewer afterwards.
    pump(wendl::MeshRouter::alertPause);
    ASSERT_EQ(finish(node(holder).service().publishAreaUpdate(post->id(), QStringLiteral("Over"),
                                                              wendl::AuthorUpdateStatus::resolved, std::nullopt)),
              std::nullopt);
    // Looks the post up by id in the viewer's current list, because the fixture's copy never
    // changes. An absent post counts as not yet ended.
    ASSERT_TRUE(runUntil([&] {
        for (const wendl::AreaPost &held : node(viewer).service().areaPosts()) {
            if (held.id() == post->id()) {
                return held.ended();
            }
        }
        return false;
    }, 30s));
    EXPECT_TRUE(runUntil([&] { return !saveEnabled(); }, 3s)) << "an ended post offers its clip no more";
    // The controller must refuse as well, not just the button.
    EXPECT_FALSE(page->controller()->canStart());
}

TEST_P(PublicVoicePreviewLab, AFetchRefusedForCapacityShowsTheGenericErrorAndSaveFileComesBack)
{
    PublicVoicePreviewPage *page = open();
    ASSERT_NE(page, nullptr);
    // Another listener keeps the service's every request slot busy with clips nobody holds.
    const std::unique_ptr<wendl::MeshIdentity> author = wendl::test::run(wendl::MeshIdentity::create());
    const std::shared_ptr<AreaVoiceListeningScope> busy = node(viewer).areaVoice().listen(false);
    busy->context(true);
    std::vector<wendl::Future<wendl::TalkieClip>> pending;
    // The descriptor comes from the real post, so the made-up posts describe a plausible clip
    // while their fresh ids and different author keep them apart from the holder's.
    const wendl::AreaVoiceDescriptor voice = *post->voice();
    for (int index = 0; index < AreaVoiceService::maxRequests; ++index) {
        const wendl::AreaPostContent content{.id = wendl::SocialProfileControl::newToken(),
                                             .authorId = author->id(),
                                             .authorName = QStringLiteral("Ada"),
                                             .identity = author->publicKeys(),
                                             .text = QStringLiteral("Voice message"),
                                             .voice = voice};
        const wendl::Timestamp now = node(viewer).service().areaNow();
        // The end lies 3,600,000,000 microseconds after `now`, which is one hour, so the posts do
        // not run out during the test.
        const wendl::AreaPost other = wendl::AreaPost::parse(wendl::AreaPost::originalBody(content), now,
                                                             now.plusMicros(std::int64_t(3'600'000'000)));
        // Handed straight to the viewer's area without crossing the mesh. Each post is received
        // before its clip is requested.
        ASSERT_EQ(finish(TransportServiceTestAccess::area(node(viewer).service()).receive(other, true)), std::nullopt);
        // The futures are kept so that the requests stay outstanding while the page tries its own.
        pending.push_back(busy->request(other));
    }
    wendl::test::settle();
    // Every slot must be taken before the click; with a single one free, the page's fetch would be
    // accepted and the refusal never reached.
    ASSERT_EQ(node(viewer).areaVoice().requestsInFlight(), AreaVoiceService::maxRequests);

    click(viewer, "voice-preview-save");
    ASSERT_TRUE(runUntil([&] { return !page->controller()->running(); }));
    ASSERT_TRUE(page->controller()->failure());
    // The controller keeps the specific reason while the page shows only the generic text, so the
    // two are checked separately.
    EXPECT_EQ(wendl::exceptionMessage(page->controller()->failure()), QStringLiteral("Incoming file capacity reached"));
    EXPECT_EQ(text("voice-preview-error"), texts->error_generic());
    EXPECT_FALSE(page->controller()->saved());
    EXPECT_TRUE(saveEnabled()) << "Save File is enabled again";
    busy->close();
}

// The locale also names the instance, giving suffixes /en and /ar. Arabic runs the same steps in a
// right-to-left layout.
INSTANTIATE_TEST_SUITE_P(Locales, PublicVoicePreviewLab, ::testing::Values(u"en", u"ar"),
                         [](const auto &info) { return QString::fromUtf16(info.param).toStdString(); });

} // namespace
