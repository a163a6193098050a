// The legal documents: the shipped data file's shape and links, the checks of a bad file, the
// language and document choices, the links in place and through the launcher, and the page
// offscreen in French and in Arabic (where the document still reads left to right).
#include "view/pages/settings/legal_documents.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/asset_bundle.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "testing/fake_asset_bundle.h"
#include "testing/fake_url_launcher.h"
#include "wendloper/view/stack_window_fixture.h"

#include "core/errors.h"
#include "mesh/area/public_area.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Checks the legal documents in three stages: the parser over the shipped bytes and over damaged
// copies, the page model over a fake bundle and launcher, and the page itself in an offscreen
// window over the same fakes. The bytes from shippedFile() either go straight into parse() or are
// put in the fake bundle, from which the model loads them. LegalScreenTest inherits the model
// fixture, so both share one AppUi, messenger, bundle and launcher. A test that needs other bytes
// has to put them in the bundle before the model loads.
const QString kGeneric = QStringLiteral("Something went wrong. Please try again.");

// Keeps the text of each snack bar in order of arrival, so a test can compare the number of
// messages as well as their wording.
class RecordingMessenger final : public AppMessenger {
public:
    void show(const SnackBar &snackBar) override { texts.append(snackBar.text); }
    QStringList texts;
};

// Reads through the resource bundle instead of a copy kept in the test, so a change to the shipped
// data reaches these checks.
QByteArray shippedFile()
{
    ResourceAssetBundle assets;
    return run(assets.load(QString::fromLatin1(kLegalDocumentsAsset)));
}

// Returns the parser's message, or a null string when parsing succeeds. Only FormatError is
// caught: an exception of another type leaves this function and fails the calling test.
QString parseError(const QByteArray &bytes)
{
    try {
        LegalDocuments::parse(bytes);
    } catch (const wendl::FormatError &error) {
        return error.message();
    }
    return QString();
}

TEST(LegalDocumentsFile, TheShippedFileHoldsEveryDocumentInBothLanguagesWithLinksThatResolve)
{
    const QByteArray bytes = shippedFile();
    // Checked before the plain parse below, which would throw on a bad file and end the test
    // without this readable message.
    ASSERT_TRUE(parseError(bytes).isEmpty()) << parseError(bytes).toStdString();
    const LegalDocuments documents = LegalDocuments::parse(bytes);
    int internalLinks = 0;
    for (const QString &language : kLegalLanguages) {
        for (const QString &key : kLegalDocumentKeys) {
            const QJsonObject document = documents.document(language, key);
            EXPECT_FALSE(document.value(QStringLiteral("title")).toString().isEmpty()) << key.toStdString();
            EXPECT_FALSE(document.value(QStringLiteral("intro")).toString().isEmpty()) << key.toStdString();
            const QJsonArray sections = document.value(QStringLiteral("sections")).toArray();
            EXPECT_FALSE(sections.isEmpty());
            // Reading a missing member of a QJsonValue gives an undefined value, and toArray()
            // turns that into an empty array. A section without paragraphs therefore fails the
            // check, while an empty list of links just skips the inner loop.
            for (const QJsonValue &section : sections) {
                EXPECT_FALSE(section[QStringLiteral("paragraphs")].toArray().isEmpty());
                for (const QJsonValue &link : section[QStringLiteral("links")].toArray()) {
                    const QString url = link[QStringLiteral("url")].toString();
                    if (url.startsWith(QLatin1Char('/'))) {
                        // Every internal link names a document of the page.
                        EXPECT_TRUE(legalDocumentLink(url).has_value()) << url.toStdString();
                        ++internalLinks;
                    } else {
                        // StrictMode rejects malformed characters that the default mode would
                        // repair. An empty address fails too, as an empty QUrl is not valid.
                        EXPECT_TRUE(QUrl(url, QUrl::StrictMode).isValid()) << url.toStdString();
                    }
                }
            }
        }
    }
    // Without this, a file that had lost its internal links would pass, because the check on them
    // would never run.
    EXPECT_GT(internalLinks, 0);
    // The two languages really differ.
    EXPECT_NE(documents.document(QStringLiteral("fr"), QStringLiteral("privacy")).value(QStringLiteral("title")),
              documents.document(QStringLiteral("en"), QStringLiteral("privacy")).value(QStringLiteral("title")));
}

