// The look every screen shares, drawn offscreen: icons from the bundled icon font, flipped where
// they point along the reading direction; dialogs on a surface of their own over the palette's
// scrim, in the light and the dark theme; buttons in the case their texts are written in.
#include "stack_window_fixture.h"

#include "controller/theme_controller.h"
#include "service/core/app_services.h"
#include "service/shell/appearance_service.h"
#include "testing/fake_preference_store.h"

#include <QImage>

namespace wendloper {
namespace {

using wendl::test::run;
using wendl::test::waitInEventLoop;
using wendl::test::settle;

// Draws a small page with an icon, a button and a dialog, and judges the result by the pixels of
// the grabbed window and by item properties. mount() builds the window for a locale and brings the
// theme to its final colours, so the tests can compare pixels with the palette at once. The theme
// controller comes from the window's engine and is fetched again on each mount.
constexpr QByteArrayView kPage = R"(
    Icon { objectName: "back"; x: 16; y: 16; name: "arrow_back"; directional: true; size: 48; color: "black" }
    Button { objectName: "pageButton"; x: 16; y: 96; text: "Play" }
    AppDialog {
        objectName: "dialog"
        x: 40; y: 300; width: 340
        title: "Title"
        modal: true
        Label { text: "Body" }
        footer: DialogButtonBox { Button { objectName: "dialogButton"; text: "Cancel"; flat: true } }
    }
)";

class LookScreens : public ::testing::Test {
protected:
    void SetUp() override
    {
        services_.add(std::make_shared<AppearanceService>(store_));
        scope_ = std::make_unique<AppServiceContext>(services_);
    }
    // The theme lets go of the appearance service first, then the window goes, and the services
    // are reset last. theme_ is still null if a test never mounted a window.
    void TearDown() override
    {
        if (theme_) {
            theme_->attach(nullptr);
        }
        window_.unmount();
        run(services_.reset());
    }

    // Can be called repeatedly in one test, as the previous window is taken down first. The mode
    // is set once the controller is attached, and finishTransition() skips the colour animation,
    // so that a grab does not catch colours halfway between two themes.
    void mount(const char16_t *locale, ThemeMode mode)
    {
        window_.unmount();
        window_.mount(*scope_, kPage.toByteArray(), locale);
        theme_ = ThemeController::of(*window_.engine);
        theme_->attach(&services_.read<AppearanceService>());
        run(services_.read<AppearanceService>().setMode(mode));
        theme_->finishTransition();
        settle();
    }
    QImage grab(const QString &name)
    {
        window_.grab(name);
        return window_.window->grabWindow();
    }
    // A role the palette lacks gives an invalid colour, not an error.
    QColor color(const char *role) const { return theme_->colors().value(QString::fromLatin1(role)).value<QColor>(); }
    // Turns a point of an item into a pixel of the grabbed image. The two agree only while the
    // window draws one pixel per unit.
    QPoint at(QQuickItem *item, qreal x, qreal y) const { return item->mapToScene(QPointF(x, y)).toPoint(); }

