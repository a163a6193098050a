// The recording preview screen over a real preview controller reading real recordings from a real
// store, with a player whose answers the test gives: the play control through play, pause and
// replay, the time line, Keep, the wait for pictures, and the release when the screen leaves the
// foreground.
#include "view/pages/monitor/monitor_recording_preview_page.h"

#include "controller/locale_controller.h"
#include "controller/qml_module.h"
#include "l10n/generated/app_localizations.h"
#include "service/monitor/monitor_recording_preview.h"
#include "view/widgets/babyphone/recording_labels.h"

#include "core/errors.h"

#include "wendloper/service/monitor/recording_store_test_support.h"
#include "wendloper/service/monitor/scripted_preview_output.h"

#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "wendloper/view/page_pictures.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

// Waits while the event loop runs, so the store's and the controller's answers can arrive. It
// gives false when the limit passes, so callers assert on it.
bool settledUntil(const std::function<bool()> &done)
{
    return wendl::test::waitInEventLoop(done, 120'000);
}

// SetUp() opens the store and creates the page, show() attaches a recording to it, and TearDown()
// closes everything in reverse. A test calls show() once and then answers for the player through
// outputs.back().
class MonitorRecordingPreviewPageTest : public RecordingStoreTest {
protected:
    // The style has to be chosen before any QML that uses Qt Quick Controls is loaded, so it is
    // set once ahead of the suite's first test.
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void SetUp() override
    {
        // A fatal failure inside openStore() would return from that helper alone; the macro makes
        // SetUp() stop as well.
        ASSERT_NO_FATAL_FAILURE(openStore());

        ensureAppQmlModule(engine);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Wendloper\nMonitorRecordingPreviewPage { width: 420; height: 760 }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/monitor_recording_preview_page_test.qml")));
        root.reset(qobject_cast<QQuickItem *>(component.create()));
        ASSERT_TRUE(root) << component.errorString().toStdString();
        // The page object is reached through the QML item's `model` property and kept as a bare
        // pointer, so it may be used only while `root` lives.
        page = qobject_cast<MonitorRecordingPreviewPage *>(root->property("model").value<QObject *>());
        ASSERT_TRUE(page);
    }
    void TearDown() override
    {
        // The order matters. The page is disposed first, then the preview gets time to close,
        // because its callback reads `page` and it works on the store. After that the item tree
        // can go, and the store last. The null checks cover a SetUp() that stopped early and a
        // test without show().
        if (page)
            page->dispose();
        if (preview)
            EXPECT_TRUE(settledUntil([&] { return preview->closed(); }));
        root.reset();
        closeStore();
    }

    // Shows `recording` on a player that reports `length`.
    void show(const MonitorRecording &recording, std::optional<wendl::Micros> length)
    {
        // The foreground callback asks the page each time, so setForeground() takes effect on a
        // preview that already exists. The factory keeps every player it hands out: the number of
        // outputs tells how often the recording was opened.
        preview = std::make_shared<MonitorRecordingPreview>(
            store, &guards, [] { return true; }, [this] { return page && page->_foreground(); },
            [this]() -> std::shared_ptr<RecordingPreviewOutput> {
                outputs.push_back(std::make_shared<ScriptedOutput>());
                return outputs.back();
            });
        preview->onInit();
        page->attach(preview, recording, QStringLiteral("Baby"), texts, localeTag);
        // The player must have been asked for before it can answer, so this waits until an output
        // exists whose attach is still open.
        ASSERT_TRUE(settledUntil([&] { return !outputs.empty() && !outputs.back()->attach.isCompleted(); }));
        // A missing length stands for a player that can't tell how long the recording is.
        outputs.back()->attach.complete(length);
        ASSERT_TRUE(settledUntil([&] { return preview->loaded() && !page->busy(); }));
        // Lets the QML items catch up with the new state before a test reads them.
        wendl::test::settle();
    }

    QObject *item(const char *name) const { return root->findChild<QObject *>(QString::fromLatin1(name)); }
    // An item that does not exist counts as not shown, so a misspelt name would satisfy a check
    // for absence.
    bool shown(const char *name) const
    {
        QObject *found = item(name);
        return found && found->property("visible").toBool();
    }
    // Reads the item without a null check; the name has to belong to an existing item.
    QString text(const char *name) const { return item(name)->property("text").toString(); }
    // Takes the value from the page's view map, before any QML item has displayed it.
    QString field(const char *name) const { return page->view().value(QString::fromLatin1(name)).toString(); }
    void click(const char *name)
    {
        QObject *found = item(name);
        ASSERT_TRUE(found) << name;
        // Invoking "clicked" by name works on hidden and disabled buttons too. These checks keep a
        // test from pressing something a user could not.
        ASSERT_TRUE(found->property("visible").toBool() && found->property("enabled").toBool()) << name;
        ASSERT_TRUE(QMetaObject::invokeMethod(found, "clicked")) << name;
    }
    // The time line without its direction isolates.
    QString timeLine() const
    {
        // The direction isolates can't be seen, yet they would make a comparison with plain text
        // fail.
        QString line = text("monitor-preview-time");
        line.remove(QChar(0x2066)).remove(QChar(0x2069));
        return line;
    }

    // English is the default; the picture suite replaces both the texts and the tag before show()
    // passes them to the page.
    std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    QString localeTag = QStringLiteral("en");
    std::vector<std::shared_ptr<ScriptedOutput>> outputs;
    std::shared_ptr<MonitorRecordingPreview> preview;
    // Declared before `root`, so the engine outlives the items created with it when the members
    // are destroyed.
    QQmlEngine engine;
    std::unique_ptr<QQuickItem> root;
    MonitorRecordingPreviewPage *page = nullptr;
};

// The screen in the program's frame on a window, in `GetParam()`'s locale.
class MonitorRecordingPreviewPictures : public MonitorRecordingPreviewPageTest,
                                        public ::testing::WithParamInterface<const char16_t *> {
protected:
    // Replaces the base SetUp() instead of calling it, because the page must be created inside a
    // window and with the locale already set.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(openStore());
        LocaleController::of(engine)->setLocale(AppLocale(GetParam()));
        texts = lookupAppLocalizations(GetParam());
        localeTag = QString::fromUtf16(GetParam());
        ensureAppQmlModule(engine);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                          "ApplicationWindow { width: 420; height: 760; visible: true\n"
                          "  AppFrame { anchors.fill: parent\n"
                          "    MonitorRecordingPreviewPage { anchors.fill: parent } } }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/monitor_recording_preview_pictures.qml")));
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_TRUE(window) << component.errorString().toStdString();
        // The pictures are taken from the window, so it has to be on screen before the test goes
        // on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // `root` takes over an item that sits inside the window's tree. It therefore has to be
        // destroyed before the window; a deleted child leaves its parent, so it is not deleted
        // twice.
        root.reset(wendl::test::findItem(window->contentItem(), QStringLiteral("monitorRecordingPreview")));
        ASSERT_TRUE(root);
        page = qobject_cast<MonitorRecordingPreviewPage *>(root->property("model").value<QObject *>());
        ASSERT_TRUE(page);
    }
    void TearDown() override
    {
        // The base part deletes `root` while the window still exists, and the window goes
        // afterwards.
        MonitorRecordingPreviewPageTest::TearDown();
        window.reset();
    }

    std::unique_ptr<QQuickWindow> window;
};

} // namespace