// The policy once left out how long public posts stay available, which the app's own privacy
// text and the area's lifetimes give.
TEST(LegalDocumentsFile, ThePrivacyPolicyStatesThePublicPostLifetimesTheAppApplies)
{
    const LegalDocuments documents = LegalDocuments::parse(shippedFile());
    // Whole hours by integer division: a limit of 86,400,000 ms would give 24. A limit that is not
    // a whole number of hours would lose its remainder here.
    const qint64 postHours = wendl::AreaPost::maxLifetimeMs / 3'600'000;
    const qint64 alertHours = wendl::AreaPost::maxAlertLifetimeMs / 3'600'000;
    // Each row pairs a language with the wording of its duration, where %1 takes the number of
    // hours. A further language needs a row of its own to be covered.
    const struct {
        const char16_t *language;
        const char16_t *hours;
    } cases[] = {{u"en", u"%1 hours"}, {u"fr", u"%1 heures"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.language).toStdString());
        const QString language = QString::fromUtf16(c.language);
        QString policy;
        const QJsonObject document = documents.document(language, QStringLiteral("privacy"));
        for (const QJsonValue &section : document.value(QStringLiteral("sections")).toArray()) {
            for (const QJsonValue &paragraph : section[QStringLiteral("paragraphs")].toArray()) {
                // The line break keeps paragraphs apart: "24" at the end of one and "hours" at the
                // start of the next do not join into the phrase searched for below.
                policy += paragraph.toString() + QLatin1Char('\n');
            }
        }
        const QString appText = lookupAppLocalizations(language)->privacy_policy_content(QStringLiteral("2026"));
        for (const qint64 hours : {postHours, alertHours}) {
            // One phrase, built from the constant, is searched for in both texts. Changing a
            // lifetime therefore fails this test until the app text and the policy are both
            // updated, in each language.
            const QString phrase = QString::fromUtf16(c.hours).arg(hours);
            EXPECT_TRUE(appText.contains(phrase)) << phrase.toStdString();
            EXPECT_TRUE(policy.contains(phrase)) << phrase.toStdString();
        }
    }
}

// Apart from the first two, the cases take the valid shipped file and damage one spot, so the path
// in the message must name exactly that spot. The path starts at "$", the root, which is also what
// is reported when the root itself is unusable.
TEST(LegalDocumentsFile, AnyMissingOrMistypedMemberFailsTheWholeLoad)
{
    const QJsonObject shipped = QJsonDocument::fromJson(shippedFile()).object();
    // Edits a copy, so the cases do not affect each other: `shipped` stays whole for the next one.
    const auto without = [&](const std::function<void(QJsonObject &)> &edit) {
        QJsonObject copy = shipped;
        edit(copy);
        return QJsonDocument(copy).toJson();
    };
    // toObject() returns a copy, so each changed level has to be written back into its parent,
    // innermost first. Without the last two assignments the edit would be lost and the case would
    // parse without error.
    const auto editDocument = [](QJsonObject &root, const char *language, const char *key,
                                 const std::function<void(QJsonObject &)> &edit) {
        QJsonObject byKey = root[QLatin1String(language)].toObject();
        QJsonObject document = byKey[QLatin1String(key)].toObject();
        edit(document);
        byKey[QLatin1String(key)] = document;
        root[QLatin1String(language)] = byKey;
    };
    const struct {
        const char *name;
        QByteArray bytes;
        const char *error;
    } cases[] = {
        {"not json", "{", "Invalid legal documents: $"},
        {"an array", "[]", "Invalid legal documents: $"},
        {"no French", without([](QJsonObject &r) { r.remove(QStringLiteral("fr")); }), "Invalid legal documents: $.fr"},
        {"no legal notice in English",
         without([&](QJsonObject &r) {
             QJsonObject en = r[QStringLiteral("en")].toObject();
             en.remove(QStringLiteral("legal"));
             r[QStringLiteral("en")] = en;
         }),
         "Invalid legal documents: $.en.legal"},
        {"a document without intro",
         without([&](QJsonObject &r) {
             editDocument(r, "fr", "terms", [](QJsonObject &d) { d.remove(QStringLiteral("intro")); });
         }),
         "Invalid legal documents: $.fr.terms.intro"},
        {"a numeric title",
         without([&](QJsonObject &r) {
             // The member is present but holds a number, so this case covers the type check where
             // the previous one covers absence.
             editDocument(r, "en", "privacy", [](QJsonObject &d) { d[QStringLiteral("title")] = 3; });
         }),
         "Invalid legal documents: $.en.privacy.title"},
        {"a section without links",
         without([&](QJsonObject &r) {
             editDocument(r, "en", "terms", [](QJsonObject &d) {
                 QJsonArray sections = d[QStringLiteral("sections")].toArray();
                 QJsonObject first = sections.at(0).toObject();
                 first.remove(QStringLiteral("links"));
                 // The section goes back into the array and the array into the document;
                 // editDocument writes back the two outer levels. Sections count from 0 in the
                 // reported path, hence sections[0].
                 sections[0] = first;
                 d[QStringLiteral("sections")] = sections;
             });
         }),
         "Invalid legal documents: $.en.terms.sections[0].links"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseError(c.bytes), QString::fromLatin1(c.error)) << c.name;
    }
}

