// The message record: its JSON form, the one-special-kind rules, identity and the envelope.
#include "model/message.h"

#include "model/application_envelope.h"

#include "core/errors.h"
#include "support/expect_error.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::AuthorUpdate;
using wendl::AuthorUpdateStatus;
using wendl::Json;
using wendl::test::expectError;

namespace {

// 2026-01-31T08:05:00Z
constexpr std::int64_t kMinute = 1'769'846'700'000'000;

// A sent message from alice to bob. Two calls with the same arguments must compare equal; the
// envelope test relies on that.
Message textMessage(QString text = QStringLiteral("hello"), std::int64_t micros = kMinute)
{
    Message m(wendl::Timestamp::fromMicros(micros), QStringLiteral("alice"), QStringLiteral("Alice"), true,
              QStringLiteral("bob"), QStringLiteral("Bob"));
    m.message = std::move(text);
    return m;
}

// Lists the keys in the order in which the map iterates, so the order tests need a Json type that
// keeps insertion order rather than sorting by name.
QStringList keys(const Json &map)
{
    QStringList out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        out.append(QString::fromStdString(it.key()));
    }
    return out;
}

const wendl::SharedLocation kHere(515000000, -1200000);

} // namespace

TEST(Message, JsonKeysFollowTheWireOrderWithLegacyKeysLast)
{
    Message file = textMessage();
    file.messageType = MessageType::file;
    file.ptt = true;
    file.fileName = QStringLiteral("clip.m4a");
    file.fileHash = QString(64, QLatin1Char('a'));
    // The file fields were assigned directly, past the constructor, so normalize is called after
    // the last of them.
    file.normalize();
    // Fields without a value, such as id and readAt, still get a key. The special kinds do not:
    // location, sos, express and sosUpdate are missing here because none was set.
    EXPECT_EQ(keys(file.toJson()),
              QStringList({"sent", "toDeviceId", "fromDeviceId", "fromDisplayName", "toDisplayName", "message",
                           "dateTime", "id", "isDelivered", "isRead", "retryCount", "messageHash", "status",
                           "uniqueId", "deliveredAt", "readAt", "messageType", "fileName", "filePath", "fileSize",
                           "fileHash", "ptt", "filePayloadId", "toId", "toUsername", "fromId", "fromUsername"}));

    Message sos = textMessage();
    sos.sos = true;
    sos.location = kHere;
    // Skips the five address keys from sent to toDisplayName and takes the next four, which shows
    // that the special kinds go between message and dateTime.
    EXPECT_EQ(keys(sos.toJson()).mid(5, 4), QStringList({"message", "location", "sos", "dateTime"}));
}

TEST(Message, TimesKeepSixFractionalDigitsAndRoundTrip)
{
    struct Case {
        const char *name;
        std::int64_t micros;
        const char *text;
    };
    // 9,250,000 microseconds after 08:05:00 is 08:05:09.25, written with padding as 09.250000. A
    // whole second also gets its six zeros, so the text has the same width in each case.
    for (const Case &c : {Case{"quarter second", kMinute + 9'250'000, "2026-01-31T08:05:09.250000Z"},
                          Case{"microseconds", kMinute + 123, "2026-01-31T08:05:00.000123Z"},
                          Case{"whole second", kMinute, "2026-01-31T08:05:00.000000Z"}}) {
        SCOPED_TRACE(c.name);
        const Message m = textMessage(QStringLiteral("t"), c.micros);
        const Json json = m.toJson();
        EXPECT_EQ(json.at("dateTime").get<std::string>(), c.text);
        const Message back = Message::fromJson(json);
        EXPECT_EQ(back.dateTime.micros(), c.micros);
        EXPECT_EQ(back, m);
        // Compared on its own, so this check does not depend on whether equality covers the id.
        EXPECT_EQ(back.uniqueId, m.uniqueId);
    }
    expectError([] { decodeMessageTimestamp(QStringLiteral("yesterday")); }, QStringLiteral("Invalid message time"));
}

