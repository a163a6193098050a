/*
 * Tests how two contacts prove themselves to each other on a local network, and what a device
 * reveals there. One side builds an admission map for the other's current alias and a session
 * nonce, and the other verifies it to learn the sender's alias and contact id. Profiles are
 * narrowed to a single contact's recognition tag and then turned into text attributes under a size
 * budget. Nickname cleaning is tested here as well.
 */
#include "core/bytes.h"
#include "features/social/nickname_rules.h"
#include "lan/lan_attributes.h"
#include "lan/lan_discovery.h"
#include "support/discovery_fixture.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::ContactPair;
using test::DiscoveryFixture;
using test::run;

const DiscoveryIdentity::ContactFilter everyone = [](const QString &) { return true; };

// A new LanDiscovery is made for every call, so whatever must last between calls, such as the
// current alias, lives in the device's own discovery object.
LanDiscovery lan(const DiscoveryFixture &device)
{
    return LanDiscovery(*device.discovery);
}

TEST(LanAdmission, ProofFromOneContactVerifiesAtTheOther)
{
    ContactPair pair;
    // The proof is addressed to the alias the receiver uses now, so it has to be read before the
    // admission is built.
    const QString bAlias = pair.b.discovery->current().id();
    const auto admission = lan(pair.a).lanAdmission(pair.b.owner->id(), bAlias, pair.nonce);
    ASSERT_TRUE(admission);
    EXPECT_EQ(admission->value(QStringLiteral("from")).toString(), pair.a.discovery->current().id());
    EXPECT_EQ(admission->value(QStringLiteral("proof")).toByteArray().size(), 16);

    const auto admitted = lan(pair.b).verifyLanAdmission(pair.nonce, *admission, everyone);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->alias, pair.a.discovery->current().id());
    EXPECT_EQ(admitted->contactId, pair.a.owner->id());

    // Bound to the session commitment and to the filter.
    EXPECT_FALSE(lan(pair.b).verifyLanAdmission(crypto::randomBytes(32), *admission, everyone));
    // The proof itself is good here; the filter alone turns the contact away.
    EXPECT_FALSE(lan(pair.b).verifyLanAdmission(
        pair.nonce, *admission, [](const QString &) { return false; }));
}

