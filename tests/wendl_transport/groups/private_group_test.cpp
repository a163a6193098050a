/*
 * Checks the signed group record without an engine: which manifests are accepted, what the
 * signature covers, how a record is stored and read back, and who counts as being on its roster.
 * Most manifests are built as JSON, altered in one place, written to text and signed by the owner,
 * so a refusal comes from the altered rule and not from the signature. The last test has a Python
 * script recompute commitments and signatures from the same inputs, so that agreement does not
 * rest on this code alone.
 */
#include "support/expect_error.h"
#include "support/group_fixture.h"

#include "core/bytes.h"
#include "core/labels.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <functional>

using namespace wendl;
using namespace wendl::test;

namespace {

// The members stand in the order owner, bea, cai, and the cases below reach them by index:
// members[1] is bea and members[2] is cai. The manifest is made anew on each call, so a case can
// alter its copy freely.
struct Crew {
    GroupPerson owner = groupPerson(QStringLiteral("owner"));
    GroupPerson bea = groupPerson(QStringLiteral("bea"));
    GroupPerson cai = groupPerson(QStringLiteral("cai"));

    Json manifest() const { return manifestObject(QStringLiteral("g1"), QStringLiteral("Hikers"), owner, {&owner, &bea, &cai}); }
};

// Verifies `manifest` signed by `signer` (the owner unless given).
void verify(const Crew &crew, const Json &manifest)
{
    // Written once, with the same text signed and verified. The signature is over this exact text,
    // so writing the JSON a second time would make the check depend on the writer giving identical
    // output.
    const QString text = json::writeString(manifest);
    PrivateGroup::verifyManifest(text, signText(crew.owner, text));
}

QStringList extraPeople(int count)
{
    QStringList ids;
    for (int i = 0; i < count; ++i) {
        ids.append(QStringLiteral("m%1").arg(i));
    }
    return ids;
}

} // namespace