TEST(Message, LegacyOnlyKeysParseToTheSameMessage)
{
    const Json current = textMessage().toJson();
    Json legacy = current;
    // What remains is toId, fromId, toUsername and fromUsername, from which the four erased values
    // have to be restored.
    for (const char *key : {"toDeviceId", "fromDeviceId", "toDisplayName", "fromDisplayName"}) {
        legacy.erase(key);
    }
    const Message a = Message::fromJson(current);
    const Message b = Message::fromJson(legacy);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.toDeviceId, QStringLiteral("bob"));
    EXPECT_EQ(b.fromDisplayName, QStringLiteral("Alice"));
    EXPECT_EQ(b.toDisplayName, QStringLiteral("Bob"));
    // Writing the restored message brings both sets of keys back, so nothing shows that it was
    // read from the older form.
    EXPECT_EQ(b.toJson(), a.toJson());
}

TEST(Message, EmptyNamesAndPttFollowTheConstructorRules)
{
    Message m(wendl::Timestamp::fromMicros(kMinute), QStringLiteral("a"), QString(), false, QStringLiteral("b"),
              QString());
    EXPECT_EQ(m.fromDisplayName, QStringLiteral("Unknown Sender"));
    EXPECT_EQ(m.toDisplayName, QStringLiteral("Unknown Recipient"));

    Json json = textMessage().toJson();
    // The current and the legacy key are both emptied, so no name is left to fall back on. The
    // recipient's keys are erased instead: an empty and a missing name must lead to the same kind
    // of placeholder.
    json["fromDisplayName"] = "";
    json["fromUsername"] = "";
    json.erase("toDisplayName");
    json.erase("toUsername");
    json["ptt"] = true;
    const Message parsed = Message::fromJson(json);
    EXPECT_EQ(parsed.fromDisplayName, QStringLiteral("Unknown Sender"));
    EXPECT_EQ(parsed.toDisplayName, QStringLiteral("Unknown Recipient"));
    EXPECT_FALSE(parsed.ptt) << "ptt only on a file message";
    // A copy with a new status must not bring back the ptt flag that the parse dropped.
    MessageChanges sent;
    sent.status = MessageStatus::sent;
    EXPECT_FALSE(parsed.copyWith(sent).ptt);
}

TEST(Message, AtMostOneSpecialKindIsWrittenAndRead)
{
    // With both set, sos wins and the express code is not written.
    Message sos = textMessage();
    sos.sos = true;
    sos.express = 3;
    EXPECT_FALSE(sos.toJson().contains("express"));

    Message resolved = textMessage();
    resolved.sosUpdate = AuthorUpdate{QStringLiteral("sos-1"), AuthorUpdateStatus::resolved};
    // A location goes with an update that merely informs, but not with one that resolves: the
    // resolved update is left out, while the same message with status info keeps it.
    resolved.location = kHere;
    EXPECT_FALSE(resolved.toJson().contains("sosUpdate"));
    Message info = resolved;
    info.sosUpdate->status = AuthorUpdateStatus::info;
    EXPECT_EQ(info.toJson().at("sosUpdate"), (Json{{"ref", "sos-1"}, {"status", "info"}}));

    // The reader applies the same rules to what a peer wrote.
    Json wire = textMessage().toJson();
    // Three special kinds at once: just the sos is kept, and the other two are dropped without an
    // error.
    wire["sos"] = true;
    wire["express"] = 3;
    wire["sosUpdate"] = Json{{"ref", "sos-1"}, {"status", "info"}};
    Message read = Message::fromJson(wire);
    EXPECT_TRUE(read.sos);
    EXPECT_FALSE(read.express);
    EXPECT_FALSE(read.sosUpdate);

    // Starts again from a plain message, so that the sos and express keys from above do not
    // influence the result.
    wire = textMessage().toJson();
    wire["location"] = kHere.toJson();
    wire["sosUpdate"] = Json{{"ref", "sos-1"}, {"status", "resolved"}};
    EXPECT_FALSE(Message::fromJson(wire).sosUpdate);
    wire["sosUpdate"]["status"] = "info";
    EXPECT_TRUE(Message::fromJson(wire).sosUpdate);

    wire = textMessage().toJson();
    wire["express"] = "3";
    EXPECT_FALSE(Message::fromJson(wire).express) << "a code that is not an integer is dropped, not an error";
    wire["express"] = 3;
    EXPECT_EQ(Message::fromJson(wire).express, 3);
    // The same valid code disappears once the message is a file, so the type has to be known
    // before the code is accepted.
    wire["messageType"] = "file";
    EXPECT_FALSE(Message::fromJson(wire).express);
}