TEST_P(MonitorRecordingPreviewPictures, AFinishedRecordingInLightAndDark)
{
    const MonitorRecording recording = finished(MonitorRecordingKind::audio);
    // The player reports the recording's own stored length, so the time line shows what the store
    // measured.
    show(recording, std::chrono::milliseconds(*recording.durationMs()));
    ASSERT_TRUE(shown("monitor-preview-player"));
    test::grabPageModes(*window, engine, QStringLiteral("monitor_recording_preview"), localeTag);
}

// The locale becomes the ending of the test's name, "en" or "ar", in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Locales, MonitorRecordingPreviewPictures, ::testing::Values(u"en", u"ar"),
                         [](const auto &info) { return QString::fromUtf16(info.param).toStdString(); });

// Walks through one whole playback: play, pause, play again, end. Each click is followed by a wait
// until the page is no longer busy, because click() insists on an enabled button.
TEST_F(MonitorRecordingPreviewPageTest, ThePlayControlPlaysPausesAndReplaysWhileTheTimeLineFollows)
{
    const MonitorRecording recording = finished(MonitorRecordingKind::audio);
    show(recording, std::chrono::milliseconds(*recording.durationMs()));
    ASSERT_TRUE(preview->effectiveDuration());
    const wendl::Micros length = *preview->effectiveDuration();
    EXPECT_TRUE(shown("monitor-preview-player"));
    EXPECT_FALSE(shown("monitor-preview-failure"));
    EXPECT_FALSE(shown("monitor-preview-waiting"));
    EXPECT_EQ(field("control"), QStringLiteral("play"));
    // The length is formatted with the extra `true`, unlike a position. The decision tests show
    // the effect: the length is rounded up to whole seconds.
    EXPECT_EQ(timeLine(), QStringLiteral("0:00 / ") + recordingTimeLabel(length, QStringLiteral("en"), true));
    EXPECT_TRUE(item("monitor-preview-slider")->property("enabled").toBool());
    // The slider counts in microseconds, the unit of wendl::Micros, so its end is the plain count
    // of the length.
    EXPECT_DOUBLE_EQ(item("monitor-preview-slider")->property("to").toDouble(), double(length.count()));

    click("monitor-preview-toggle");
    ASSERT_TRUE(settledUntil([&] { return preview->playing() && !page->busy(); }));
    // The scripted player has no clock of its own here: the position moves because the test moves
    // it, which makes the slider's value exact.
    outputs.back()->moveTo(length / 2);
    ASSERT_TRUE(settledUntil([&] { return preview->position() == length / 2; }));
    wendl::test::settle();
    EXPECT_EQ(field("control"), QStringLiteral("pause"));
    EXPECT_DOUBLE_EQ(item("monitor-preview-slider")->property("value").toDouble(), double((length / 2).count()));

    click("monitor-preview-toggle");
    ASSERT_TRUE(settledUntil([&] { return !preview->playing() && !page->busy(); }));
    EXPECT_EQ(field("control"), QStringLiteral("play"));

    click("monitor-preview-toggle");
    ASSERT_TRUE(settledUntil([&] { return preview->playing() && !page->busy(); }));
    // The player announces its end, and the control has to change to replay without another click.
    outputs.back()->complete();
    ASSERT_TRUE(settledUntil([&] { return preview->completed(); }));
    wendl::test::settle();
    EXPECT_EQ(field("control"), QStringLiteral("replay"));
    EXPECT_EQ(field("controlLabel"), texts->replayMediaAction());
}

