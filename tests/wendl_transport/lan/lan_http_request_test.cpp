/*
 * Drives LanHttpRequestReader with byte strings in memory, so no socket takes part. A test makes a
 * new reader for each head, calls feed() until it leaves needMore, and only then looks at
 * request() and headLength(). Three outcomes are kept apart: a complete head, a complete head
 * whose target yields no path, and an invalid head. The split and body tests also pin where the
 * head ends, because bytes behind the blank line belong to whatever follows it.
 */
#include "lan/lan_http_request.h"

#include <gtest/gtest.h>

using namespace wendl;
using Status = LanHttpRequestReader::Status;

namespace {

// The mixed-case "WebSocket" and the two-item Connection list are deliberate: isWebSocketUpgrade()
// has to accept both.
const QByteArray upgradeHead = "GET /wendl/v1?x=1 HTTP/1.1\r\n"
                               "Host: 192.168.1.4:45821\r\n"
                               "Upgrade: WebSocket\r\n"
                               "Connection: keep-alive, Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n";

TEST(LanHttpRequestReaderTest, EverySplitOfAHeadGivesTheSameRequest)
{
    const QByteArray bytes = upgradeHead + "trailing frame bytes";
    for (qsizetype split = 0; split <= upgradeHead.size(); ++split) {
        SCOPED_TRACE(split);
        LanHttpRequestReader reader;
        const Status first = reader.feed(QByteArrayView(bytes).first(split));
        // When split equals the head's size, the first feed already holds the blank line, so
        // needMore is required only for shorter splits. The second feed then brings nothing but
        // trailing bytes and must still answer complete.
        if (split < upgradeHead.size()) {
            ASSERT_EQ(first, Status::needMore);
        }
        ASSERT_EQ(reader.feed(QByteArrayView(bytes).sliced(split)), Status::complete);
        EXPECT_EQ(reader.headLength(), upgradeHead.size());
        const LanHttpRequest &request = reader.request();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, QStringLiteral("/wendl/v1"));
        EXPECT_EQ(request.query, QByteArray("x=1"));
        EXPECT_EQ(request.header("host"), QByteArray("192.168.1.4:45821"));
        EXPECT_TRUE(request.isWebSocketUpgrade());
    }
}

TEST(LanHttpRequestReaderTest, ByteAtATimeReportsNeedMoreUntilTheBlankLine)
{
    LanHttpRequestReader reader;
    // Stops one byte short, so the final line feed alone turns the answer into complete.
    for (qsizetype i = 0; i + 1 < upgradeHead.size(); ++i) {
        ASSERT_EQ(reader.feed(QByteArrayView(upgradeHead).sliced(i, 1)), Status::needMore) << i;
    }
    EXPECT_EQ(reader.feed(QByteArrayView(upgradeHead).last(1)), Status::complete);
}

TEST(LanHttpRequestReaderTest, TargetsThatMustReachNoContentHaveNoPath)
{
    // A nullopt path goes with a complete head, not an invalid one. Percent escapes count after
    // decoding: %2e%2e becomes "..", and %ff alone is not valid UTF-8.
    const struct {
        const char *target;
        std::optional<QString> path;
    } cases[] = {
        {"/wendl/discovery", QStringLiteral("/wendl/discovery")},
        {"/a%20b", QStringLiteral("/a b")},
        {"/../etc/passwd", std::nullopt},
        {"/a/./b", std::nullopt},
        {"/a/%2e%2e/b", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/a%ff", std::nullopt},
        {"/a#frag", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        LanHttpRequestReader reader;
        ASSERT_EQ(reader.feed("GET " + QByteArray(c.target) + " HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n"),
                  Status::complete);
        EXPECT_EQ(reader.request().path, c.path);
    }
}

TEST(LanHttpRequestReaderTest, MalformedOrOversizedHeadsAreInvalid)
{
    // The padding alone uses up maxHeadBytes, so the request line and header name push the head
    // over the limit.
    const QByteArray padding(LanHttpRequestReader::maxHeadBytes, 'a');
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"absolute form", "GET http://10.0.0.1/ HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n"},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\nHost: evil.example\r\n\r\n"},
        {"not http", "HELLO\r\n\r\n"},
        {"http 2", "GET / HTTP/2.0\r\nHost: 10.0.0.1\r\n\r\n"},
        {"17 KiB head", "GET / HTTP/1.1\r\nX-Pad: " + padding + "\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LanHttpRequestReader reader;
        EXPECT_EQ(reader.feed(c.bytes), Status::invalid);
    }
}

TEST(LanHttpRequestReaderTest, TheBodyIsNeverRead)
{
    LanHttpRequestReader reader;
    const QByteArray head = "POST /x HTTP/1.1\r\nHost: 10.0.0.1\r\nContent-Length: 5\r\n\r\n";
    EXPECT_EQ(reader.feed(head + "hello"), Status::complete);
    // The length stops at the blank line and leaves out the five bytes of "hello", although
    // Content-Length announces them.
    EXPECT_EQ(reader.headLength(), head.size());
    EXPECT_EQ(reader.request().method, "POST");
    EXPECT_FALSE(reader.request().isWebSocketUpgrade());
}

} // namespace
