// LanHttpRequestReader on arbitrary bytes cut at arbitrary points: however a request is split, the
// reader reaches the same outcome and reads the same head, which ends at a line feed and never
// passes the head limit.

#include "lan/lan_http_request.h"

#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using wendl::LanHttpRequestReader;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

bool sameRequest(const wendl::LanHttpRequest &a, const wendl::LanHttpRequest &b)
{
    return a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query &&
           a.headers == b.headers && a.httpMinor == b.httpMinor && a.isWebSocketUpgrade() == b.isWebSocketUpgrade();
}

} // namespace

// The first byte gives the number of cuts (up to 15), the next bytes their lengths; the rest is
// what the peer sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t cuts = std::min<std::size_t>(data[0] & 0x0f, size - 1);
    const std::uint8_t *lengths = data + 1;
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data + 1 + cuts),
                                                     qsizetype(size - 1 - cuts));

    LanHttpRequestReader whole;
    const LanHttpRequestReader::Status once = whole.feed(input);

    LanHttpRequestReader pieces;
    qsizetype offset = 0;
    for (std::size_t i = 0; i < cuts && offset < input.size(); ++i) {
        const qsizetype length = std::min<qsizetype>(lengths[i], input.size() - offset);
        pieces.feed(QByteArrayView(input).sliced(offset, length));
        offset += length;
    }
    pieces.feed(QByteArrayView(input).sliced(offset));
    // Once decided, later bytes change nothing.
    if (once != LanHttpRequestReader::Status::needMore) {
        pieces.feed(QByteArrayView("\r\n\r\n"));
    }

    require(pieces.status() == once);
    if (once == LanHttpRequestReader::Status::complete) {
        require(whole.headLength() == pieces.headLength());
        require(whole.headLength() <= input.size());
        require(whole.headLength() <= LanHttpRequestReader::maxHeadBytes);
        require(input.at(whole.headLength() - 1) == '\n');
        require(sameRequest(whole.request(), pieces.request()));
        const auto &path = whole.request().path;
        require(!path || (!path->contains(QChar(0)) && !path->split(QLatin1Char('/')).contains(QStringLiteral(".."))));
    } else if (once == LanHttpRequestReader::Status::needMore) {
        require(input.size() < LanHttpRequestReader::maxHeadBytes);
    }
    return 0;
}
