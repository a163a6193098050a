// The quick-message picker: its model on a manual clock with lifecycle, accessibility, frame,
// fit and route seams; then the dialog offscreen, its grid of phrases in English and Arabic at
// the width where two buttons fit and one pixel less, and the chosen state.
#include "view/widgets/common/express_picker.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "controller/theme_controller.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "platform/accessibility_settings.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"

#include "core/async.h"
#include "features/social/nickname_rules.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "wendloper/view/window_picture.h"

#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::test::findItem;
using wendl::test::settle;

// The model alone: every seam in the test's hands.
class ExpressPickerDecisions : public ::testing::Test {
protected:
    // Every outside influence on the model is replaced: time stands still until advance(), frames
    // happen only in drawFrame(), and the fit of the confirmation and the current route are plain
    // fields that a test can change in mid-choice.
    void SetUp() override
    {
        model_.setTime(&clock_);
        model_.setApplicationState(&state_);
        model_.setAccessibility(&accessibility_);
        // Steps are stored and not run, which lets a test look at the model between a choice and
        // its first frame.
        model_.setAfterFrame([this](std::function<void()> step) { frames_.push_back(std::move(step)); });
        model_.setConfirmationFits([this] { return fits_; });
        model_.setCurrentRoute([this] { return current_; });
        QObject::connect(&model_, &ExpressPickerModel::finished, [this](int code) { results_.push_back(code); });
        QObject::connect(&model_, &ExpressPickerModel::confirmationRequested,
                         [this](const QString &phrase) { confirmations_.push_back(phrase); });
    }

    void drawFrame()
    {
        std::vector<std::function<void()>> frames;
        // Empties the list before running the steps. A step that asks for another frame then lands
        // in the next one, and the vector being walked is not changed.
        frames.swap(frames_);
        for (auto &step : frames) {
            step();
        }
    }
    void advance(wendl::Micros delta) { clock_.advance(delta); }

    // The clock, the state and the accessibility settings stand before the model because it is
    // given pointers to them and must be destroyed first.
    wendl::ManualTimeSource clock_;
    ApplicationState state_;
    AccessibilitySettings accessibility_;
    ExpressPickerModel model_;
    std::vector<std::function<void()>> frames_;
    // Empty means that the confirmation has not been laid out yet. The model treats that like a
    // confirmation that does not fit.
    std::optional<bool> fits_ = true;
    bool current_ = true;
    std::vector<int> results_;
    std::vector<QString> confirmations_;
};

TEST_F(ExpressPickerDecisions, AChoiceClosesWithItsPhraseAfterTheUndoWindow)
{
    accessibility_.setAccessibleNavigation(false);
    state_.setResumed(true);
    EXPECT_EQ(model_.phrases().size(), 12);
    // Codes count from 1 and the list from 0, so the phrase of code 3 is at index 2.
    EXPECT_EQ(model_.phrases().at(2), QStringLiteral("I need water"));

    model_.choose(3);
    EXPECT_EQ(model_.chosenCode(), 3);
    EXPECT_TRUE(model_.automatic());
    EXPECT_EQ(model_.statusText(), QStringLiteral("Sending in a few seconds"));
    EXPECT_FALSE(model_.timerRunning()) << "the timer waits for the first frame";
    drawFrame();
    ASSERT_TRUE(model_.timerRunning());
    // A second tap while a phrase waits changes nothing.
    model_.choose(5);
    EXPECT_EQ(model_.chosenCode(), 3);

    // The window is 4000 ms, counted from the frame and not from the tap: nothing at 3999, the
    // phrase one millisecond later.
    advance(3999ms);
    EXPECT_TRUE(results_.empty());
    advance(1ms);
    EXPECT_EQ(results_, std::vector<int>{3});
}

TEST_F(ExpressPickerDecisions, CancelReturnsToTheGridAndTheNextChoiceHasAFreshWindow)
{
    accessibility_.setAccessibleNavigation(false);
    model_.choose(1);
    drawFrame();
    advance(3s);
    model_.cancel();
    EXPECT_EQ(model_.chosenCode(), 0);
    EXPECT_FALSE(model_.timerRunning());
    // Runs far past the end of the cancelled window, so a timer left behind would show itself.
    advance(10s);
    EXPECT_TRUE(results_.empty());

    model_.choose(2);
    drawFrame();
    // Had the 3 s of the first choice still counted, phrase 2 would leave after 1 s. It has to
    // wait for the full 3900 + 100 ms.
    advance(3900ms);
    EXPECT_TRUE(results_.empty());
    advance(100ms);
    EXPECT_EQ(results_, std::vector<int>{2});
}

