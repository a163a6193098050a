// The appearance row and a sample page under the four themes and in Arabic, rendered offscreen
// and saved as PNGs for a person to look at.
#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "controller/locale_controller.h"
#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "testing/fake_preference_store.h"
#include "service/shell/appearance_service.h"
#include "view/widgets/appearance_tile_controller.h"

#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "wendloper/view/window_picture.h"

#include <QDir>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::findItem;
using wendl::test::run;
using wendl::test::settle;

// One mounted sample page with its own registry, store and service.
class ThemeScreens : public ::testing::Test {
protected:
    // Runs once, before the first fixture and its view are constructed, so the style is set before
    // any page loads Qt Quick Controls.
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void SetUp() override
    {
        services_.add(std::make_shared<AppearanceService>(store_));
        scope_ = std::make_unique<AppServiceContext>(services_);
        // The context, theme and locale are all in place before setSource() creates the page, so
        // its bindings find them on first evaluation.
        AppServiceContext::provide(*view_.engine()->rootContext(), scope_.get());
        theme_ = ThemeController::of(*view_.engine());
        locale_ = LocaleController::of(*view_.engine());
        ASSERT_NE(theme_, nullptr);
        ASSERT_NE(locale_, nullptr);
        theme_->attach(&service());
        locale_->setLocale(AppLocale(u"en"));
        // The window takes its size from the page's root item, which therefore also sets the size
        // of the pictures.
        view_.setResizeMode(QQuickView::SizeViewToRootObject);
        view_.setSource(QUrl::fromLocalFile(QStringLiteral(WENDL_SOURCE_DIR "/tests/wendloper/view/qml/ThemeSamplePage.qml")));
        ASSERT_EQ(view_.status(), QQuickView::Ready) << view_.errors().value(0).toString().toStdString();
        view_.show();
        // Grabbing needs a window that is really being rendered, so each test starts only after
        // exposure.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
    }

    void TearDown() override
    {
        // The theme controller was given a pointer to the service in SetUp(). It is detached first
        // so that it no longer refers to the service while the registry is being reset.
        theme_->attach(nullptr);
        run(services_.reset());
    }

    AppearanceService &service() { return services_.read<AppearanceService>(); }
    // Returns null both when the row isn't found and when its controller property holds another
    // type, so callers assert on the result.
    AppearanceTileController *tile()
    {
        QQuickItem *row = findItem(view_.contentItem(), QStringLiteral("appearance-choice"));
        return row ? row->property("controller").value<AppearanceTileController *>() : nullptr;
    }

    QImage grab(const QString &name)
    {
        // Ends a running colour transition first; a picture taken midway would show blended
        // colours and fail the exact background comparison.
        theme_->finishTransition();
        settle();
        QTest::qWait(50);
        const QImage image = test::redrawnGrab(view_);
        const QString dir = QStringLiteral(WENDL_SCREENSHOT_DIR);
        // mkpath() also succeeds when the directory already exists, so repeated runs pass. A
        // failed save is reported but the image is still returned for the pixel checks.
        EXPECT_TRUE(QDir().mkpath(dir));
        EXPECT_TRUE(image.save(QDir(dir).filePath(name))) << name.toStdString();
        return image;
    }

    // Members are destroyed in reverse order: the view with its QML goes first, then the scope,
    // the services and last the store, so each outlives what was built on it.
    FakePreferenceStore store_;
    AppServices services_;
    std::unique_ptr<AppServiceContext> scope_;
    QQuickView view_;
    ThemeController *theme_ = nullptr;
    LocaleController *locale_ = nullptr;
};

TEST_F(ThemeScreens, EachThemeIsRenderedWithItsBackgroundAndTheRowShowsTheMode)
{
    // Colours are ARGB with full alpha, the form QImage::pixel() returns. The subtitle names only
    // the mode, so the contrast rows repeat "Light" and "Dark".
    const struct {
        const char *file;
        ThemeMode mode;
        bool contrast;
        QRgb background;
        const char *subtitle;
    } cases[] = {
        {"theme_light.png", ThemeMode::light, false, 0xFFF8F9FA, "Light"},
        {"theme_dark.png", ThemeMode::dark, false, 0xFF10151E, "Dark"},
        {"theme_light_high_contrast.png", ThemeMode::light, true, 0xFFFFFFFF, "Light"},
        {"theme_dark_high_contrast.png", ThemeMode::dark, true, 0xFF000000, "Dark"},
    };
    QQuickItem *subtitle = findItem(view_.contentItem(), QStringLiteral("appearanceSubtitle"));
    ASSERT_NE(subtitle, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        // Both settings are written on each pass because the service keeps those of the previous
        // case: the third has to leave dark and turn contrast on.
        run(service().setMode(c.mode));
        run(service().setContrast(c.contrast));
        const QImage image = grab(QString::fromLatin1(c.file));
        ASSERT_FALSE(image.isNull());
        // Samples near the bottom left corner, 4 pixels in from the side; in an image 600 high
        // that is row 596. The page must show bare background there.
        EXPECT_EQ(image.pixel(4, image.height() - 4), c.background);
        EXPECT_EQ(subtitle->property("text").toString(), QString::fromLatin1(c.subtitle));
    }
}

