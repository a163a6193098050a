// A first start of the whole application, offscreen: the real bootstrap and service graph over a
// temporary folder with the preferences in a real INI file, driven by clicks on named items from
// the welcome to the home page, and a second start over the same folder. Every onboarding page
// shows only characters the installed fonts can draw, and the date dialog has the theme's accent.
#include "app/graph/bootstrap.h"
#include "app/shell/app_shell.h"
#include "controller/locale_controller.h"
#include "controller/locale_resolution.h"
#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/app_localizations_keys.h"
#include "l10n/local_birth_calendar.h"
#include "platform/foreground_probe.h"
#include "platform/settings_preference_store.h"
#include "service/core/app_services.h"
#include "repository/sqlite_connection.h"
#include "testing/transport_service_test_access.h"
#include "transport/hub/transport_service.h"
#include "transport/ports/peer_connection_request.h"
#include "view/pages/onboarding/age_gate_page_model.h"

#include "platform/in_memory_secure_store.h"
#include "support/async_test_support.h"
#include "support/glyph_coverage.h"
#include "support/message_watch.h"
#include "support/quick_items.h"
#include "support/temp_dir.h"
#include "wendloper/view/window_picture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSet>
#include <QHash>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <unicode/translit.h>

namespace wendloper {
namespace {

using wendl::test::findItem;
using wendl::test::uncoveredCharacters;
using wendl::test::uncoveredGlyphs;
using wendl::test::run;
using wendl::test::settle;

class FirstStartWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void TearDown() override { stop(); }

    // Starts the program's bootstrap in a fresh, active main window over the test's folder.
    void start()
    {
        view_ = std::make_unique<QQuickView>();
        // The foreground probe knows the main window by its name, as the program names it.
        view_->setObjectName(QLatin1String(platform::kMainWindowName));
        view_->setResizeMode(QQuickView::SizeRootObjectToView);
        view_->resize(800, 900);
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
        view_->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get()));