TEST_F(ExpressPickerDecisions, AFrameOfAnEarlierChoiceStartsNoTimer)
{
    accessibility_.setAccessibleNavigation(false);
    model_.choose(1);
    model_.cancel();
    model_.choose(4);
    // Both post-frame steps run; only the one of the current choice may start the window.
    drawFrame();
    // Choosing, cancelling and choosing again each raise the generation, which ends at 3. The
    // first frame step belongs to an older number and is dropped, which leaves the single timer
    // checked next.
    EXPECT_EQ(model_.generation(), 3);
    EXPECT_EQ(clock_.pendingTimers(), 1);
    advance(4s);
    EXPECT_EQ(results_, std::vector<int>{4});
}

TEST_F(ExpressPickerDecisions, OnlySendSendsWhenTheTimerMayNot)
{
    // Each row has one reason that holds the timer back. The first has a confirmation that fits,
    // so assistive navigation alone must be enough; the other two have navigation off.
    const struct {
        const char *name;
        bool accessibleNavigation;
        std::optional<bool> fits;
    } cases[] = {
        {"assistive navigation on", true, true},
        {"confirmation taller than its scroll area", false, false},
        {"confirmation not laid out", false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model per row, with its own clock and frame list, so that no choice carries over
        // from the row before.
        ExpressPickerModel model;
        std::vector<std::function<void()>> frames;
        std::vector<int> results;
        AccessibilitySettings accessibility;
        accessibility.setAccessibleNavigation(c.accessibleNavigation);
        wendl::ManualTimeSource clock;
        model.setTime(&clock);
        model.setAccessibility(&accessibility);
        model.setAfterFrame([&frames](std::function<void()> step) { frames.push_back(std::move(step)); });
        model.setConfirmationFits([&c] { return c.fits; });
        QObject::connect(&model, &ExpressPickerModel::finished, [&results](int code) { results.push_back(code); });

        model.choose(6);
        // The frame has to run before the checks. Without it the timer would be idle for every
        // choice, and the test would prove nothing.
        for (auto &step : frames) {
            step();
        }
        EXPECT_FALSE(model.timerRunning());
        EXPECT_FALSE(model.automatic());
        EXPECT_EQ(model.statusText(), QStringLiteral("Ready to send"));
        clock.advance(60s);
        EXPECT_TRUE(results.empty());
        // Sending by hand stays possible in each of these cases and gives the chosen code at once.
        model.send();
        EXPECT_EQ(results, std::vector<int>{6});
    }
}

TEST_F(ExpressPickerDecisions, LeavingTheForegroundCancelsTheChoice)
{
    accessibility_.setAccessibleNavigation(false);
    state_.setResumed(true);
    model_.choose(7);
    drawFrame();
    advance(2s);
    // Two seconds into the window the application goes to the background. The choice is dropped
    // and not paused, so the grid is back with code 0.
    state_.setResumed(false);
    EXPECT_EQ(model_.chosenCode(), 0);
    EXPECT_FALSE(model_.timerRunning());
    advance(10s);
    EXPECT_TRUE(results_.empty());
}

TEST_F(ExpressPickerDecisions, ADialogAboveWhenTheTimerFiresCancelsInsteadOfSending)
{
    accessibility_.setAccessibleNavigation(false);
    model_.choose(8);
    drawFrame();
    // Changed after the timer has started. The route is looked at when the timer fires, and a
    // picker that is no longer current then cancels the choice.
    current_ = false;
    advance(4s);
    EXPECT_TRUE(results_.empty());
    EXPECT_EQ(model_.chosenCode(), 0);
}

TEST_F(ExpressPickerDecisions, ThePublicPickerAsksFirst)
{
    accessibility_.setAccessibleNavigation(false);
    state_.setResumed(true);
    model_.setPublicArea(true);

    model_.choose(1);
    // In the public picker a tap only asks. The phrase goes out with the question, and
    // chosenCode() stays 0 until the answer is yes.
    ASSERT_EQ(confirmations_, std::vector<QString>{QStringLiteral("I'm safe")});
    EXPECT_TRUE(model_.confirming());
    EXPECT_EQ(model_.chosenCode(), 0);
    model_.choose(2);
    EXPECT_EQ(confirmations_.size(), 1u) << "no second question while one is open";
    model_.answerConfirmation(false);
    EXPECT_FALSE(model_.confirming());
    EXPECT_EQ(model_.chosenCode(), 0) << "Cancel leaves the grid";

    // An answer given after the application left the foreground sends nothing.
    model_.choose(1);
    state_.setResumed(false);
    // A yes that arrives in the background counts as no choice, so the next tap has to ask again.
    model_.answerConfirmation(true);
    EXPECT_EQ(model_.chosenCode(), 0);
    state_.setResumed(true);

    model_.choose(1);
    model_.answerConfirmation(true);
    EXPECT_EQ(model_.chosenCode(), 1);
    // The confirmation does not replace the undo window: the public phrase also waits for a frame
    // and then the full 4 s.
    drawFrame();
    advance(3999ms);
    EXPECT_TRUE(results_.empty());
    advance(1ms);
    EXPECT_EQ(results_, std::vector<int>{1});
}

TEST_F(ExpressPickerDecisions, ClosingTheDialogStopsTheTimer)
{
    accessibility_.setAccessibleNavigation(false);
    model_.choose(9);
    drawFrame();
    model_.dispose();
    EXPECT_FALSE(model_.timerRunning());
    advance(10s);
    // After dispose() even a send by hand must give no result.
    model_.send();
    EXPECT_TRUE(results_.empty());
}

// Two phrases of 172 take 344, and their padding with the gap takes the other 72 of the 416. A
// hundredth of a pixel less gives one column. Without any width the answer is still 1, so the grid
// has at least one column.
TEST(ExpressPickerColumns, TwoToARowFromTheWidestPhraseWithItsPaddingAndGap)
{
    EXPECT_EQ(expressPickerColumns(416, 172), 2);
    EXPECT_EQ(expressPickerColumns(415.99, 172), 1);
    EXPECT_EQ(expressPickerColumns(0, 0), 1);
    ReflowContext context;
    context.bodyLarge.setPixelSize(16);
    const qreal normal = expressPhraseWidth(context, QStringLiteral("I need medical care"));
    context.textScale = 2.0;
    // Doubling the text scale should nearly double the width. The factor of 1.8 leaves room for
    // text that does not scale exactly.
    EXPECT_GT(expressPhraseWidth(context, QStringLiteral("I need medical care")), normal * 1.8);
}

// The dialog over a window of its own, opened as the application opens it.
class ExpressPickerScreen : public ::testing::Test {
protected:
    // The style has to be set before the first QML that imports Qt Quick Controls is loaded, so it
    // is done once for the suite.
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void SetUp() override
    {
        services_.add(unowned(state_));
        services_.add<wendl::TimeSource>(unowned<wendl::TimeSource>(clock_));
        scope_ = std::make_unique<AppServiceContext>(services_);
        // The dialog finds its clock and lifecycle through the engine's root context, so this must
        // come before show() creates the window.
        AppServiceContext::provide(*engine_.rootContext(), scope_.get());
        AccessibilitySettings::of(engine_)->setAccessibleNavigation(false);
    }

    void TearDown() override
    {
        // Takes the window down while the engine and the services its items use still exist, then
        // lets pending events run.
        window_.reset();
        settle();
    }

    void show(const char *locale, int width, int height)
    {
        // The locale is set before the window is created, so phrases and mirroring are right from
        // the first layout.
        LocaleController::of(engine_)->setLocale(*AppLocale::parse(QString::fromLatin1(locale)));
        QQmlComponent component(&engine_);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                          "ApplicationWindow { visible: true\n"
                          "  LayoutMirroring.enabled: Localization.rightToLeft\n"
                          "  LayoutMirroring.childrenInherit: true\n"
                          "  Item { objectName: 'anchor'; anchors.fill: parent } }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/express_picker_test.qml")));
        window_.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window_, nullptr) << component.errorString().toStdString();
        window_->resize(width, height);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        // The result arrives only when the dialog closes, so the call is left running while the
        // test goes on. The lambda takes parameters and captures nothing: it is a temporary, and
        // captures would be gone when the coroutine resumes. The fields it writes to live in the
        // fixture.
        wendl::runDetached(
            [](QObject *anchor, std::optional<wendl::ExpressMessage> *result, bool *closed) -> QCoro::Task<> {
                *result = co_await showExpressPicker(anchor, false, QStringLiteral("Robin"));
                *closed = true;
            }(item("anchor"), &result_, &closed_),
            QStringLiteral("picker"));
        settle();
        // Waits for the last of the twelve buttons, so the whole grid exists when a test begins.
        ASSERT_TRUE(QTest::qWaitFor([this] { return item("express-12") != nullptr; }, 5000));
        settle();
    }

    QQuickItem *item(const char *name) const
    {
        return findItem(window_->contentItem(), QString::fromLatin1(name));
    }
    ExpressPickerModel *model() const
    {
        // The scroll area serves as the sign that the dialog is there. Without it the result is
        // null.
        QQuickItem *scroll = item("express-scroll");
        return scroll ? window_->contentItem()->findChild<ExpressPickerModel *>() : nullptr;
    }
    void click(const char *name)
    {
        QQuickItem *button = item(name);
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
        settle();
    }
    void grab(const QString &name)
    {
        settle();
        QTest::qWait(50);
        // Only the saving of the picture is checked. The image is not compared with a reference.
        const QImage image = test::redrawnGrab(*window_);
        const QString dir = QStringLiteral(WENDL_SCREENSHOT_DIR);
        EXPECT_TRUE(QDir().mkpath(dir));
        EXPECT_TRUE(image.save(QDir(dir).filePath(name))) << name.toStdString();
    }
    // The width of the window at which the grid has `available` pixels.
    void resizeForAvailable(qreal available)
    {
        // What the window has beyond the grid's width is taken as constant. If a window of 600
        // gives 560 available, the margin is 40, and asking for 416 resizes the window to 456.
        const qreal margin = window_->width() - model()->availableWidth();
        window_->resize(int(std::ceil(available + margin)), window_->height());
        settle();
        QTest::qWait(20);
        settle();
    }
    // The button positions in code order, and whether each row holds `columns` buttons.
    void expectGrid(int columns)
    {
        std::vector<QPointF> positions;
        for (int code = 1; code <= 12; ++code) {
            QQuickItem *button = item(("express-" + std::to_string(code)).c_str());
            ASSERT_NE(button, nullptr) << code;
            // Scene coordinates make buttons with different parents comparable.
            positions.push_back(button->mapToScene(QPointF(0, 0)));
        }
        for (int i = 1; i < 12; ++i) {
            SCOPED_TRACE(i + 1);
            // The index counts from 0, so with two columns an odd index is the second button of
            // its row: code 2 sits beside code 1, and code 3 starts the next row.
            const bool sameRow = columns == 2 && i % 2 == 1;
            if (sameRow) {
                EXPECT_DOUBLE_EQ(positions[i].y(), positions[i - 1].y());
                // Checks only that the positions differ, since in Arabic the second button is to
                // the left of the first.
                EXPECT_NE(positions[i].x(), positions[i - 1].x());
            } else {
                EXPECT_GT(positions[i].y(), positions[i - 1].y());
            }
        }
    }

    wendl::ManualTimeSource clock_;
    ApplicationState state_;
    AppServices services_;
    QQmlEngine engine_;
    std::unique_ptr<AppServiceContext> scope_;
    std::unique_ptr<QQuickWindow> window_;
    // Written by the detached call in show(): the result first, then the flag. A test therefore
    // waits for closed_ before it reads result_.
    std::optional<wendl::ExpressMessage> result_;
    bool closed_ = false;
};