TEST(Message, MissingUniqueIdIsGeneratedFreshOnEachParse)
{
    Json json = textMessage().toJson();
    json.erase("uniqueId");
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    const Message a = Message::fromJson(json);
    // The same JSON is parsed twice and gives two ids, so a generated id cannot serve to recognise
    // a message again. Whoever needs that must have the id in the JSON.
    const Message b = Message::fromJson(json);
    EXPECT_TRUE(hex.match(a.uniqueId).hasMatch()) << a.uniqueId.toStdString();
    EXPECT_TRUE(hex.match(b.uniqueId).hasMatch());
    EXPECT_NE(a.uniqueId, b.uniqueId);
    // An explicit null counts as missing, not as malformed.
    json["uniqueId"] = nullptr;
    EXPECT_TRUE(hex.match(Message::fromJson(json).uniqueId).hasMatch());
}

TEST(Message, AKnownUniqueIdIsKeptAndAnEmptyOneGenerated)
{
    const wendl::Timestamp at = wendl::Timestamp::fromMicros(kMinute);
    // A given id is taken as it stands, even when it is not 64 hex digits long.
    const Message known(at, QStringLiteral("a"), QStringLiteral("A"), true, QStringLiteral("b"), QStringLiteral("B"),
                        QStringLiteral("m1"));
    EXPECT_EQ(known.uniqueId, QStringLiteral("m1"));
    const Message empty(at, QStringLiteral("a"), QStringLiteral("A"), true, QStringLiteral("b"), QStringLiteral("B"),
                        QString());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(empty.uniqueId).hasMatch());
}

TEST(Message, UnknownStatusAndTypeNamesReadAsDefaults)
{
    Json json = textMessage().toJson();
    // An unknown name is not an error, unlike a wrong type in other fields: the message stays
    // readable when the other side uses names this side does not have.
    json["status"] = "teleported";
    json["messageType"] = "hologram";
    Message m = Message::fromJson(json);
    EXPECT_EQ(m.status, MessageStatus::pending);
    EXPECT_EQ(m.messageType, MessageType::text);
    json.erase("status");
    json.erase("messageType");
    EXPECT_EQ(Message::fromJson(json).status, MessageStatus::pending);

    json["status"] = "waitingForFile";
    json["messageType"] = "file";
    m = Message::fromJson(json);
    EXPECT_EQ(m.status, MessageStatus::waitingForFile);
    EXPECT_EQ(m.messageType, MessageType::file);
    // The text form carries the type name as a prefix, whereas the JSON form is the bare name,
    // such as waitingForFile.
    EXPECT_EQ(messageStatusText(MessageStatus::relayed), QStringLiteral("MessageStatus.relayed"));
}

TEST(Message, MalformedFieldsFailTheParse)
{
    const Json good = textMessage().toJson();
    struct Case {
        const char *key;
        Json value;
    };
    // Values are not converted: 1 is no boolean, "1" is no integer and 1.5 is no retry count. Each
    // case spoils one field of an otherwise good message.
    for (const Case &c : {Case{"sent", nullptr}, Case{"sent", "yes"}, Case{"toDeviceId", 7},
                          Case{"dateTime", nullptr}, Case{"message", 5}, Case{"id", "1"}, Case{"isRead", 1},
                          Case{"retryCount", 1.5}, Case{"fileSize", "big"}}) {
        SCOPED_TRACE(c.key);
        Json bad = good;
        bad[c.key] = c.value;
        // The legacy key would still offer a valid recipient, so it is removed to leave the wrong
        // value as the sole source.
        if (std::string(c.key) == "toDeviceId") {
            bad.erase("toId");
        }
        EXPECT_THROW(Message::fromJson(bad), wendl::FormatError);
    }
    // These values have the right JSON type but are not times in the expected form, which gives an
    // error text of its own. It applies to the optional readAt as much as to the required
    // dateTime.
    for (const char *key : {"dateTime", "readAt"}) {
        SCOPED_TRACE(key);
        Json bad = good;
        bad[key] = "31/01/2026";
        expectError([&] { Message::fromJson(bad); }, QStringLiteral("Invalid message time"));
    }
}