// Runs against the real store, so the new state seen below is the result of an actual change to
// the recording and not just a flag on the page.
TEST_F(MonitorRecordingPreviewPageTest, KeepTurnsAReadyRecordingIntoAKeptOneAndHidesItself)
{
    const MonitorRecording recording = finished(MonitorRecordingKind::audio);
    show(recording, std::chrono::milliseconds(*recording.durationMs()));
    ASSERT_TRUE(shown("monitor-preview-keep"));
    EXPECT_TRUE(shown("monitor-preview-delete"));
    EXPECT_FALSE(page->summary().value(QStringLiteral("facts")).toStringList().contains(texts->babyMonitorKept()));
    // The card is headed by the peer's name.
    EXPECT_EQ(page->summary().value(QStringLiteral("heading")).toString(), QStringLiteral("Baby"));

    click("monitor-preview-keep");
    // The selection is tested before its state is read, and the page has to be idle as well, so
    // the buttons are judged after the change is complete.
    ASSERT_TRUE(settledUntil([&] {
        return preview->selected() && preview->selected()->state() == MonitorRecordingState::retained && !page->busy();
    }));
    wendl::test::settle();
    EXPECT_FALSE(shown("monitor-preview-keep"));
    EXPECT_TRUE(shown("monitor-preview-delete"));
    EXPECT_TRUE(page->summary().value(QStringLiteral("facts")).toStringList().contains(texts->babyMonitorKept()));
    EXPECT_FALSE(page->failed());
}

