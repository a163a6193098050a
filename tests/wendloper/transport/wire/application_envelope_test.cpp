// Application packets: the type registry, the envelope read from maps and opened frames, the
// group frame form, and the rules the send path reads (priority, receipts, custody, segments).

#include "transport/routes/envelope_routes.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "support/expect_error.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::Json;
using wendl::TransmissionPriority;

namespace {

// The payload defaults to an empty object, so the key is present in each map built here. Cases
// that need it missing write their map out by hand.
Json envelopeMap(const char *type, Json payload = Json::object())
{
    return Json{{"type", type}, {"payload", std::move(payload)}};
}

TEST(ApplicationEnvelopeTest, EveryRegistryTypeHasOneWireName)
{
    // The wire names the transport and messaging exchange; a new type is appended, none renamed.
    const QStringList expected = {
        QStringLiteral("chat"),         QStringLiteral("text"),        QStringLiteral("ack"),
        QStringLiteral("ping"),         QStringLiteral("pong"),        QStringLiteral("file"),
        QStringLiteral("moment"),       QStringLiteral("profile"),     QStringLiteral("profilePublic"),
        QStringLiteral("profilePhoto"), QStringLiteral("finding"),     QStringLiteral("babyMonitor"),
        QStringLiteral("talkieFloor"),  QStringLiteral("groupMedia"),  QStringLiteral("noiseSessionLost"),
    };
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(kApplicationTypes.size(), std::size_t(expected.size()));
    for (std::size_t i = 0; i < kApplicationTypes.size(); ++i) {
        const ApplicationType type = kApplicationTypes[i];
        // A type's number is its place in the registry: chat is 0, file is 5, noiseSessionLost is
        // 14. Inserting a type in the middle would shift those after it and fail here.
        EXPECT_EQ(int(type), int(i));
        EXPECT_EQ(applicationTypeName(type), expected[qsizetype(i)]);
        EXPECT_EQ(applicationTypeFromName(expected[qsizetype(i)]), type);
    }
    // Names match exactly. A capital or a trailing space is enough to miss, and a miss gives an
    // empty result, not an error.
    for (const char *name : {"", "Chat", "invite", "frame", "commit", "chat "}) {
        EXPECT_FALSE(applicationTypeFromName(QString::fromUtf8(name))) << name;
    }
}

TEST(ApplicationEnvelopeTest, MapsAreReadOnceAndForeignOnesRefused)
{
    // A payload that is present comes back unchanged beside the parsed type.
    const ApplicationEnvelope moment = ApplicationEnvelope::fromMap(envelopeMap("moment", Json{{"data", 1}}));
    EXPECT_EQ(moment.type(), ApplicationType::moment);
    EXPECT_EQ(moment.payload(), (Json{{"data", 1}}));
    // A loss notice has no payload; its token rides beside the type.
    const ApplicationEnvelope notice = ApplicationEnvelope::fromMap(Json{{"type", "noiseSessionLost"}, {"session", "t"}});
    EXPECT_TRUE(notice.payload().is_null());
    // The whole map is kept, so fields outside type and payload can still be read.
    EXPECT_EQ(notice.map()["session"], "t");

    struct Case {
        const char *name;
        Json map;
        const char *error;
    };
    // The two messages separate two stages. A map whose type is missing or not a text is no
    // envelope at all; one with a readable type outside the registry is an envelope of a wrong
    // type.
    const Case cases[] = {
        {"no type", Json{{"payload", Json::object()}}, "Invalid message envelope"},
        {"type not a text", Json{{"type", 3}}, "Invalid message envelope"},
        {"not a map", Json::array(), "Invalid message envelope"},
        {"unknown type", envelopeMap("teleport"), "Invalid message type"},
        {"pairing type", envelopeMap("invite"), "Invalid message type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wendl::test::expectError([&] { (void)(ApplicationEnvelope::fromMap(c.map)); }, QString::fromUtf8(c.error));
    }
}

TEST(ApplicationEnvelopeTest, OpenedFramesKeepFileSegmentsAsBytes)
{
    // The length is given because the first byte is zero; without it the array would end there and
    // be empty.
    const QByteArray segment("\x00\x01\xff", 3);
    // The segment goes in as base64 text, here the four characters "AAH/" for three bytes.
    const QByteArray frame =
        ApplicationEnvelope(ApplicationType::file, Json{{"uniqueId", "u"}, {"fileSegment", wendl::base64EncodeUtf8(segment)}})
            .encode();
    const ApplicationEnvelope opened = ApplicationEnvelope::fromFrame(frame);
    EXPECT_EQ(opened.type(), ApplicationType::file);
    // Reading the frame gives the segment back as binary. Its size of 3 shows that these are the
    // decoded bytes and not the four characters of text.
    ASSERT_TRUE(opened.payload()["fileSegment"].is_binary());
    EXPECT_EQ(opened.payload()["fileSegment"].get_binary().size(), 3u);

    // The body is a valid chat envelope and just the frame type is wrong, so the refusal rests on
    // the frame type.
    const QByteArray datagram = wendl::BinaryCodec::frame(wendl::BinaryFrameType::secureDatagram,
                                                          wendl::BinaryCodec::encodeMap(envelopeMap("chat")));
    wendl::test::expectError([&] { (void)(ApplicationEnvelope::fromFrame(datagram)); }, QStringLiteral("Invalid private mesh application data"));
    // Now the frame type is right and the name inside is unknown. It fails with the same message
    // as an unknown type read from a map.
    const QByteArray foreign = wendl::BinaryCodec::frame(wendl::BinaryFrameType::application,
                                                         wendl::BinaryCodec::encodeMap(envelopeMap("teleport")));
    wendl::test::expectError([&] { (void)(ApplicationEnvelope::fromFrame(foreign)); }, QStringLiteral("Invalid message type"));
    // A null payload has no keys to add to, so with() throws instead of turning it into an object.
    EXPECT_THROW(ApplicationEnvelope(ApplicationType::chat, nullptr).with("type", "x"), wendl::ArgumentError);
}

// Builds the two layers of a group text. The outer object's body is not an object but a string
// that holds JSON: for "receipt" that string reads {"kind":"receipt"}, so reading the kind takes
// two decodes.
QString groupText(const char *kind)
{
    const Json body{{"kind", kind}};
    return QStringLiteral("GROUP:") + wendl::json::writeString(Json{{"body", wendl::json::writeString(body).toStdString()}});
}

TEST(ApplicationEnvelopeTest, GroupFramesKeepTheirTextAndKind)
{
    const std::optional<GroupFrame> receipt = GroupFrame::parse(groupText("receipt"));
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->isReceipt());
    EXPECT_FALSE(receipt->isPost());
    EXPECT_EQ(receipt->priority(), TransmissionPriority::control);
    // Encoding keeps the text as it came. Writing the JSON anew could change its bytes.
    EXPECT_EQ(receipt->encode(), wendl::utf8::encode(groupText("receipt")));
    EXPECT_EQ(GroupFrame::fromFrame(receipt->frame()).text(), receipt->text());
    // The frame bytes leave out the six characters of "GROUP:", and fromFrame() puts them back, as
    // the line above shows.
    EXPECT_EQ(wendl::utf8::decode(receipt->frameBytes()), receipt->text().mid(6));

    EXPECT_TRUE(GroupFrame::parse(groupText("post"))->isPost());
    // Layers that do not decode leave the kind open; the frame still travels as a message.
    for (const char *text : {"GROUP:", "GROUP:not json", "GROUP:{\"body\":3}", "GROUP:{\"body\":\"[]\"}"}) {
        const std::optional<GroupFrame> frame = GroupFrame::parse(QString::fromUtf8(text));
        ASSERT_TRUE(frame) << text;
        EXPECT_FALSE(frame->innerKind()) << text;
        EXPECT_EQ(frame->priority(), TransmissionPriority::message);
    }
    // The prefix is case-sensitive, and a text without it yields no frame instead of throwing.
    EXPECT_FALSE(GroupFrame::parse(QStringLiteral("group:{}")));
    EXPECT_FALSE(GroupFrame::parse(QStringLiteral("{\"type\":\"chat\"}")));
}

// The table sets one expected answer per question for each text. A new kind of outgoing text needs
// a row with all of them.
TEST(ApplicationEnvelopeTest, TheSendPathReadsEachTextOnce)
{
    const QString chat = wendl::json::writeString(envelopeMap("chat", Json{{"uniqueId", "m-1"}}));
    // An id of 129 characters is too long to serve as a custody reference. The message is still
    // sent at its usual priority, just without one.
    const QString longId = wendl::json::writeString(envelopeMap("chat", Json{{"uniqueId", std::string(129, 'x')}}));
    const QString segment = wendl::json::writeString(envelopeMap("file", Json{{"fileSegment", "AA=="}}));
    struct Case {
        QString text;
        bool json;
        bool receipt;
        bool post;
        std::optional<QString> custody;
        bool segment;
        TransmissionPriority priority;
    };
    // Receipts rank as control whether they are a plain "ack" or a group receipt, and a file with
    // a segment ranks as media. Whatever is not recognised falls back to message.
    const Case cases[] = {
        {chat, true, false, false, QStringLiteral("m-1"), false, TransmissionPriority::message},
        {longId, true, false, false, std::nullopt, false, TransmissionPriority::message},
        {wendl::json::writeString(envelopeMap("ack")), true, true, false, std::nullopt, false, TransmissionPriority::control},
        {segment, true, false, false, std::nullopt, true, TransmissionPriority::media},
        // A type of no registry entry still travels: the peer refuses it, not the sender.
        {QStringLiteral("{}"), true, false, false, std::nullopt, false, TransmissionPriority::message},
        {QStringLiteral("[1]"), true, false, false, std::nullopt, false, TransmissionPriority::message},
        {QStringLiteral("not json"), false, false, false, std::nullopt, false, TransmissionPriority::message},
        {groupText("receipt"), false, true, false, std::nullopt, false, TransmissionPriority::control},
        {groupText("post"), false, false, true, std::nullopt, false, TransmissionPriority::message},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const OutgoingEnvelope envelope = OutgoingEnvelope::fromText(c.text);
        EXPECT_EQ(envelope.isJson(), c.json);
        EXPECT_EQ(envelope.isReceipt(), c.receipt);
        EXPECT_EQ(envelope.isPost(), c.post);
        // Comparing optionals also checks absence: a reference where the row has none fails just
        // like a wrong one.
        EXPECT_EQ(envelope.custodyReference(), c.custody);
        EXPECT_EQ(envelope.carriesDiskSegment(), c.segment);
        EXPECT_EQ(envelope.priority(false), c.priority);
        // The flag overrides the envelope's own rank: even an ack, control above, becomes media.
        EXPECT_EQ(envelope.priority(true), TransmissionPriority::media);
        // The question is whether there is a map, not whether the text is JSON, since "[1]" is
        // JSON too. With neither a map nor a group frame there is nothing to encode.
        if (envelope.map() || envelope.isGroup()) {
            EXPECT_FALSE(envelope.encode().isEmpty());
        } else {
            wendl::test::expectError([&] { (void)(envelope.encode()); }, QStringLiteral("Invalid JSON"));
        }
    }
    // The typed form encodes exactly as its text does.
    const ApplicationEnvelope typed = ApplicationEnvelope::fromMap(envelopeMap("chat", Json{{"uniqueId", "m-1"}}));
    // Typed callers and callers that pass text must put the same bytes on the wire, or the peer
    // could tell the two apart.
    EXPECT_EQ(OutgoingEnvelope(typed).encode(), OutgoingEnvelope::fromText(chat).encode());
    EXPECT_EQ(OutgoingEnvelope(typed).custodyReference(), QStringLiteral("m-1"));
}

} // namespace
