// The Arabic, Bengali, Czech, German, Greek, Spanish, Persian, Finnish, Filipino and French texts
// of groups, the public area, Bitchat, the baby monitor, finding and relay mode: the shapes of
// their counted texts and the texts that leave the device.
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/app_localizations_locales.h"

#include "support/printers.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

std::shared_ptr<const AppLocalizations> catalogue(const QString &name)
{
    return l10n::createCatalogue(name);
}

// The loops over locales run through these ten names. The tables that name a locale in each row
// stand apart, so a locale added here still needs rows of its own there.
const QStringList tenLocales = QStringLiteral("ar bn cs de el es fa fi fil fr").split(u' ');

// The text with its run of ASCII digits written as #, so that two counts of one sentence compare equal.
QString shape(const QString &text)
{
    // The + takes a whole run of digits, so counts of different length give one shape: "7 x" and
    // "103 x" both become "# x". Native digits are not matched and stay as they are.
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    return QString(text).replace(digits, QStringLiteral("#"));
}

bool hasDigit(const QString &text)
{
    // QChar::isDigit accepts the decimal digits of any script, so a text meant to hold words alone
    // also fails on a native digit such as ٣.
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

using CountText = QString (AppLocalizations::*)(qint64) const;

// The counts whose texts are one sentence (same shape), listed group by group; the groups differ
// from each other; `wordOnly` groups hold no digit, the others the count itself.
struct CountGroups {
    const char *locale;
    CountText text;
    // Names the method in failure messages; the call itself goes through the member pointer above.
    const char *key;
    // The first count of a group sets the shape that the others of the group must repeat.
    std::vector<std::vector<qint64>> groups;
    // Runs parallel to `groups` and is read by the same index without a bounds check, so each row
    // needs one flag for each group.
    std::vector<bool> wordOnly;
};

} // namespace

// Two rules are checked for each row: counts of one group give the same shape, and two groups give
// different ones. A form chosen for the wrong count breaks the first rule, a form left as a copy
// of another breaks the second.
TEST(ArabicToFrenchFeatureTexts, CountedTextsSupplyTheLocalesForms)
{
    const CountText unread = &AppLocalizations::groupUnreadCount;
    const CountText relays = &AppLocalizations::areaRelayCount;
    // The rows follow the sentences, which may be fewer than the plural categories. In the Arabic
    // unread row 103 stands with 3, because the category goes by the last two digits (103 mod 100
    // = 3), while 11 to 99 and 100 to 102 are two categories that share one sentence here.
    const std::vector<CountGroups> cases = {
        {"ar", unread, "groupUnreadCount", {{0}, {1}, {2}, {3, 4, 10, 103}, {11, 50, 99, 100, 101, 102}},
         {true, true, true, false, false}},
        {"cs", unread, "groupUnreadCount", {{1}, {2, 3, 4}, {0, 5, 11, 22}}, {false, false, false}},
        {"de", unread, "groupUnreadCount", {{1}, {0, 2, 7}}, {false, false}},
        {"el", unread, "groupUnreadCount", {{1}, {0, 2, 7}}, {false, false}},
        {"es", unread, "groupUnreadCount", {{1}, {0, 2, 7}}, {false, false}},
        {"fi", unread, "groupUnreadCount", {{1}, {0, 2, 7}}, {false, false}},
        {"fr", unread, "groupUnreadCount", {{0, 1}, {2, 7}}, {false, false}},
        {"bn", unread, "groupUnreadCount", {{0, 1, 2, 7}}, {false}},
        {"fa", unread, "groupUnreadCount", {{0, 1, 2, 7}}, {false}},
        {"fil", unread, "groupUnreadCount", {{0, 1, 2, 7}}, {false}},
        {"de", relays, "areaRelayCount", {{1}, {0, 2, 7}}, {true, false}},
        {"el", relays, "areaRelayCount", {{1}, {0, 2, 7}}, {true, false}},
        {"es", relays, "areaRelayCount", {{1}, {0, 2, 7}}, {true, false}},
        {"fi", relays, "areaRelayCount", {{1}, {0, 2, 7}}, {true, false}},
        // The one form says "one" in words, so it serves the count 1 alone: 0 is counted.
        {"fr", relays, "areaRelayCount", {{1}, {0, 2, 7}}, {true, false}},
        {"cs", relays, "areaRelayCount", {{1}, {0, 2, 3, 5, 21}}, {true, false}},
        {"fa", relays, "areaRelayCount", {{0, 1}, {2, 7}}, {false, false}},
        {"fil", relays, "areaRelayCount", {{0, 1, 2, 7}}, {false}},
        {"ar", relays, "areaRelayCount", {{0, 1, 2, 3, 11, 100}}, {false}},
        {"bn", relays, "areaRelayCount", {{0, 1, 2, 7}}, {false}},
    };
    for (const CountGroups &c : cases) {
        const auto texts = catalogue(QString::fromLatin1(c.locale));
        std::vector<QString> shapes;
        for (size_t g = 0; g < c.groups.size(); ++g) {
            for (const qint64 count : c.groups[g]) {
                SCOPED_TRACE(std::string(c.locale) + " " + c.key + "(" + std::to_string(count) + ")");
                const QString text = ((*texts).*c.text)(count);
                if (c.wordOnly[g]) {
                    EXPECT_FALSE(hasDigit(text)) << text.toStdString();
                } else {
                    // QString::number writes ungrouped ASCII digits, so a count shown in native
                    // digits fails here, also for ar, bn and fa.
                    EXPECT_TRUE(text.contains(QString::number(count))) << text.toStdString();
                }
                // The first count is known by its value, so it must not stand twice in its group:
                // the second would push another shape, equal to the first, and the comparison of
                // the forms below would fail.
                if (count == c.groups[g].front()) {
                    shapes.push_back(shape(text));
                } else {
                    // The last shape belongs to the current group, since the group's first count
                    // has pushed it before any other count is reached.
                    EXPECT_EQ(shape(text), shapes.back());
                }
            }
        }
        // Compares each pair once: the five Arabic unread groups give ten comparisons, a row with
        // a single group gives none.
        for (size_t a = 0; a < shapes.size(); ++a) {
            for (size_t b = a + 1; b < shapes.size(); ++b) {
                EXPECT_NE(shapes[a], shapes[b]) << c.locale << " " << c.key << ": forms " << a << " and " << b;
            }
        }
    }
    // Arabic and Bengali name the count after a label.
    EXPECT_TRUE(catalogue(QStringLiteral("ar"))->areaRelayCount(12).endsWith(QStringLiteral(": 12")));
    EXPECT_TRUE(catalogue(QStringLiteral("bn"))->areaRelayCount(12).endsWith(QStringLiteral(": 12")));
}