// Follows the notice about missing pictures through three stages: shown before playback, gone with
// the first picture, and still gone after the end although there is no picture any more.
TEST_F(MonitorRecordingPreviewPageTest, PicturesAreAwaitedUntilTheFirstAndNotAfterTheEnd)
{
    show(finished(MonitorRecordingKind::audioVideo), std::nullopt);
    // No known length: the slider spans a millisecond.
    EXPECT_EQ(timeLine(), QStringLiteral("0:00 / 0:01"));
    EXPECT_TRUE(shown("monitor-preview-waiting"));
    EXPECT_EQ(text("monitor-preview-waiting"), texts->babyMonitorVideoWaiting());
    EXPECT_FALSE(shown("monitor-preview-image"));

    // The picture is placed in the player before the click, so it is there as soon as playback
    // starts. Texture 7 at 640 by 480 must come out as texture id 7 and an aspect ratio of 4 to 3.
    outputs.back()->image_ = RecordingPreviewImage{7, 640, 480};
    click("monitor-preview-toggle");
    ASSERT_TRUE(settledUntil([&] { return preview->playing() && preview->image() && !page->busy(); }));
    wendl::test::settle();
    EXPECT_FALSE(shown("monitor-preview-waiting"));
    EXPECT_TRUE(shown("monitor-preview-image"));
    EXPECT_EQ(page->textureId(), 7);
    EXPECT_DOUBLE_EQ(page->aspectRatio(), 640.0 / 480.0);

    // The picture is taken away before the end is announced. Otherwise its presence alone would
    // explain why nothing is awaited.
    outputs.back()->image_.reset();
    outputs.back()->complete();
    ASSERT_TRUE(settledUntil([&] { return preview->completed(); }));
    wendl::test::settle();
    EXPECT_FALSE(shown("monitor-preview-waiting"));
}

// Leaving the foreground gives the player up for good: it is disposed, and coming back needs a
// second one. The count of outputs separates a reopened recording from one that was merely paused.
TEST_F(MonitorRecordingPreviewPageTest, LeavingTheForegroundReleasesTheRecordingUntilThePlayControlReopensIt)
{
    const MonitorRecording recording = finished(MonitorRecordingKind::audio);
    show(recording, std::chrono::milliseconds(*recording.durationMs()));
    page->setForeground(false);
    ASSERT_TRUE(settledUntil([&] { return outputs.back()->disposed() && !page->busy(); }));
    wendl::test::settle();
    EXPECT_FALSE(preview->loaded());
    // Without a loaded recording there is nothing to seek in, so the slider is disabled until the
    // reopening is done.
    EXPECT_FALSE(item("monitor-preview-slider")->property("enabled").toBool());

    page->setForeground(true);
    wendl::test::settle();
    // It does not reopen by itself.
    EXPECT_EQ(outputs.size(), 1u);
    // This click opens the recording anew: the factory hands out a second player, and its attach
    // has to be answered like the first one before the page counts as loaded.
    click("monitor-preview-toggle");
    ASSERT_TRUE(settledUntil([&] { return outputs.size() == 2 && !outputs.back()->attach.isCompleted(); }));
    outputs.back()->attach.complete(std::chrono::milliseconds(*recording.durationMs()));
    ASSERT_TRUE(settledUntil([&] { return preview->loaded() && !page->busy(); }));
    wendl::test::settle();
    EXPECT_TRUE(item("monitor-preview-slider")->property("enabled").toBool());
}
