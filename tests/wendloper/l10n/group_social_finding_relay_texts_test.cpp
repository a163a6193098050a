// Shapes of the group, public area, social, Bitchat, baby monitor, finding and relay texts in the
// Hebrew, Hindi, Hungarian, Indonesian, Italian, Japanese, Georgian, Korean, Malagasy, Marathi and
// Malay classes: plural forms, argument places, numbers, names and the texts other devices show.
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/app_localizations_locales.h"
#include "controller/locale_controller.h"

#include <gtest/gtest.h>

#include <QSet>

#include <algorithm>

using namespace wendloper;

namespace {

// Checks eleven catalogues by the shape of their texts more than by full wording: where a number
// stands, whether two counts share a form, which marks close a text. Tests loop over this list or
// over a table with one row per language, build each catalogue with createCatalogue and then treat
// single languages separately. Two counts are compared by replacing the digit in one text and
// expecting the other. Only the Bitchat room texts are pinned word for word, and the last test
// reaches beyond this list to 45 locales.
const QStringList locales = QStringLiteral("he hi hu id it ja ka ko mg mr ms").split(u' ');

// QChar::isDigit accepts decimal digits of any script, so a Devanagari १ counts as well as an
// ASCII 1.
bool hasDigit(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

// How a count key writes its forms in one locale.
struct CountShape {
    const char *locale;
    bool unreadOneIsOther;   // groupUnreadCount(1) and (5) read the same apart from the number
    bool relayOneHasDigit;   // areaRelayCount(1) writes the number
    bool relayOneIsOther;    // areaRelayCount(1) and (5) read the same apart from the number
};

} // namespace

TEST(FeatureTexts, CountKeysGiveEachLocaleItsForms)
{
    // Hungarian, for example, uses one form for unread messages, but says "one" in words for a
    // single relay and therefore has a separate form there. Marathi is the other way round: its
    // unread forms differ, while its relay text is the same apart from the number.
    const CountShape shapes[] = {
        {"he", false, true, false},  {"hi", true, true, true},  {"hu", true, false, false},
        {"id", true, true, true},    {"it", false, false, false}, {"ja", true, true, true},
        {"ka", true, false, false},  {"ko", true, true, true},  {"mg", true, false, false},
        {"mr", false, true, true},   {"ms", true, true, true},
    };
    for (const CountShape &shape : shapes) {
        SCOPED_TRACE(shape.locale);
        const auto texts = l10n::createCatalogue(QString::fromLatin1(shape.locale));
        // The unread text shows its number in Western digits for each of these counts, even for 1,
        // where the relay text may use a word.
        for (const qint64 n : {0, 1, 2, 3, 5, 11, 101}) {
            EXPECT_TRUE(texts->groupUnreadCount(n).contains(QString::number(n))) << n;
        }
        // replace() changes the string in place, so it works on a local copy. That is also why the
        // failure message asks the catalogue again for the text of 1.
        QString unreadOne = texts->groupUnreadCount(1);
        // If both counts share a form, turning 1 into 5 gives exactly the text of 5. With separate
        // forms some other word still differs, and the comparison yields false. Both outcomes are
        // checked against the row.
        EXPECT_EQ(unreadOne.replace(u'1', u'5') == texts->groupUnreadCount(5), shape.unreadOneIsOther)
            << texts->groupUnreadCount(1).toStdString();

        const QString relayOne = texts->areaRelayCount(1);
        EXPECT_EQ(hasDigit(relayOne), shape.relayOneHasDigit) << relayOne.toStdString();
        // A second copy keeps relayOne unchanged for the failure message.
        QString relayAsFive = relayOne;
        EXPECT_EQ(relayAsFive.replace(u'1', u'5') == texts->areaRelayCount(5), shape.relayOneIsOther)
            << relayOne.toStdString();
        // The count 1 is left out because Hungarian, Italian, Georgian and Malagasy write it
        // without a digit.
        for (const qint64 n : {0, 2, 3, 5, 21}) {
            EXPECT_TRUE(texts->areaRelayCount(n).contains(QString::number(n))) << n;
        }
    }
    // Hebrew: two reads as the plural, which differs from the singular.
    const auto he = l10n::createCatalogue(u"he");
    // After the digit is swapped, 2 equals 3 only when both use the same form, so a dual form
    // added to Hebrew would fail here.
    EXPECT_EQ(QString(he->groupUnreadCount(2)).replace(u'2', u'3'), he->groupUnreadCount(3));
    EXPECT_EQ(QString(he->areaRelayCount(2)).replace(u'2', u'3'), he->areaRelayCount(3));
    // Hindi and Marathi: a label, ": " and the count.
    for (const char *name : {"hi", "mr"}) {
        EXPECT_TRUE(l10n::createCatalogue(QString::fromLatin1(name))->areaRelayCount(7).endsWith(u": 7")) << name;
    }
    // Malagasy counts 0 as one, but the one form says "one" in words and serves 1 only.
    EXPECT_TRUE(l10n::createCatalogue(u"mg")->areaRelayCount(0).contains(u'0'));
}

TEST(FeatureTexts, AgeUpdateAndMomentArgumentsStandWhereTheLanguagePutsThem)
{
    // In these languages a word stands before the age; in the others the text begins with the
    // number.
    const QSet<QString> labelFirst = {QStringLiteral("he"), QStringLiteral("hi"), QStringLiteral("id"),
                                      QStringLiteral("mr")};
    // Hindi, Indonesian and Marathi also put a word after the number, so the age may not end the
    // text. Hebrew puts a word first too, but its ending is not checked.
    const QSet<QString> yearsAfter = {QStringLiteral("hi"), QStringLiteral("id"), QStringLiteral("mr")};
    for (const QString &locale : locales) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = l10n::createCatalogue(locale);

        const QString age = texts->peerAge(QVariant(30));
        EXPECT_EQ(age.startsWith(u"30"), !labelFirst.contains(locale)) << age.toStdString();
        if (yearsAfter.contains(locale)) {
            EXPECT_FALSE(age.endsWith(u"30")) << age.toStdString();
        }
        // Japanese and Korean attach the counter directly to the number, so no space may follow
        // the 30.
        if (locale == u"ja" || locale == u"ko") {
            EXPECT_FALSE(age.startsWith(u"30 ")) << age.toStdString();
        }

        const QString update = texts->updateFallback(QStringLiteral("x"));
        // Japanese uses the full-width colon with no space after it; the other ten use an ASCII
        // colon and a space.
        EXPECT_TRUE(update.endsWith(locale == u"ja" ? QStringLiteral("：x") : QStringLiteral(": x")))
            << update.toStdString();

        const QString mode = texts->sociableModeTitle();
        // The name of the mode is passed in as an argument. Finding it exactly once shows that it
        // was inserted, and that the translation doesn't also spell it out itself.
        EXPECT_EQ(texts->momentModeRequired(mode).count(mode), 1);
        EXPECT_TRUE(texts->sociableModeUnavailable().contains(u"Wendloper"));
    }