// Each case returns a manifest with one thing changed and names the error it must give, or none if
// it sits just inside a bound. Pairs such as 64 and 65 characters, or 16 and 17 members, fix a
// limit from both sides.
TEST(PrivateGroupManifest, EveryRuleFailsWithItsTextAndTheBoundsHold)
{
    const Crew crew;
    std::vector<GroupPerson> many;
    for (const QString &id : extraPeople(16)) {
        many.push_back(groupPerson(id));
    }
    // The count includes the owner, so membersOf(16) is the owner with m0 to m14. It hands out
    // pointers into `many`, which must not grow after this.
    auto membersOf = [&](int count) {
        std::vector<const GroupPerson *> members{&crew.owner};
        for (int i = 0; i < count - 1; ++i) {
            members.push_back(&many[std::size_t(i)]);
        }
        return members;
    };
    // Bea's commitment for the group g1. A commitment is bound to the group id as well as to the
    // person, so the cases that use it keep the id g1.
    const QString commitment = PrivateGroup::memberCommitment(QStringLiteral("g1"), crew.bea.profile);

    struct Case {
        const char *what;
        std::function<Json()> manifest;
        const char *error; // none: valid
    };
    // Colon and bar are refused in an id; the engine's stored keys use both as separators, as in
    // seen|g1:1:p and message|g1|m1.
    const std::vector<Case> cases = {
        {"64-character id", [&] { return manifestObject(QString(64, u'a'), QStringLiteral("n"), crew.owner, {&crew.owner}); }, nullptr},
        {"65-character id", [&] { return manifestObject(QString(65, u'a'), QStringLiteral("n"), crew.owner, {&crew.owner}); }, "Invalid group manifest"},
        {"id with a colon", [&] { return manifestObject(QStringLiteral("a:b"), QStringLiteral("n"), crew.owner, {&crew.owner}); }, "Invalid group manifest"},
        {"id with a bar", [&] { return manifestObject(QStringLiteral("a|b"), QStringLiteral("n"), crew.owner, {&crew.owner}); }, "Invalid group manifest"},
        {"blank name", [&] { return manifestObject(QStringLiteral("g1"), QStringLiteral("   "), crew.owner, {&crew.owner}); }, "Invalid group manifest"},
        {"80-character name", [&] { return manifestObject(QStringLiteral("g1"), QString(80, u'n'), crew.owner, {&crew.owner}); }, nullptr},
        {"81-character name", [&] { return manifestObject(QStringLiteral("g1"), QString(81, u'n'), crew.owner, {&crew.owner}); }, "Invalid group manifest"},
        {"epoch 0", [&] { return manifestObject(QStringLiteral("g1"), QStringLiteral("n"), crew.owner, {&crew.owner}, 0); }, "Invalid group manifest"},
        {"16 members", [&] { return manifestObject(QStringLiteral("g1"), QStringLiteral("n"), crew.owner, membersOf(16)); }, nullptr},
        {"17 members", [&] {
             // Built without a roster, so the seventeenth member is not also one without a
             // commitment. Bea is not among the first sixteen, so it is no duplicate either.
             Json manifest = manifestObject(QStringLiteral("g1"), QStringLiteral("n"), crew.owner, membersOf(16), 1, false);
             manifest["members"].push_back(crew.bea.profile.toJson());
             return manifest;
         }, "Invalid group manifest"},
        {"a member twice", [&] {
             Json manifest = crew.manifest();
             manifest["members"].push_back(crew.bea.profile.toJson());
             return manifest;
         }, "Invalid group manifest"},
        {"owner not a member", [&] { return manifestObject(QStringLiteral("g1"), QStringLiteral("n"), crew.owner, {&crew.bea}); }, "Invalid group manifest"},
        {"31-byte signing key", [&] {
             Json manifest = crew.manifest();
             // Valid base64 that decodes to 31 bytes, so it is the length of the key and not its
             // encoding that is refused.
             manifest["members"][1]["identity"]["signing"] = base64EncodeUtf8(QByteArray(31, 'k'));
             return manifest;
         }, "Invalid member keys"},
        {"member without identity", [&] {
             Json manifest = crew.manifest();
             manifest["members"][2].erase("identity");
             return manifest;
         }, "Invalid member keys"},
        {"roster of 17", [&] {
             Json manifest = crew.manifest();
             while (manifest["roster"].size() < 17) {
                 // Each filler is 43 equal letters and a padding sign, 44 characters like a real
                 // commitment. The letter follows the size, D at size 3 up to Q at 16, so no two
                 // are alike, and the three real commitments stay in place.
                 manifest["roster"].push_back(std::string(43, char('A' + manifest["roster"].size())) + "=");
             }
             return manifest;
         }, "Invalid group roster commitments"},
        {"roster missing a member", [&] {
             Json manifest = crew.manifest();
             // One commitment goes while all three members stay, so a member is left without one.
             manifest["roster"].erase(1);
             return manifest;
         }, "Invalid group roster commitments"},
        {"commitment without padding", [&] {
             Json manifest = crew.manifest();
             // The right length of 44 but no padding sign at the end; it would decode to 33 bytes
             // instead of 32.
             manifest["roster"].push_back(std::string(44, 'A'));
             return manifest;
         }, "Invalid group roster commitments"},
        {"empty roster", [&] {
             Json manifest = crew.manifest();
             // An empty roster is not the same as an absent one: the cases built with `false` have
             // none and can be valid.
             manifest["roster"] = Json::array();
             return manifest;
         }, "Invalid group roster commitments"},
        {"retired without roster", [&] {
             Json manifest = manifestObject(QStringLiteral("g1"), QStringLiteral("n"), crew.owner, {&crew.owner}, 1, false);
             manifest["retired"] = Json::array({json::fromString(commitment)});
             return manifest;
         }, "Invalid retired group members"},
        {"empty retired without roster", [&] {
             Json manifest = manifestObject(QStringLiteral("g1"), QStringLiteral("n"), crew.owner, {&crew.owner}, 1, false);
             // An empty list retires nobody, so it needs no roster, unlike the case before it.
             manifest["retired"] = Json::array();
             return manifest;
         }, nullptr},
        {"a member's own commitment retired", [&] {
             Json manifest = crew.manifest();
             manifest["retired"] = Json::array({json::fromString(commitment)});
             return manifest;
         }, "Invalid retired group members"},
        {"a departed invitee retired", [&] {
             Json manifest = manifestObject(QStringLiteral("g1"), QStringLiteral("n"), crew.owner, {&crew.owner, &crew.cai});
             // The roster may name people who are not members. Bea is on it but not in the member
             // list, so her commitment can be retired; in the case before she was still a member.
             manifest["roster"].push_back(json::fromString(commitment));
             manifest["retired"] = Json::array({json::fromString(commitment)});
             return manifest;
         }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.error) {
            expectError([&] { verify(crew, c.manifest()); }, QString::fromLatin1(c.error));
        } else {
            EXPECT_NO_THROW(verify(crew, c.manifest()));
        }
    }
}