    // Declared before services_, so it is destroyed after the appearance service built on it.
    FakePreferenceStore store_;
    AppServices services_;
    std::unique_ptr<AppServiceContext> scope_;
    test::StackWindow window_;
    ThemeController *theme_ = nullptr;
};

// Compares each channel separately and ignores alpha. With the default tolerance 100 matches 103
// but not 104, which leaves room for rounding when colours are blended.
bool near(QColor a, QColor b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string describe(QColor c) { return c.name(QColor::HexArgb).toStdString(); }

// Regression: icons were text symbols whose size and weight came from whatever font held them.
TEST_F(LookScreens, AnIconIsOneGlyphOfTheBundledFontAndPointsTheOtherWayInArabic)
{
    QImage drawn[2];
    const char16_t *locales[] = {u"en", u"ar"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        mount(locales[i], ThemeMode::light);
        QQuickItem *icon = window_.item("back");
        ASSERT_NE(icon, nullptr);
        // The name is a ligature of the icon font: one glyph as wide as the icon, not the word.
        EXPECT_NEAR(icon->property("contentWidth").toReal(), 48, 2);
        EXPECT_NEAR(icon->property("contentHeight").toReal(), 48, 8);
        // Worked out for each locale, since the icon may sit elsewhere in a mirrored layout. The
        // rectangle is rounded outwards so that no edge pixel is cut off.
        const QRect area = icon->mapRectToScene(QRectF(0, 0, icon->width(), icon->height())).toAlignedRect();
        drawn[i] = grab(QStringLiteral("look_icon_%1.png").arg(QString::fromUtf16(locales[i]))).copy(area);
    }
    const QImage flipped = drawn[0].mirrored(true, false);
    ASSERT_EQ(flipped.size(), drawn[1].size());
    int inked = 0;
    int differing = 0;
    for (int y = 0; y < flipped.height(); ++y) {
        for (int x = 0; x < flipped.width(); ++x) {
            // The icon is black on a light page, so a grey value under 128 counts as ink.
            const bool a = qGray(flipped.pixel(x, y)) < 128;
            inked += a ? 1 : 0;
            // Counts the pixels where one image has ink and the other does not.
            differing += a != (qGray(drawn[1].pixel(x, y)) < 128) ? 1 : 0;
        }
    }
    EXPECT_GT(inked, 100) << "the arrow is drawn";
    // Allows differences of up to about 5% of the ink, for edges smoothed differently: with 400
    // inked pixels, fewer than 20 may differ.
    EXPECT_LT(differing, inked / 20) << "the Arabic arrow is the English one mirrored";
}

// Regression: in the dark theme the style dimmed the page to light grey, the title and button
// bands differed from the body, and the body showed the page through it.
TEST_F(LookScreens, ADialogDrawsItsOwnSurfaceOverTheScrimInBothThemes)
{
    const struct {
        const char *name;
        ThemeMode mode;
    } cases[] = {{"light", ThemeMode::light}, {"dark", ThemeMode::dark}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mount(u"en", c.mode);
        QObject *dialog = window_.object("dialog");
        ASSERT_NE(dialog, nullptr);
        // Near the bottom left corner, left of the dialog, which starts at x 40. The colour is
        // taken before the dialog opens, as the undimmed reference.
        const QPoint pageSpot(8, window_.window->height() - 8);
        const QColor page = window_.window->grabWindow().pixelColor(pageSpot);
        QMetaObject::invokeMethod(dialog, "open");
        // `opened` becomes true only once the enter transition has ended, so the scrim and the
        // dialog are fully drawn in the grab.
        ASSERT_TRUE(waitInEventLoop([&] { return dialog->property("opened").toBool(); }, 5000));
        const QImage image = grab(QStringLiteral("look_dialog_%1.png").arg(QLatin1String(c.name)));

        const QColor scrim = color("scrim");
        // A scrim of 32% over the page: with a black scrim, a channel of 250 becomes 250 * 0.68 =
        // 170.
        const QColor dimmed = QColor::fromRgbF(page.redF() * 0.68 + scrim.redF() * 0.32,
                                               page.greenF() * 0.68 + scrim.greenF() * 0.32,
                                               page.blueF() * 0.68 + scrim.blueF() * 0.32);
        EXPECT_TRUE(near(image.pixelColor(pageSpot), dimmed))
            << describe(image.pixelColor(pageSpot)) << " for " << describe(dimmed);

        auto *body = dialog->property("background").value<QQuickItem *>();
        auto *header = dialog->property("header").value<QQuickItem *>();
        auto *footer = dialog->property("footer").value<QQuickItem *>();
        ASSERT_TRUE(body && header && footer);
        const QColor surface = color("surface");
        // The spots lie close to the side edges, away from the title and the body text, so that
        // they hit bare background.
        const struct {
            const char *part;
            QPoint spot;
        } parts[] = {{"body", at(body, 4, body->height() / 2)},
                     {"title band", at(header, header->width() - 8, header->height() / 2)},
                     {"button band", at(footer, 8, footer->height() / 2)}};
        for (const auto &part : parts) {
            SCOPED_TRACE(part.part);
            // Tolerance 1 instead of 3: the surface is opaque, so no blending with the page may
            // shift its colour.
            EXPECT_TRUE(near(image.pixelColor(part.spot), surface, 1))
                << describe(image.pixelColor(part.spot)) << " for " << describe(surface);
        }
    }
}

// Regression: the style set button texts in capitals ("PLAY") beside sentence-case ones.
TEST_F(LookScreens, ButtonsOnPagesAndInDialogsKeepTheCaseOfTheirTexts)
{
    mount(u"en", ThemeMode::light);
    QObject *dialog = window_.object("dialog");
    ASSERT_NE(dialog, nullptr);
    QMetaObject::invokeMethod(dialog, "open");
    ASSERT_TRUE(waitInEventLoop([&] { return dialog->property("opened").toBool(); }, 5000));
    for (const char *name : {"pageButton", "dialogButton"}) {
        SCOPED_TRACE(name);
        QQuickItem *button = window_.item(name);
        // A popup's content sits in the window's overlay and not below the page, so a button that
        // item() does not find is looked up as an object.
        if (!button) {
            button = qobject_cast<QQuickItem *>(window_.object(name));
        }
        ASSERT_NE(button, nullptr);
        // The font is checked because capitals set by a style change only the drawing: the text
        // property would still read "Play".
        EXPECT_EQ(button->property("font").value<QFont>().capitalization(), QFont::MixedCase);
    }
}

} // namespace
} // namespace wendloper
