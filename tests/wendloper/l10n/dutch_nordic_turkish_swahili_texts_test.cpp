// The Dutch, Swedish, Norwegian, Turkish and Swahili texts whose words, numbers and quotes are fixed.
#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/app_localizations_locales.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Checks fixed words, digits and punctuation in the nl, sv, nb, tr and sw catalogues. The helper
// builds a catalogue directly from its name, so no language mapping takes part until the last
// test, which starts from a platform locale and goes through systemLocalizations. Where the
// wording is settled the whole text is compared; elsewhere only the part that matters is, such as
// an ending, a quoted name or a number. Expected texts are UTF-8 and must be read with fromUtf8,
// since fromLatin1 would garble letters such as å or ş.
std::shared_ptr<const AppLocalizations> catalogue(const char *name)
{
    return l10n::createCatalogue(QString::fromLatin1(name));
}

// The names serve both createCatalogue and the lookup in the table of number words below, so they
// must be spelled as catalogue names.
const QStringList fiveLocales = QStringLiteral("nl sv nb tr sw").split(u' ');

} // namespace

// The noun agrees with the total: Norwegian 1 of 5 ends in "5 kontakter", although 1 alone would
// call for the singular. Swedish 0 of 1 shows the reverse, a singular with nothing received.
TEST(DutchNordicTurkishSwahiliTexts, ProgressSelectsItsFormByTheTotal)
{
    struct Case {
        const char *locale;
        qint64 received;
        qint64 total;
        const char *text;
        // True compares the complete text; false compares only its ending, which holds the total
        // and the noun.
        bool whole;
    };
    const Case cases[] = {
        {"nb", 1, 1, "Mottatt av 1 av 1 kontakt", true},     {"nb", 1, 5, "5 kontakter", false},
        {"nl", 1, 1, "Ontvangen door 1 van 1 contact", true}, {"nl", 1, 5, "5 contacten", false},
        {"sv", 0, 1, "Mottaget av 0 av 1 kontakt", true},    {"sv", 1, 3, "3 kontakter", false},
    };
    for (const Case &c : cases) {
        const QString text = catalogue(c.locale)->sosReceivedProgress(c.received, c.total);
        if (c.whole) {
            EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.locale;
        } else {
            EXPECT_TRUE(text.endsWith(QString::fromUtf8(c.text))) << c.locale << ": " << text.toStdString();
        }
    }
}

TEST(DutchNordicTurkishSwahiliTexts, NameTheForbiddenCharacterAndTheUnsentMessage)
{
    EXPECT_EQ(catalogue("nb")->character_not_allowed(), u"Tegnet \"|\" er ikke tillatt.");
    EXPECT_EQ(catalogue("nl")->character_not_allowed(), u"Het teken \"|\" is niet toegestaan.");
    EXPECT_EQ(catalogue("sw")->character_not_allowed(), u"Herufi \"|\" hairuhusiwi.");
    // Turkish puts the character first and the sentence after it, so the beginning and the ending
    // are checked separately. The other languages here name the character inside the sentence.
    const QString turkish = catalogue("tr")->character_not_allowed();
    EXPECT_TRUE(turkish.startsWith(QStringLiteral("\"|\"")) && turkish.endsWith(QStringLiteral(" karakterine izin verilmiyor.")))
        << turkish.toStdString();
    EXPECT_EQ(catalogue("nb")->message_not_sent(), u"Meldingen ble ikke sendt. Frakoblet akkurat nå.");
    // Exactly one line break splits the message in these three languages, whereas the Norwegian
    // text above stays on one line.
    for (const char *twoLines : {"nl", "tr", "sw"}) {
        EXPECT_EQ(catalogue(twoLines)->message_not_sent().count(u'\n'), 1) << twoLines;
    }
}

TEST(DutchNordicTurkishSwahiliTexts, SentencesQuoteTheNamesOfTheirScreensAndChoices)
{
    struct Names {
        const char *locale;
        const char *area;
        const char *sociable;
        const char *everyone;
        // The marks follow each language: Swedish uses the same ” on both sides, Norwegian uses «
        // and », and Dutch uses single marks.
        const char *open;
        const char *close;
    };
    const Names table[] = {
        {"nl", "Om mij heen", "Sociale modus", "Iedereen", "‘", "’"},
        {"sv", "Runt mig", "Socialt läge", "Alla", "”", "”"},
        {"nb", "Rundt meg", "Sosial modus", "Alle", "«", "»"},
        {"tr", "Çevremde", "Sosyal mod", "Herkes", "“", "”"},
        {"sw", "Karibu nami", "Hali ya kijamii", "Kila mtu", "“", "”"},
    };
    for (const Names &n : table) {
        SCOPED_TRACE(n.locale);
        const auto texts = catalogue(n.locale);
        // The names are pinned first. The sentences below are then compared with the names read
        // from the catalogue, so renaming a screen without changing the sentence that quotes it
        // fails here.
        EXPECT_EQ(texts->areaTitle(), QString::fromUtf8(n.area));
        EXPECT_EQ(texts->sociableModeTitle(), QString::fromUtf8(n.sociable));
        EXPECT_EQ(texts->socialProfileEveryone(), QString::fromUtf8(n.everyone));
        // Builds the expected quotation from the marks of the current row, for example «Rundt meg»
        // for nb. It captures the row by reference and is used only within this pass of the loop.
        const auto quoted = [&](const QString &name) { return QString::fromUtf8(n.open) + name + QString::fromUtf8(n.close); };
        // The summary has to begin with the quoted name, while the two photo texts may carry
        // theirs anywhere.
        EXPECT_TRUE(texts->communityPublicSummary().startsWith(quoted(texts->areaTitle())))
            << texts->communityPublicSummary().toStdString();
        EXPECT_TRUE(texts->socialPublicPhotoNotice().contains(quoted(texts->socialProfileEveryone())))
            << texts->socialPublicPhotoNotice().toStdString();
        EXPECT_TRUE(texts->socialPublicPhotoModeHint().contains(quoted(texts->sociableModeTitle())))
            << texts->socialPublicPhotoModeHint().toStdString();
    }
}