TEST_F(ExpressPickerScreen, ThePhrasesSitTwoToARowOnceTheWidestFitsTwiceInEnglishAndArabic)
{
    for (const char *locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        show(locale, 600, 900);
        ExpressPickerModel *picker = model();
        ASSERT_NE(picker, nullptr);
        // Built from the width the model measured in this locale, so the test does not depend on
        // the font of the machine.
        const qreal threshold = (picker->widestPhrase() + kExpressButtonPadding) * 2 + kExpressGap;
        ASSERT_LT(threshold, 560);

        resizeForAvailable(std::ceil(threshold));
        EXPECT_GE(picker->availableWidth(), threshold);
        EXPECT_EQ(picker->columns(), 2);
        expectGrid(2);
        grab(QStringLiteral("express-picker-two-%1.png").arg(QLatin1String(locale)));

        // One pixel below the rounded-up threshold is below the threshold itself. With 415.3 the
        // two widths would be 416 and 415.
        resizeForAvailable(std::ceil(threshold) - 1);
        EXPECT_LT(picker->availableWidth(), threshold);
        EXPECT_EQ(picker->columns(), 1);
        expectGrid(1);
        grab(QStringLiteral("express-picker-one-%1.png").arg(QLatin1String(locale)));

        // The close button gives no phrase.
        click("express-close");
        ASSERT_TRUE(QTest::qWaitFor([this] { return closed_; }, 5000));
        EXPECT_EQ(result_, std::nullopt);
        // Cleared for the next locale, whose wait would otherwise be met by the dialog closed
        // here.
        closed_ = false;
        window_.reset();
        settle();
    }
}

