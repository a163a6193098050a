/*
 * Serves a web client out of a ZIP archive held in memory. The first request loads the asset and
 * unpacks it through minizip, whose file callbacks work on a byte buffer; the resulting
 * name-to-bytes table is shared by later requests. Each request turns its URL path into an entry
 * name and looks it up, and the start page gets a marker inserted on the way out. A load or
 * unpacking failure leaves an empty table, so requests then find nothing.
 */
#include "platform/offline_web_native.h"

#include "core/errors.h"
#include "platform/asset_bundle.h"
#include "platform/platform_log.h"

#include <QStringDecoder>

#include <minizip/unzip.h>

#include <cstring>
#include <limits>

namespace wendloper {

namespace {

// minizip's file functions over one buffer in memory.
struct MemoryFile {
    // Borrowed: the array must outlive the unzip handle that reads through it.
    const QByteArray *bytes = nullptr;
    ZPOS64_T position = 0;
};

voidpf ZCALLBACK memoryOpen(voidpf opaque, const void *, int mode)
{
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) {
        return nullptr;
    }
    // The opaque pointer itself serves as the stream, so the callbacks all move the one position
    // in that MemoryFile.
    return opaque;
}

uLong ZCALLBACK memoryRead(voidpf, voidpf stream, void *buffer, uLong size)
{
    auto *file = static_cast<MemoryFile *>(stream);
    const auto total = static_cast<ZPOS64_T>(file->bytes->size());
    // Comparing before subtracting keeps the unsigned difference from wrapping. With 100 bytes,
    // position 90 and a request for 20, 10 remain and 10 are copied; at the end the result is 0.
    const ZPOS64_T left = file->position < total ? total - file->position : 0;
    const uLong count = static_cast<uLong>(std::min<ZPOS64_T>(left, size));
    std::memcpy(buffer, file->bytes->constData() + file->position, count);
    file->position += count;
    return count;
}

uLong ZCALLBACK memoryWrite(voidpf, voidpf, const void *, uLong)
{
    return 0;
}

ZPOS64_T ZCALLBACK memoryTell(voidpf, voidpf stream)
{
    return static_cast<MemoryFile *>(stream)->position;
}

long ZCALLBACK memorySeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto *file = static_cast<MemoryFile *>(stream);
    const auto total = static_cast<ZPOS64_T>(file->bytes->size());
    ZPOS64_T base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = 0;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = file->position;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        base = total;
        break;
    default:
        return -1;
    }
    // Written as a subtraction so that base + offset cannot overflow. With 100 bytes and base 90,
    // offset 20 fails since 90 > 80, while offset 10 lands on 100, the permitted end. Offsets are
    // unsigned, so a seek from the end succeeds only with 0.
    if (offset > total || base > total - offset) {
        return -1;
    }
    file->position = base + offset;
    return 0;
}

int ZCALLBACK memoryClose(voidpf, voidpf)
{
    return 0;
}

int ZCALLBACK memoryError(voidpf, voidpf)
{
    return 0;
}

// One entry's bytes, or nothing when it cannot be read whole.
std::optional<QByteArray> readEntry(unzFile zip, ZPOS64_T size)
{
    // The size is the one the archive declares, so it is bounded before memory is allocated for
    // it.
    if (size > ZPOS64_T(std::numeric_limits<int>::max()) || unzOpenCurrentFile(zip) != UNZ_OK) {
        return std::nullopt;
    }
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    qsizetype filled = 0;
    bool whole = true;
    while (filled < bytes.size()) {
        // Reads at most 1 MiB at a time: an entry of 2.5 MiB takes at least three rounds.
        const unsigned want = unsigned(std::min<qsizetype>(bytes.size() - filled, 1 << 20));
        const int got = unzReadCurrentFile(zip, bytes.data() + filled, want);
        // Zero means the data ended before the declared size, a negative value a read or
        // decompression error; both reject the entry.
        if (got <= 0) {
            whole = false;
            break;
        }
        filled += got;
    }
    // Closing checks the entry's CRC once all of it was read; a longer entry fails there too.
    char extra = 0;
    if (whole && unzReadCurrentFile(zip, &extra, 1) != 0) {
        whole = false;
    }
    // Runs after a failed read too, so that the entry does not stay open. An empty entry skips the
    // loop and can still count as whole.
    if (unzCloseCurrentFile(zip) != UNZ_OK) {
        whole = false;
    }
    return whole ? std::optional<QByteArray>(std::move(bytes)) : std::nullopt;
}

const QString startPage = QStringLiteral("index.html");

} // namespace