        BootstrapEnvironment environment;
        const QString ini = iniPath();
        environment.openPreferences = [ini]() -> QCoro::Task<std::shared_ptr<PreferenceStore>> {
            co_return std::make_shared<SettingsPreferenceStore>(ini);
        };
        environment.secureStore = secrets_;
        environment.locations.supportDirectory = dir_.file(QStringLiteral("data"));
        environment.locations.cacheDirectory = dir_.file(QStringLiteral("cache"));
        environment.locations.documentsDirectory = dir_.file(QStringLiteral("documents"));
        environment.time = std::make_shared<wendl::RealTimeSource>();
        bootstrap_ = std::make_unique<Bootstrap>(*view_->engine(), *view_, std::move(environment));
        wendl::runDetached(bootstrap_->startApplication(), QStringLiteral("start"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return bootstrap_->shell().screen() == AppShell::Screen::application; },
                                    10000));
    }

    // Closes the services and the window, as quitting the program does.
    void stop()
    {
        if (bootstrap_ && bootstrap_->runtime() && bootstrap_->runtime()->services()) {
            run(bootstrap_->runtime()->services()->reset());
        }
        bootstrap_.reset();
        view_.reset();
        settle();
    }

    // Chooses an adult's birth date on the shown age gate and goes on.
    void confirmBirthDate(QQuickItem *ageGate)
    {
        auto *ageModel = ageGate->property("model").value<AgeGatePageModel *>();
        ASSERT_NE(ageModel, nullptr);
        ageModel->setChosenDate(QDate(1990, 4, 2));
        settle();
        click(QStringLiteral("birth-date-continue"));
    }

    // The catalogue of the platform locale's language when it is one of `walked`, else null.
    static std::shared_ptr<const AppLocalizations> platformTexts(const QStringList &walked)
    {
        const QString language = QLocale::system().uiLanguages().value(0).section(u'-', 0, 0);
        if (!walked.contains(language)) {
            return nullptr;
        }
        auto texts = lookupAppLocalizations(language);
        EXPECT_EQ(texts->localeName(), language);
        return texts;
    }

    QString iniPath() const { return dir_.file(QStringLiteral("config/preferences.ini")); }

    QQuickItem *item(const QString &name, QQuickItem *below = nullptr) const
    {
        return findItem(below ? below : view_->contentItem(), name);
    }

    // The item once it is shown, or nullptr after five seconds.
    QQuickItem *shown(const QString &name)
    {
        QQuickItem *found = nullptr;
        static_cast<void>(
            QTest::qWaitFor([&] { return (found = item(name)) != nullptr && found->isVisible(); }, 5000));
        return found && found->isVisible() ? found : nullptr;
    }

    QString text(const QString &name, QQuickItem *below = nullptr) const
    {
        QQuickItem *found = item(name, below);
        return found ? found->property("text").toString() : QStringLiteral("<%1 missing>").arg(name);
    }

    // The named onboarding page once shown, its step indicator reading `step`; each of its visible
    // texts drawn by the installed fonts.
    QQuickItem *onboardingPage(const QString &name, const QString &step)
    {
        QQuickItem *page = shown(name);
        EXPECT_NE(page, nullptr) << name.toStdString() << " is not shown";
        if (page) {
            EXPECT_EQ(text(QStringLiteral("onboarding-progress"), page), step) << name.toStdString();
            EXPECT_EQ(uncoveredGlyphs(page), QStringList()) << name.toStdString();
        }
        return page;
    }

    // The window as shown, saved as `name` in the screenshot folder for a look by eye.
    void saveScreenshot(const QString &name)
    {
        ThemeController::of(*view_->engine())->finishTransition();
        settle();
        const QString dir = QStringLiteral(WENDL_SCREENSHOT_DIR);
        ASSERT_TRUE(QDir().mkpath(dir));
        EXPECT_TRUE(test::redrawnGrab(*view_).save(QDir(dir).filePath(name))) << name.toStdString();
    }

    // The profile form's title is drawn clear of both window edges, whichever side it starts on.
    void expectTitleInset()
    {
        QQuickItem *title = shown(QStringLiteral("loginTitle"));
        ASSERT_NE(title, nullptr);
        settle();
        const QImage window = view_->grabWindow();
        const QRect area = title->mapRectToScene(title->boundingRect()).toAlignedRect() & window.rect();
        ASSERT_FALSE(area.isEmpty());
        const QRgb background = window.pixel(area.left(), area.top());
        int first = window.width();
        int last = -1;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = 0; x < window.width(); ++x) {
                if (window.pixel(x, y) != background) {
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
            }
        }
        ASSERT_GE(last, first) << "the title draws nothing";
        EXPECT_GE(first, 12) << "the title touches the left edge";
        EXPECT_GE(window.width() - 1 - last, 12) << "the title touches the right edge";
    }

    // Scrolls the flickables around `target` until it is in the window.
    void reveal(QQuickItem *target)
    {
        for (QQuickItem *parent = target->parentItem(); parent; parent = parent->parentItem()) {
            if (!parent->property("contentY").isValid() || !parent->property("contentHeight").isValid()) {
                continue;
            }
            auto *content = qvariant_cast<QQuickItem *>(parent->property("contentItem"));
            if (!content) {
                continue;
            }
            const qreal top = target->mapToItem(content, QPointF(0, 0)).y();
            const qreal room = qMax<qreal>(0, parent->property("contentHeight").toReal() - parent->height());
            parent->setProperty("contentY", qBound<qreal>(0, top - parent->height() / 2, room));
        }
        settle();
    }

    // A mouse click in the middle of the named item, which must be shown and enabled.
    void click(const QString &name)
    {
        QQuickItem *target = shown(name);
        ASSERT_NE(target, nullptr) << name.toStdString() << " is not shown";
        ASSERT_TRUE(target->isEnabled()) << name.toStdString() << " is disabled";
        // A page being pushed slides in: wait until it has arrived.
        static_cast<void>(QTest::qWaitFor([&] {
            QQuickItem *navigator = item(QStringLiteral("navigator"));
            return !navigator || !navigator->property("busy").toBool();
        }, 5000));
        reveal(target);
        const QPoint point = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        ASSERT_TRUE(view_->contentItem()->contains(point)) << name.toStdString() << " is outside the window";
        QTest::mouseClick(view_.get(), Qt::LeftButton, {}, point);
        settle();
    }

    wendl::test::TempDir dir_;
    std::shared_ptr<wendl::InMemorySecureStore> secrets_ = std::make_shared<wendl::InMemorySecureStore>();
    std::unique_ptr<QQuickView> view_;
    std::unique_ptr<Bootstrap> bootstrap_;
};

