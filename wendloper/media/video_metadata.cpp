/*
 * Recognises video attachments and blanks location and other metadata boxes in ISO base media
 * files without changing their length. The removal checks the leading brand, then walks the nested
 * boxes through the caller's read and write functions, with one Walk shared by all levels. A box
 * to be removed keeps its size field, so everything behind it stays at its offset. Bytes in memory
 * are walked twice, first with a writer that does nothing, so a malformed file is refused before a
 * byte changes.
 */
#include "media/video_metadata.h"

#include "media/media_exceptions.h"

#include <QMimeDatabase>
#include <QRegularExpression>

#include <array>

namespace wendloper {
namespace {

// Payloads are zeroed in pieces of at most this size, so a huge box needs no buffer as large as
// itself: 40,000 bytes go out as 16,384, 16,384 and 7,232.
constexpr qint64 kZeroPiece = 16'384;

using Fourcc = std::array<char, 4>;

// Reads exactly four characters, so shorter names must be padded with spaces, as "qt  " is.
Fourcc fourcc(const char *text)
{
    return {text[0], text[1], text[2], text[3]};
}

// Does no bounds check of its own: the caller must have made sure that at + 4 bytes are there.
Fourcc fourccAt(QByteArrayView bytes, qsizetype at)
{
    return {bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
}

bool oneOf(const Fourcc &value, std::initializer_list<const char *> list)
{
    for (const char *item : list) {
        if (value == fourcc(item)) {
            return true;
        }
    }
    return false;
}

bool isVideoBrand(const Fourcc &brand)
{
    return oneOf(brand, {"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "qt  ", "3gp4",
                         "3gp5", "3gp6", "3gp7", "3g2a", "3g2b", "M4V ", "M4VH", "MSNV", "dash"});
}

bool isAudioBrand(const Fourcc &brand)
{
    return oneOf(brand, {"M4A ", "M4B ", "M4P ", "F4A ", "F4B "});
}

bool neutralised(const Fourcc &type, MediaBoxMode mode)
{
    // The first byte is 0xA9, outside ASCII, so this type is put together byte by byte and
    // compared apart from the list.
    static const Fourcc copyrightXyz{char(0xA9), 'x', 'y', 'z'};
    if (type == copyrightXyz || oneOf(type, {"udta", "meta", "meco", "loci", "gps ", "uuid"})) {
        return true;
    }
    return mode == MediaBoxMode::audio && oneOf(type, {"free", "skip", "wide"});
}

// The containers searched for metadata, by depth: moov/trak/mdia/minf/stbl.
constexpr std::array<const char *, 5> kSearchPath{"moov", "trak", "mdia", "minf", "stbl"};

// The result is 64 bits wide so that walkBoxes can shift it left by 32 to join two halves. The
// cast to quint8 keeps a byte such as 0xFF from being sign-extended over the higher bits. Bytes 00
// 00 01 20 give 288.
quint64 be32(QByteArrayView bytes, qsizetype at)
{
    quint64 value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | quint8(bytes[at + i]);
    }
    return value;
}

// Lives in removeVideoLocation and is passed down by reference, so it has to outlast every nested
// walkBoxes; that holds because each walk is awaited before its caller returns.
struct Walk {
    MediaRead read;
    MediaWrite write;
    MediaBoxMode mode;
    bool sawMoov = false;
    bool sawMdat = false;
};

// Visits the boxes lying side by side in [begin, end) and calls itself for the one container type
// that kSearchPath names at this depth. Boxes inside other containers are not looked at.
QCoro::Task<> walkBoxes(Walk &walk, qint64 begin, qint64 end, int depth)
{
    qint64 offset = begin;
    while (offset < end) {
        // A box header takes 8 bytes, so a shorter remainder counts as malformed, not as padding.
        if (end - offset < 8) {
            throw VideoPreparationException();
        }
        auto headerRead = walk.read(offset, 8);
        QByteArray header = co_await std::move(headerRead);
        if (header.size() < 8) {
            throw VideoPreparationException();
        }
        const quint64 size32 = be32(header, 0);
        const Fourcc type = fourccAt(header, 4);
        qint64 headerLength = 8;
        qint64 size = 0;
        // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
        // header 16 bytes long.
        if (size32 == 1) {
            if (end - offset < 16) {
                throw VideoPreparationException();
            }
            auto largeRead = walk.read(offset + 8, 8);
            QByteArray large = co_await std::move(largeRead);
            if (large.size() < 8) {
                throw VideoPreparationException();
            }
            const quint64 size64 = (be32(large, 0) << 32) | be32(large, 4);
            // Compared while still unsigned: a value of 2^63 or more would turn negative in the
            // cast below.
            if (size64 > quint64(end - offset)) {
                throw VideoPreparationException();
            }
            size = qint64(size64);
            headerLength = 16;
        } else if (size32 == 0) {
            // Size 0 means the box runs to the end of the range being walked, which in a nested
            // walk is the end of the parent.
            size = end - offset;
        } else {
            size = qint64(size32);
        }
        // The lower bound also guarantees progress, since each round then moves on by at least 8
        // bytes. The upper bound keeps a child inside its parent, and so every write inside the
        // file.
        if (size < headerLength || size > end - offset) {
            throw VideoPreparationException();
        }
        if (depth == 0) {
            walk.sawMoov = walk.sawMoov || type == fourcc("moov");
            walk.sawMdat = walk.sawMdat || type == fourcc("mdat");
        }
        if (neutralised(type, walk.mode)) {
            // The type sits behind the 4 size bytes, which stay untouched. The children need no
            // visit because the whole payload is overwritten.
            auto renamed = walk.write(offset + 4, QByteArrayLiteral("free"));
            co_await std::move(renamed);
            static const QByteArray zeros(kZeroPiece, '\0');
            for (qint64 at = offset + headerLength; at < offset + size;) {
                const qint64 piece = std::min(kZeroPiece, offset + size - at);
                QByteArray chunk = piece == kZeroPiece ? zeros : zeros.first(piece);
                auto written = walk.write(at, std::move(chunk));
                co_await std::move(written);
                at += piece;
            }
        } else if (depth < int(kSearchPath.size()) && type == fourcc(kSearchPath[depth])) {
            auto inner = walkBoxes(walk, offset + headerLength, offset + size, depth + 1);
            co_await std::move(inner);
        }
        offset += size;
    }
}

QCoro::Task<bool> rewriteBytes(QByteArray &bytes, MediaBoxMode mode)
{
    // Reads copy out of `bytes`; only the second run writes into it.
    const MediaRead read = [&bytes](qint64 offset, qint64 count) -> QCoro::Task<QByteArray> {
        co_return bytes.mid(offset, count);
    };
    // Takes the walk through all its checks without touching `bytes`; a malformed file throws
    // here.
    const MediaWrite dryRun = [](qint64, QByteArray) -> QCoro::Task<> { co_return; };
    auto check = removeVideoLocation(read, bytes.size(), dryRun, mode);
    if (!co_await std::move(check)) {
        co_return false;
    }
    const MediaWrite write = [&bytes](qint64 offset, QByteArray piece) -> QCoro::Task<> {
        // Overwrites in place and never resizes, so the offsets of the walk stay valid. The
        // non-const begin() detaches, so other copies of the array keep their old content.
        std::copy(piece.cbegin(), piece.cend(), bytes.begin() + offset);
        co_return;
    };
    auto run = removeVideoLocation(read, bytes.size(), write, mode);
    co_return co_await std::move(run);
}

} // namespace

bool isVideoAttachment(const QString &name, QByteArrayView header)
{
    // Content first: a container with a video brand is a video whatever its name says.
    if (header.size() >= 12 && fourccAt(header, 4) == fourcc("ftyp")) {
        const Fourcc brand = fourccAt(header, 8);
        // Works by exclusion, unlike isVideoBrand: a brand found in neither list counts as video.
        return !isAudioBrand(brand) && !oneOf(brand, {"avif", "avis", "heic", "heix", "mif1", "msf1"});
    }
    const QMimeDatabase mimes;
    const QString byName = mimes.mimeTypeForFile(name, QMimeDatabase::MatchExtension).name();
    if (byName.startsWith(QLatin1String("audio/"))) {
        return false;
    }
    // Catches audio names that the MIME database does not file under "audio/", in any letter case,
    // before the header signature gets a say.
    static const QRegularExpression audioExtension(QStringLiteral("\\.(m4a|m4b|m4p|aac|amr|mp3|wav|ogg|opus|flac)$"),
                                                   QRegularExpression::CaseInsensitiveOption);
    if (audioExtension.match(name).hasMatch()) {
        return false;
    }
    if (byName.startsWith(QLatin1String("video/"))) {
        return true;
    }
    return mimes.mimeTypeForData(header.toByteArray()).name().startsWith(QLatin1String("video/"));
}

QCoro::Task<bool> removeVideoLocation(MediaRead read, qint64 length, MediaWrite write, MediaBoxMode mode)
{
    // The brand occupies bytes 8 to 11, so fewer than 12 bytes cannot be judged.
    if (length < 12) {
        co_return false;
    }
    auto headRead = read(0, 12);
    QByteArray head = co_await std::move(headRead);
    if (head.size() < 12 || fourccAt(head, 4) != fourcc("ftyp")) {
        co_return false;
    }
    const Fourcc brand = fourccAt(head, 8);
    if (!isVideoBrand(brand) && !(mode == MediaBoxMode::audio && isAudioBrand(brand))) {
        co_return false;
    }
    Walk walk{std::move(read), std::move(write), mode};
    auto top = walkBoxes(walk, 0, length, 0);
    co_await std::move(top);
    // Known only after the walk, when a real writer has already written. This is why callers do a
    // dry run first.
    if (!walk.sawMoov || !walk.sawMdat) {
        throw VideoPreparationException();
    }
    co_return true;
}

QCoro::Task<bool> removeVideoLocationFromBytes(QByteArray &bytes)
{
    return rewriteBytes(bytes, MediaBoxMode::video);
}

QCoro::Task<bool> removeAudioMetadataFromBytes(QByteArray &bytes)
{
    return rewriteBytes(bytes, MediaBoxMode::audio);
}

} // namespace wendloper
