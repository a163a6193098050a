/*
 * Checks which values a group attachment binding accepts, and how the write intent made from a
 * binding is turned into text and read back. A binding joins a file descriptor with an author, a
 * group, a recipient and a reference, and its id is built from the group and the reference. An
 * intent adds a destination path and is restored from an id plus stored text, which must agree
 * with each other. Refusals are FormatErrors, and nearly all cases compare the exact message, so
 * the order in which the rules are applied is tested as well.
 */
#include "service/groups/group_attachment_binding.h"

#include "support/expect_error.h"

#include "core/json.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::FormatError;
using wendl::Json;
using wendl::test::expectError;
namespace json = wendl::json;

namespace {

wendl::GroupAttachment descriptor()
{
    return wendl::GroupAttachment::make(QStringLiteral("a.bin"), 10, QString(64, u'a'), std::nullopt, false);
}

// The constructor takes the author before the group and the recipient before the reference, unlike
// this helper. The four are all strings, so a swapped pair would still compile.
GroupAttachmentBinding bind(const QString &group, const QString &reference, const QString &author = "owner",
                            const QString &recipient = "p1")
{
    return GroupAttachmentBinding(descriptor(), author, group, recipient, reference);
}

// A multi-byte character: "é" is two UTF-8 bytes.
QString bytesLong(int bytes)
{
    // An odd count is made up with one ASCII letter: 257 gives 128 two-byte characters and one
    // "r". A limit that counted characters would let that through, as it is only 129 characters
    // long.
    return QString(bytes / 2, QChar(0xe9)) + QString(bytes % 2, u'r');
}

} // namespace

TEST(GroupAttachmentBinding, LimitsOfGroupsReferencesAndMembers)
{
    struct Case {
        QString group;
        QString reference;
        QString author;
        QString recipient;
        QString error; // empty: binds
    };
    const QString badGroup = QStringLiteral("Invalid group attachment group");
    const QString badBinding = QStringLiteral("Invalid group attachment binding");
    const QString badMember = QStringLiteral("Invalid group attachment member");
    // Each length limit is tried at its last allowed value and one past it: 64 and 65 for a group,
    // 256 and 257 bytes for a reference, 128 and 129 for a member. A colon is refused in a group
    // but allowed in a reference; the reference comes last in the id, so the id still splits in
    // only one way. An empty group or one with a bar is reported as a bad binding, not as a bad
    // group.
    const std::vector<Case> cases = {
        {QString(64, u'g'), "r", "owner", "p1", {}},
        {QString(65, u'g'), "r", "owner", "p1", badGroup},
        {"g:1", "r", "owner", "p1", badGroup},
        {"", "r", "owner", "p1", badBinding},
        {"g|1", "r", "owner", "p1", badBinding},
        {"g1", "mesh:token", "owner", "p1", {}},
        {"g1", bytesLong(256), "owner", "p1", {}},
        {"g1", bytesLong(257), "owner", "p1", badBinding}, // 129 characters
        {"g1", "", "owner", "p1", badBinding},
        {"g1", "a|b", "owner", "p1", badBinding},
        {"g1", "r", QString(128, u'm'), QString(128, u'n'), {}},
        {"g1", "r", QString(129, u'm'), "p1", badMember},
        {"g1", "r", "owner", QString(129, u'n'), badMember},
        {"g1", "r", "", "p1", badMember},
        {"g1", "r", "owner", "", badMember},
        {"g1", "r", "ow|ner", "p1", badMember},
        // The first rule broken is the one reported.
        {"g:1", "", "", "", badGroup},
        {"g1", "", "", "", badBinding},
    };
    for (const Case &c : cases) {
        // Values are cut to eight characters to keep the trace readable, since some are over a
        // hundred long.
        SCOPED_TRACE(c.group.left(8).toStdString() + " / " + c.reference.left(8).toStdString() + " / " +
                     c.author.left(8).toStdString());
        if (c.error.isEmpty()) {
            EXPECT_NO_THROW(bind(c.group, c.reference, c.author, c.recipient));
        } else {
            expectError<FormatError>([&] { bind(c.group, c.reference, c.author, c.recipient); }, c.error);
        }
    }
    const GroupAttachmentBinding binding = bind("g1", "r");
    EXPECT_EQ(binding.conversation(), u"group:g1");
    EXPECT_EQ(binding.id(), u"group:g1:r");
    EXPECT_EQ(bind("g1", "mesh:token").id(), u"group:g1:mesh:token");
}