TEST(ArabicToFrenchFeatureTexts, LabelsStandWhereTheLocalePutsThem)
{
    for (const QString &locale : tenLocales) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = catalogue(locale);
        const QString age = texts->peerAge(30);
        // Arabic and Bengali write the label of age first, the others the number.
        EXPECT_EQ(age.startsWith(QStringLiteral("30")), locale != u"ar" && locale != u"bn") << age.toStdString();
        EXPECT_TRUE(texts->updateFallback(QStringLiteral("x")).endsWith(locale == u"fr" ? QStringLiteral(" : x")
                                                                                         : QStringLiteral(": x")));
        // The title goes in as an argument and must come out once: none means that the argument
        // was dropped, two that the sentence also spells the title out itself.
        EXPECT_EQ(texts->momentModeRequired(texts->sociableModeTitle()).count(texts->sociableModeTitle()), 1);
        // The waiting count is a text the caller formats; the words stay for every number.
        EXPECT_EQ(shape(texts->relayModeStorage(QStringLiteral("1"))), shape(texts->relayModeStorage(QStringLiteral("5"))));
    }
    // After the label come the number in ASCII digits and its unit, with nothing behind them.
    EXPECT_TRUE(catalogue(QStringLiteral("bn"))->peerAge(30).endsWith(QStringLiteral("30 বছর")));
    for (const char *labelled : {"cs", "el", "fi"}) {
        EXPECT_TRUE(catalogue(QString::fromLatin1(labelled))->relayModeStorage(QStringLiteral("7")).endsWith(QStringLiteral(": 7")))
            << labelled;
    }
    // The storage count is handed over as text and comes out as given: the Bengali seven passed
    // here opens the sentence, with its ending joined to it.
    EXPECT_TRUE(catalogue(QStringLiteral("bn"))->relayModeStorage(QStringLiteral("৭")).startsWith(QStringLiteral("৭টি ")));
}

