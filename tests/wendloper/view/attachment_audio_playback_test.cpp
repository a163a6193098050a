// The audio attachment player as QML shows it, playing real clips (made with sox) through the
// system's player, into the silent default sink of the suite's own PulseAudio.
#include "view/pages/chat/attachment_audio_player.h"

#include "controller/qml_module.h"

#include "platform/application_state.h"

#include "support/async_test_support.h"
#include "support/private_audio_server.h"
#include "support/quick_items.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace wendloper {
namespace {

using Kind = AttachmentAudioButton::Kind;

// Generous: a loaded machine plays in real time all the same, it only reports later.
constexpr int kWaitMs = 90'000;

// Each test gets its own directory, application state, engine and window, while the audio server
// is shared by the whole suite. A test calls mount() first: item(), model(), click() and the waits
// built on model() all go through `window`, which is null until then.
class AttachmentAudioPlayback : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the sink is there before any player is
    // created.
    static void SetUpTestSuite() { server_ = new wendl::test::PrivateAudioServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    // The window goes before the engine that created its objects. Both go before the fixture's
    // members are destroyed, so the model is gone while the `state` it was given still exists.
    // settle() comes last to handle what the teardown has queued.
    void TearDown() override
    {
        window.reset();
        engine.reset();
        wendl::test::settle();
    }

    // A clip of `seconds` of tone.
    QString clip(const QString &name, double seconds)
    {
        return soxFile(name, {QStringLiteral("synth"), QString::number(seconds), QStringLiteral("sine"),
                              QStringLiteral("440")});
    }
    // A mono 8 kHz file that sox makes from nothing with `effect`.
    QString soxFile(const QString &name, const QStringList &effect)
    {
        const QString path = dir.file(name);
        // `-n` gives sox no input file, so the effect alone makes the sound. The arguments are
        // positional: the format options describe the output path after them, and what follows the
        // path is read as the effect, hence `format + effect` in that order.
        const QStringList format{QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("8000"),
                                 QStringLiteral("-c"), QStringLiteral("1"), path};
        // Blocks until sox exits. A sox that cannot be started or crashes gives a negative result,
        // which fails the test here as a non-zero exit code does.
        EXPECT_EQ(QProcess::execute(QStringLiteral("sox"), format + effect), 0) << "sox could not make the file";
        return path;
    }
    QString brokenFile(const QString &name)
    {
        // The name may end in .wav, but the content is one byte repeated 4096 times, so there is
        // no WAV header to read. The data is on disk when the path is returned, because QFile
        // closes itself on leaving the function.
        const QString path = dir.file(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, '\x5a'));
        return path;
    }

    // The player on the first page of a stack, playing `path`; `next` replaces it before any
    // event has been handled.
    void mount(const QString &path, const QString &next = QString())
    {
        // Qt Quick Controls takes a style only before its QML types are first loaded. Later tests
        // in the same process find the name already set and skip the call.
        if (QQuickStyle::name() != QStringLiteral("Material")) {
            QQuickStyle::setStyle(QStringLiteral("Material"));
        }
        engine = std::make_unique<QQmlEngine>();
        // The player's own imports resolve through the module's qmldir.
        ensureAppQmlModule(*engine);
        QQmlComponent component(engine.get());
        // The path goes through a JSON array to become a QML string literal: ["/tmp/a.wav"] loses
        // its first and last character and leaves "/tmp/a.wav" with quotes and escapes in place.
        // The player sits on a page of a StackView so that a test can cover it through pushCover()
        // and uncover it through popPage().
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                          "ApplicationWindow { width: 360; height: 240; visible: true\n"
                          "  StackView { id: stack; objectName: 'stack'; anchors.fill: parent\n"
                          "    Component { id: cover; Item { objectName: 'cover' } }\n"
                          "    function pushCover() { return push(cover) !== null }\n"
                          "    function popPage() { return pop() !== null }\n"
                          "    initialItem: Item { objectName: 'page'\n"
                          "      AttachmentAudioPlayer { objectName: 'player'; width: 320; filePath: " +
                              QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
                              " } } } }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/attachment_audio_playback_test.qml")));
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window, nullptr) << component.errorString().toStdString();
        ASSERT_NE(model(), nullptr);
        // Resumed before the model sees it, because a press is ignored while the application is in
        // the background and each click that should play would then do nothing.
        state.setResumed(true);
        model()->setApplicationState(&state);
        if (!next.isEmpty()) {
            item(QStringLiteral("player"))->setProperty("filePath", next);
        }
        // Mouse events are sent to the window by position, so it has to be on screen before a test
        // clicks.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    QQuickItem *item(const QString &name) const { return wendl::test::findItem(window->contentItem(), name); }
    // Looked up by object name among the window's QObject descendants, not among the visual items
    // that item() searches.
    AttachmentAudioPlayerModel *model() const
    {
        return window->findChild<AttachmentAudioPlayerModel *>(QStringLiteral("audio-model"));
    }
    bool waitFor(const std::function<bool()> &done) { return wendl::test::waitInEventLoop(done, kWaitMs); }
    bool waitForButton(Kind kind)
    {
        return waitFor([&] { return model()->button() == kind; });
    }
    // Presses an item in the middle, as the user does.
    void click(const QString &name)
    {
        QQuickItem *target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        // Item coordinates become window coordinates, which mouseClick() expects. An item 320 by
        // 48 is pressed at (160, 24) of its own area, wherever the layout has put it.
        const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre);
    }

    static wendl::test::PrivateAudioServer *server_;
    wendl::test::TempDir dir;
    ApplicationState state;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
};

