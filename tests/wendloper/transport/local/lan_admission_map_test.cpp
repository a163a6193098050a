// The LAN admission proof inside a session commit: built by one contact's discovery identity,
// carried in the commit frame, and verified by the other's after the frame is decoded.

#include "transport/local/lan_admission_map.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "lan/lan_discovery.h"
#include "session/session_wire.h"
#include "support/discovery_fixture.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::ContactPair;

// Lets every contact through, so a refusal in these tests comes from the proof and not from the
// filter.
const wendl::DiscoveryIdentity::ContactFilter everyone = [](const QString &) { return true; };

// The commit as the receiving LAN transport sees it: the frame decoded back into its map.
wendl::Json decodedCommit(const wendl::SessionCommit &commit)
{
    const QByteArray frame = commit.frame();
    const wendl::BinaryFrame parsed = wendl::BinaryCodec::parse(frame);
    // The payload can be read as a map only when the frame is a session control frame.
    EXPECT_EQ(parsed.type, wendl::BinaryFrameType::sessionControl);
    return wendl::BinaryCodec::decodeMap(parsed.payload);
}

TEST(LanAdmissionMap, AProofCrossesTheCommitFrameAndVerifiesAtTheContact)
{
    // Here a builds the proof and b verifies it. Each side holds the other as a contact.
    ContactPair pair;
    const QString aAlias = pair.a.discovery->current().id();
    const QString bAlias = pair.b.discovery->current().id();
    const std::optional<QCborMap> admission =
        wendl::LanDiscovery(*pair.a.discovery).lanAdmission(pair.b.owner->id(), bAlias, pair.nonce);
    ASSERT_TRUE(admission);

    wendl::SessionCommit commit;
    // The proof is made over the pair's nonce, and the commit carries the same bytes as its hash.
    // The receiver verifies against the hash it was sent, so the two must be equal.
    commit.hash = pair.nonce;
    commit.lanAdmission = lanAdmissionToMap(*admission);
    const wendl::Json map = decodedCommit(commit);
    const wendl::SessionCommit received = wendl::SessionCommit::parse(map);
    EXPECT_EQ(received.hash, pair.nonce);
    ASSERT_TRUE(received.lanAdmission);
    const wendl::Json &carried = *received.lanAdmission;
    // Just these three fields cross the wire.
    EXPECT_EQ(carried.size(), 3u);
    EXPECT_EQ(carried.value("from", std::string()), aAlias.toStdString());
    EXPECT_EQ(carried.value("to", std::string()), bAlias.toStdString());
    // The proof is a byte string in the CBOR map but base64 text in the commit's JSON map.
    EXPECT_EQ(carried.value("proof", std::string()),
              wendl::base64Encode(admission->value(QStringLiteral("proof")).toByteArray()).toStdString());

    // Turning the map back must restore the bytes exactly; base64 text left as it is would not
    // equal the original value.
    const QCborMap restored = lanAdmissionFromMap(*received.lanAdmission);
    for (const char *key : {"from", "to", "proof"}) {
        EXPECT_EQ(restored.value(QLatin1String(key)), admission->value(QLatin1String(key))) << key;
    }
    // Verified with b's own identity. The result names the sender twice: by the alias it currently
    // shows, and by the contact id that b knows it under.
    const auto admitted = wendl::LanDiscovery(*pair.b.discovery).verifyLanAdmission(received.hash, restored, everyone);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->alias, aAlias);
    EXPECT_EQ(admitted->contactId, pair.a.owner->id());
}

TEST(LanAdmissionMap, MalformedProofFieldsDoNotVerify)
{
    ContactPair pair;
    const QString bAlias = pair.b.discovery->current().id();
    // A valid map from which each case changes the proof alone, so "from", "to" and the nonce
    // cannot be the cause of a refusal.
    const wendl::Json proper = lanAdmissionToMap(
        *wendl::LanDiscovery(*pair.a.discovery).lanAdmission(pair.b.owner->id(), bAlias, pair.nonce));
    const std::string proof = proper.at("proof").get<std::string>();

    struct Case {
        const char *name;
        wendl::Json proof;
    };
    // The first case swaps one character for "!", which base64 does not contain, and keeps the
    // length. The number and the list have the wrong JSON type. The last is well-formed base64 of
    // 16 bytes, so it passes the conversion and fails in the verification itself.
    const std::vector<Case> cases{
        {"not base64", wendl::Json("!" + proof.substr(1))},
        {"a number", wendl::Json(16)},
        {"a list", wendl::Json::array({proof})},
        {"another proof", wendl::Json(wendl::base64Encode(QByteArray(16, '\x01')).toStdString())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's proof does not reach the next.
        wendl::Json map = proper;
        map["proof"] = c.proof;
        EXPECT_FALSE(wendl::LanDiscovery(*pair.b.discovery)
                         .verifyLanAdmission(pair.nonce, lanAdmissionFromMap(map), everyone));
    }
    // Raw bytes are accepted as well as the base64 text.
    wendl::Json raw = proper;
    raw["proof"] = wendl::json::fromBytes(*wendl::base64Decode(QString::fromStdString(proof)));
    EXPECT_TRUE(wendl::LanDiscovery(*pair.b.discovery).verifyLanAdmission(pair.nonce, lanAdmissionFromMap(raw), everyone));
    // A value that is not an object gives an empty map instead of an exception.
    EXPECT_TRUE(lanAdmissionFromMap(wendl::Json::array()).isEmpty());
}

} // namespace
} // namespace wendloper