TEST(ArabicToFrenchFeatureTexts, NumbersKeepTheirDigitsAndNamesStayInLatin)
{
    struct Case {
        const char *locale;
        QString (AppLocalizations::*text)() const;
        // UTF-8 text that must occur somewhere in the sentence; hence fromUtf8 below, where the
        // locale name needs fromLatin1 alone.
        const char *holds;
    };
    // A row looks for one piece of text, so a sentence with two numbers takes two rows:
    // areaAlertNotice must hold both the 6 and the 2. The Arabic sentence gives its 2 as the word
    // for two minutes.
    const Case cases[] = {
        {"bn", &AppLocalizations::socialProfileAgePublicAt18, "১৮"},
        {"fa", &AppLocalizations::socialProfileAgePublicAt18, "۱۸"},
        {"ar", &AppLocalizations::talkiePublicHint, "٣"},
        {"bn", &AppLocalizations::talkiePublicHint, "৩"},
        {"fa", &AppLocalizations::talkiePublicHint, "۳"},
        {"bn", &AppLocalizations::areaAlertNotice, "৬"},
        {"bn", &AppLocalizations::areaAlertNotice, "২"},
        {"fa", &AppLocalizations::areaAlertNotice, "۶"},
        {"fa", &AppLocalizations::areaAlertNotice, "۲"},
        {"ar", &AppLocalizations::areaAlertNotice, "6"},
        {"ar", &AppLocalizations::areaAlertNotice, "دقيقتين"},
        {"bn", &AppLocalizations::groupChooseMembers, "১৫"},
        {"fa", &AppLocalizations::areaTooLong, "۲۰۴۸"},
        {"fa", &AppLocalizations::groupWaiting, "۲۴"},
        {"fa", &AppLocalizations::momentLifetimeNotice, "۲۴"},
        {"fa", &AppLocalizations::momentWithdrawalNotice, "۲۴"},
        {"fi", &AppLocalizations::relayModeDesktopHint, "Wendloperin"},
        {"bn", &AppLocalizations::relayModeDesktopHint, "Wendloper-এর"},
    };
    for (const Case &c : cases) {
        // The raw pointer from get() stays valid during the call, because the temporary shared_ptr
        // lives until the end of the full expression. Split over two statements, the catalogue
        // would have to be held in a variable.
        EXPECT_TRUE((catalogue(QString::fromLatin1(c.locale)).get()->*c.text)().contains(QString::fromUtf8(c.holds)))
            << c.locale << " " << c.holds;
    }
    // A count passed as an argument keeps ASCII digits, although the fixed 15 of
    // groupChooseMembers is written in Bengali digits in the same locale.
    EXPECT_TRUE(catalogue(QStringLiteral("bn"))->groupMembersCount(15).contains(QStringLiteral("15")));
    for (const QString &locale : tenLocales) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = catalogue(locale);
        EXPECT_TRUE(texts->sociableModeUnavailable().contains(QStringLiteral("Wendloper")));
        EXPECT_TRUE(texts->findingPreciseTitle().contains(QStringLiteral("UWB")));
        EXPECT_TRUE(texts->relayModeDesktopHint().contains(QStringLiteral("Wendloper")));
        // One separator means two parts in the notification.
        EXPECT_EQ(texts->relayModeNotification().count(QStringLiteral(" · ")), 1);
    }
}

