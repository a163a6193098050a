#include "codec/canonical_cbor.h"

#include "core/utf8.h"
#include "core/errors.h"

#include <QCborArray>
#include <QCborMap>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace wendl {
namespace {

constexpr std::uint8_t majorUnsigned = 0;
constexpr std::uint8_t majorNegative = 1;
constexpr std::uint8_t majorBytes = 2;
constexpr std::uint8_t majorText = 3;
constexpr std::uint8_t majorArray = 4;
constexpr std::uint8_t majorMap = 5;
constexpr std::uint8_t majorTag = 6;
constexpr std::uint8_t majorSimple = 7;

constexpr std::uint8_t simpleFalse = 0xF4;
constexpr std::uint8_t simpleTrue = 0xF5;
constexpr std::uint8_t simpleNull = 0xF6;
constexpr std::uint8_t floatDouble = 0xFB;

constexpr std::uint64_t maxArgument = std::uint64_t(CanonicalCbor::maxExactInteger);

bool isAcceptedTag(std::uint64_t tag)
{
    return tag == CborBytesTag::base64Tag || tag == CborBytesTag::identifierTag;
}

// Canonical key order (RFC 7049 §3.9): shorter encoding first, then unsigned byte order.
bool keyLess(const char *a, std::size_t aLength, const char *b, std::size_t bLength)
{
    if (aLength != bLength) {
        return aLength < bLength;
    }
    return std::memcmp(a, b, aLength) < 0;
}

// A growing output with the packet limit checked before each write, so an oversized value
// fails before its bytes are copied.
class Output {
public:
    Output(qsizetype limit, qsizetype capacity) : limit_(limit) { data_.resize(capacity); }

    char *reserve(qsizetype n)
    {
        if (size_ + n > limit_) {
            raise<FormatError>("CBOR packet too large");
        }
        if (size_ + n > data_.size()) {
            data_.resize(std::max(size_ + n, data_.size() * 2));
        }
        return data_.data() + size_;
    }
    void commit(qsizetype n) { size_ += n; }
    void put(const char *bytes, qsizetype n)
    {
        if (n > 0) {
            std::memcpy(reserve(n), bytes, std::size_t(n));
        }
        size_ += n;
    }

    void head(std::uint8_t major, std::uint64_t argument)
    {
        if (argument > maxArgument) {
            raise<FormatError>("CBOR integer exceeds exact range");
        }
        auto *p = reinterpret_cast<std::uint8_t *>(reserve(9));
        const std::uint8_t initial = std::uint8_t(major << 5);
        if (argument < 24) {
            p[0] = initial | std::uint8_t(argument);
            size_ += 1;
        } else if (argument <= 0xFF) {
            p[0] = initial | 24;
            p[1] = std::uint8_t(argument);
            size_ += 2;
        } else if (argument <= 0xFFFF) {
            p[0] = initial | 25;
            p[1] = std::uint8_t(argument >> 8);
            p[2] = std::uint8_t(argument);
            size_ += 3;
        } else if (argument <= 0xFFFFFFFFULL) {
            p[0] = initial | 26;
            for (int i = 0; i < 4; ++i) {
                p[1 + i] = std::uint8_t(argument >> (24 - 8 * i));
            }
            size_ += 5;
        } else {
            p[0] = initial | 27;
            for (int i = 0; i < 8; ++i) {
                p[1 + i] = std::uint8_t(argument >> (56 - 8 * i));
            }
            size_ += 9;
        }
    }