TEST(LegalDocumentsDecisions, LinksLanguagesAndTheWebVersion)
{
    EXPECT_EQ(legalDocumentLink(QStringLiteral("/legal/")), QStringLiteral("legal"));
    EXPECT_EQ(legalDocumentLink(QStringLiteral("/terms/")), QStringLiteral("terms"));
    // A document link needs both slashes and a known name between them: "/legal" lacks the last
    // slash, "legal/" the first, and "/foo/" names no document. A full web address is refused even
    // when its path would match.
    for (const char *other : {"/legal", "/foo/", "legal/", "/legal/x", "https://example.org/legal/"}) {
        EXPECT_FALSE(legalDocumentLink(QString::fromLatin1(other)).has_value()) << other;
    }
    EXPECT_EQ(legalLanguageFor(QStringLiteral("fr")), QStringLiteral("fr"));
    // The language part of the locale decides, so "fr_CA" gives "fr". Locales without a
    // translation of the documents, such as German and Arabic, fall back to English.
    EXPECT_EQ(legalLanguageFor(QStringLiteral("fr_CA")), QStringLiteral("fr"));
    EXPECT_EQ(legalLanguageFor(QStringLiteral("de_DE")), QStringLiteral("en"));
    EXPECT_EQ(legalLanguageFor(QStringLiteral("ar")), QStringLiteral("en"));
    EXPECT_EQ(legalWebsiteUrl(QStringLiteral("fr"), QStringLiteral("privacy")).toString(),
              QStringLiteral(WENDL_PROJECT_WEBSITE "/fr/privacy/"));
}

// Holds what a page model is attached to. `state` is declared before `ui` because AppUi is
// constructed from it.
struct LegalModelTest : ::testing::Test {
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    RecordingMessenger messenger;
    std::shared_ptr<FakeAssetBundle> assets = std::make_shared<FakeAssetBundle>();
    std::shared_ptr<FakeUrlLauncher> launcher = std::make_shared<FakeUrlLauncher>();

    LegalModelTest()
    {
        state.setResumed(true);
        ui->attachMessenger(&messenger);
        assets->put(QString::fromLatin1(kLegalDocumentsAsset), shippedFile());
        // Only https is accepted, so a path such as "/foo/", which has no scheme, is refused and
        // leads to an error message.
        launcher->handledSchemes = {QStringLiteral("https")};
    }

    // Follows the page's order: attach, choose the document, load. run() waits for the load, so
    // the model returned has either loaded or failed. It attaches whatever `assets` and `launcher`
    // hold at the time of the call, so a test can replace them beforehand.
    std::unique_ptr<LegalDocumentsPageModel> open(const QString &document, const QString &locale)
    {
        auto model = std::make_unique<LegalDocumentsPageModel>();
        model->attach(assets, launcher, ui, locale);
        model->setDocument(document);
        run(model->load());
        return model;
    }
};