TEST(PrivateGroupManifest, SizeIsCheckedBeforeParsingAndSignaturesCoverEveryByte)
{
    const Crew crew;
    Json manifest = crew.manifest();
    manifest["pad"] = "";
    // The size is measured with the empty field already present, so its name and quotes are
    // counted. Each 'p' then adds one byte, and the text comes out at exactly maxManifestBytes.
    const qsizetype base = json::write(manifest).size();
    manifest["pad"] = std::string(std::size_t(PrivateGroup::maxManifestBytes - base), 'p');
    const QString text = json::writeString(manifest);
    ASSERT_EQ(text.toUtf8().size(), PrivateGroup::maxManifestBytes);
    const QString signature = signText(crew.owner, text);
    const PrivateGroup group = PrivateGroup::verifyManifest(text, signature);
    // The record keeps the text as it was signed, not a rewritten form, so that it can be verified
    // again later.
    EXPECT_EQ(group.manifest, text);
    EXPECT_EQ(group.id(), u"g1");
    EXPECT_EQ(group.members().size(), 3);

    // One more byte, even of something that is not JSON, is refused before it is read.
    const QString tooLong = QString(PrivateGroup::maxManifestBytes + 1, u'{');
    // The signature belongs to another text and the text is not JSON, yet the error is the one
    // about size, which shows that this check comes first.
    expectError([&] { PrivateGroup::verifyManifest(tooLong, signature); }, QStringLiteral("Group too large"));

    // Another signer, a white-space change and an undecodable signature.
    const QString small = json::writeString(crew.manifest());
    expectError([&] { PrivateGroup::verifyManifest(small, signText(crew.bea, small)); },
                QStringLiteral("Invalid group signature"));
    // The same JSON value with one more byte at its end. A check that signed the parsed value
    // instead of the text would let it through.
    const QString spaced = small + u' ';
    expectError([&] { PrivateGroup::verifyManifest(spaced, signText(crew.owner, small)); },
                QStringLiteral("Invalid group signature"));
    // A signature that cannot be decoded gives the same error as a wrong one, so callers have one
    // case to handle.
    expectError([&] { PrivateGroup::verifyManifest(small, QStringLiteral("not base64!")); },
                QStringLiteral("Invalid group signature"));
}

TEST(PrivateGroupRecord, StoredFormRoundTripsAndIncludesOnlyMatchesTheLiveRoster)
{
    const Crew crew;
    PrivateGroup group = signedGroup(crew.owner, crew.manifest());
    group.accepted = true;
    group.nextSequence = 7;
    group.joined = {QStringLiteral("owner"), QStringLiteral("bea")};
    group.invitationNames = {QStringLiteral("Bea")};
    group.replayWindows["bea"] = Json{{"maximum", 3}, {"bits", "5"}};
    group.messages.push_back(std::make_shared<Json>(groupMessage(QStringLiteral("m1"), QStringLiteral("bea"), 1, 2)));
    const PrivateGroup restored = PrivateGroup::restore(group.toJson());
    // Compares written text, so a field lost or altered on the way through toJson and restore
    // shows up without being listed here.
    EXPECT_EQ(json::write(restored.toJson()), json::write(group.toJson()));
    // With false the messages are left out of the record; in the engine's store each has a row of
    // its own.
    EXPECT_FALSE(group.toJson(false).contains("messages"));
    expectError([&] { PrivateGroup::restore(Json{{"manifest", 1}, {"signature", ""}}); },
                QStringLiteral("Invalid stored group"));

    const GroupPerson stranger = groupPerson(QStringLiteral("dan"));
    // People beyond the roster, such as dan, do no harm. What counts is that each live commitment
    // has a match, so leaving out cai in the next line makes it false.
    EXPECT_TRUE(group.includesOnly({crew.owner.profile, crew.bea.profile, crew.cai.profile, stranger.profile}));
    EXPECT_FALSE(group.includesOnly({crew.owner.profile, crew.bea.profile}));
    // A retired commitment needs no match; a manifest without roster never matches.
    Json withRetired = manifestObject(QStringLiteral("g1"), QStringLiteral("n"), crew.owner, {&crew.owner, &crew.bea});
    withRetired["roster"].push_back(json::fromString(PrivateGroup::memberCommitment(QStringLiteral("g1"), crew.cai.profile)));
    // Index 2 is cai's commitment, added just above after those of owner and bea. Once retired it
    // is not looked for, so those two profiles are enough.
    withRetired["retired"] = Json::array({withRetired["roster"][2]});
    EXPECT_TRUE(signedGroup(crew.owner, withRetired).includesOnly({crew.owner.profile, crew.bea.profile}));
    const PrivateGroup bare = signedGroup(
        crew.owner, manifestObject(QStringLiteral("g1"), QStringLiteral("n"), crew.owner, {&crew.owner}, 1, false));
    EXPECT_FALSE(bare.includesOnly({crew.owner.profile}));
}

