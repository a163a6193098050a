/*
 * Checks which ICE candidates, addresses and session descriptions LocalMediaPolicy lets through,
 * using tables of text with the expected verdict. Most rows change one detail of a text that is
 * accepted as it stands, so a refusal can be put down to that detail. Single addresses are tested
 * apart from the candidates and descriptions that contain them, and the size limits are tested at
 * the last accepted length and one past it. The calls are static and share no state, so the tests
 * can run in any order.
 */
#include "monitor/local_media_policy.h"

#include "monitor_descriptions.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wendl;
using wendl::test::appendLines;
using wendl::test::insertBefore;
using wendl::test::monitorDescription;
using wendl::test::replaceLine;

namespace {

// Split at spaces, the fields are 0 foundation, 1 component, 2 transport, 3 priority, 4 address, 5
// port, 6 "typ" and 7 the type, followed by name and value pairs. The withField calls rely on
// these positions.
const QString hostCandidate =
    QStringLiteral("candidate:1 1 udp 100 192.168.1.20 51234 typ host generation 0 network-id 1");

// Swaps one field of the accepted candidate and leaves the others alone. The index must lie within
// the 12 fields; withField(5, "0"), for example, turns port 51234 into 0.
QString withField(int index, const QString &value)
{
    QStringList fields = hostCandidate.split(QLatin1Char(' '));
    fields[index] = value;
    return fields.join(QLatin1Char(' '));
}

// One table row. The name is printed when the verdict is wrong, which is how a failing row is
// found, since the loops report the same source position for all of them.
struct Case {
    const char *name;
    QString text;
    bool accepted;
};

} // namespace

TEST(LocalMediaPolicyTest, CandidatesPassOnlyAsRtpHostCandidatesOnLocalAddresses)
{
    // Refused as it stands because it has no tcptype; the rows below append one to show which
    // values count.
    const QString tcp = QStringLiteral("candidate:2 1 tcp 100 192.168.1.20 9 typ host");
    const std::vector<Case> cases{
        {"udp host candidate", hostCandidate, true},
        {"with the a= prefix", QStringLiteral("a=") + hostCandidate, true},
        {"transport in capitals", withField(2, QStringLiteral("UDP")), true},
        {"surrounding and repeated spaces", QStringLiteral("  candidate:1  1 udp 100 192.168.1.20 51234 typ host "),
         true},
        {"server reflexive", withField(7, QStringLiteral("srflx")), false},
        {"relayed", withField(7, QStringLiteral("relay")), false},
        {"RTCP component", withField(1, QStringLiteral("2")), false},
        {"public address", withField(4, QStringLiteral("8.8.8.8")), false},
        {"IPv6 link-local", withField(4, QStringLiteral("fe80::1")), false},
        {"zone suffix", withField(4, QStringLiteral("192.168.1.20%2")), false},
        {"leading zero in a part", withField(4, QStringLiteral("192.168.001.20")), false},
        {"IPv4-mapped IPv6", withField(4, QStringLiteral("::ffff:192.168.1.20")), false},
        {"largest priority", withField(3, QStringLiteral("4294967295")), true},
        {"priority above 32 bits", withField(3, QStringLiteral("4294967296")), false},
        {"port 0", withField(5, QStringLiteral("0")), false},
        {"port above 65535", withField(5, QStringLiteral("65536")), false},
        {"foundation of 33 characters", withField(0, QStringLiteral("candidate:") + QString(33, QLatin1Char('a'))),
         false},
        {"repeated extension", hostCandidate + QStringLiteral(" generation 1"), false},
        {"odd field count", hostCandidate + QStringLiteral(" ufrag"), false},
        {"unknown extension", hostCandidate + QStringLiteral(" foo 1"), false},
        {"tcp without tcptype", tcp, false},
        {"tcp with simultaneous", tcp + QStringLiteral(" tcptype simultaneous"), false},
        {"tcp with so", tcp + QStringLiteral(" tcptype so"), true},
        {"unique local IPv6", withField(4, QStringLiteral("fd12:3456::1")), true},
        {"loopback", withField(4, QStringLiteral("127.0.0.1")), true},
        {"IPv4 link-local", withField(4, QStringLiteral("169.254.10.1")), true},
        {"multicast DNS name in capitals", withField(4, QStringLiteral("Baby-Phone.LOCAL")), true},
        {"placeholder related address", hostCandidate + QStringLiteral(" raddr 0.0.0.0 rport 0"), true},
        {"placeholder host address", withField(4, QStringLiteral("0.0.0.0")), false},
        {"public related address", hostCandidate + QStringLiteral(" raddr 8.8.4.4 rport 9"), false},
        {"line break inside", hostCandidate + QStringLiteral("\r\n"), false},
        {"NUL inside", hostCandidate + QChar(u'\0'), false},
    };
    // Uses EXPECT, so one wrong row does not hide the rows after it.
    for (const Case &c : cases) {
        EXPECT_EQ(LocalMediaPolicy::acceptsCandidate(c.text), c.accepted) << c.name;
    }

    // Trailing blanks are trimmed, so only the length limit tells these two apart.
    const QString padded = hostCandidate + QString(65536 - hostCandidate.size(), QLatin1Char(' '));
    // Exactly 65536 characters, nearly all of them trailing spaces.
    EXPECT_TRUE(LocalMediaPolicy::acceptsCandidate(padded));
    // The length is judged before trimming: the same candidate with one more space, 65537
    // characters, is refused.
    EXPECT_FALSE(LocalMediaPolicy::acceptsCandidate(padded + QLatin1Char(' ')));
}