    // The callable hands out the method of the catalogue it was taken from.
    LocaleController scope;
    scope.setLocale(AppLocale(u"ja"));
    // Taken before the switch to Hebrew, this callable must go on answering in Japanese, while one
    // taken after the switch answers in Hebrew.
    const auto japanese = scope.catalogue()->peerAge();
    scope.setLocale(AppLocale(u"he"));
    EXPECT_EQ(japanese(30), l10n::createCatalogue(u"ja")->peerAge(30));
    EXPECT_EQ(scope.catalogue()->peerAge()(30), l10n::createCatalogue(u"he")->peerAge(30));
}

TEST(FeatureTexts, ProfileChoicesNumbersAndNamesOfTheSocialTexts)
{
    for (const QString &locale : locales) {
        SCOPED_TRACE(locale.toStdString());
        const auto t = l10n::createCatalogue(locale);
        // The choices of one profile field must tell themselves apart.
        const QList<QStringList> fields = {
            {t->socialProfileAvailable(), t->socialProfileBusy(), t->socialProfileDoNotDisturb()},
            {t->socialProfileOneHour(), t->socialProfileToday(), t->socialProfileUntilChanged()},
            {t->socialProfileEveryone(), t->socialProfileContacts(), t->socialProfileNobody()},
            {t->socialProfileColorBlue(), t->socialProfileColorGreen(), t->socialProfileColorGrey(),
             t->socialProfileColorTeal(), t->socialProfileColorViolet()},
            {t->socialProfileInterestCarpooling(), t->socialProfileInterestConversation(),
             t->socialProfileInterestCooking(), t->socialProfileInterestGames(), t->socialProfileInterestHiking(),
             t->socialProfileInterestMusic(), t->socialProfileInterestPhotography(), t->socialProfileInterestSport(),
             t->socialProfileInterestStudies(), t->socialProfileInterestTravel(),
             t->socialProfileInterestVolunteering()},
        };
        for (const QStringList &choices : fields) {
            // The set drops duplicates, so its size falls below that of the list as soon as two
            // choices read the same. The joined list in the failure message shows which ones.
            EXPECT_EQ(QSet<QString>(choices.begin(), choices.end()).size(), choices.size()) << choices.join(u'|').toStdString();
        }
        EXPECT_TRUE(t->groupChooseMembers().contains(u"15"));
        EXPECT_TRUE(t->groupMembersCount(15).contains(u"15"));
        EXPECT_TRUE(t->areaTooLong().contains(u"UTF-8"));
    }
    const auto mr = l10n::createCatalogue(u"mr");
    // Marathi writes the numbers fixed in these texts with Devanagari digits: १८ is 18, ३ is 3, ६
    // is 6 and २ is 2. An inserted count stays Western, as groupMembersCount(15) shows above, and
    // so does the fixed 15 in groupChooseMembers.
    EXPECT_TRUE(mr->socialProfileAgePublicAt18().contains(u"१८"));
    EXPECT_TRUE(mr->talkiePublicHint().contains(u"३"));
    EXPECT_TRUE(mr->areaAlertNotice().contains(u"६") && mr->areaAlertNotice().contains(u"२"));
    for (const char *name : {"ja", "ko"}) {
        EXPECT_TRUE(l10n::createCatalogue(QString::fromLatin1(name))->bitchatExternalNotice().contains(u"Wendloper"))
            << name;
    }
}