QString offlineWebContentType(QStringView name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    // The match is case-sensitive and uses only the last dot: "app.min.js" gives "js", while
    // "LOGO.PNG" and "name." fall back to the octet-stream type.
    const QStringView extension = dot < 0 ? QStringView() : name.mid(dot + 1);
    static const QHash<QString, QString> types{
        {QStringLiteral("html"), QStringLiteral("text/html; charset=utf-8")},
        {QStringLiteral("js"), QStringLiteral("application/javascript")},
        {QStringLiteral("json"), QStringLiteral("application/json")},
        {QStringLiteral("wasm"), QStringLiteral("application/wasm")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
        {QStringLiteral("woff2"), QStringLiteral("font/woff2")},
        {QStringLiteral("css"), QStringLiteral("text/css")},
    };
    if (dot < 0) {
        return QStringLiteral("application/octet-stream");
    }
    return types.value(extension.toString(), QStringLiteral("application/octet-stream"));
}

QHash<QString, QByteArray> readOfflineWebArchive(const QByteArray &archive)
{
    QHash<QString, QByteArray> table;
    if (archive.isEmpty()) {
        return table;
    }
    MemoryFile file{&archive, 0};
    zlib_filefunc64_def functions{};
    functions.zopen64_file = memoryOpen;
    functions.zread_file = memoryRead;
    functions.zwrite_file = memoryWrite;
    functions.ztell64_file = memoryTell;
    functions.zseek64_file = memorySeek;
    functions.zclose_file = memoryClose;
    functions.zerror_file = memoryError;
    functions.opaque = &file;
    // The name is only a label, since memoryOpen ignores it. The handle keeps using the local
    // MemoryFile, so it is closed before this function returns.
    unzFile zip = unzOpen2_64("client.zip", &functions);
    if (!zip) {
        return table;
    }
    bool readable = true;
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        char name[4096];
        // A name needs room for its terminator, so 4095 bytes is the longest accepted; a longer
        // one would arrive cut off and makes the whole archive unreadable.
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
            info.size_filename >= sizeof name) {
            readable = false;
            break;
        }
        const QString entry = QString::fromUtf8(name, qsizetype(info.size_filename));
        if (entry.isEmpty() || entry.endsWith(u'/')) {
            continue; // a directory
        }
        std::optional<QByteArray> bytes = readEntry(zip, info.uncompressed_size);
        if (!bytes) {
            readable = false;
            break;
        }
        // For a repeated name the later entry replaces the earlier one.
        table.insert(entry, std::move(*bytes));
    }
    unzClose(zip);
    // All or nothing: one bad entry discards those already read, so a half-complete client is not
    // served.
    if (!readable) {
        table.clear();
    }
    return table;
}

OfflineWebClient::OfflineWebClient(std::shared_ptr<AssetBundle> assets) : assets_(std::move(assets))
{
}

QCoro::Task<bool> OfflineWebClient::hasOfflineWebClient()
{
    co_return assets_ && assets_->exists(QString::fromLatin1(assetPath));
}

wendl::Future<std::shared_ptr<const OfflineWebClient::Table>> OfflineWebClient::table()
{
    // The shared future is stored before anyone awaits it, so requests arriving during the load
    // join it instead of starting another. An empty result is kept as well, with no retry.
    if (!table_) {
        // The assets come in as a parameter, not a capture: a coroutine's frame keeps its
        // parameters, whereas captures would die with this local lambda while the load is
        // suspended.
        auto read = [](std::shared_ptr<AssetBundle> assets) -> QCoro::Task<std::shared_ptr<const Table>> {
            QByteArray archive;
            try {
                if (assets) {
                    archive = co_await assets->load(QString::fromLatin1(assetPath));
                }
            } catch (const std::exception &) {
                // A failed load becomes an empty archive, which skips the warning below; that is
                // for bytes that arrived but gave no entries.
                archive.clear();
            }
            auto table = std::make_shared<const Table>(readOfflineWebArchive(archive));
            if (!archive.isEmpty() && table->isEmpty()) {
                qCWarning(lcPlatform) << "The offline browser client archive cannot be read";
            }
            co_return table;
        };
        table_ = wendl::share(read(assets_));
    }
    return *table_;
}

QCoro::Task<std::optional<wendl::LanContent>> OfflineWebClient::loadOfflineWeb(QUrl uri)
{
    // Holds the client across the suspension below, even if the caller drops its own reference
    // meanwhile.
    std::shared_ptr<OfflineWebClient> self = shared_from_this();
    std::shared_ptr<const Table> table = co_await self->table();
    const QString path = uri.path();
    // "/" gives "index.html" and "/js/app.js" gives "js/app.js", matching entry names without a
    // leading slash.
    const QString name = path == QLatin1String("/") ? startPage : path.mid(path.startsWith(u'/') ? 1 : 0);
    // Compares whole path pieces, so "a..b.js" passes while "../a.js" is refused.
    for (QStringView piece : QStringView(name).split(u'/')) {
        if (piece == QLatin1String("..") || piece.contains(u'\\')) {
            co_return std::nullopt;
        }
    }
    const auto entry = table->constFind(name);
    if (entry == table->cend()) {
        co_return std::nullopt;
    }
    QByteArray bytes = *entry;
    if (name == startPage) {
        // Stateless makes a multi-byte sequence cut off at the end count as an error. The error
        // flag is meaningful only after the conversion to QString has run.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(bytes);
        if (decoder.hasError()) {
            wendl::raise<wendl::FormatError>("Invalid offline client start page");
        }
        const qsizetype head = text.indexOf(QLatin1String("<head>"));
        // 6 is the length of "<head>": a tag found at 20 puts the marker at 26. A page without
        // that exact tag is served unmarked. The table keeps the original bytes.
        if (head >= 0) {
            text.insert(head + 6, QString::fromLatin1(localHostMarker));
        }
        bytes = text.toUtf8();
    }
    co_return wendl::LanContent{std::move(bytes), offlineWebContentType(name)};
}

OfflineWebLoader OfflineWebClient::loader()
{
    // shared_from_this requires that a shared_ptr already owns this client.
    return [self = shared_from_this()](QUrl uri) { return self->loadOfflineWeb(std::move(uri)); };
}

} // namespace wendloper