TEST(LocalMediaPolicyTest, AddressesAreReadWholeAndInOneForm)
{
    // The text must be an address from its first character to its last, so a prefix length, a user
    // part, a line break or anything after a NUL spoils one that would otherwise pass. Names need
    // a single label before ".local", with one closing dot allowed; 64 characters are too many for
    // a label, as DNS stops at 63.
    const std::vector<Case> cases{
        {"private IPv4", QStringLiteral("10.1.2.3"), true},
        {"part 256", QStringLiteral("10.1.2.256"), false},
        {"three parts", QStringLiteral("10.1.2"), false},
        {"IPv6 with a dotted tail in the unique local range", QStringLiteral("fd00::10.0.0.1"), true},
        {"IPv6 loopback", QStringLiteral("::1"), true},
        {"public IPv6", QStringLiteral("2001:db8::1"), false},
        {"IPv6 prefix length", QStringLiteral("fd00::1/64"), false},
        {"user part", QStringLiteral("me@192.168.1.2"), false},
        {"name ending in a dot", QStringLiteral("nursery.local."), true},
        {"name beginning with a hyphen", QStringLiteral("-nursery.local"), false},
        {"two labels", QStringLiteral("nursery.home.local"), false},
        {"label of 64 characters", QString(64, QLatin1Char('a')) + QStringLiteral(".local"), false},
        {"name followed by a line break", QStringLiteral("nursery.local\n"), false},
        // U+212A folds to "k" when matched without case.
        {"Kelvin sign in a name", QStringLiteral("\u212Aitchen.local"), false},
        // An IPv6 parser reading C text would stop at the NUL and see fd12::1.
        {"NUL after an address", QStringLiteral("fd12::1") + QChar(u'\0') + QStringLiteral("x"), false},
        {"unspecified IPv4 without placeholders", QStringLiteral("0.0.0.0"), false},
        {"unspecified IPv6 without placeholders", QStringLiteral("::"), false},
    };
    for (const Case &c : cases) {
        // Leaves out the second argument, so the unspecified addresses are refused here.
        EXPECT_EQ(LocalMediaPolicy::localAddress(c.text), c.accepted) << c.name;
    }
    // With placeholders allowed, the unspecified address of either family passes.
    EXPECT_TRUE(LocalMediaPolicy::localAddress(QStringLiteral("0.0.0.0"), true));
    EXPECT_TRUE(LocalMediaPolicy::localAddress(QStringLiteral("::"), true));
    EXPECT_FALSE(LocalMediaPolicy::localAddress(QStringLiteral("0.0.0.1"), true));
}

TEST(LocalMediaPolicyTest, FixtureDescriptionsPassOneWayFromTheirSender)
{
    // The flag says whether the description comes from the side that sends the audio. Offers must
    // pass with true and fail with false.
    for (const char *name : {"webrtcbin-audio-offer.sdp", "browser-audio-offer.sdp"}) {
        const QString offer = monitorDescription(name);
        EXPECT_TRUE(LocalMediaPolicy::acceptsOneWayAudioDescription(offer, true)) << name;
        EXPECT_FALSE(LocalMediaPolicy::acceptsOneWayAudioDescription(offer, false)) << name;
        // Line feeds alone split lines as well.
        EXPECT_TRUE(LocalMediaPolicy::acceptsOneWayAudioDescription(QString(offer).remove(QLatin1Char('\r')), true))
            << name;
    }
    // Answers come from the receiving side, so the flag's verdicts are the other way round.
    for (const char *name : {"webrtcbin-audio-answer.sdp", "browser-audio-answer.sdp"}) {
        const QString answer = monitorDescription(name);
        EXPECT_TRUE(LocalMediaPolicy::acceptsOneWayAudioDescription(answer, false)) << name;
        EXPECT_FALSE(LocalMediaPolicy::acceptsOneWayAudioDescription(answer, true)) << name;
    }
}