TEST_F(FirstStartWalk, AnEmptyConfigurationLeadsFromTheWelcomeToHomeAndTheNextStartOpensHome)
{
    // The glyph check sees a character that no font has (an unassigned one: the icon font covers
    // the private use areas).
    EXPECT_EQ(uncoveredCharacters(QStringLiteral("a\u0378"), QFont()), QStringList{QStringLiteral("U+0378")});
    ASSERT_FALSE(QFile::exists(iniPath()));
    start();
    // Over the error handler's hook: the list rows settle their reflow without a binding loop.
    wendl::test::MessageWatch rowLoops({QStringLiteral("ListTile: Binding loop")});

    QQuickItem *welcome = shown(QStringLiteral("welcome"));
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(uncoveredGlyphs(welcome), QStringList());
    saveScreenshot(QStringLiteral("first-start-welcome.png"));
    click(QStringLiteral("startAction"));

    QQuickItem *ageGate = onboardingPage(QStringLiteral("ageGatePage"), QStringLiteral("Step 1 of 4"));
    ASSERT_NE(ageGate, nullptr);
    // The date dialog, shown above the page, has the theme's accent (the text selection and the
    // focused field's line), not the style's default.
    click(QStringLiteral("birth-date-input"));
    QQuickItem *dateField = shown(QStringLiteral("date-picker-input"));
    ASSERT_NE(dateField, nullptr);
    EXPECT_EQ(dateField->property("selectionColor").value<QColor>(),
              ThemeController::of(*view_->engine())->current().colorScheme.primary);
    EXPECT_EQ(uncoveredGlyphs(view_->contentItem()), QStringList());
    click(QStringLiteral("date-picker-cancel"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QQuickItem *field = item(QStringLiteral("date-picker-input"));
        return !field || !field->isVisible();
    }, 5000));
    ASSERT_NO_FATAL_FAILURE(confirmBirthDate(ageGate));

    ASSERT_NE(onboardingPage(QStringLiteral("communityPage"), QStringLiteral("Step 2 of 4")), nullptr);
    EXPECT_EQ(text(QStringLiteral("community-agree")), QStringLiteral("Accept and continue"));
    click(QStringLiteral("community-agree"));

    QQuickItem *form = onboardingPage(QStringLiteral("login"), QStringLiteral("Step 3 of 4"));
    ASSERT_NE(form, nullptr);
    saveScreenshot(QStringLiteral("first-start-profile.png"));
    expectTitleInset();
    ASSERT_TRUE(QMetaObject::invokeMethod(form, "edit", Q_ARG(QVariant, QStringLiteral("Robin"))));
    settle();
    click(QStringLiteral("loginSave"));

    ASSERT_NE(onboardingPage(QStringLiteral("setupStage"), QStringLiteral("Step 4 of 4")), nullptr);
    EXPECT_EQ(text(QStringLiteral("setupTitle")), QStringLiteral("How would you like to use Wendloper?"));
    ASSERT_NE(shown(QStringLiteral("use-setupQuiet")), nullptr);
    EXPECT_EQ(item(QStringLiteral("use-setupQuiet"))->property("title").toString(),
              QStringLiteral("Keep a low profile"));
    click(QStringLiteral("use-setupQuiet"));
    click(QStringLiteral("setupContinue"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return text(QStringLiteral("setupTitle")) == QStringLiteral("Your settings"); },
                                5000))
        << text(QStringLiteral("setupTitle")).toStdString();
    EXPECT_EQ(text(QStringLiteral("setupFinish")), QStringLiteral("Finish"));
    click(QStringLiteral("setupFinish"));

    ASSERT_NE(shown(QStringLiteral("devicesPage")), nullptr) << "the walk did not reach the home page";
    EXPECT_EQ(item(QStringLiteral("initialProfileFlow")), nullptr);

    // The form on its own, from the named welcome route: its save hands the whole stack to the root.
    QVariant opened;
    ASSERT_TRUE(QMetaObject::invokeMethod(item(QStringLiteral("myApp")), "openNamed", Q_RETURN_ARG(QVariant, opened),
                                          Q_ARG(QVariant, QStringLiteral("/welcome"))));
    ASSERT_NE(shown(QStringLiteral("welcomeRoute")), nullptr);
    click(QStringLiteral("startAction"));
    QQuickItem *alone = shown(QStringLiteral("loginPage"));
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(text(QStringLiteral("loginSave")), QStringLiteral("Finish"));
    ASSERT_TRUE(QMetaObject::invokeMethod(alone, "edit", Q_ARG(QVariant, QStringLiteral("Robin Hood"))));
    settle();
    click(QStringLiteral("loginSave"));
    QQuickItem *navigator = item(QStringLiteral("navigator"));
    ASSERT_NE(navigator, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return navigator->property("depth").toInt() == 1; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return item(QStringLiteral("loginPage")) == nullptr; }, 5000));
    EXPECT_NE(shown(QStringLiteral("devicesPage")), nullptr);
    EXPECT_TRUE(rowLoops.lines().isEmpty()) << rowLoops.lines().join(u'\n').toStdString();

    stop();
    QFile ini(iniPath());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QByteArray stored = ini.readAll();
    for (const char *key : {"private_birth_date_v1", "community_terms_version", "username"}) {
        EXPECT_TRUE(stored.contains(key)) << key << " is not in\n" << stored.toStdString();
    }
    EXPECT_TRUE(stored.contains("Robin Hood"));

    start();
    ASSERT_NE(shown(QStringLiteral("devicesPage")), nullptr) << "the second start did not open the home page";
    for (const char *page : {"welcome", "ageGatePage", "communityPage", "initialProfileFlow"}) {
        EXPECT_EQ(item(QString::fromLatin1(page)), nullptr) << page;
    }

    // A node on loopback connects to the program's host: its request shows, and once it is
    // accepted (as the pairing dialog does) the program's database lists the node's device.
    TransportService &transport = bootstrap_->runtime()->services()->read<TransportService>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return TransportServiceTestAccess::lanPort(transport).value_or(0) != 0; }, 30000));
    const quint16 port = *TransportServiceTestAccess::lanPort(transport);
    QProcess node;
    node.setProgram(QStringLiteral(WENDL_NODE_PROGRAM));
    node.setArguments({dir_.file(QStringLiteral("node")), QStringLiteral("Node")});
    node.start();
    ASSERT_TRUE(node.waitForStarted(30000));
    QByteArray output;
    const auto line = [&](const char *needle) {
        return QTest::qWaitFor([&] {
            output += node.readAllStandardOutput();
            return output.contains(needle);
        }, 30000);
    };
    ASSERT_TRUE(line("\"event\":\"ready\"")) << output.toStdString();
    const QByteArray connect = QStringLiteral("{\"id\":1,\"cmd\":\"connect\",\"url\":\"ws://127.0.0.1:%1/wendl/v1\"}\n")
                                   .arg(port)
                                   .toUtf8();
    node.write(connect);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !transport.bindableConnectionRequests().value().isEmpty(); }, 30000));
    PeerConnectionRequest request = transport.bindableConnectionRequests().value().first();
    run(request.accept());
    const QString database = QDir(dir_.file(QStringLiteral("data"))).filePath(QStringLiteral("wendloper.db"));
    const auto listed = [&] {
        std::unique_ptr<SqliteConnection> raw = SqliteConnection::open(database);
        return raw->integer(SqlText::oneOff(QStringLiteral("SELECT COUNT(*) FROM device_info"))) > 0;
    };
    EXPECT_TRUE(QTest::qWaitFor(listed, 30000)) << output.toStdString();
    node.write("{\"id\":2,\"cmd\":\"shutdown\"}\n");
    node.closeWriteChannel();
    EXPECT_TRUE(node.waitForFinished(30000));
}

