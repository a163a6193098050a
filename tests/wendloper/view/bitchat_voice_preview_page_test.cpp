// The Bitchat voice preview page on a whole node with a screen: "Save File" through the save
// dialog double under the fixed name with Stop disabled while it is open, the clip written byte
// for byte, Stop during the load, a peer blocked elsewhere while the page is open, and the page's
// PNGs.
#include "view/pages/bitchat/bitchat_voice_preview_page.h"

#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "platform/save_dialog.h"
#include "service/messaging/message_repository.h"
#include "testing/fake_foreground_probe.h"
#include "testing/fake_save_dialog.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/page_pictures.h"

#include "support/async_test_support.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

// Runs the voice preview page on one node with a screen, once per locale, with the clip loader,
// the save dialog and the permission answer under the test's control. factory() builds the
// controller around them, open() pushes the page and waits until a start is possible, and the
// tests then work the single playback button or the permission and read the labels, the enabled
// state and what the dialog recorded. The controller's callbacks reach the fixture's members
// through `this`, so the node has to be stopped before those members are destroyed.
constexpr int me = 0;

class BitchatVoicePreviewLab : public test::MeshScreenLab, public ::testing::WithParamInterface<const char16_t *> {
public:
    void SetUp() override
    {
        // The parameter is a locale name. Its first two letters choose the expected texts here and
        // the suffix of the PNG names in grab().
        addWithScreen(false, GetParam());
        texts = lookupAppLocalizations(QStringView(GetParam()).left(2));
        AppServices &services = node(me).services();
        // The registered gate is taken out, and its removal awaited, before one fed by the fake
        // probe is added in its place.
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        probe->focused = true;
        // The gate takes the probe by reference, so the deleter holds a copy of the shared
        // pointer: the probe outlives the gate even if the fixture's own pointer goes first.
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, node(me).application, time),
                                                     [probe = probe](ForegroundGate *gate) { delete gate; }));
        // A path in the temporary directory, so that saving writes a real file the test can read
        // back.
        dialog->answer = dir.file(QStringLiteral("saved.m4a"));
        node(me).application.setResumed(true);
    }

    // The pages go while the members their controllers read still exist.
    void TearDown() override { stopAll(); }

    BitchatVoicePreviewFactory factory()
    {
        return [this](AppServices &services) {
            return std::make_shared<BitchatVoicePreviewController>(
                [this](wendl::BitchatVoiceClip clip, std::function<bool()> current) {
                    // Only the dialog is a double here. The suggested file name and the written
                    // bytes come from the function the page's saving goes through.
                    return saveBitchatVoiceExport(*dialog, texts->saveFile(), std::move(clip), std::move(current));
                },
                services.read<MessageRepository>().historyGuards(),
                [this](std::function<bool()> current) -> QCoro::Task<std::optional<wendl::BitchatVoiceClip>> {
                    // Counted before any wait, so a load that is held or later dropped still
                    // counts.
                    ++loads;
                    // Keeps the controller's own check of whether this load still matters, so that
                    // a test can ask it from outside.
                    loadCurrent = current;
                    // Read when the load starts, so a test has to set it before the click. The
                    // clip is inspected after the wait, which means that a load stopped meanwhile
                    // still answers with a clip.
                    if (holdLoad) {
                        co_await loadHeld.future();
                    }
                    std::optional<wendl::BitchatVoiceClip> clip = wendl::BitchatVoiceClip::inspect(fixture);
                    co_return clip;
                },
                createBitchatVoiceOutput(), [this] { return allowed; });
        };
    }

    // Returns the page, or null if it did not appear. The expectations inside do not end the
    // function, hence the null check in the last wait and the ASSERT_NE in the callers. The waits
    // go in order: the page is current and has a controller, the push has ended, a start is
    // possible.
    BitchatVoicePreviewPage *open()
    {
        wendl::runDetached(showBitchatVoicePreview(screen(me).item("first"), QStringLiteral("<b>x</b>"), &runtime,
                                                   factory(), [] { return true; }),
                           QStringLiteral("voice preview page"));
        BitchatVoicePreviewPage *page = nullptr;
        EXPECT_TRUE(runUntil([&] { return (page = shown()) != nullptr && page->controller(); }));
        EXPECT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        EXPECT_TRUE(runUntil([&] { return page && page->controller()->canStart(); }));
        return page;
    }
    // Null at any missing stage (no navigator, another page on top, a model of another type), so
    // it can serve as a polling condition while the page is still being pushed.
    BitchatVoicePreviewPage *shown()
    {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *item = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return item && item->objectName() == QLatin1String("bitchatVoicePreview")
                   ? qobject_cast<BitchatVoicePreviewPage *>(item->property("model").value<QObject *>())
                   : nullptr;
    }
    QString text(const char *name) { return MeshScreenLab::text(me, name); }
    // Named with its class because this fixture's own shown() hides the lab's function of that
    // name.
    bool enabled(const char *name) { return MeshScreenLab::shown(me, name, "enabled").toBool(); }
    void grab(const char *name)
    {
        screen(me).grab(QStringLiteral("bitchat_voice_preview_%1_%2.png")
                            .arg(QLatin1String(name), QString::fromUtf16(GetParam()).left(2)));
    }
    // The transition is finished at once, so the picture is not taken between two themes. Light is
    // restored afterwards for the pictures that follow.
    void grabDark(const char *name)
    {
        ThemeController *theme = ThemeController::of(*screen(me).engine);
        theme->setStoredAppearance(ThemeMode::dark, false);
        theme->finishTransition();
        grab(name);
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
    }

    const QByteArray fixture = wendl::test::readVector(QStringLiteral("aac/recorder_3s.m4a"));
    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
    std::shared_ptr<FakeSaveDialog> dialog = std::make_shared<FakeSaveDialog>();
    wendl::test::TempDir dir;
    std::shared_ptr<const AppLocalizations> texts;
    // Stands for the Bitchat runtime: notifies `changed()`.
    AppLifecycle runtime;
    // The controller asks for this through a callback. A change has to be announced with
    // runtime.update() to be noticed.
    bool allowed = true;
    // A held load answers once `loadHeld` completes.
    bool holdLoad = false;
    wendl::Completer<void> loadHeld;
    std::function<bool()> loadCurrent;
    int loads = 0;
};

