#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wendl {

// The head of one HTTP/1.x request as the LAN host sees it. Header names are lower-case.
struct LanHttpRequest {
    QByteArray method;
    QByteArray target;
    // The decoded path of an origin-form target, or nothing when it holds a "." or ".." segment,
    // a NUL, a bad escape or a fragment: such a request reaches no content.
    std::optional<QString> path;
    std::optional<QByteArray> query; // raw, after the first "?"
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    int httpMinor = 1;

    std::optional<QByteArray> header(QByteArrayView name) const;
    // GET with "Upgrade: websocket" and a "Connection" header listing "upgrade" (RFC 6455 §4.2.1).
    bool isWebSocketUpgrade() const;
};

// Reads a request head fed in pieces of any size. Bodies are never read: the reader stops at the
// blank line that ends the head.
class LanHttpRequestReader {
public:
    // A longer head is refused (400).
    static constexpr qsizetype maxHeadBytes = 16 * 1024;

    enum class Status { needMore, complete, invalid };

    LanHttpRequestReader();
    ~LanHttpRequestReader();
    LanHttpRequestReader(const LanHttpRequestReader &) = delete;
    LanHttpRequestReader &operator=(const LanHttpRequestReader &) = delete;

    // Feeds the next bytes; once complete or invalid, later bytes are ignored.
    Status feed(QByteArrayView bytes);
    Status status() const { return status_; }
    // The bytes of the head, its final blank line included (valid once complete).
    qsizetype headLength() const { return consumed_; }
    // Valid once complete.
    const LanHttpRequest &request() const { return request_; }

    struct Parser;

private:
    void finishHead();

    std::unique_ptr<Parser> parser_;
    Status status_ = Status::needMore;
    qsizetype consumed_ = 0;
    LanHttpRequest request_;
};

} // namespace wendl