// Bitchat peers read these as room text, so they are pinned.
TEST(FeatureTexts, BitchatSosRoomTextsArePinned)
{
    // Complete texts are compared, so even a changed space, hyphen or apostrophe fails; the
    // Malagasy row, for instance, needs the curly ’ in "amin’ny".
    const struct {
        const char *locale;
        const char16_t *ended;
        const char16_t *relayed;
    } rows[] = {
        {"he", u"קריאת SOS הסתיימה", u"קריאת SOS שהועברה מ-Wendloper"},
        {"hi", u"SOS समाप्त", u"Wendloper से आगे भेजा गया SOS"},
        {"hu", u"Az SOS véget ért", u"A Wendloperből továbbított SOS"},
        {"id", u"SOS berakhir", u"SOS diteruskan dari Wendloper"},
        {"it", u"SOS terminato", u"SOS inoltrato da Wendloper"},
        {"ja", u"SOS終了", u"Wendloperから転送されたSOS"},
        {"ka", u"SOS დასრულდა", u"Wendloper-იდან გადმოგზავნილი SOS"},
        {"ko", u"SOS 종료", u"Wendloper에서 전달된 SOS"},
        {"mg", u"Vita ny SOS", u"SOS nampitaina avy amin’ny Wendloper"},
        {"mr", u"SOS संपला", u"Wendloper वरून पुढे पाठवलेला SOS"},
        {"ms", u"SOS tamat", u"SOS disampaikan daripada Wendloper"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.locale);
        const auto texts = l10n::createCatalogue(QString::fromLatin1(row.locale));
        EXPECT_EQ(texts->bitchatSosEnded(), QString::fromUtf16(row.ended));
        EXPECT_EQ(texts->bitchatSosRelayed(), QString::fromUtf16(row.relayed));
    }
}