wendl::test::PrivateAudioServer *AttachmentAudioPlayback::server_ = nullptr;

TEST_F(AttachmentAudioPlayback, AClipPlaysToItsEndShowsTheTotalTwiceAndReplaysFromTheStart)
{
    // The length is no whole number of seconds on purpose: the total is rounded up, so 6.2 s reads
    // 0:07, while the elapsed time is rounded down.
    mount(clip(QStringLiteral("short.wav"), 6.2));
    ASSERT_TRUE(waitForButton(Kind::Play));
    EXPECT_EQ(model()->timeText(), QStringLiteral("0:00 / 0:07"));
    EXPECT_TRUE(item(QStringLiteral("audio-slider"))->isEnabled());

    click(QStringLiteral("audio-button"));
    // The clip runs in real time, so this wait spans the whole playback and passes over the Pause
    // state in between.
    ASSERT_TRUE(waitForButton(Kind::Replay)) << model()->timeText().toStdString();
    EXPECT_EQ(model()->timeText(), QStringLiteral("0:07 / 0:07"));
    EXPECT_EQ(model()->buttonLabel(), QStringLiteral("Replay"));
    // The item's text wraps the model's text in U+2066 and U+2069, the left-to-right isolate and
    // its end, so that right-to-left surroundings cannot swap elapsed and total.
    EXPECT_EQ(item(QStringLiteral("audio-time"))->property("text").toString(),
              QString::fromUtf16(u"\u2066") + QStringLiteral("0:07 / 0:07") + QString::fromUtf16(u"\u2069"));

    click(QStringLiteral("audio-button"));
    // Playing again means it went back: from the end it could only stop.
    ASSERT_TRUE(waitForButton(Kind::Pause));
    // The slider counts milliseconds and its end is 6200, so a smaller value shows that the
    // position has left the end.
    EXPECT_LT(model()->sliderValue(), 6200);
    click(QStringLiteral("audio-button"));
    ASSERT_TRUE(waitForButton(Kind::Play));
}