TEST(LanAdmission, MalformedOrForeignProofsYieldNothing)
{
    ContactPair pair;
    const QString bAlias = pair.b.discovery->current().id();
    const QCborMap admission =
        *lan(pair.a).lanAdmission(pair.b.owner->id(), bAlias, pair.nonce);

    struct Case {
        const char *name;
        QCborMap map;
    };
    // Each variant copies the valid admission and changes one field, so a refusal can be traced to
    // that field.
    QCborMap shortProof = admission;
    shortProof.insert(QStringLiteral("proof"),
                      admission.value(QStringLiteral("proof")).toByteArray().first(15));
    QCborMap otherTo = admission;
    otherTo.insert(QStringLiteral("to"), QString(64, QLatin1Char('a')));
    QCborMap upperFrom = admission;
    upperFrom.insert(QStringLiteral("from"), admission.value(QStringLiteral("from")).toString().toUpper());
    QCborMap proofAsText = admission;
    // Sixteen characters, the same length as a real proof, so only the type, text instead of
    // bytes, can cause the refusal.
    proofAsText.insert(QStringLiteral("proof"), QStringLiteral("0123456789abcdef"));
    for (const Case &c : {Case{"15-byte proof", shortProof}, Case{"other receiver", otherTo},
                          Case{"uppercase sender", upperFrom}, Case{"text proof", proofAsText},
                          Case{"empty", QCborMap()}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(lan(pair.b).verifyLanAdmission(pair.nonce, c.map, everyone));
    }

    // A proof made for alias A does not verify once the receiver is under alias B.
    run(pair.b.discovery->rotate(true));
    EXPECT_FALSE(lan(pair.b).verifyLanAdmission(pair.nonce, admission, everyone));
}

TEST(LanAdmission, RefusedWhenTheContactMayNotBeRecognisedOrInputsAreMalformed)
{
    ContactPair pair;
    const QString bId = pair.b.owner->id();
    const QString bAlias = pair.b.discovery->current().id();
    // One byte short of the 32 the nonce needs.
    EXPECT_FALSE(lan(pair.a).lanAdmission(bId, bAlias, pair.nonce.first(31)));
    EXPECT_FALSE(lan(pair.a).lanAdmission(bId, bAlias.toUpper(), pair.nonce));
    EXPECT_FALSE(lan(pair.a).lanAdmission(QStringLiteral("unknown"), bAlias, pair.nonce));
    // Switched off last, because the refusals above have to come from their bad inputs while the
    // contact may still be recognised.
    run(pair.a.discovery->setRecognition(bId, false));
    EXPECT_FALSE(lan(pair.a).lanAdmission(bId, bAlias, pair.nonce));
}

TEST(LanProfile, CarriesOnlyTheOneContactsTagAndNoSocialProfile)
{
    ContactPair pair;
    // With a second contact present, a profile that carried every tag would show two entries
    // instead of one.
    pair.a.addContact(QStringLiteral("another"));
    PeerProfile own;
    own.name = QStringLiteral("Me");
    own.supportsSocialProfile = true;
    const PeerProfile profile = lan(pair.a).lanProfile(own, pair.b.owner->id());
    // The tag is derived from the shared secret and the id in the returned profile, so the
    // receiver can recompute it from what it sees.
    EXPECT_EQ(profile.recognition,
              QStringList{DiscoveryIdentity::recognitionTag(pair.secret, profile.id)});
    EXPECT_FALSE(profile.supportsSocialProfile);
    EXPECT_TRUE(pair.b.discovery->recognize(profile));
    // An unknown contact gives a profile without tags, not an error.
    EXPECT_TRUE(lan(pair.a).lanProfile(own, QStringLiteral("unknown")).recognition.isEmpty());
}

TEST(LanAttributes, SplitsTagsIntoR0AndR1AndPublishesOnlyAdultAges)
{
    PeerProfile profile;
    profile.id = QString(64, QLatin1Char('a'));
    profile.name = QStringLiteral("Name");
    profile.age = 30;
    profile.hasAge = true;
    for (int i = 0; i < 16; ++i) {
        // Each tag is 22 zero-padded digits plus "==", 24 characters in all, and differs by its
        // number so that a wrong split or order shows.
        profile.recognition.append(QStringLiteral("%1").arg(i, 22, 10, QLatin1Char('0')) + "==");
    }
    auto attributes = LanDiscovery::lanAttributes(profile);
    QStringList keys;
    for (const auto &[key, value] : attributes) {
        keys.append(key);
    }
    EXPECT_EQ(keys, (QStringList{"id", "consent", "name", "age", "gender", "visible", "r0", "r1"}));
    // Tags 0 to 7 go to r0 and 8 to 15 to r1, each group joined by commas into 8 * 24 + 7 = 199
    // characters.
    EXPECT_EQ(attributes.at("r0"), profile.recognition.mid(0, 8).join(','));
    EXPECT_EQ(attributes.at("r1"), profile.recognition.mid(8, 8).join(','));
    EXPECT_EQ(attributes.at("age"), QStringLiteral("30"));
    EXPECT_EQ(attributes.at("visible"), QStringLiteral("true"));

    profile.recognition = profile.recognition.mid(0, 3);
    // hasAge is still true, so it is the value 17 that keeps the age out.
    profile.age = 17;
    attributes = LanDiscovery::lanAttributes(profile);
    EXPECT_TRUE(attributes.contains("r0"));
    EXPECT_FALSE(attributes.contains("r1"));
    EXPECT_FALSE(attributes.contains("age"));

    profile.recognition.clear();
    // Without tags the key is left out altogether rather than published empty.
    EXPECT_FALSE(LanDiscovery::lanAttributes(profile).contains("r0"));
}

TEST(LanAttributes, NameIsCutToTwoHundredBytesAndOverBudgetFails)
{
    PeerProfile profile;
    profile.id = QString(64, QLatin1Char('a'));
    profile.name = QString(125, QChar(0x00E9)); // 250 UTF-8 bytes
    const auto attributes = LanDiscovery::lanAttributes(profile);
    // Two bytes per character, so 100 of the 125 characters remain and none is cut in half.
    EXPECT_EQ(utf8Length(attributes.at("name")), 200);

    // The name is shortened to fit, but an overlong gender is not: together they exceed the total
    // and the call throws.
    profile.gender = QString(250, QLatin1Char('g'));
    test::expectError<StateError>([&] { LanDiscovery::lanAttributes(profile); },
                                  QStringLiteral("Discovery TXT exceeds its budget"));
}

TEST(NicknameRules, CleansCollapsesAndCutsAtWholeCharacters)
{
    EXPECT_EQ(sanitizeNickname(u"  Ann\t\n  Lee  "), QStringLiteral("Ann Lee"));
    // The direction override, the zero-width space and the control character vanish without
    // leaving a space, unlike the tab and newline above.
    EXPECT_EQ(sanitizeNickname(QString::fromUtf16(u"A\u202Eb\u200Bc\u0007d")), QStringLiteral("Abcd"));
    // "e" + combining acute is one character, normalised to one code unit.
    EXPECT_EQ(sanitizeNickname(QString::fromUtf16(u"e\u0301")), QString(QChar(0x00E9)));
    // A flag (two code points, four code units) is never split.
    const QString flags = QString::fromUtf16(u"\U0001F1E9\U0001F1EA\U0001F1E9\U0001F1EA");
    // Six code units would end in the middle of the second flag, so the cut falls back to the
    // first flag's four.
    EXPECT_EQ(sanitizeNickname(flags, 6), flags.first(4));
    // Four bytes would leave "abc " with a trailing space, which is trimmed as well.
    EXPECT_EQ(sanitizeNickname(QStringLiteral("abc def"), std::nullopt, 4), QStringLiteral("abc"));
    test::expectError<ArgumentError>([] { sanitizeNickname(u"x", -1); },
                                     QStringLiteral("Negative nickname budget"));
}

} // namespace
} // namespace wendl