    qsizetype size() const { return size_; }
    const char *data() const { return data_.constData(); }
    void truncate(qsizetype size) { size_ = size; }
    void clear(qsizetype keepCapacity)
    {
        size_ = 0;
        if (data_.size() > keepCapacity) {
            data_ = QByteArray(keepCapacity, Qt::Uninitialized);
        }
    }
    QByteArray take()
    {
        data_.resize(size_);
        return std::move(data_);
    }

private:
    QByteArray data_;
    qsizetype size_ = 0;
    qsizetype limit_;
};

// Scratch space of the encoder, kept per thread so that steady-state encoding allocates
// only its output and the copies QCborValue hands out.
struct EncoderScratch {
    struct Entry {
        qsizetype keyOffset;
        qsizetype keyLength;
        qsizetype index;
    };
    // Keys are only ever copied into the output, which has the packet limit.
    Output keys{std::numeric_limits<qsizetype>::max() / 2, 1024};
    std::vector<Entry> entries;
    bool busy = false;
};

class Encoder {
public:
    using Entry = EncoderScratch::Entry;

    explicit Encoder(EncoderScratch &scratch)
        : scratch_(scratch), keys_(scratch.keys), entries_(scratch.entries)
    {
        scratch_.busy = true;
        keys_.clear(16 * 1024);
        entries_.clear();
    }
    ~Encoder()
    {
        scratch_.busy = false;
        if (entries_.capacity() > 4096) {
            entries_ = {};
        }
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    QByteArray run(const QCborValue &value)
    {
        encodeValue(value, 0);
        return out_.take();
    }

private:
    void countItem(int depth)
    {
        if (depth > CanonicalCbor::maxDepth || ++items_ > CanonicalCbor::maxItems) {
            raise<FormatError>("CBOR complexity exceeded");
        }
    }

    static void integer(Output &out, std::int64_t value)
    {
        if (value > CanonicalCbor::maxExactInteger || value < -CanonicalCbor::maxExactInteger) {
            raise<FormatError>("CBOR number exceeds exact range");
        }
        if (value >= 0) {
            out.head(majorUnsigned, std::uint64_t(value));
        } else {
            out.head(majorNegative, std::uint64_t(-1 - value));
        }
    }

    static void number(Output &out, double value)
    {
        if (!std::isfinite(value) || std::fabs(value) > double(CanonicalCbor::maxExactInteger)) {
            raise<FormatError>("CBOR number exceeds exact range");
        }
        if (std::trunc(value) == value) {
            integer(out, std::int64_t(value)); // -0.0 becomes 0
            return;
        }
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        auto *p = reinterpret_cast<std::uint8_t *>(out.reserve(9));
        p[0] = floatDouble;
        for (int i = 0; i < 8; ++i) {
            p[1 + i] = std::uint8_t(bits >> (56 - 8 * i));
        }
        out.commit(9);
    }

    static void text(Output &out, const QString &value)
    {
        const auto length = utf8::encodedLength(value);
        if (!length) {
            raise<FormatError>("Invalid Unicode text");
        }
        out.head(majorText, *length);
        char *p = out.reserve(qsizetype(*length));
        utf8::write(value, p);
        out.commit(qsizetype(*length));
    }

    // Encodes a key on its own into the scratch buffer.
    void key(const QCborValue &value, int depth)
    {
        countItem(depth);
        switch (value.type()) {
        case QCborValue::Integer:
            integer(keys_, value.toInteger());
            return;
        case QCborValue::String:
            text(keys_, value.toString());
            return;
        default:
            raise<FormatError>("Unsupported CBOR key");
        }
    }

    void encodeValue(const QCborValue &value, int depth)
    {
        countItem(depth);
        switch (value.type()) {
        case QCborValue::Null:
            out_.put(reinterpret_cast<const char *>(&simpleNull), 1);
            return;
        case QCborValue::False:
            out_.put(reinterpret_cast<const char *>(&simpleFalse), 1);
            return;
        case QCborValue::True:
            out_.put(reinterpret_cast<const char *>(&simpleTrue), 1);
            return;
        case QCborValue::Integer:
            integer(out_, value.toInteger());
            return;
        case QCborValue::Double:
            number(out_, value.toDouble());
            return;
        case QCborValue::String:
            text(out_, value.toString());
            return;
        case QCborValue::ByteArray: {
            const QByteArray bytes = value.toByteArray();
            out_.head(majorBytes, std::uint64_t(bytes.size()));
            out_.put(bytes.constData(), bytes.size());
            return;
        }
        case QCborValue::Array:
            array(value.toArray(), depth);
            return;
        case QCborValue::Map:
            map(value.toMap(), depth);
            return;
        default:
            break;
        }
        if (value.isTag()) {
            tag(value, depth);
            return;
        }
        raise<FormatError>("Unsupported CBOR value");
    }

    void tag(const QCborValue &value, int depth)
    {
        const auto number = std::uint64_t(value.tag());
        if (!isAcceptedTag(number)) {
            raise<FormatError>("Unsupported CBOR tag");
        }
        const QCborValue content = value.taggedValue();
        countItem(depth + 1);
        if (!content.isByteArray()) {
            raise<FormatError>("Invalid CBOR byte tag");
        }
        out_.head(majorTag, number);
        const QByteArray bytes = content.toByteArray();
        out_.head(majorBytes, std::uint64_t(bytes.size()));
        out_.put(bytes.constData(), bytes.size());
    }

    void array(const QCborArray &items, int depth)
    {
        if (items.size() > CanonicalCbor::maxEntries) {
            raise<FormatError>("CBOR list too large");
        }
        out_.head(majorArray, std::uint64_t(items.size()));
        for (const auto &item : items) {
            encodeValue(item, depth + 1);
        }
    }

    void map(const QCborMap &entries, int depth)
    {
        const qsizetype count = entries.size();
        if (count > CanonicalCbor::maxEntries) {
            raise<FormatError>("CBOR map too large");
        }
        const std::size_t base = entries_.size();
        const qsizetype keyBase = keys_.size();
        qsizetype index = 0;
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it, ++index) {
            const qsizetype offset = keys_.size();
            key(it.key(), depth + 1);
            entries_.push_back({offset, keys_.size() - offset, index});
        }
        const char *keyData = keys_.data();
        std::sort(entries_.begin() + std::ptrdiff_t(base), entries_.end(),
                  [keyData](const Entry &a, const Entry &b) {
                      return keyLess(keyData + a.keyOffset, std::size_t(a.keyLength),
                                     keyData + b.keyOffset, std::size_t(b.keyLength));
                  });
        for (std::size_t i = base + 1; i < entries_.size(); ++i) {
            const Entry &a = entries_[i - 1];
            const Entry &b = entries_[i];
            if (a.keyLength == b.keyLength &&
                std::memcmp(keyData + a.keyOffset, keyData + b.keyOffset,
                            std::size_t(a.keyLength)) == 0) {
                raise<FormatError>("Duplicate CBOR key");
            }
        }
        out_.head(majorMap, std::uint64_t(count));
        const auto begin = entries.constBegin();
        for (std::size_t i = base; i < base + std::size_t(count); ++i) {
            // Nested maps append to both scratch buffers, so re-read them by position.
            const Entry entry = entries_[i];
            out_.put(keys_.data() + entry.keyOffset, entry.keyLength);
            encodeValue((begin + entry.index).value(), depth + 1);
        }
        entries_.resize(base);
        keys_.truncate(keyBase);
    }