TEST_F(ThemeScreens, ArabicMirrorsTheLayout)
{
    QQuickItem *title = findItem(view_.contentItem(), QStringLiteral("pageTitle"));
    ASSERT_NE(title, nullptr);
    // Gives the right end of left-aligned text: a title starting at 16 with 90 of content ends at
    // 106.
    const auto titleLeft = [&] { return title->mapToScene(QPointF(0, 0)).x() + title->property("contentWidth").toReal(); };
    run(service().setMode(ThemeMode::light));
    // Measured before the locale changes, as the same item is mirrored afterwards.
    const qreal englishRight = titleLeft();

    locale_->setLocale(AppLocale(u"ar"));
    settle();
    EXPECT_TRUE(locale_->rightToLeft());
    EXPECT_EQ(title->property("text").toString(), u"المظهر");
    grab(QStringLiteral("theme_arabic.png"));
    // Mirrored: the title now sits at the right edge of its bar.
    const qreal x = title->mapToScene(QPointF(title->width() - title->property("contentWidth").toReal(), 0)).x();
    EXPECT_GT(x, view_.width() / 2.0);
    EXPECT_LT(englishRight, view_.width() / 2.0);
    locale_->setLocale(AppLocale(u"en"));
}

TEST_F(ThemeScreens, TheRowOffersTheThreeModesAndTheContrastSwitch)
{
    AppearanceTileController *controller = tile();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->title(), u"Appearance");
    // Nothing has been stored yet, so the row starts in system mode, which is labelled
    // "Automatic".
    EXPECT_EQ(controller->subtitle(), u"Automatic");
    const QVariantList options = controller->modeOptions();
    ASSERT_EQ(options.size(), 3);
    const QStringList keys{"appearance-system", "appearance-light", "appearance-dark"};
    const QStringList labels{"Automatic", "Light", "Dark"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(options[i].toMap().value("key").toString(), keys[i]);
        EXPECT_EQ(options[i].toMap().value("label").toString(), labels[i]);
        EXPECT_EQ(options[i].toMap().value("selected").toBool(), i == 0);
    }
    EXPECT_TRUE(controller->contrastOffered());
    EXPECT_EQ(controller->contrastLabel(), u"Enhanced contrast");

    // chooseMode() takes the bare mode name, the same string that ends up in the store, not the
    // option key "appearance-dark".
    controller->chooseMode(QStringLiteral("dark"));
    settle();
    EXPECT_EQ(service().mode(), ThemeMode::dark);
    EXPECT_EQ(store_.getString(QString::fromLatin1(AppearanceService::kThemeModeKey)), QStringLiteral("dark"));
    EXPECT_EQ(controller->subtitle(), u"Dark");
    // The options are fetched again because the list above is a copy taken before the choice.
    EXPECT_TRUE(controller->modeOptions()[2].toMap().value("selected").toBool());
    controller->chooseContrast(true);
    settle();
    EXPECT_TRUE(service().contrast());
    EXPECT_FALSE(controller->noticeVisible());
}

TEST_F(ThemeScreens, AFailedSaveShowsTheRetryNoticeOnlyWhileTheChoiceIsCurrent)
{
    AppearanceTileController *controller = tile();
    ASSERT_NE(controller, nullptr);
    // Only saving fails: the mode is still applied, as the notice text says, and the retry action
    // is offered.
    store_.setFailWrites(true);
    controller->chooseMode(QStringLiteral("dark"));
    settle();
    EXPECT_TRUE(controller->noticeVisible());
    EXPECT_EQ(controller->noticeText(), u"Theme applied, but your choice could not be saved. Please try again.");
    EXPECT_EQ(controller->noticeActionText(), u"Retry");
    grab(QStringLiteral("appearance_notice.png"));

    // Retry repeats the same choice; now the store takes it.
    store_.setFailWrites(false);
    controller->retry();
    settle();
    EXPECT_FALSE(controller->noticeVisible());
    EXPECT_EQ(store_.getString(QString::fromLatin1(AppearanceService::kThemeModeKey)), QStringLiteral("dark"));

    // A save that fails after the user chose another value shows nothing.
    store_.setFailWrites(true);
    store_.hold();
    controller->chooseMode(QStringLiteral("light"));
    // Replaces light before settle() runs, so system is the current choice and the notice expected
    // below is about its own failed save.
    controller->chooseMode(QStringLiteral("system"));
    store_.setFailWrites(false);
    settle();
    store_.setFailWrites(true);
    store_.release();
    settle();
    EXPECT_EQ(service().mode(), ThemeMode::system);
    EXPECT_TRUE(controller->noticeVisible()) << "the current choice failed too";
    // Hides the notice so that the last expectation starts from a clear state.
    controller->dismissNotice();

    store_.hold();
    controller->chooseMode(QStringLiteral("light"));
    settle();
    store_.release();
    // The mode moves on through the service instead of the row, before the next settle(), so light
    // is no longer current.
    service().setMode(ThemeMode::dark);
    store_.setFailWrites(false);
    settle();
    // The held save was for light, which dark has replaced, so its outcome must not bring up a
    // notice.
    EXPECT_FALSE(controller->noticeVisible());
}

} // namespace
} // namespace wendloper