TEST_F(AttachmentAudioPlayback, AMinuteLongClipTotalsItAndADragSeeksOnRelease)
{
    mount(clip(QStringLiteral("long.wav"), 65));
    ASSERT_TRUE(waitForButton(Kind::Play));
    EXPECT_EQ(model()->timeText(), QStringLiteral("0:00 / 1:05"));

    QQuickItem *slider = item(QStringLiteral("audio-slider"));
    const qreal y = slider->height() / 2;
    // The drag runs from a tenth to half of the width, about 32 s of the 65 s clip. The later
    // bound of 20,000 ms leaves room for the handle and padding, which shift the exact value.
    const QPoint start = slider->mapToScene(QPointF(slider->width() * 0.1, y)).toPoint();
    const QPoint middle = slider->mapToScene(QPointF(slider->width() * 0.5, y)).toPoint();
    QTest::mousePress(window.get(), Qt::LeftButton, {}, start);
    QTest::mouseMove(window.get(), middle);
    QTest::mouseMove(window.get(), middle + QPoint(1, 0));
    // Read before the release, so it is the value under the finger and not yet a position the
    // player has reached.
    const QString dragged = model()->timeText();
    EXPECT_NE(dragged, QStringLiteral("0:00 / 1:05")) << "the drag shows at once";
    EXPECT_GT(model()->sliderValue(), 20'000);
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, middle + QPoint(1, 0));
    // Once the seek is done the time line shows the player's own position.
    ASSERT_TRUE(waitFor([&] { return model()->timeText() == dragged; }));
    // The wait above can already be met by the held drag value. Handling further events and
    // comparing again would show a jump back to the old position. The clip was never started, so
    // the text cannot move on by itself.
    wendl::test::settle();
    EXPECT_EQ(model()->timeText(), dragged);
    EXPECT_GT(model()->sliderValue(), 20'000);
}

TEST_F(AttachmentAudioPlayback, BackgroundPausesResumeDoesNotPlayAndAPressMeanwhileDoesNothing)
{
    // 65 s is long enough that the clip does not end during the steps below, which would turn the
    // button to Replay instead of Play.
    mount(clip(QStringLiteral("long.wav"), 65));
    ASSERT_TRUE(waitForButton(Kind::Play));
    click(QStringLiteral("audio-button"));
    ASSERT_TRUE(waitForButton(Kind::Pause));

    state.setResumed(false);
    // The button names the action on offer, so a change from Pause to Play is how the test sees
    // that playback has stopped.
    ASSERT_TRUE(waitForButton(Kind::Play));
    click(QStringLiteral("audio-button"));
    wendl::test::settle();
    EXPECT_EQ(model()->button(), Kind::Play);
    state.setResumed(true);
    wendl::test::settle();
    EXPECT_EQ(model()->button(), Kind::Play);
}

TEST_F(AttachmentAudioPlayback, APagePushedOnTopPausesAndAPressWhileCoveredDoesNothing)
{
    mount(clip(QStringLiteral("long.wav"), 65));
    ASSERT_TRUE(waitForButton(Kind::Play));
    click(QStringLiteral("audio-button"));
    ASSERT_TRUE(waitForButton(Kind::Pause));

    QObject *stack = item(QStringLiteral("stack"));
    QMetaObject::invokeMethod(stack, "pushCover");
    ASSERT_TRUE(waitForButton(Kind::Play));
    EXPECT_FALSE(model()->routeCurrent());
    // Called on the model directly, since the cover now lies over the button and a click would not
    // reach it.
    model()->toggle();
    wendl::test::settle();
    EXPECT_EQ(model()->button(), Kind::Play);

    QMetaObject::invokeMethod(stack, "popPage");
    // The page may become current only after the pop has been carried out, so this is waited for
    // and not read at once.
    ASSERT_TRUE(waitFor([&] { return model()->routeCurrent(); }));
    EXPECT_EQ(model()->button(), Kind::Play) << "returning to the page does not resume";
}

TEST_F(AttachmentAudioPlayback, ACorruptFileOffersARetryThatPlaysOnceTheFileIsGood)
{
    const QString path = brokenFile(QStringLiteral("voice.wav"));
    mount(path);
    ASSERT_TRUE(waitFor([&] { return model()->failed(); }));
    // The model's state and the item's visibility are waited for separately, as the view follows
    // the model.
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("audio-unavailable"))->isVisible(); }));
    EXPECT_EQ(item(QStringLiteral("audio-unavailable-text"))->property("text").toString(),
              QStringLiteral("Unable to open this file."));
    EXPECT_TRUE(item(QStringLiteral("audio-retry"))
                    ->property("text")
                    .toString()
                    .endsWith(QStringLiteral("Try playing again")));
    EXPECT_GE(item(QStringLiteral("audio-retry"))->height(), 48);

    // QFile::copy() refuses to overwrite, so the broken file is removed first. The path stays the
    // same, which means filePath does not change and the new load comes from the retry press.
    QFile::remove(path);
    ASSERT_TRUE(QFile::copy(clip(QStringLiteral("good.wav"), 1.5), path));
    click(QStringLiteral("audio-retry"));
    ASSERT_TRUE(waitForButton(Kind::Play));
    EXPECT_FALSE(model()->failed());
    click(QStringLiteral("audio-button"));
    // The clip lasts 1.5 s and may be over before a slow machine looks, so Replay proves that it
    // played just as Pause does.
    ASSERT_TRUE(waitFor([&] { return model()->button() == Kind::Pause || model()->button() == Kind::Replay; }));
}

TEST_F(AttachmentAudioPlayback, ANewPathDuringALoadShowsOnlyTheNewerOutcome)
{
    const QString broken = brokenFile(QStringLiteral("broken.wav"));
    const QString good = clip(QStringLiteral("good.wav"), 65);
    bool everFailed = false;
    mount(broken, good);
    // Looks at failed() on each change, because a failure that the good load soon replaces would
    // not be visible in the final state.
    QObject::connect(model(), &AttachmentAudioPlayerModel::changed, model(),
                     [&] { everFailed = everFailed || model()->failed(); });
    ASSERT_TRUE(waitForButton(Kind::Play));
    // Only the good clip is 65 s long, so this total shows whose load is on display.
    EXPECT_EQ(model()->timeText(), QStringLiteral("0:00 / 1:05"));
    EXPECT_FALSE(everFailed);
}

TEST_F(AttachmentAudioPlayback, AClipWithoutDurationShowsZeroesAndADisabledSlider)
{
    // Trimming to a length of zero leaves a valid WAV file without samples. Such a clip loads
    // without failure, but there is nothing to seek in, so the slider stays disabled.
    const QString path = soxFile(QStringLiteral("empty.wav"), {QStringLiteral("trim"), QStringLiteral("0"),
                                                               QStringLiteral("0")});
    mount(path);
    ASSERT_TRUE(waitFor([&] { return model()->button() != Kind::Busy; }));
    EXPECT_FALSE(model()->failed());
    EXPECT_EQ(model()->timeText(), QStringLiteral("0:00 / 0:00"));
    EXPECT_FALSE(item(QStringLiteral("audio-slider"))->isEnabled());
}

} // namespace
} // namespace wendloper