// Registered again in ctest under Persian, Hindi, Japanese, Georgian, Punjabi (India and
// Pakistan), Urdu and Nepali platform locales; under any other it has nothing to show. The welcome,
// the age gate and the first profile form show the locale's texts, drawn by the installed fonts,
// and Persian, Urdu and Punjabi in the Shahmukhi script lay them out right to left.
TEST_F(FirstStartWalk, UnderAFirstHalfPlatformLocaleTheFirstPagesShowItsTexts)
{
    // Resolved as the app resolves it: Punjabi in Pakistan is written in the Shahmukhi script.
    const auto texts = systemLocalizations(std::optional<AppLocale>());
    const QString language = texts->localeName();
    const QStringList walked = {QStringLiteral("fa"), QStringLiteral("hi"), QStringLiteral("ja"),
                                QStringLiteral("ka"), QStringLiteral("pa"), QStringLiteral("pa_Arab"),
                                QStringLiteral("ur"), QStringLiteral("ne")};
    if (!walked.contains(language)) {
        GTEST_SKIP() << "the platform locale is not one of " << walked.join(u' ').toStdString();
    }
    const auto english = lookupAppLocalizations(u"en");
    start();
    const LocaleController *locale = LocaleController::of(*view_->engine());
    ASSERT_NE(locale, nullptr);
    const QStringList rightToLeft = {QStringLiteral("fa"), QStringLiteral("pa_Arab"), QStringLiteral("ur")};
    EXPECT_EQ(locale->rightToLeft(), rightToLeft.contains(language));
    // The shown text is the locale's and not the English one.
    const auto expectShown = [&](const QString &shownText, const QString &own, const QString &englishText) {
        EXPECT_EQ(shownText, own);
        EXPECT_NE(shownText, englishText);
    };

    QQuickItem *welcome = shown(QStringLiteral("welcome"));
    ASSERT_NE(welcome, nullptr);
    expectShown(text(QStringLiteral("welcomeDescription")), texts->app_intro(), english->app_intro());
    expectShown(text(QStringLiteral("startAction")), texts->startAction(), english->startAction());
    EXPECT_EQ(uncoveredGlyphs(welcome), QStringList());
    saveScreenshot(QStringLiteral("first-start-welcome_%1.png").arg(language));
    click(QStringLiteral("startAction"));

    QQuickItem *ageGate = onboardingPage(QStringLiteral("ageGatePage"), texts->onboardingStep(1, 4));
    ASSERT_NE(ageGate, nullptr);
    expectShown(text(QStringLiteral("age-gate-title"), ageGate), texts->birthDateTitle(), english->birthDateTitle());
    // Persian offers its solar calendar first, whose field has a label of its own.
    const auto calendar = LocalBirthCalendar::of(AppLocale::parse(language).value_or(AppLocale(language)));
    expectShown(text(QStringLiteral("birth-date-input"), ageGate),
                calendar ? calendar->fieldLabel() : texts->birthDateLabel(), english->birthDateLabel());
    saveScreenshot(QStringLiteral("first-start-age-gate_%1.png").arg(language));
    ASSERT_NO_FATAL_FAILURE(confirmBirthDate(ageGate));

    ASSERT_NE(onboardingPage(QStringLiteral("communityPage"), texts->onboardingStep(2, 4)), nullptr);
    click(QStringLiteral("community-agree"));
    QQuickItem *form = onboardingPage(QStringLiteral("login"), texts->onboardingStep(3, 4));
    ASSERT_NE(form, nullptr);
    QQuickItem *optional = item(QStringLiteral("loginOptional"), form);
    ASSERT_NE(optional, nullptr);
    expectShown(optional->property("title").toString(), texts->profileOptional(), english->profileOptional());
    saveScreenshot(QStringLiteral("first-start-profile_%1.png").arg(language));
    expectTitleInset();
    if (language != u"ja" && language != u"ka") {
        return;
    }

    // The setup choices of someone close to people: the baby monitor advice led by the feature's
    // name. (The app has no sociable mode service yet, so its row is checked on the page alone.)
    ASSERT_TRUE(QMetaObject::invokeMethod(form, "edit", Q_ARG(QVariant, QStringLiteral("Robin"))));
    settle();
    click(QStringLiteral("loginSave"));
    ASSERT_NE(onboardingPage(QStringLiteral("setupStage"), texts->onboardingStep(4, 4)), nullptr);
    click(QStringLiteral("use-setupClose"));
    click(QStringLiteral("setupContinue"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(QStringLiteral("setupTitle")) == texts->setupSettingsTitle(); },
                                5000))
        << text(QStringLiteral("setupTitle")).toStdString();
    ASSERT_NE(shown(QStringLiteral("setupBabyphoneAdvice")), nullptr);
    const QString advice = text(QStringLiteral("setupBabyphoneAdvice"));
    EXPECT_EQ(advice, texts->setupBabyphoneAdvice(texts->babyMonitorTitle()));
    EXPECT_TRUE(advice.startsWith(texts->babyMonitorTitle())) << advice.toStdString();
    EXPECT_NE(texts->babyMonitorTitle(), english->babyMonitorTitle());
    EXPECT_EQ(uncoveredGlyphs(view_->contentItem()), QStringList());
    saveScreenshot(QStringLiteral("first-start-setup_%1.png").arg(language));
}