TEST_P(BitchatVoicePreviewLab, SaveFileWritesTheStoredClipWhereTheDialogSays)
{
    BitchatVoicePreviewPage *page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(text("bitchat-voice-preview-title"), texts->voiceMessageLabel());
    EXPECT_EQ(MeshScreenLab::shown(me, "bitchat-voice-preview-nickname", "nickname").toString(),
              QStringLiteral("<b>x</b>")) << "a peer's nickname shows its characters";
    EXPECT_EQ(text("bitchat-voice-preview-hint"), texts->bitchatVoiceExportHint());
    EXPECT_TRUE(enabled("bitchat-voice-playback"));
    grab("ready");

    bool stopDisabledWhileOpen = false;
    // The button has to be looked at from within the open dialog, because by the time saved() is
    // true that state is gone. The result is kept in a flag and checked after the wait.
    dialog->whileOpen = [&] {
        stopDisabledWhileOpen = text("bitchat-voice-playback").endsWith(texts->babyMonitorStop()) &&
                                !enabled("bitchat-voice-playback");
    };
    click(me, "bitchat-voice-playback");
    ASSERT_TRUE(runUntil([&] { return page->controller()->saved(); }, 30s));
    EXPECT_TRUE(stopDisabledWhileOpen) << "Stop is disabled while the save dialog is open";
    // Fatal on a mismatch, since the next lines index the first request.
    ASSERT_EQ(dialog->requests.size(), 1);
    EXPECT_EQ(dialog->requests[0].first, texts->saveFile());
    EXPECT_EQ(dialog->requests[0].second, QStringLiteral("Wendloper-voice.m4a"));
    QFile saved(*dialog->answer);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), fixture) << "the stored clip, byte for byte";
    EXPECT_EQ(text("bitchat-voice-preview-saved"), texts->fileSavedLabel());
    EXPECT_FALSE(text("bitchat-voice-preview-duration").isEmpty());
    grab("saved");
    grabDark("saved_dark");
    test::grabPageModes(*screen(me).window, *screen(me).engine, QStringLiteral("bitchat_voice_preview"),
                        QString::fromUtf16(GetParam()).left(2));
}

TEST_P(BitchatVoicePreviewLab, BlockingThePeerElsewhereDisablesTheButton)
{
    BitchatVoicePreviewPage *page = open();
    ASSERT_NE(page, nullptr);
    // The flag changes before the notification, so that a listener asking again gets the new
    // answer.
    allowed = false;
    runtime.update();
    ASSERT_TRUE(runUntil([&] { return !page->controller()->active(); }));
    wendl::test::settle();
    EXPECT_FALSE(enabled("bitchat-voice-playback"));
    EXPECT_EQ(text("bitchat-voice-preview-error"), texts->talkieUnavailable());
}

TEST_P(BitchatVoicePreviewLab, StopDuringTheLoadCancelsItBeforeAnyDialog)
{
    BitchatVoicePreviewPage *page = open();
    ASSERT_NE(page, nullptr);
    // Set after open() and before the click: the load starts with the click, as the count of one
    // at the end shows.
    holdLoad = true;
    click(me, "bitchat-voice-playback");
    ASSERT_TRUE(runUntil([&] { return page->controller()->loading(); }));
    wendl::test::settle();
    EXPECT_TRUE(text("bitchat-voice-playback").endsWith(texts->babyMonitorStop()));
    ASSERT_TRUE(enabled("bitchat-voice-playback")) << "Stop is offered while loading";
    // The load still counts as current here, so the change awaited after the second click is the
    // work of that click. It cannot come from the load ending, which is held until loadHeld
    // completes.
    ASSERT_TRUE(loadCurrent && loadCurrent());
    click(me, "bitchat-voice-playback");
    ASSERT_TRUE(runUntil([&] { return !loadCurrent(); })) << "the stop cuts the load short";
    // The stop waits for the load to answer; its clip is then dropped.
    loadHeld.complete();
    ASSERT_TRUE(runUntil([&] { return !page->controller()->starting() && !page->controller()->stopping(); }));
    // The absence of a dialog cannot be waited for, so events run a little longer to let a late
    // request show up in the record.
    pump(100ms);
    wendl::test::settle();
    EXPECT_TRUE(dialog->requests.isEmpty()) << "a stopped load asks for no file";
    EXPECT_FALSE(page->controller()->saved());
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(text("bitchat-voice-playback").endsWith(texts->saveFile()));
    EXPECT_TRUE(enabled("bitchat-voice-playback")) << "Save File can start again";
}

INSTANTIATE_TEST_SUITE_P(Locales, BitchatVoicePreviewLab, ::testing::Values(u"en", u"ar"),
                         [](const ::testing::TestParamInfo<const char16_t *> &info) {
                             // Names the instances en and ar. GoogleTest needs names that are
                             // unique and made of letters, digits or underscores.
                             return QString::fromUtf16(info.param).toStdString();
                         });

} // namespace