TEST(PrivateGroupRecord, CommitmentsAndSignaturesAgreeWithAnIndependentImplementation)
{
    const GroupPerson owner = groupPerson(QStringLiteral("owner"));
    // Quotes, control characters, slashes and letters beyond ASCII are where JSON writers differ
    // in escaping, so a disagreement between the two sides would show here first.
    const QStringList groupIds = {QStringLiteral("plain"), QStringLiteral("with \"quotes\""),
                                  QStringLiteral("ctl\x01\n\t\x1f"), QStringLiteral("a/b\\c"),
                                  QStringLiteral("gr\u00fc\u00dfe \u65e5\u672c \U0001F600")};
    Json request = Json::object();
    request["commitments"] = Json::array();
    request["signatures"] = Json::array();
    QStringList expectedCommitments;
    std::vector<bool> expectedSignatures;
    for (const QString &groupId : groupIds) {
        PeerProfile profile = owner.profile;
        profile.id = groupId + QStringLiteral("-member");
        // The five values a commitment is made from, in the order label, group id, member id,
        // signing key, recipient key.
        request["commitments"].push_back(Json::array({std::string(labels::groupRoster), json::fromString(groupId),
                                                      json::fromString(profile.id), profile.identity->at("signing"),
                                                      profile.identity->at("recipient")}));
        expectedCommitments.append(PrivateGroup::memberCommitment(groupId, profile));
        // The odd text serves as the group's name here, so the signed manifest contains the same
        // characters as the commitments.
        Json manifest = manifestObject(QStringLiteral("g"), groupId, owner, {&owner});
        const QString text = json::writeString(manifest);
        const QString signature = signText(owner, text);
        request["signatures"].push_back(Json::array({json::fromString(text), json::fromString(signature),
                                                     owner.profile.identity->at("signing")}));
        expectedSignatures.push_back(true);
        // The same signature over a text with one space added has to be rejected, so a script that
        // answered true to everything would fail.
        request["signatures"].push_back(Json::array({json::fromString(text + u' '), json::fromString(signature),
                                                     owner.profile.identity->at("signing")}));
        expectedSignatures.push_back(false);
    }
    // A profile without identity commits to nulls.
    PeerProfile bare;
    bare.id = QStringLiteral("bare");
    request["commitments"].push_back(Json::array({std::string(labels::groupRoster), "plain", "bare", nullptr, nullptr}));
    expectedCommitments.append(PrivateGroup::memberCommitment(QStringLiteral("plain"), bare));

    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral(WENDL_SOURCE_DIR "/tests/wendl_transport/groups/group_crypto_check.py")});
    ASSERT_TRUE(python.waitForStarted());
    python.write(json::write(request));
    // Closing the channel tells the script that its input is complete. Without it, a script that
    // reads to the end would wait until the 60 seconds below had run out.
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QByteArray output = python.readAllStandardOutput();
    const Json answer = json::parse(output);
    QStringList commitments;
    for (const Json &c : answer.at("commitments")) {
        commitments.append(json::toQString(c));
    }
    EXPECT_EQ(commitments, expectedCommitments);
    // Compared by position: two answers for each group id, first true, then false, ten in all. The
    // commitments above are six, one for each id and the bare profile.
    EXPECT_EQ(answer.at("signatures").get<std::vector<bool>>(), expectedSignatures);
    for (const QString &c : expectedCommitments) {
        // 44 characters ending in a padding sign are the base64 form of 32 bytes, the same shape
        // the roster check demands.
        EXPECT_EQ(c.size(), 44);
        EXPECT_TRUE(c.endsWith(u'='));
    }
}