TEST_F(LegalModelTest, TheLocalePicksTheLanguageUntilTheUserDoesForThisOpeningOnly)
{
    std::unique_ptr<LegalDocumentsPageModel> page = open(QStringLiteral("privacy"), QStringLiteral("fr_FR"));
    EXPECT_EQ(page->language(), QStringLiteral("fr"));
    EXPECT_EQ(page->title(), QStringLiteral("Politique de confidentialité"));
    // The key is made of the document and the language, so it changes with either. The screen
    // tests look up an item by the same kind of name.
    EXPECT_EQ(page->listKey(), QStringLiteral("legal-privacy-fr"));

    page->selectLanguage(QStringLiteral("en"));
    // Changing the document must not fall back to the locale's language. The choice lives in the
    // model, which is why a newly opened one below starts in French again.
    page->setDocument(QStringLiteral("terms"));
    EXPECT_EQ(page->language(), QStringLiteral("en"));
    EXPECT_EQ(page->title(), QStringLiteral("Terms of use"));

    // Reopened: the locale's language again.
    EXPECT_EQ(open(QStringLiteral("terms"), QStringLiteral("fr_FR"))->language(), QStringLiteral("fr"));
    EXPECT_EQ(open(QStringLiteral("privacy"), QStringLiteral("de"))->title(), QStringLiteral("Privacy Policy"));
}

TEST_F(LegalModelTest, DocumentLinksSwitchInPlaceAndOthersGoToTheLauncher)
{
    std::unique_ptr<LegalDocumentsPageModel> page = open(QStringLiteral("terms"), QStringLiteral("en"));
    run(page->openLink(QStringLiteral("/legal/")));
    EXPECT_EQ(page->document(), QStringLiteral("legal"));
    // `attempts` also holds addresses the launcher refused, as the end of this test shows, so an
    // empty list means it was not asked at all.
    EXPECT_TRUE(launcher->attempts.empty());

    run(page->openLink(QStringLiteral("https://example.org/x")));
    ASSERT_EQ(launcher->launched.size(), 1u);
    EXPECT_TRUE(messenger.texts.isEmpty());

    // "/legal" and "/foo/" are no document links: the launcher refuses them.
    run(page->openLink(QStringLiteral("/legal")));
    run(page->openLink(QStringLiteral("/foo/")));
    EXPECT_EQ(page->document(), QStringLiteral("legal"));
    // Each refusal gives a message of its own, even when the wording repeats, and the document
    // shown stays as it was.
    EXPECT_EQ(messenger.texts, QStringList({kGeneric, kGeneric}));

    // A refusing launcher for the web version.
    launcher->handledSchemes.clear();
    page->openWebsite();
    // openWebsite() is not passed to run(), so the event loop has to be given time to finish the
    // launch and its error message before the checks.
    settle();
    ASSERT_FALSE(launcher->attempts.empty());
    // The address follows what the page shows now: English from the locale and "legal" from the
    // link opened earlier, not the document it was opened on.
    EXPECT_EQ(launcher->attempts.back().toString(), QStringLiteral(WENDL_PROJECT_WEBSITE "/en/legal/"));
    EXPECT_EQ(messenger.texts.size(), 3);
    EXPECT_EQ(page->document(), QStringLiteral("legal"));
}

TEST_F(LegalModelTest, AMissingOrBrokenFileFailsTheLoad)
{
    // An empty bundle, so the first load finds no asset at all. It is replaced before open(),
    // which attaches the current one.
    assets = std::make_shared<FakeAssetBundle>();
    EXPECT_TRUE(open(QStringLiteral("terms"), QStringLiteral("en"))->failed());
    // Valid JSON with an array as its root: the load must fail on the shape of the data, not only
    // on text that cannot be read as JSON.
    assets->put(QString::fromLatin1(kLegalDocumentsAsset), "[1, 2]");
    EXPECT_TRUE(open(QStringLiteral("terms"), QStringLiteral("en"))->failed());
    std::unique_ptr<LegalDocumentsPageModel> page = open(QStringLiteral("terms"), QStringLiteral("en"));
    // A failed model offers no partial content.
    EXPECT_TRUE(page->title().isEmpty());
    EXPECT_TRUE(page->sections().isEmpty());
}

// Adds a real window to the model fixture and registers the same fakes as services, so the pushed
// page and the test see the same launcher and messages.
struct LegalScreenTest : LegalModelTest {
    AppServices services;
    std::unique_ptr<AppServiceContext> scope;
    wendloper::test::StackWindow screen;