TEST(GroupAttachmentWrite, EncodesInKeyOrderAndRestoresTheStoredTextUnchanged)
{
    // The whole text is compared, so a change in key order or spacing fails here even if the JSON
    // means the same.
    const GroupAttachmentBinding binding = bind("g1", "r");
    const QString text = GroupAttachmentWrite::encode(binding, QStringLiteral("/files/g_a.bin"));
    EXPECT_EQ(text, QStringLiteral("{\"version\":1,\"group\":\"g1\",\"reference\":\"r\",\"author\":\"owner\","
                                   "\"recipient\":\"p1\",\"attachment\":") +
                        binding.descriptorText() + QStringLiteral(",\"path\":\"/files/g_a.bin\"}"));

    // Another spelling of the same intent is kept byte for byte, so a compare-and-delete matches.
    const QString spaced = QStringLiteral("{ \"path\": \"/files/g_a.bin\", \"version\": 1, \"group\": \"g1\", "
                                          "\"reference\": \"r\", \"author\": \"owner\", \"recipient\": \"p1\", "
                                          "\"attachment\": ") +
                           binding.descriptorText() + u'}';
    const GroupAttachmentWrite restored = GroupAttachmentWrite::restore(QStringLiteral("group:g1:r"), spaced);
    EXPECT_EQ(restored.data(), spaced);
    EXPECT_EQ(restored.path(), u"/files/g_a.bin");
    EXPECT_TRUE(restored.binding().sameAs(binding));
    // Both the binding and the path have to agree: the same binding with another path is no match.
    EXPECT_TRUE(restored.matches(binding, QStringLiteral("/files/g_a.bin")));
    EXPECT_FALSE(restored.matches(binding, QStringLiteral("/files/other.bin")));

    // The file name is the descriptor's "a.bin", not the last part of the path, which is
    // "g_a.bin".
    const GroupWriteIntent intent = groupWriteIntentOf(QStringLiteral("group:g1:r"), text);
    EXPECT_EQ(intent.bindingId, u"group:g1:r");
    EXPECT_EQ(intent.fileName, u"a.bin");
    EXPECT_EQ(intent.author, u"owner");
    EXPECT_EQ(intent.recipient, u"p1");
}

TEST(GroupAttachmentWrite, RestoreRefusesBrokenOrUnboundIntents)
{
    const GroupAttachmentBinding binding = bind("g1", "r");
    // Every broken intent starts from a valid one with a single key changed, so the refusal can
    // only come from that key.
    const Json good = json::parse(GroupAttachmentWrite::encode(binding, QStringLiteral("/f")));
    const auto edited = [&](const char *key, Json value) {
        Json copy = good;
        // A discarded value stands for "remove this key". A JSON null is something else: it stays
        // in the text as a value, which is how the author case with nullptr tests a key of the
        // wrong type.
        if (value.is_discarded()) {
            copy.erase(key);
        } else {
            copy[key] = std::move(value);
        }
        return json::writeString(copy);
    };
    const QString unavailable = QStringLiteral("Unavailable group write intent");
    // The messages show the order of the checks. A wrong shape or version is "Unavailable", and
    // 1.0 fails although it equals 1. Next the fields must form a valid binding, which is why
    // group "g:1" gets the group message and not "Unbound". Last, the binding's id must be the one
    // asked for: reference "other" gives group:g1:other, which is not group:g1:r.
    const std::vector<std::pair<QString, QString>> cases = {
        {edited("version", 2), unavailable},
        {edited("version", 1.0), unavailable},
        {edited("version", Json(Json::value_t::discarded)), unavailable},
        {edited("path", ""), unavailable},
        {edited("path", json::fromString(QStringLiteral("/a") + QChar(u'\0') + QStringLiteral("b"))), unavailable},
        {edited("path", 5), unavailable},
        {edited("attachment", "a.bin"), unavailable},
        {edited("author", nullptr), unavailable},
        {QStringLiteral("[1]"), unavailable},
        {QStringLiteral("{\"version\":1"), unavailable},
        {edited("reference", "other"), QStringLiteral("Unbound group write intent")},
        {edited("group", "g2"), QStringLiteral("Unbound group write intent")},
        {edited("author", ""), QStringLiteral("Invalid group attachment member")},
        {edited("group", "g:1"), QStringLiteral("Invalid group attachment group")},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(one.first.toStdString());
        expectError<FormatError>([&] { GroupAttachmentWrite::restore(QStringLiteral("group:g1:r"), one.first); },
                                 one.second);
    }
    // `edited` replaces top-level keys only, so a fault inside the descriptor is made by hand.
    // Only the error type is checked here, not its message.
    Json badDescriptor = good;
    badDescriptor["attachment"]["fileSize"] = -1;
    EXPECT_THROW(GroupAttachmentWrite::restore(QStringLiteral("group:g1:r"), json::writeString(badDescriptor)),
                 FormatError);
}