    EncoderScratch &scratch_;
    Output out_{CanonicalCbor::maxBytes, 512};
    Output &keys_;
    std::vector<Entry> &entries_;
    int items_ = 0;
};

// Walks the input once, throws at the first byte this encoder would not have written, and builds
// the value tree as it goes. Texts are decoded with utf8::decode: Qt's own CBOR parser drops a
// leading U+FEFF, which changes texts and can turn two map keys into one.
class Decoder {
public:
    explicit Decoder(QByteArrayView bytes)
        : p_(reinterpret_cast<const std::uint8_t *>(bytes.data())), end_(p_ + bytes.size())
    {
    }

    QCborValue run()
    {
        QCborValue value = item(0);
        if (p_ != end_) {
            raise<FormatError>("Trailing CBOR bytes");
        }
        return value;
    }

private:
    void countItem(int depth)
    {
        if (depth > CanonicalCbor::maxDepth || ++items_ > CanonicalCbor::maxItems) {
            raise<FormatError>("CBOR complexity exceeded");
        }
    }

    std::uint8_t initialByte()
    {
        if (p_ == end_) {
            raise<FormatError>("Truncated CBOR");
        }
        const std::uint8_t initial = *p_++;
        if ((initial & 31) >= 28) {
            raise<FormatError>("Indefinite or invalid CBOR");
        }
        return initial;
    }