    LegalScreenTest()
    {
        services.add(ui);
        // The page gets its bundle through the services from here on. A screen test has to change
        // the content of this bundle with put(); assigning a new one to `assets` would not reach
        // the page.
        services.add<AssetBundle>(assets);
        services.add<UrlLauncher>(launcher);
        scope = std::make_unique<AppServiceContext>(services);
    }
    ~LegalScreenTest() override
    {
        // The window goes first, as its page still uses the services that are reset next.
        screen.unmount();
        run(services.reset());
    }
    // The page pushed on `document` in `locale`, once loaded.
    LegalDocumentsPageModel *push(const QString &document, const char16_t *locale)
    {
        // The window starts without page content of its own, and the documents are then opened
        // through the same AppUi that the window was given.
        screen.mount(*scope, QByteArray(), locale, ui.get());
        openLegalDocuments(*ui, document);
        // Waits in three steps, each up to 10 seconds: for the model to exist, for its load to
        // end, and for the transition. EXPECT does not stop the function, so the result can be
        // null and callers assert it first.
        const bool shown = wendl::test::waitInEventLoop([&] { return screen.object("legalDocumentsModel") != nullptr; }, 10000);
        EXPECT_TRUE(shown);
        auto *model = qobject_cast<LegalDocumentsPageModel *>(screen.object("legalDocumentsModel"));
        EXPECT_TRUE(model && wendl::test::waitInEventLoop([&] { return !model->loading(); }, 10000));
        // The push's transition has ended.
        EXPECT_TRUE(wendl::test::waitInEventLoop([&] { return !screen.pushing(); }, 10000));
        settle();
        return model;
    }
};

TEST_F(LegalScreenTest, TheFrenchPolicyWithItsChipsAndTheFrenchChipSelected)
{
    LegalDocumentsPageModel *model = push(QStringLiteral("privacy"), u"fr");
    ASSERT_TRUE(model);
    QQuickItem *title = screen.item("legal-document-title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Politique de confidentialité"));
    EXPECT_TRUE(screen.item("legal-language-fr")->property("selected").toBool());
    EXPECT_FALSE(screen.item("legal-language-en")->property("selected").toBool());
    EXPECT_TRUE(screen.item("legal-chip-privacy")->property("selected").toBool());
    EXPECT_TRUE(screen.item("legal-privacy-fr"));
    screen.grab(QStringLiteral("legal-documents-fr.png"));

    // English, then another document: English stays.
    QMetaObject::invokeMethod(screen.item("legal-language-en"), "clicked");
    // Invoking the signal acts as a click without needing the chip's position on screen.
    QMetaObject::invokeMethod(screen.item("legal-chip-terms"), "clicked");
    settle();
    EXPECT_TRUE(screen.item("legal-terms-en"));
    // `title` was looked up before the two clicks, so this also shows that the same item takes the
    // new text instead of being replaced.
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Terms of use"));
}

TEST_F(LegalScreenTest, InArabicTheDocumentStillReadsLeftToRight)
{
    ASSERT_TRUE(push(QStringLiteral("terms"), u"ar"));
    QQuickItem *title = screen.item("legal-document-title");
    ASSERT_TRUE(title);
    // The effective alignment includes any mirroring by the layout direction; the plain
    // horizontalAlignment would read left even if the text were drawn on the right.
    EXPECT_EQ(title->property("effectiveHorizontalAlignment").toInt(), int(Qt::AlignLeft));
    // Arabic has no version of the documents, so the English one is shown inside the mirrored app.
    EXPECT_TRUE(screen.item("legal-terms-en"));
    screen.grab(QStringLiteral("legal-documents-ar.png"));
}

TEST_F(LegalScreenTest, AFileWithoutIntroShowsOnlyTheGenericError)
{
    QJsonObject root = QJsonDocument::fromJson(shippedFile()).object();
    QJsonObject en = root[QStringLiteral("en")].toObject();
    QJsonObject terms = en[QStringLiteral("terms")].toObject();
    terms.remove(QStringLiteral("intro"));
    en[QStringLiteral("terms")] = terms;
    root[QStringLiteral("en")] = en;
    // Put in place before push(), since the page loads the file as it opens.
    assets->put(QString::fromLatin1(kLegalDocumentsAsset), QJsonDocument(root).toJson());
    LegalDocumentsPageModel *model = push(QStringLiteral("terms"), u"en");
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->failed());
    QQuickItem *error = screen.item("legal-error");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->property("text").toString(), kGeneric);
    // Holds whether the chips are not created or merely hidden; the first operand also guards the
    // call on a null item.
    EXPECT_FALSE(screen.item("legal-chip-terms") && screen.item("legal-chip-terms")->isVisible());
}

} // namespace