// Every visible text item below `root`, as "<objectName or type> "<text>"", whose text is an
// English catalogue text that `texts` writes otherwise.
QStringList englishShown(QQuickItem *root, const QSet<QString> &english)
{
    QStringList found;
    if (!root || !root->isVisible()) {
        return found;
    }
    if (root->inherits("QQuickText") || root->inherits("QQuickTextInput") || root->inherits("QQuickTextEdit")) {
        const QString text = root->property("text").toString();
        if (english.contains(text)) {
            const QString name = root->objectName().isEmpty() ? QString::fromLatin1(root->metaObject()->className())
                                                                : root->objectName();
            found << QStringLiteral("%1 \"%2\"").arg(name, text);
        }
    }
    for (QQuickItem *child : root->childItems()) {
        found << englishShown(child, english);
    }
    return found;
}

// The English texts of the getters and the step indicator that `texts` writes in words of its own.
QSet<QString> englishTextsReplacedBy(const AppLocalizations &texts, const AppLocalizations &english)
{
    QSet<QString> out;
    for (const auto &entry : l10n::getterTable()) {
        const QString own = (texts.*entry.getter)();
        const QString base = (english.*entry.getter)();
        if (own != base) {
            out.insert(base);
        }
    }
    for (int step = 1; step <= 4; ++step) {
        out.insert(english.onboardingStep(step, 4));
    }
    return out;
}

