/*
 * Reads an HTTP/1.x request head piece by piece and turns it into method, target, path, query and
 * headers. feed() passes bytes to http_parser, whose callbacks gather the target and header
 * fragments in the shared Parser state and pause once the head ends. finishHead() then checks the
 * result and splits the target. The status leaves needMore once, for complete or invalid, and
 * later calls to feed() change nothing. A complete request can still have no path, when its target
 * must not reach content.
 */
#include "lan/lan_http_request.h"

#include "core/utf8.h"

#include <http_parser.h>

namespace wendl {

struct LanHttpRequestReader::Parser {
    http_parser parser{};
    http_parser_settings settings{};
    LanHttpRequestReader *owner = nullptr;
    QByteArray field;
    QByteArray value;
    bool inValue = false;
    bool headDone = false;
    bool duplicateHost = false;

    void flushHeader()
    {
        // False when the head ends without a single header, so no empty entry is stored.
        if (!field.isEmpty() || inValue) {
            QByteArray name = field.toLower();
            // Looked up before this header is appended, so the first Host passes and a second one
            // is flagged for finishHead() to refuse.
            if (name == "host" && owner->request_.header("host")) {
                duplicateHost = true;
            }
            owner->request_.headers.emplace_back(std::move(name), value.trimmed());
        }
        field.clear();
        value.clear();
        inValue = false;
    }
};

namespace {

LanHttpRequestReader::Parser *self(http_parser *parser)
{
    return static_cast<LanHttpRequestReader::Parser *>(parser->data);
}

// The decoded path, or nothing for a target that must reach no content.
std::optional<QString> safePath(QByteArrayView rawPath)
{
    // Decoded exactly once and before the checks below, so an escaped dot segment is seen as one:
    // "/a/%2e%2e/b" becomes "/a/../b" and is refused.
    const QByteArray decoded = QByteArray::fromPercentEncoding(rawPath.toByteArray());
    // fromPercentEncoding leaves a bad escape as it stands; a "%" left over means one was bad.
    if (decoded.contains('\0') || (rawPath.contains('%') && decoded.contains('%'))) {
        return std::nullopt;
    }
    if (!utf8::isValid(reinterpret_cast<const std::uint8_t *>(decoded.constData()),
                       std::size_t(decoded.size()))) {
        return std::nullopt;
    }
    for (const QByteArray &segment : decoded.split('/')) {
        if (segment == "." || segment == "..") {
            return std::nullopt;
        }
    }
    return utf8::decode(decoded);
}

} // namespace

std::optional<QByteArray> LanHttpRequest::header(QByteArrayView name) const
{
    // Names are stored in lower case and compared exactly, so callers must pass a lower-case name.
    // Of repeated headers the first is returned.
    for (const auto &[key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

namespace {

bool listsToken(const std::optional<QByteArray> &header, QByteArrayView token)
{
    if (!header) {
        return false;
    }
    // The header is a comma-separated list: "keep-alive, Upgrade" matches the token "upgrade". The
    // token itself must be lower case.
    for (const QByteArray &part : header->split(',')) {
        if (part.trimmed().toLower() == token) {
            return true;
        }
    }
    return false;
}

} // namespace

bool LanHttpRequest::isWebSocketUpgrade() const
{
    return method == "GET" && listsToken(header("upgrade"), "websocket") &&
           listsToken(header("connection"), "upgrade");
}

LanHttpRequestReader::LanHttpRequestReader() : parser_(std::make_unique<Parser>())
{
    Parser &p = *parser_;
    // The callbacks reach the request through this raw pointer, so the reader must stay at its
    // address.
    p.owner = this;
    http_parser_init(&p.parser, HTTP_REQUEST);
    p.parser.data = &p;
    p.settings.on_url = [](http_parser *parser, const char *at, size_t length) {
        self(parser)->owner->request_.target.append(at, qsizetype(length));
        return 0;
    };
    p.settings.on_header_field = [](http_parser *parser, const char *at, size_t length) {
        Parser &s = *self(parser);
        // A name or value can arrive in several fragments. Only a name fragment after a value
        // starts a new header, so the previous one is stored then.
        if (s.inValue) {
            s.flushHeader();
        }
        s.field.append(at, qsizetype(length));
        return 0;
    };
    p.settings.on_header_value = [](http_parser *parser, const char *at, size_t length) {
        Parser &s = *self(parser);
        s.inValue = true;
        s.value.append(at, qsizetype(length));
        return 0;
    };
    p.settings.on_headers_complete = [](http_parser *parser) {
        Parser &s = *self(parser);
        // No further name follows the last header, so it is stored here.
        s.flushHeader();
        s.headDone = true;
        // Stops parsing at the end of the head, so body bytes in the same piece are not read.
        http_parser_pause(parser, 1);
        return 0;
    };
}

LanHttpRequestReader::~LanHttpRequestReader() = default;

LanHttpRequestReader::Status LanHttpRequestReader::feed(QByteArrayView bytes)
{
    if (status_ != Status::needMore || bytes.isEmpty()) {
        return status_;
    }
    Parser &p = *parser_;
    // Above zero here, since reaching the limit without a full head sets the status to invalid.
    const qsizetype room = maxHeadBytes - consumed_;
    const QByteArrayView piece = bytes.first(std::min(bytes.size(), room));
    const size_t parsed = http_parser_execute(&p.parser, &p.settings, piece.data(), size_t(piece.size()));
    const auto error = http_errno(p.parser.http_errno);
    consumed_ += qsizetype(parsed);
    // Tested before the error, because the pause itself is reported as one, and before the limit,
    // so a head that ends exactly at maxHeadBytes is accepted.
    if (p.headDone) {
        // A pause inside the callback leaves the head's final "\n" uncounted.
        consumed_ += 1;
        finishHead();
        return status_;
    }
    if (error != HPE_OK || consumed_ >= maxHeadBytes) {
        status_ = Status::invalid;
    }
    return status_;
}

void LanHttpRequestReader::finishHead()
{
    Parser &p = *parser_;
    request_.method = http_method_str(http_method(p.parser.method));
    request_.httpMinor = p.parser.http_minor;
    const QByteArray &target = request_.target;
    // Only targets starting with "/" pass; "*" and absolute URLs are refused.
    if (p.duplicateHost || p.parser.http_major != 1 || !target.startsWith('/')) {
        status_ = Status::invalid;
        return;
    }
    // Split before decoding, so an escaped "?" stays in the path. "/a?b=1" gives the path "/a" and
    // the undecoded query "b=1".
    const qsizetype mark = target.indexOf('?');
    const QByteArrayView rawPath = mark < 0 ? QByteArrayView(target) : QByteArrayView(target).first(mark);
    if (mark >= 0) {
        request_.query = target.mid(mark + 1);
    }
    if (!target.contains('#')) {
        request_.path = safePath(rawPath);
    }
    status_ = Status::complete;
}

} // namespace wendl