TEST_F(ExpressPickerScreen, TheChosenPhraseIsSentByTheTimerOnceItsConfirmationFits)
{
    show("en", 480, 800);
    EXPECT_EQ(item("express-recipient")->property("text").toString(),
              lookupAppLocalizations(AppLocale(u"en"))->locationRecipients(wendl::isolatedNickname(u"Robin")));
    click("express-3");
    // Here a real frame starts the timer, so the test waits for it. The window itself still runs
    // on the manual clock.
    ASSERT_TRUE(QTest::qWaitFor([this] { return model()->timerRunning(); }, 5000));
    EXPECT_EQ(item("express-status")->property("text").toString(),
              QStringLiteral("Sending in a few seconds\nI need water"));
    EXPECT_TRUE(item("express-send")->isVisible());
    grab(QStringLiteral("express-picker-chosen-en.png"));
    clock_.advance(4s);
    settle();
    // The clock has already fired the timer. This wait in real time is for the dialog to close and
    // the awaiting call to go on.
    ASSERT_TRUE(QTest::qWaitFor([this] { return closed_; }, 5000));
    EXPECT_EQ(result_, wendl::ExpressMessage::water);
}

TEST_F(ExpressPickerScreen, AConfirmationTallerThanItsScrollAreaWaitsForSend)
{
    // Large text in a window 260 pixels high makes the confirmation taller than its scroll area.
    // Both are set before the dialog opens.
    ThemeController::of(engine_)->setTextScale(4.0);
    show("en", 480, 260);
    click("express-11");
    // The fit is known only after layout, so the model may still be automatic right after the
    // click.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model()->automatic(); }, 5000));
    EXPECT_FALSE(model()->timerRunning());
    EXPECT_TRUE(item("express-status")->property("text").toString().startsWith(QStringLiteral("Ready to send")));
    // More than twice the undo window passes, and the dialog must stay open until the send button
    // is pressed.
    clock_.advance(10s);
    settle();
    EXPECT_FALSE(closed_);
    click("express-send");
    ASSERT_TRUE(QTest::qWaitFor([this] { return closed_; }, 5000));
    EXPECT_EQ(result_, wendl::ExpressMessage::yes);
    ThemeController::of(engine_)->setTextScale(1.0);
}