TEST(DutchNordicTurkishSwahiliTexts, KeepTheProductTermsAndNumbers)
{
    using Getter = QString (AppLocalizations::*)() const;
    // Pointers to member functions let one loop call getters with the same signature. A getter
    // that takes an argument doesn't fit this type, which is why hotspotChangeMessage is checked
    // on its own.
    const Getter namingTheProduct[] = {
        &AppLocalizations::welcome_title,        &AppLocalizations::areaAlertNotice,
        &AppLocalizations::birthDateResetExplanation, &AppLocalizations::sosNoRescue,
        &AppLocalizations::bitchatSosRelayed,    &AppLocalizations::selfTestLanNone,
        &AppLocalizations::selfTestLanVisible,   &AppLocalizations::selfTestRelayNoReply,
        &AppLocalizations::inPersonUnavailable,
    };
    // Each name in fiveLocales needs an entry here. value() returns an empty string for a missing
    // key, and since any text contains the empty string, the check for the number word would prove
    // nothing.
    const QHash<QString, QString> six = {{QStringLiteral("nl"), QStringLiteral("zes")},
                                         {QStringLiteral("sv"), QStringLiteral("sex")},
                                         {QStringLiteral("nb"), QStringLiteral("seks")},
                                         {QStringLiteral("tr"), QStringLiteral("altı")},
                                         {QStringLiteral("sw"), QStringLiteral("sita")}};
    for (const QString &locale : fiveLocales) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = l10n::createCatalogue(locale);
        // shared_ptr offers no ->* operator, so the catalogue is dereferenced before the member
        // pointer is applied.
        for (Getter getter : namingTheProduct) {
            EXPECT_TRUE(((*texts).*getter)().contains(QStringLiteral("Wendloper"))) << ((*texts).*getter)().toStdString();
        }
        EXPECT_TRUE(texts->hotspotChangeMessage(QStringLiteral("Ana"), QStringLiteral("5 MiB")).contains(QStringLiteral("Wendloper")));
        EXPECT_TRUE(texts->bitchatSosPublicNotice().contains(QStringLiteral("Bitchat")));
        EXPECT_TRUE(texts->local_database().contains(QStringLiteral("SQLite")));
        EXPECT_TRUE(texts->hotspotPermissionTitle().contains(QStringLiteral("Windows")));
        EXPECT_TRUE(texts->hotspotPermissionMessage().contains(QStringLiteral("Windows")));
        for (const char *format : {"JPEG", "PNG", "GIF"}) {
            EXPECT_TRUE(texts->imagePreparationFailed().contains(QLatin1String(format))) << format;
        }
        const QString invite = texts->appInviteHint();
        // The number is written as a word, "zes" in Dutch for example, and the digit 6 must not
        // appear anywhere in the hint.
        EXPECT_TRUE(invite.contains(six.value(locale)) && !invite.contains(u'6')) << invite.toStdString();
        EXPECT_TRUE(texts->recognitionLifetimeHint().contains(QStringLiteral("24")));
        EXPECT_TRUE(texts->groupChooseMembers().contains(QStringLiteral("15")));
        // The limit has to be named exactly twice; a text that mentions it once fails.
        EXPECT_EQ(texts->largeFileUnsupported().count(QStringLiteral("32")), 2);
        // The negative bounds use the true minus sign U+2212. An ASCII hyphen in "-90" would not
        // match.
        const QString bounds = texts->locationInvalid();
        EXPECT_TRUE(bounds.contains(QStringLiteral("\u221290")) && bounds.contains(QStringLiteral("\u2212180")))
            << bounds.toStdString();
    }
    // Turkish puts its ending after an apostrophe, Norwegian and Swedish join a term with a hyphen.
    EXPECT_TRUE(catalogue("tr")->selfTestTitle().contains(QStringLiteral("Wendloper’in")));
    // The apostrophe is the curly U+2019, so a straight one in the translation fails the
    // comparison.
    EXPECT_TRUE(catalogue("tr")->bitchatNameHint().contains(QStringLiteral("Bitchat’te")));
    EXPECT_TRUE(catalogue("nb")->sosPrivateNotice().contains(QStringLiteral("SOS-en")));
    EXPECT_TRUE(catalogue("sv")->bitchatNameHint().contains(QStringLiteral("Wendloper-namn")));
    // Swahili names the unit before the number.
    EXPECT_TRUE(catalogue("sw")->momentLifetimeNotice().contains(QStringLiteral("Saa 24")));
    EXPECT_TRUE(catalogue("sw")->fifteen_minutes().contains(QStringLiteral("Dakika 15")));
}

// There is no catalogue under nn or no, so both have to resolve to nb. The platform locale is
// passed in explicitly; the locale name shows which catalogue was chosen, and one text is compared
// as well.
TEST(DutchNordicTurkishSwahiliTexts, NynorskAndNorwegianGetTheBokmalTexts)
{
    const auto bokmal = catalogue("nb");
    for (const char *platform : {"nn_NO", "no_NO"}) {
        const auto texts = systemLocalizations(std::optional<QLocale>(QLocale(QString::fromLatin1(platform))));
        EXPECT_EQ(texts->localeName(), u"nb") << platform;
        EXPECT_EQ(texts->areaTitle(), bokmal->areaTitle()) << platform;
    }
}