    std::uint64_t fixed(int width)
    {
        if (end_ - p_ < width) {
            raise<FormatError>("Truncated CBOR");
        }
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            value = (value << 8) | p_[i];
        }
        p_ += width;
        return value;
    }

    // The argument of a head whose initial byte was read; canonical and within 2^53-1.
    std::uint64_t argument(std::uint8_t initial)
    {
        const std::uint8_t info = initial & 31;
        if (info < 24) {
            return info;
        }
        std::uint64_t value;
        std::uint64_t minimum;
        switch (info) {
        case 24:
            value = fixed(1);
            minimum = 24;
            break;
        case 25:
            value = fixed(2);
            minimum = 0x100;
            break;
        case 26:
            value = fixed(4);
            minimum = 0x10000;
            break;
        default:
            value = fixed(8);
            minimum = 0x100000000ULL;
            break;
        }
        if (value < minimum) {
            raise<FormatError>("Noncanonical CBOR integer");
        }
        if (value > maxArgument) {
            raise<FormatError>("CBOR integer exceeds exact range");
        }
        return value;
    }

    const std::uint8_t *contents(std::uint64_t length)
    {
        if (std::uint64_t(end_ - p_) < length) {
            raise<FormatError>("Truncated CBOR value");
        }
        const std::uint8_t *start = p_;
        p_ += length;
        return start;
    }

    // The value copies the bytes into its own container, so the input is only viewed here.
    QCborValue bytes(std::uint64_t length)
    {
        const auto *start = reinterpret_cast<const char *>(contents(length));
        return QCborValue(QByteArray::fromRawData(start, qsizetype(length)));
    }

    QCborValue text(std::uint64_t length)
    {
        const std::uint8_t *start = contents(length);
        if (!utf8::isValid(start, std::size_t(length))) {
            raise<FormatError>("Invalid Unicode text");
        }
        const auto *chars = reinterpret_cast<const char *>(start);
        // ASCII texts are stored as they are, skipping the conversion to UTF-16.
        if (std::all_of(start, start + length, [](std::uint8_t c) { return c < 0x80; })) {
            return QCborValue(QLatin1StringView(chars, qsizetype(length)));
        }
        return QCborValue(utf8::decode(QByteArrayView(chars, qsizetype(length))));
    }

    QCborValue simple(std::uint8_t initial)
    {
        switch (initial) {
        case simpleFalse:
            return QCborValue(false);
        case simpleTrue:
            return QCborValue(true);
        case simpleNull:
            return QCborValue(nullptr);
        case floatDouble: {
            const std::uint64_t bits = fixed(8);
            double value;
            std::memcpy(&value, &bits, 8);
            // An integral double would have been written as an integer.
            if (!std::isfinite(value) ||
                std::fabs(value) > double(CanonicalCbor::maxExactInteger) ||
                std::trunc(value) == value) {
                raise<FormatError>("Noncanonical CBOR float");
            }
            return QCborValue(value);
        }
        default:
            raise<FormatError>("Unsupported CBOR simple value");
        }
    }

    static qint64 integer(std::uint8_t major, std::uint64_t arg)
    {
        // -1 - (2^53 - 1) is one beyond the exact range.
        if (major == majorNegative && arg == maxArgument) {
            raise<FormatError>("CBOR integer exceeds exact range");
        }
        return major == majorNegative ? -1 - qint64(arg) : qint64(arg);
    }