TEST(Message, StatusAndFlagsTakeNoPartInIdentity)
{
    Message m = textMessage();
    m.id = 4;
    // MessageChanges names just the fields to alter; copyWith takes the rest, including the id and
    // uniqueId, from the original.
    MessageChanges read;
    read.isRead = true;
    read.status = MessageStatus::read;
    const Message delivered = m.copyWith(read);
    EXPECT_EQ(delivered, m);
    // Equal messages must hash alike, or a QHash or an unordered container would lose a message
    // once its status changed. Both hash functions are checked, as Qt and standard containers use
    // different ones.
    EXPECT_EQ(qHash(delivered), qHash(m));
    EXPECT_EQ(std::hash<Message>()(delivered), std::hash<Message>()(m));
    EXPECT_EQ(delivered.uniqueId, m.uniqueId);

    // The body, the time and the update do belong to identity; a single microsecond is enough to
    // make two messages differ.
    Message other = m;
    other.message = QStringLiteral("bye");
    EXPECT_NE(other, m);
    Message later = m;
    later.dateTime = m.dateTime.plusMicros(1);
    EXPECT_NE(later, m);
    Message update = m;
    update.sosUpdate = AuthorUpdate{QStringLiteral("r"), AuthorUpdateStatus::info};
    EXPECT_NE(update, m);
}

TEST(Message, ConversationIdIsTheSameInBothDirections)
{
    const Message out = textMessage();
    // The same two people with sender and recipient exchanged. Both directions give alice@bob, so
    // the order of the names does not follow from who sent the message.
    Message in(out.dateTime, QStringLiteral("bob"), QStringLiteral("Bob"), false, QStringLiteral("alice"),
               QStringLiteral("Alice"));
    EXPECT_EQ(out.conversationId(), QStringLiteral("alice@bob"));
    EXPECT_EQ(in.conversationId(), out.conversationId());
    EXPECT_TRUE(in.belongsToConversation(QStringLiteral("alice"), QStringLiteral("bob")));
    EXPECT_TRUE(in.belongsToConversation(QStringLiteral("bob"), QStringLiteral("alice")));
    EXPECT_FALSE(in.belongsToConversation(QStringLiteral("alice"), QStringLiteral("carol")));
}

TEST(Message, SosEndsOnlyWithAClosingFinalStatus)
{
    Message sos = textMessage();
    sos.sos = true;
    EXPECT_FALSE(sos.sosEnded());
    // An info status is set but does not close the sos; falseAlarm does. Testing merely whether a
    // final status exists would therefore end it too early.
    sos.sosFinalStatus = AuthorUpdateStatus::info;
    EXPECT_FALSE(sos.sosEnded());
    sos.sosFinalStatus = AuthorUpdateStatus::falseAlarm;
    EXPECT_TRUE(sos.sosEnded());
}