// The visible texts below `root` that ICU's Simplified-to-Traditional conversion changes, but for
// the characters Taiwan writes as the conversion does not; and whether any Han text is shown.
QStringList simplifiedShown(QQuickItem *root, bool *hanShown)
{
    QStringList out;
    if (!root || !root->isVisible()) {
        return out;
    }
    if (root->inherits("QQuickText") || root->inherits("QQuickTextInput") || root->inherits("QQuickTextEdit")) {
        static const QString traditionalAlso = QStringLiteral("著裡於群為台週麵");
        const QString text = root->property("text").toString();
        const QList<uint> points = text.toUcs4();
        *hanShown = *hanShown || std::any_of(points.begin(), points.end(),
                                             [](uint c) { return QChar::script(c) == QChar::Script_Han; });
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> toTraditional(
            icu::Transliterator::createInstance("Hans-Hant", UTRANS_FORWARD, status));
        if (!toTraditional) {
            return {QStringLiteral("no Hans-Hant conversion")};
        }
        icu::UnicodeString converted(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
        toTraditional->transliterate(converted);
        const QString result = QString::fromUtf16(converted.getBuffer(), converted.length());
        for (qsizetype i = 0; i < text.size() && i < result.size(); ++i) {
            if (text.at(i) != result.at(i) && !traditionalAlso.contains(text.at(i))) {
                out << QStringLiteral("%1 in \"%2\"").arg(text.at(i), text);
                break;
            }
        }
    }
    for (QQuickItem *child : root->childItems()) {
        out << simplifiedShown(child, hanShown);
    }
    return out;
}

// Registered again in ctest under the platform locales of the second-half classes; under any
// other it has nothing to show. The welcome, the age gate, the community rules and the first
// profile form show the locale's class and no English text that the locale writes in its own
// words; under Taiwan every page is written in Traditional characters.
TEST_F(FirstStartWalk, UnderASecondHalfPlatformLocaleNoPageShowsAnEnglishText)
{
    static const QHash<QString, QString> walked = {
        {QStringLiteral("ru_RU"), QStringLiteral("ru")},   {QStringLiteral("pl_PL"), QStringLiteral("pl")},
        {QStringLiteral("uk_UA"), QStringLiteral("uk")},   {QStringLiteral("ro_RO"), QStringLiteral("ro")},
        {QStringLiteral("pt_PT"), QStringLiteral("pt")},   {QStringLiteral("pt_BR"), QStringLiteral("pt_BR")},
        {QStringLiteral("zh_CN"), QStringLiteral("zh_CN")}, {QStringLiteral("zh_TW"), QStringLiteral("zh_TW")},
        {QStringLiteral("nl_NL"), QStringLiteral("nl")},   {QStringLiteral("sv_SE"), QStringLiteral("sv")},
        {QStringLiteral("nb_NO"), QStringLiteral("nb")},   {QStringLiteral("tr_TR"), QStringLiteral("tr")},
        {QStringLiteral("sw_KE"), QStringLiteral("sw")},   {QStringLiteral("my_MM"), QStringLiteral("my")},
        {QStringLiteral("ta_IN"), QStringLiteral("ta")},   {QStringLiteral("te_IN"), QStringLiteral("te")},
        {QStringLiteral("th_TH"), QStringLiteral("th")},   {QStringLiteral("vi_VN"), QStringLiteral("vi")},
    };
    const QString platform = QLocale::system().name();
    if (!walked.contains(platform)) {
        GTEST_SKIP() << "the platform locale is not one of the walked ones";
    }
    const QString language = walked.value(platform);
    start();
    const LocaleController *locale = LocaleController::of(*view_->engine());
    ASSERT_NE(locale, nullptr);
    const std::shared_ptr<const AppLocalizations> texts = locale->catalogue();
    ASSERT_NE(texts, nullptr);
    ASSERT_EQ(texts->localeName(), language);
    EXPECT_FALSE(locale->rightToLeft());
    const QSet<QString> replaced = englishTextsReplacedBy(*texts, *lookupAppLocalizations(u"en"));
    // The installed fonts draw every character of the page; under Taiwan it is Traditional.
    const auto expectScript = [&](QQuickItem *page) {
        EXPECT_EQ(uncoveredGlyphs(page), QStringList());
        if (language == u"zh_TW") {
            bool hanShown = false;
            EXPECT_EQ(simplifiedShown(page, &hanShown), QStringList());
            EXPECT_TRUE(hanShown);
        }
    };

    QQuickItem *welcome = shown(QStringLiteral("welcome"));
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(text(QStringLiteral("startAction")), texts->startAction());
    EXPECT_EQ(englishShown(welcome, replaced), QStringList());
    expectScript(welcome);
    saveScreenshot(QStringLiteral("first-start-welcome_%1.png").arg(language));
    click(QStringLiteral("startAction"));

    QQuickItem *ageGate = onboardingPage(QStringLiteral("ageGatePage"), texts->onboardingStep(1, 4));
    ASSERT_NE(ageGate, nullptr);
    EXPECT_EQ(text(QStringLiteral("age-gate-title"), ageGate), texts->birthDateTitle());
    EXPECT_EQ(englishShown(ageGate, replaced), QStringList());
    expectScript(ageGate);
    saveScreenshot(QStringLiteral("first-start-age-gate_%1.png").arg(language));
    ASSERT_NO_FATAL_FAILURE(confirmBirthDate(ageGate));

    QQuickItem *community = onboardingPage(QStringLiteral("communityPage"), texts->onboardingStep(2, 4));
    ASSERT_NE(community, nullptr);
    EXPECT_EQ(englishShown(community, replaced), QStringList());
    expectScript(community);
    saveScreenshot(QStringLiteral("first-start-community_%1.png").arg(language));
    click(QStringLiteral("community-agree"));

    QQuickItem *form = onboardingPage(QStringLiteral("login"), texts->onboardingStep(3, 4));
    ASSERT_NE(form, nullptr);
    QQuickItem *optional = item(QStringLiteral("loginOptional"), form);
    ASSERT_NE(optional, nullptr);
    EXPECT_EQ(optional->property("title").toString(), texts->profileOptional());
    EXPECT_EQ(englishShown(form, replaced), QStringList());
    expectScript(form);
    saveScreenshot(QStringLiteral("first-start-profile_%1.png").arg(language));
}

} // namespace
} // namespace wendloper