    QCborValue item(int depth)
    {
        countItem(depth);
        const std::uint8_t initial = initialByte();
        const std::uint8_t major = initial >> 5;
        if (major == majorSimple) {
            return simple(initial);
        }
        const std::uint64_t arg = argument(initial);
        switch (major) {
        case majorUnsigned:
        case majorNegative:
            return QCborValue(integer(major, arg));
        case majorBytes:
            return bytes(arg);
        case majorText:
            return text(arg);
        case majorArray:
            return array(arg, depth);
        case majorMap:
            return map(arg, depth);
        default:
            return tag(arg, depth);
        }
    }

    QCborArray array(std::uint64_t count, int depth)
    {
        if (count > std::uint64_t(CanonicalCbor::maxEntries)) {
            raise<FormatError>("CBOR list too large");
        }
        QCborArray items;
        for (std::uint64_t i = 0; i < count; ++i) {
            items.append(item(depth + 1));
        }
        return items;
    }

    QCborMap map(std::uint64_t count, int depth)
    {
        if (count > std::uint64_t(CanonicalCbor::maxEntries)) {
            raise<FormatError>("CBOR map too large");
        }
        QCborMap entries;
        const std::uint8_t *previous = nullptr;
        std::size_t previousLength = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t *keyStart = p_;
            QCborValue key = mapKey(depth + 1);
            const auto keyLength = std::size_t(p_ - keyStart);
            // Strictly ascending encodings also rule out equal keys ("Duplicate CBOR key"):
            // with canonical heads and strict UTF-8, equal keys have equal encodings.
            if (previous &&
                !keyLess(reinterpret_cast<const char *>(previous), previousLength,
                         reinterpret_cast<const char *>(keyStart), keyLength)) {
                raise<FormatError>("Duplicate or noncanonical CBOR key");
            }
            previous = keyStart;
            previousLength = keyLength;
            entries.insert(key, item(depth + 1));
        }
        return entries;
    }

    QCborValue mapKey(int depth)
    {
        countItem(depth);
        const std::uint8_t initial = initialByte();
        const std::uint8_t major = initial >> 5;
        if (major != majorUnsigned && major != majorNegative && major != majorText) {
            raise<FormatError>("Unsupported CBOR key");
        }
        const std::uint64_t arg = argument(initial);
        if (major == majorText) {
            return text(arg);
        }
        return QCborValue(integer(major, arg));
    }

    QCborValue tag(std::uint64_t number, int depth)
    {
        if (!isAcceptedTag(number)) {
            raise<FormatError>("Unsupported CBOR tag");
        }
        countItem(depth + 1);
        const std::uint8_t initial = initialByte();
        if ((initial >> 5) != majorBytes) {
            raise<FormatError>("Invalid CBOR byte tag");
        }
        return QCborValue(QCborTag(number), bytes(argument(initial)));
    }

    const std::uint8_t *p_;
    const std::uint8_t *end_;
    int items_ = 0;
};

} // namespace

std::optional<CborBytesTag> CborBytesTag::from(const QCborValue &value)
{
    if (value.type() != QCborValue::Tag) {
        return std::nullopt;
    }
    const QCborValue content = value.taggedValue();
    if (!content.isByteArray()) {
        return std::nullopt;
    }
    return CborBytesTag{content.toByteArray(), std::uint64_t(value.tag())};
}

QByteArray CanonicalCbor::encode(const QCborValue &value)
{
    thread_local EncoderScratch scratch;
    if (scratch.busy) {
        EncoderScratch own;
        return Encoder(own).run(value);
    }
    return Encoder(scratch).run(value);
}

QCborValue CanonicalCbor::decode(QByteArrayView bytes)
{
    if (bytes.size() > maxBytes) {
        raise<FormatError>("CBOR packet too large");
    }
    return Decoder(bytes).run();
}

} // namespace wendl