// Each row edits one of two accepted offers, and the edits have to match the fixture text. If a
// fixture line changes, the strings here must follow, or a row may end up testing an unedited
// offer.
TEST(LocalMediaPolicyTest, DescriptionsFailOnAnyLineOutsideTheRules)
{
    const QString offer = monitorDescription("webrtcbin-audio-offer.sdp");
    // Needed for the a=rtcp rows, which replace a line of this offer.
    const QString browser = monitorDescription("browser-audio-offer.sdp");
    // The whole fingerprint line as it stands in the offer, with 32 byte pairs. Its first 22
    // characters, up to the space after sha-256, are the part the lower-case row leaves untouched.
    // Dropping the last 3 characters, ":9B", leaves the 31 bytes of the short row.
    const QString fingerprint = QStringLiteral("a=fingerprint:sha-256 "
                                               "4A:9C:2E:71:D0:5B:88:13:F6:3A:C7:0E:92:5D:B4:61:2F:A8:7C:D3:09:E5:46:"
                                               "BB:1D:70:C2:8F:35:EA:64:9B");
    // An empty replacement stands for taking the line out. The direction must appear exactly once
    // and after the media line: a second a=sendonly is refused even though it agrees with the
    // first, and so is a single one moved ahead of m=audio. A CR counts as part of a line ending
    // only before a line feed. The row with a CR inside s=- matters because a parser that also
    // breaks lines at a lone CR would find a second media line there.
    const std::vector<Case> cases{
        {"without a=rtcp-mux", replaceLine(offer, QStringLiteral("a=rtcp-mux"), {}), false},
        {"a=rtcp-mux-only in its place",
         replaceLine(offer, QStringLiteral("a=rtcp-mux"), QStringLiteral("a=rtcp-mux-only")), false},
        {"without fingerprint", replaceLine(offer, fingerprint, {}), false},
        {"RTP/AVP", replaceLine(offer, QStringLiteral("m=audio*"), QStringLiteral("m=audio 9 RTP/AVP 96")), false},
        {"TCP profile",
         replaceLine(offer, QStringLiteral("m=audio*"), QStringLiteral("m=audio 9 TCP/TLS/RTP/SAVPF 96")), true},
        {"media line without format",
         replaceLine(offer, QStringLiteral("m=audio*"), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF")), false},
        {"video media line",
         replaceLine(offer, QStringLiteral("m=audio*"), QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96")), false},
        {"sha-1",
         replaceLine(offer, fingerprint,
                     QString(fingerprint).replace(QStringLiteral("sha-256"), QStringLiteral("sha-1"))),
         false},
        {"31-byte sha-256", replaceLine(offer, fingerprint, fingerprint.chopped(3)), false},
        {"lower-case fingerprint digits",
         replaceLine(offer, fingerprint, fingerprint.left(22) + fingerprint.sliced(22).toLower()), true},
        {"public connection address",
         replaceLine(offer, QStringLiteral("c=IN IP4 0.0.0.0"), QStringLiteral("c=IN IP4 8.8.8.8")), false},
        {"connection with two spaces",
         replaceLine(offer, QStringLiteral("c=IN IP4 0.0.0.0"), QStringLiteral("c=IN  IP4 0.0.0.0")), false},
        {"public RTCP address",
         replaceLine(browser, QStringLiteral("a=rtcp:9 IN IP4 0.0.0.0"), QStringLiteral("a=rtcp:9 IN IP4 8.8.8.8")),
         false},
        {"RTCP port alone", replaceLine(browser, QStringLiteral("a=rtcp:9 IN IP4 0.0.0.0"), QStringLiteral("a=rtcp:9")),
         true},
        {"local remote candidates", appendLines(offer, {QStringLiteral("a=remote-candidates:1 192.168.1.21 49170")}),
         true},
        {"public remote candidate", appendLines(offer, {QStringLiteral("a=remote-candidates:1 8.8.8.8 49170")}), false},
        {"relayed candidate line",
         appendLines(offer, {QStringLiteral("a=candidate:9 1 udp 5 192.168.1.20 3478 typ relay")}), false},
        {"a=sendrecv", replaceLine(offer, QStringLiteral("a=sendonly"), QStringLiteral("a=sendrecv")), false},
        {"a=inactive", replaceLine(offer, QStringLiteral("a=sendonly"), QStringLiteral("a=inactive")), false},
        {"two direction lines", appendLines(offer, {QStringLiteral("a=sendonly")}), false},
        {"no direction line", replaceLine(offer, QStringLiteral("a=sendonly"), {}), false},
        {"direction before the media line",
         insertBefore(replaceLine(offer, QStringLiteral("a=sendonly"), {}), QStringLiteral("m=audio"),
                      QStringLiteral("a=sendonly")),
         false},
        {"port 0 on the media line",
         replaceLine(offer, QStringLiteral("m=audio*"), QStringLiteral("m=audio 0 UDP/TLS/RTP/SAVPF 96")), false},
        {"the monitor's offer receiving",
         replaceLine(offer, QStringLiteral("a=sendonly"), QStringLiteral("a=recvonly")), false},
        {"a lone CR at the end", offer.chopped(2) + QLatin1Char('\r'), false},
        {"a lone CR inside a line",
         replaceLine(offer, QStringLiteral("s=-"), QStringLiteral("s=-\rm=audio 9 RTP/AVP 0")), false},
        {"a NUL", offer + QChar(u'\0'), false},
        {"empty", QString(), false},
    };
    for (const Case &c : cases) {
        // Both base texts are offers, so every row is judged as the sending side's description.
        EXPECT_EQ(LocalMediaPolicy::acceptsOneWayAudioDescription(c.text, true), c.accepted) << c.name;
    }

    // The one-section rules and the one-way rules apart.
    const QString disabled =
        replaceLine(offer, QStringLiteral("m=audio*"), QStringLiteral("m=audio 0 UDP/TLS/RTP/SAVPF 96"));
    // The same port 0 text fails in the table above, so the port rule belongs to the one-way check
    // and not to the one-section check.
    EXPECT_TRUE(LocalMediaPolicy::acceptsAudioDescription(disabled));
    // The added section is audio with an accepted profile and its own mid, so what is wrong with
    // it is that it is the second.
    const QString secondSection =
        appendLines(offer, {QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 96"), QStringLiteral("a=mid:audio1")});
    EXPECT_FALSE(LocalMediaPolicy::acceptsAudioDescription(secondSection));
    const QString applicationSection =
        appendLines(offer, {QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel")});
    // A data channel section counts as a second section too, though it carries no audio.
    EXPECT_FALSE(LocalMediaPolicy::acceptsAudioDescription(applicationSection));
}

// Shows that the limit counts encoded bytes and not characters, and that both description checks
// keep to it.
TEST(LocalMediaPolicyTest, DescriptionsAreJudgedUpTo65536BytesOfUtf8)
{
    const QString offer = monitorDescription("webrtcbin-audio-offer.sdp");
    // Two-byte letters, so the text stays well under 65536 characters while its UTF-8 reaches the limit.
    const qsizetype room = 65536 - offer.toUtf8().size() - qsizetype(sizeof("a=x-pad:\r\n") - 1);
    // Each letter takes two bytes, so an odd remainder would leave the text one byte short of the
    // limit. An edit to the fixture that changes its size by an odd number of bytes stops the test
    // here.
    ASSERT_EQ(room % 2, 0);
    const QString full = appendLines(offer, {QStringLiteral("a=x-pad:") + QString(room / 2, QChar(u'\u00e9'))});
    // Confirms the sum above, including the line ending that appendLines adds, before the verdicts
    // below depend on it.
    ASSERT_EQ(full.toUtf8().size(), 65536);
    EXPECT_TRUE(LocalMediaPolicy::acceptsOneWayAudioDescription(full, true));
    // One more byte makes 65537, although the text has only a little over half as many characters.
    EXPECT_FALSE(LocalMediaPolicy::acceptsOneWayAudioDescription(full + QLatin1Char('\n'), true));
    EXPECT_FALSE(LocalMediaPolicy::acceptsAudioDescription(full + QLatin1Char('\n')));
}