TEST(ArabicToFrenchFeatureTexts, ChoicesOfOneProfileFieldReadApart)
{
    using Text = QString (AppLocalizations::*)() const;
    // Each inner list holds the choices compared with one another. Labels are compared within a
    // list, so two lists may share a label.
    const std::vector<std::vector<Text>> fields = {
        {&AppLocalizations::profileUnspecified, &AppLocalizations::socialProfileAvailable,
         &AppLocalizations::socialProfileBusy, &AppLocalizations::socialProfileDoNotDisturb},
        {&AppLocalizations::socialProfileInterestConversation, &AppLocalizations::socialProfileInterestMusic,
         &AppLocalizations::socialProfileInterestSport, &AppLocalizations::socialProfileInterestHiking,
         &AppLocalizations::socialProfileInterestCarpooling, &AppLocalizations::socialProfileInterestGames,
         &AppLocalizations::socialProfileInterestCooking, &AppLocalizations::socialProfileInterestPhotography,
         &AppLocalizations::socialProfileInterestStudies, &AppLocalizations::socialProfileInterestTravel,
         &AppLocalizations::socialProfileInterestVolunteering},
        {&AppLocalizations::socialProfileColorBlue, &AppLocalizations::socialProfileColorTeal,
         &AppLocalizations::socialProfileColorGreen, &AppLocalizations::socialProfileColorViolet,
         &AppLocalizations::socialProfileColorGrey},
        {&AppLocalizations::socialProfileNobody, &AppLocalizations::socialProfileContacts,
         &AppLocalizations::socialProfileEveryone},
        {&AppLocalizations::socialProfileOneHour, &AppLocalizations::socialProfileToday,
         &AppLocalizations::socialProfileUntilChanged},
    };
    for (const QString &locale : tenLocales) {
        const auto texts = catalogue(locale);
        for (size_t f = 0; f < fields.size(); ++f) {
            // A new set for each list; one set for the whole locale would also refuse a label that
            // two lists share.
            QSet<QString> seen;
            for (const Text text : fields[f]) {
                const QString label = (texts.get()->*text)();
                EXPECT_FALSE(label.isEmpty());
                EXPECT_TRUE(!seen.contains(label)) << locale.toStdString() << " field " << f << ": " << label.toStdString();
                seen.insert(label);
            }
        }
    }
}

TEST(ArabicToFrenchFeatureTexts, TextsThatLeaveTheDeviceAreOneLineInTheLocale)
{
    const auto english = catalogue(QStringLiteral("en"));
    // The English words are pinned, since the loop takes this text as the one that each locale's
    // message must differ from.
    EXPECT_EQ(english->findingLostMessage(), u"I don't know where I am. Please help me find my way.");
    for (const QString &locale : tenLocales) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = catalogue(locale);
        // The lost alert is "SOS", a line break and this message.
        const QString lost = texts->findingLostMessage();
        EXPECT_FALSE(lost.contains(u'\n'));
        // The alert puts "SOS" above the message already, so a message that held it would show it
        // twice.
        EXPECT_FALSE(lost.contains(QStringLiteral("SOS")));
        EXPECT_NE(lost, english->findingLostMessage());
        // A relayed SOS reaches the Bitchat room headed by one of these two, or by "SOS" itself.
        const QString ended = texts->bitchatSosEnded();
        const QString relayed = texts->bitchatSosRelayed();
        for (const QString &heading : {ended, relayed}) {
            // A heading equal to "SOS" could not be told from the third heading, and one with a
            // line break would fill more than the line it heads.
            EXPECT_FALSE(heading.isEmpty() || heading.contains(u'\n') || heading == u"SOS") << heading.toStdString();
        }
        EXPECT_NE(ended, relayed);
        // Differing from English shows that the locale has a text of its own, not that the text is
        // right.
        EXPECT_NE(ended, english->bitchatSosEnded());
        EXPECT_TRUE(relayed.contains(QStringLiteral("Wendloper")));
    }
}

TEST(ArabicToFrenchFeatureTexts, ProgressTextsEndInOneEllipsis)
{
    using Text = QString (AppLocalizations::*)() const;
    const Text progress[] = {&AppLocalizations::babyMonitorVideoWaiting,  &AppLocalizations::babyMonitorRecordVerifying,
                             &AppLocalizations::findingSearchWaiting,     &AppLocalizations::findingPointLocating,
                             &AppLocalizations::babyMonitorStopping,      &AppLocalizations::babyMonitorRecordPreparing,
                             &AppLocalizations::findingWorking,           &AppLocalizations::momentSharing,
                             &AppLocalizations::socialProfileSaving};
    for (const QString &locale : tenLocales) {
        const auto texts = catalogue(locale);
        for (const Text text : progress) {
            const QString t = (texts.get()->*text)();
            // The order of the conditions matters: chopped(1) drops the last character, which is
            // known by then to be the ellipsis, and the rest must not end in a blank. "Saving…"
            // passes; "Saving …", "Saving..." and "Saving……" fail.
            EXPECT_TRUE(t.endsWith(u'…') && t.count(u'…') == 1 && !t.chopped(1).endsWith(u' ') && !t.contains(QStringLiteral("...")))
                << locale.toStdString() << ": " << t.toStdString();
        }
    }
}