TEST(FeatureTexts, ProgressRelayAndFindingTextsKeepTheirMarksAndShapes)
{
    for (const QString &locale : locales) {
        SCOPED_TRACE(locale.toStdString());
        const auto t = l10n::createCatalogue(locale);
        // A text that reports work in progress ends in one ellipsis character, with no space
        // before it and no run of three dots anywhere.
        for (const QString &progress :
             {t->babyMonitorVideoWaiting(), t->babyMonitorRecordVerifying(), t->findingSearchWaiting(),
              t->findingPointLocating(), t->babyMonitorStopping(), t->babyMonitorRecordPreparing(),
              t->findingWorking()}) {
            EXPECT_TRUE(progress.endsWith(u'\u2026')) << progress.toStdString();
            EXPECT_EQ(progress.count(u'\u2026'), 1) << progress.toStdString();
            // chopped(1) removes the ellipsis, so this looks at the character just before it.
            EXPECT_FALSE(progress.chopped(1).endsWith(u' ')) << progress.toStdString();
            EXPECT_FALSE(progress.contains(QStringLiteral("..."))) << progress.toStdString();
        }
        // The middle dot with a space on either side divides the notification into two parts, so
        // it may occur only once.
        EXPECT_EQ(t->relayModeNotification().count(QStringLiteral(" \u00B7 ")), 1);
        EXPECT_TRUE(t->relayModeDesktopHint().contains(u"Wendloper"));
        EXPECT_TRUE(t->findingPreciseTitle().contains(u"UWB"));

        // The waiting counter keeps its words for every number it is given.
        QString five = t->relayModeStorage(QStringLiteral("5"));
        EXPECT_EQ(five.replace(u'5', u'1'), t->relayModeStorage(QStringLiteral("1")));
    }
    const struct {
        // Hungarian adds its ending directly, Georgian joins it with a hyphen, and Japanese and
        // Korean attach a particle without a space.
        const char *locale;
        const char16_t *joined;  // how the product name meets its ending or particle
    } names[] = {{"hu", u"Wendloperet"}, {"ja", u"Wendloperを"}, {"ka", u"Wendloper-"}, {"ko", u"Wendloper을"}};
    for (const auto &name : names) {
        EXPECT_TRUE(l10n::createCatalogue(QString::fromLatin1(name.locale))->relayModeDesktopHint().contains(
            QString::fromUtf16(name.joined)))
            << name.locale;
    }
    // A letter in place of digits makes it plain where the argument lands, because it can't be
    // confused with a number in the translation.
    const QString n = QStringLiteral("N");
    EXPECT_TRUE(l10n::createCatalogue(u"hu")->relayModeStorage(n).endsWith(u": N"));
    EXPECT_TRUE(l10n::createCatalogue(u"ka")->relayModeStorage(n).endsWith(u": N"));
    // Japanese needs the full-width colon and places the counter 件 directly after the number.
    EXPECT_TRUE(l10n::createCatalogue(u"ja")->relayModeStorage(n).endsWith(u"：N件"));
    const QString korean = l10n::createCatalogue(u"ko")->relayModeStorage(n);
    EXPECT_TRUE(korean.contains(u" N") && !korean.endsWith(u'N')) << "a label, the number and a counter";
    const QStringList malagasy = l10n::createCatalogue(u"mg")->relayModeStorage(n).split(u' ');
    // At least three words are required, so the number has text after it as well as before it; the
    // check also protects the access to the second word.
    ASSERT_GE(malagasy.size(), 3);
    EXPECT_EQ(malagasy.at(1), n) << "the number after the first word";
}

// The lost alert leaves the device as "SOS", a line break and this one message.
TEST(FeatureTexts, LostMessageIsOneLineWithoutItsOwnSos)
{
    // The names are written out, variants included, and not taken from supportedLocales(), so a
    // new locale has to be added here by hand to be covered.
    const QStringList all = QStringLiteral("ar bn cs de el en es fa fi fil fr he hi hu id it ja ka ko mg mr ms my nb "
                                           "ne nl pa pa_Arab pl pt pt_BR ro ru sv sw ta te th tr uk ur vi zh zh_CN zh_TW")
                                .split(u' ');
    for (const QString &locale : all) {
        const auto texts = l10n::createCatalogue(locale);
        // A null catalogue ends the test here, before the message is read through it.
        ASSERT_TRUE(texts) << locale.toStdString();
        const QString message = texts->findingLostMessage();
        EXPECT_FALSE(message.isEmpty()) << locale.toStdString();
        // Carriage return and line feed are both refused, since either would split the alert into
        // more lines than the one break placed after "SOS".
        EXPECT_FALSE(message.contains(u'\n') || message.contains(u'\r')) << locale.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("SOS"))) << locale.toStdString();
    }
    // The apostrophe in "don't" is the straight ASCII one; a curly one would fail.
    EXPECT_TRUE(l10n::createCatalogue(u"en")->findingLostMessage().contains(QStringLiteral("don't")));
}