TEST(Message, LogFormShowsNoBody)
{
    // The string is meant for logs, so the body must not appear in any part of it, while an unset
    // id is shown as null.
    const QString text = textMessage(QStringLiteral("secret")).toString();
    EXPECT_FALSE(text.contains(QStringLiteral("secret"))) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Message{id: null, sent: true, fromDisplayName: Alice")));
    EXPECT_TRUE(text.contains(QStringLiteral("status: MessageStatus.pending")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("conversationId: alice@bob}")));
}

// The stored digest is of the text's exact UTF-8 bytes: a leading U+FEFF is hashed, not dropped.
TEST(Message, TextHashIsTheHexSha256OfTheExactUtf8Text)
{
    // A missing text still yields a digest instead of an error, so textHash needs no check
    // beforehand.
    const struct {
        const char *name;
        std::optional<QString> text;
        const char *hash;
    } cases[] = {
        {"FIPS 180-2 B.1", QStringLiteral("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"byte order mark", QString(QChar(0xFEFF)) + QStringLiteral("abc"),
         "1c28dc3f1f804a1ad9c9b4b4cf5e2658d16ad4ed08e3020d04a8d2865018947c"},
        {"no text", std::nullopt, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Message m = textMessage();
        m.message = c.text;
        EXPECT_EQ(m.textHash(), QLatin1String(c.hash));
    }
}

TEST(MessageEnvelope, WritesTypeBeforePayloadAndReadsItBack)
{
    const ApplicationEnvelope envelope(ApplicationType::chat, textMessage().toJson());
    const QString text = envelope.toJson();
    // Compares the raw text, because the order of type and payload could no longer be seen
    // reliably after parsing.
    EXPECT_TRUE(text.startsWith(QStringLiteral("{\"type\":\"chat\",\"payload\":{"))) << text.toStdString();
    const ApplicationEnvelope back = ApplicationEnvelope::fromMap(wendl::json::parse(text));
    EXPECT_EQ(back.type(), ApplicationType::chat);
    EXPECT_EQ(Message::fromJson(back.payload()), textMessage());
}

// What only this device knows of its copy starts fresh on an incoming message, whatever the
// sender wrote there, well formed or not; the rest reads as fromJson reads it.
TEST(Message, IncomingIgnoresTheSendersLocalFields)
{
    // Each local field gets a value other than its default, so one that slipped through from the
    // sender would show up below.
    Message stored = textMessage();
    stored.id = 7;
    stored.status = MessageStatus::read;
    stored.isDelivered = true;
    stored.isRead = true;
    stored.retryCount = 3;
    stored.filePath = QStringLiteral("/home/alice/secret.bin");
    stored.deliveredAt = wendl::Timestamp::fromMicros(kMinute);
    stored.readAt = wendl::Timestamp::fromMicros(kMinute);
    const Json wellFormed = stored.toJson();
    // Breaks the same nine fields with wrong types, unreadable times and, for retryCount, 2 to the
    // power of 40, which does not fit into 32 bits. An incoming message must ignore them without
    // even checking them.
    Json malformed = wellFormed;
    malformed["sent"] = "yes";
    malformed["id"] = "seven";
    malformed["status"] = 4;
    malformed["isDelivered"] = "true";
    malformed["isRead"] = Json::array();
    malformed["retryCount"] = std::int64_t(1) << 40;
    malformed["filePath"] = 12;
    malformed["deliveredAt"] = "yesterday";
    malformed["readAt"] = "not a time";
    Json absent = wellFormed;
    for (const char *key : {"sent", "id", "status", "isDelivered", "isRead", "retryCount", "filePath", "deliveredAt",
                            "readAt"}) {
        absent.erase(key);
    }
    for (const auto &[name, payload] : {std::pair("well formed", wellFormed), std::pair("malformed", malformed),
                                        std::pair("absent", absent)}) {
        SCOPED_TRACE(name);
        const Message in = Message::incoming(payload);
        EXPECT_FALSE(in.sent);
        EXPECT_FALSE(in.id);
        EXPECT_EQ(in.status, MessageStatus::pending);
        EXPECT_FALSE(in.isDelivered);
        EXPECT_FALSE(in.isRead);
        EXPECT_EQ(in.retryCount, 0);
        EXPECT_FALSE(in.filePath);
        EXPECT_FALSE(in.deliveredAt);
        EXPECT_FALSE(in.readAt);
        EXPECT_EQ(in.message, stored.message);
        // The sender's uniqueId is kept, unlike the local id: it belongs to the message and not to
        // one device's copy.
        EXPECT_EQ(in.uniqueId, stored.uniqueId);
        EXPECT_EQ(in.fromDeviceId, stored.fromDeviceId);
        EXPECT_EQ(in.toDisplayName, stored.toDisplayName);
        EXPECT_EQ(in.dateTime, stored.dateTime);
    }
    // What the message needs still has to be there and well formed.
    Json noTime = wellFormed;
    // Ignoring local fields must not turn into ignoring errors: a missing time or a body of the
    // wrong type still fails, and the text names the field.
    noTime.erase("dateTime");
    expectError([&] { Message::incoming(noTime); }, QStringLiteral("Invalid message field: dateTime"));
    Json badBody = wellFormed;
    badBody["message"] = 5;
    expectError([&] { Message::incoming(badBody); }, QStringLiteral("Invalid message field: message"));
    // fromJson still reads them: a stored row keeps its own.
    EXPECT_EQ(Message::fromJson(wellFormed).filePath, stored.filePath);
    // Nine fields are malformed, but the error names sent, so fromJson has to check that one
    // before the others.
    expectError([&] { Message::fromJson(malformed); }, QStringLiteral("Invalid message field: sent"));
}