TEST_F(ExpressPickerScreen, ADialogOpenedAboveCancelsTheChoiceWhenTheTimerFires)
{
    show("en", 480, 800);
    click("express-5");
    ASSERT_TRUE(QTest::qWaitFor([this] { return model()->timerRunning(); }, 5000));
    // A real modal dialog stands in for the route field of the model tests, so this covers how the
    // picker itself finds out that it is no longer on top.
    QQmlComponent component(&engine_);
    component.setData("import QtQuick\nimport QtQuick.Controls\n"
                      "Dialog { modal: true; width: 200; height: 100 }\n",
                      QUrl(QStringLiteral("qrc:/Wendloper/express_picker_above.qml")));
    std::unique_ptr<QObject> above(component.create(engine_.rootContext()));
    ASSERT_NE(above, nullptr) << component.errorString().toStdString();
    // The dialog is created without a parent and needs an item of the window before it can open
    // there.
    above->setProperty("parent", QVariant::fromValue(window_->contentItem()));
    QMetaObject::invokeMethod(above.get(), "open");
    settle();
    clock_.advance(4s);
    settle();
    // The picker stays open and goes back to its grid. Only the choice is lost.
    EXPECT_FALSE(closed_);
    EXPECT_EQ(model()->chosenCode(), 0);
    // Destroys the upper dialog before TearDown removes the window it is shown in.
    above.reset();
    settle();
}

} // namespace
} // namespace wendloper
