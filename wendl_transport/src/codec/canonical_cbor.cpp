#include "codec/canonical_cbor.h"

#include "codec/cbor_wire.h"

#include "core/utf8.h"
#include "core/errors.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamWriter>
#include <QHash>
#include <QIODevice>
#include <QStringList>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wendl {
namespace {

using namespace cbor;

// Writes byte string values into an Output through Qt's CBOR writer, which copies their bytes once,
// straight from the value tree (QCborValue::toByteArray would copy them into an array of their own
// first). Its heads are the shortest, as in the canonical form. One per thread.
class BytesWriter {
protected:
    BytesWriter() : writer_(&sink_) {}

public:
    // The thread's writer while one encoding holds it; none for an encoding nested in another on
    // the thread, or once the writer was destroyed at thread exit (an encoding run later on that
    // thread, from another thread-local's or a static's destructor).
    class Lease {
    public:
        Lease() : writer_(acquire()) {}
        ~Lease()
        {
            if (writer_) {
                writer_->busy_ = false;
            }
        }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        explicit operator bool() const { return writer_ != nullptr; }
        BytesWriter *operator->() const { return writer_; }

    private:
        BytesWriter *writer_;
    };

    // Appends `bytes`, a byte string value, to `out`; false when it does not fit out's limit.
    bool write(const QCborValue &bytes, Output &out)
    {
        sink_.out = &out;
        sink_.overflow = false;
        bytes.toCbor(writer_);
        sink_.out = nullptr;
        return !sink_.overflow;
    }

private:
    // Never fails a write, so that nothing is thrown through Qt's writer: what does not fit is
    // noted and dropped.
    class Sink : public QIODevice {
    public:
        Sink() { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
        bool isSequential() const override { return true; }
        Output *out = nullptr;
        bool overflow = false;

    protected:
        qint64 readData(char *, qint64) override { return -1; }
        qint64 writeData(const char *data, qint64 size) override
        {
            if (overflow || !out->fits(qsizetype(size))) {
                overflow = true;
            } else {
                out->put(data, qsizetype(size));
            }
            return size;
        }
    };

    static BytesWriter *acquire()
    {
        BytesWriter *shared = threadLocal<BytesWriter>();
        if (!shared || shared->busy_) {
            return nullptr;
        }
        shared->busy_ = true;
        return shared;
    }

    Sink sink_;
    QCborStreamWriter writer_;
    bool busy_ = false;
};

// Reads a number or a text of a value, or of one where it lies in its container. Qt's reference to
// an element makes a value of its own for most reads, which counts a reference to the container up
// and down (two atomic operations), but not for these protected readers.
struct Element : QCborValueConstRef {
    static qint64 integer(const QCborValue &value) { return value.toInteger(); }
    static double number(const QCborValue &value) { return value.toDouble(); }
    static QString text(const QCborValue &value) { return value.toString(); }
    static qint64 integer(QCborValueConstRef value) { return concreteIntegral(value, 0); }
    static double number(QCborValueConstRef value) { return concreteDouble(value, 0); }
    static QString text(QCborValueConstRef value) { return concreteString(value, {}); }
};

class Encoder {
public:
    QByteArray run(const QCborValue &value)
    {
        encodeValue(value, 0);
        return out_.take();
    }

private:
    // Encodes a key on its own into the scratch buffer.
    void key(Output &keys, QCborValueConstRef value, int depth)
    {
        complexity_.count(depth);
        switch (value.type()) {
        case QCborValue::Integer:
            keys.integer(Element::integer(value));
            return;
        case QCborValue::String:
            text(keys, Element::text(value));
            return;
        default:
            raise<FormatError>("Unsupported CBOR key");
        }
    }

    static void text(Output &out, const QString &value)
    {
        // Most texts are ASCII: a scan that stops at the first other character finds out, and a
        // narrowing copy writes them.
        const char16_t *units = QStringView(value).utf16();
        const qsizetype size = value.size();
        char16_t any = 0;
        qsizetype i = 0;
        for (; any < 0x80 && i + 8 <= size; i += 8) {
            for (int j = 0; j < 8; ++j) {
                any |= units[i + j];
            }
        }
        for (; any < 0x80 && i < size; ++i) {
            any |= units[i];
        }
        if (any < 0x80) {
            out.head(majorText, std::uint64_t(size));
            char *p = out.reserve(size);
            for (qsizetype k = 0; k < size; ++k) {
                p[k] = char(units[k]);
            }
            out.commit(size);
            return;
        }
        // The others are written in one pass after room for the longest head they can need
        // (three bytes a unit at most), and moved back when their head is shorter. Near the
        // packet limit the length is counted first, so that only a text that is too long fails.
        const qsizetype bound = 3 * size;
        if (!out.fits(9 + bound)) {
            const auto length = utf8::encodedLength(value);
            if (!length) {
                raise<FormatError>("Invalid Unicode text");
            }
            out.head(majorText, *length);
            char *p = out.reserve(qsizetype(*length));
            utf8::write(value, p);
            out.commit(qsizetype(*length));
            return;
        }
        char *const room = out.reserve(9 + bound);
        const int longest = headSize(std::uint64_t(bound));
        char *const written = room + longest;
        const char *end = utf8::writeChecked(value, written);
        if (!end) {
            raise<FormatError>("Invalid Unicode text");
        }
        const auto length = qsizetype(end - written);
        const int head = headSize(std::uint64_t(length));
        if (head != longest) {
            std::memmove(room + head, written, std::size_t(length));
        }
        // Writes at `room`, inside the space reserved above.
        out.head(majorText, std::uint64_t(length));
        out.commit(length);
    }

    // Bytes of a head with this argument.
    static int headSize(std::uint64_t argument)
    {
        return argument < 24 ? 1 : argument <= 0xFF ? 2 : argument <= 0xFFFF ? 3 : argument <= 0xFFFFFFFFULL ? 5 : 9;
    }

    // A value of the tree, or one read where it lies in its container.
    template <class Value>
    void encodeValue(const Value &value, int depth)
    {
        complexity_.count(depth);
        const QCborValue::Type type = value.type();
        switch (type) {
        case QCborValue::Null:
            out_.byte(simpleNull);
            return;
        case QCborValue::False:
            out_.byte(simpleFalse);
            return;
        case QCborValue::True:
            out_.byte(simpleTrue);
            return;
        case QCborValue::Integer:
            out_.integer(Element::integer(value));
            return;
        case QCborValue::Double:
            out_.number(Element::number(value));
            return;
        case QCborValue::String:
            text(out_, Element::text(value));
            return;
        case QCborValue::ByteArray:
            byteString(QCborValue(value));
            return;
        case QCborValue::Array:
            array(value.toArray(), depth);
            return;
        case QCborValue::Map:
            map(value.toMap(), depth);
            return;
        default:
            break;
        }
        // Qt's extended types (date and time, URL, expression, UUID) are tags too.
        if (type == QCborValue::Tag || type >= QCborValue::DateTime) {
            tag(QCborValue(value), depth);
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
        complexity_.count(depth + 1);
        if (!content.isByteArray()) {
            raise<FormatError>("Invalid CBOR byte tag");
        }
        out_.head(majorTag, number);
        byteString(content);
    }

    // A byte string value, copied once from the tree when the thread's writer is free.
    void byteString(const QCborValue &bytes)
    {
        if (const BytesWriter::Lease writer; writer) {
            // As a head written here would, it needs room for the longest head.
            if (!out_.fits(9) || !writer->write(bytes, out_)) {
                raise<FormatError>("CBOR packet too large");
            }
            return;
        }
        const QByteArray copy = bytes.toByteArray();
        out_.string(majorBytes, copy.constData(), copy.size());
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
        const auto begin = entries.constBegin();
        writeMap(
            out_, *scratch_, entries.size(),
            [&](Output &keys, qsizetype i) { key(keys, (*(begin + i)).first, depth + 1); },
            [&](qsizetype i) { encodeValue((begin + i).value(), depth + 1); });
    }

    ScratchLease scratch_;
    Output &out_ = (*scratch_).out;
    Complexity complexity_;
};

// Whether all `n` bytes at `p` are below 0x80: 32 at a time with SSE2, eight at a time elsewhere.
bool allAscii(const std::uint8_t *p, std::size_t n)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 32 <= n; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16));
        if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) {
            return false;
        }
    }
#endif
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) {
            return false;
        }
    }
    std::uint8_t high = 0;
    for (; i < n; ++i) {
        high |= p[i];
    }
    return high < 0x80;
}

// Walks the input once, throws at the first byte this encoder would not have written, and builds
// the value tree as it goes (or, with `build` false, only checks). Texts are decoded with
// utf8::decode: Qt's own CBOR parser drops a leading U+FEFF, which changes texts and can turn two
// map keys into one.
class Decoder {
public:
    Decoder(QByteArrayView bytes, bool build)
        : p_(reinterpret_cast<const std::uint8_t *>(bytes.data())), end_(p_ + bytes.size()),
          build_(build)
    {
    }
    ~Decoder()
    {
        // Kept for the thread's next decoding, unless one long text grew them.
        for (std::vector<char16_t> *buffer : {&scratch_, &keys_, &values_}) {
            if (buffer->size() > 16 * 1024) {
                *buffer = {};
            }
        }
        // A decoding that failed leaves its pending texts.
        pending_.clear();
        if (pending_.capacity() > 1024) {
            pending_ = {};
        }
        if (space_.sharedTexts.capacity() > 1024) {
            space_.sharedTexts = {};
        }
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    QCborValue run()
    {
        QCborValue value = item(0);
        if (p_ != end_) {
            raise<FormatError>("Trailing CBOR bytes");
        }
        return value;
    }

private:
    void countItem(int depth) { complexity_.count(depth); }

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
        if (!build_) {
            return {};
        }
        return QCborValue(QByteArray::fromRawData(start, qsizetype(length)));
    }

    // Checks a text and, when building, decodes it into `out` at `offset` (grown to fit; a
    // UTF-16 text has at most as many units as its UTF-8 has bytes). Returns the end offset. An
    // ASCII text, found by a scan that writes nothing, is widened only with `widenAscii`: its
    // bytes are its text.
    std::size_t text(std::uint64_t length, std::vector<char16_t> &out, std::size_t offset, bool &ascii,
                     bool widenAscii)
    {
        const std::uint8_t *start = contents(length);
        if (allAscii(start, std::size_t(length))) {
            ascii = true;
            if (!build_ || !widenAscii) {
                return offset;
            }
            if (out.size() < offset + length) {
                out.resize(std::max<std::size_t>(offset + length, 2 * out.size()));
            }
            std::copy(start, start + length, out.data() + offset);
            return offset + std::size_t(length);
        }
        if (!build_) {
            if (!utf8::isValid(start, std::size_t(length), ascii)) {
                raise<FormatError>("Invalid Unicode text");
            }
            return offset;
        }
        if (out.size() < offset + length) {
            out.resize(std::max<std::size_t>(offset + length, 2 * out.size()));
        }
        char16_t *const begin = out.data() + offset;
        char16_t *end = begin;
        if (!utf8::decodeChecked(start, std::size_t(length), end, ascii)) {
            raise<FormatError>("Invalid Unicode text");
        }
        return offset + std::size_t(end - begin);
    }

    // The value copies the text into its own container, so it is decoded into scratch space.
    QCborValue text(std::uint64_t length)
    {
        const auto *chars = reinterpret_cast<const char *>(p_);
        bool ascii = false;
        const std::size_t size = text(length, scratch_, 0, ascii, false);
        if (!build_) {
            return {};
        }
        // ASCII texts are stored as they are, skipping the conversion back from UTF-16.
        if (ascii) {
            return QCborValue(QLatin1StringView(chars, qsizetype(length)));
        }
        return QCborValue(QStringView(scratch_.data(), qsizetype(size)));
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
        const std::uint8_t *const start = p_;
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
            return tag(arg, depth, start);
        }
    }

    // A value text of the container being built: decoded onto the value stack when read, and
    // put in its place once the container's other items are in.
    using KeySpan = std::pair<const std::uint8_t *, const std::uint8_t *>;
    struct PendingText {
        qsizetype index;
        std::size_t offset;
        std::size_t size;
        const char *chars;
        bool ascii;
        // Not decoded onto the value stack (a long ASCII text).
        bool inInput;
    };
    // A container's first texts are made at once, each as a value of its own (three allocations);
    // those after them wait, and from two on are made as one array and copied from it. A container
    // with few texts pays nothing for the wait.
    static constexpr int directTexts = 2;
    static constexpr std::size_t sharedTextsFrom = 2;

    // Whether the next item is a text value that waits; counts the container's texts in `seen`.
    bool textWaits(int &seen) const
    {
        return build_ && p_ != end_ && (*p_ >> 5) == majorText && seen++ >= directTexts;
    }

    void pendingText(int depth, qsizetype index)
    {
        countItem(depth);
        const std::uint8_t initial = initialByte();
        waitingText(argument(initial), index);
    }

    // Decodes a text of `length` bytes onto the value stack, to be placed at `index`. A long
    // ASCII text stays in the input, to be made from its bytes.
    void waitingText(std::uint64_t length, qsizetype index)
    {
        const auto *chars = reinterpret_cast<const char *>(p_);
        bool ascii = false;
        const std::size_t offset = valuesTop_;
        valuesTop_ = text(length, values_, offset, ascii, length < longAscii);
        if (build_) {
            const std::size_t size = ascii ? std::size_t(length) : valuesTop_ - offset;
            pending_.push_back({index, offset, size, chars, ascii, ascii && length >= longAscii});
        }
    }
    // From this length an ASCII text is made from its bytes alone, outside the shared array: its
    // widening and Qt's narrowing of it back would cost more than the array saves.
    static constexpr std::uint64_t longAscii = 256;

    // Puts the texts pending from `base` on in their places through `place(index, value)`, and
    // releases them with the value stack above `valuesBase`.
    template<class Place>
    void placeTexts(std::size_t base, std::size_t valuesBase, Place place)
    {
        // ASCII texts are stored as they are, skipping the conversion back from UTF-16.
        const auto own = [&](const PendingText &text) {
            return text.ascii ? QCborValue(QLatin1StringView(text.chars, qsizetype(text.size)))
                              : QCborValue(QStringView(values_.data() + text.offset, qsizetype(text.size)));
        };
        const auto end = pending_.cend();
        const auto first = pending_.cbegin() + std::ptrdiff_t(base);
        const auto count = std::size_t(std::count_if(first, end, [](const PendingText &text) { return !text.inInput; }));
        if (count >= sharedTextsFrom) {
            // The thread's list, which keeps its room: the shared array copies the texts out of it.
            QStringList &list = space_.sharedTexts;
            list.clear();
            list.reserve(qsizetype(count));
            for (auto it = first; it != end; ++it) {
                if (!it->inInput) {
                    list.append(QString::fromRawData(reinterpret_cast<const QChar *>(values_.data() + it->offset),
                                                     qsizetype(it->size)));
                }
            }
            const QCborArray shared = QCborArray::fromStringList(list);
            list.clear();
            qsizetype next = 0;
            for (auto it = first; it != end; ++it) {
                place(it->index, it->inInput ? own(*it) : shared.at(next++));
            }
        } else {
            for (auto it = first; it != end; ++it) {
                place(it->index, own(*it));
            }
        }
        pending_.resize(base);
        valuesTop_ = valuesBase;
    }

    QCborArray array(std::uint64_t count, int depth)
    {
        if (count > std::uint64_t(CanonicalCbor::maxEntries)) {
            raise<FormatError>("CBOR list too large");
        }
        QCborArray items;
        const std::size_t pendingBase = pending_.size();
        const std::size_t valuesBase = valuesTop_;
        int texts = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (textWaits(texts)) {
                pendingText(depth + 1, qsizetype(i));
                items.append(QCborValue());
                continue;
            }
            QCborValue value = item(depth + 1);
            if (build_) {
                items.append(std::move(value));
            }
        }
        if (pending_.size() != pendingBase) {
            placeTexts(pendingBase, valuesBase, [&](qsizetype index, QCborValue value) { items[index] = std::move(value); });
        }
        return items;
    }

    // Strictly ascending key encodings, which also rule out equal keys ("Duplicate CBOR key"):
    // with canonical heads and strict UTF-8, equal keys have equal encodings.
    class KeyOrder {
    public:
        // With `ordered`, the key is known to follow the previous one.
        void next(const std::uint8_t *start, const std::uint8_t *end, bool ordered = false)
        {
            const auto length = std::size_t(end - start);
            if (!ordered && previous_ && !keyLess(reinterpret_cast<const char *>(previous_), previousLength_,
                                      reinterpret_cast<const char *>(start), length)) {
                raise<FormatError>("Duplicate or noncanonical CBOR key");
            }
            previous_ = start;
            previousLength_ = length;
        }

    private:
        const std::uint8_t *previous_ = nullptr;
        std::size_t previousLength_ = 0;
    };

    // A map of many entries is built on a skeleton of placeholders, its keys and values set in
    // place, so that no insert searches the keys before it (an insert compares its key with every
    // earlier one: 496 text comparisons for 32 keys). Below this size the searches cost less
    // than the skeleton's copy and the shared array its text keys need.
    static constexpr std::uint64_t skeletonFrom = 12;

    // The keys of a map read before, kept by the thread: protocol maps of one kind carry the same
    // keys in every message, and a map whose keys' encodings match them starts from a copy of
    // them. Only numbers and ASCII texts are kept (names of fields, not texts of people), at most
    // `keptShapes` maps of at most `shapeBytes` bytes of keys; the thread starts over when full.
    struct Shape {
        std::uint64_t count = 0;
        // The keys' encodings one after another, and where each ends.
        QByteArray keys;
        QList<qsizetype> ends;
        // Those keys with undefined values.
        QCborMap map;
    };
    static constexpr std::size_t keptShapes = 64;
    static constexpr qsizetype shapeBytes = 1024;

    // The kept shape whose first key and entry count are those of the map about to be read. Shared,
    // since the maps nested in that map may replace it while it is in use.
    std::shared_ptr<const Shape> knownShape(std::uint64_t count) const
    {
        const std::uint8_t *firstEnd = plainKeyEnd(p_);
        if (!firstEnd) {
            return nullptr;
        }
        const QByteArrayView first(p_, firstEnd - p_);
        const auto found = space_.shapes.find(qHash(first, std::size_t(count)));
        if (found == space_.shapes.end() || found->second->count != count ||
            QByteArrayView(found->second->keys).first(found->second->ends.front()) != first) {
            return nullptr;
        }
        return found->second;
    }

    // The end of the encoding at `p` when it is a number or an ASCII text within the input (not
    // necessarily canonical: that is checked when it is read), or null.
    const std::uint8_t *plainKeyEnd(const std::uint8_t *p) const
    {
        if (p == end_) {
            return nullptr;
        }
        const std::uint8_t major = *p >> 5;
        const std::uint8_t info = *p & 31;
        if ((major != majorUnsigned && major != majorNegative && major != majorText) || info >= 28) {
            return nullptr;
        }
        const int width = info < 24 ? 0 : 1 << (info - 24);
        if (end_ - p <= width) {
            return nullptr;
        }
        std::uint64_t length = info;
        for (int i = 0; i < width; ++i) {
            length = i == 0 ? p[1] : (length << 8) | p[1 + i];
        }
        const std::uint8_t *end = p + 1 + width;
        if (major != majorText) {
            return end;
        }
        if (std::uint64_t(end_ - end) < length) {
            return nullptr;
        }
        for (const std::uint8_t *c = end; c < end + length; ++c) {
            if (*c >= 0x80) {
                return nullptr;
            }
        }
        return end + length;
    }

    // Notes the keys of the map being read for its shape, while all are numbers or ASCII texts;
    // keeps the shape once the map is read whole. Nested maps note theirs above this one's.
    class ShapeNotes {
    public:
        ShapeNotes(Decoder &decoder, bool wanted)
            : decoder_(decoder), base_(decoder.space_.keySpans.size()), plain_(wanted && decoder.build_)
        {
        }
        ~ShapeNotes() { decoder_.space_.keySpans.resize(base_); }
        ShapeNotes(const ShapeNotes &) = delete;
        ShapeNotes &operator=(const ShapeNotes &) = delete;

        void key(const std::uint8_t *start, const std::uint8_t *end)
        {
            if (plain_) {
                plain_ = decoder_.plainKeyEnd(start) == end;
                decoder_.space_.keySpans.push_back({start, end});
            }
        }
        // A key already known to be a number or an ASCII text.
        void plainKey(const std::uint8_t *start, const std::uint8_t *end)
        {
            if (plain_) {
                decoder_.space_.keySpans.push_back({start, end});
            }
        }
        void keep(std::uint64_t count, const QCborMap &entries)
        {
            const std::vector<KeySpan> &spans = decoder_.space_.keySpans;
            if (!plain_ || count < 2 || spans.size() - base_ != count) {
                return;
            }
            auto kept = std::make_shared<Shape>();
            Shape &shape = *kept;
            shape.count = count;
            for (std::size_t i = base_; i < spans.size(); ++i) {
                shape.keys.append(reinterpret_cast<const char *>(spans[i].first),
                                  qsizetype(spans[i].second - spans[i].first));
                shape.ends.append(shape.keys.size());
                if (shape.keys.size() > shapeBytes) {
                    return;
                }
            }
            for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
                shape.map.insert(it.key(), QCborValue());
            }
            auto &shapes = decoder_.space_.shapes;
            if (shapes.size() >= keptShapes) {
                shapes.clear();
            }
            const QByteArrayView first = QByteArrayView(shape.keys).first(shape.ends.front());
            shapes.insert_or_assign(qHash(first, std::size_t(count)), std::move(kept));
        }

    private:
        Decoder &decoder_;
        std::size_t base_;
        bool plain_;
    };

    QCborMap map(std::uint64_t count, int depth)
    {
        if (count > std::uint64_t(CanonicalCbor::maxEntries)) {
            raise<FormatError>("CBOR map too large");
        }
        std::shared_ptr<const Shape> shape;
        if (build_ && count >= 2) {
            shape = knownShape(count);
        }
        if (!shape && count < skeletonFrom) {
            return searchedMap(count, depth);
        }
        return placedMap(count, depth, shape.get());
    }

    // The map's text keys, and its text values after the first two, wait to be placed together.
    // With a shape, a key whose encoding is the shape's key in its place is there already.
    QCborMap placedMap(std::uint64_t count, int depth, const Shape *shape)
    {
        QCborMap entries;
        QCborMap::Iterator first;
        if (build_) {
            entries = shape ? shape->map : skeleton(qsizetype(count));
            first = entries.begin();
        }
        const std::size_t pendingBase = pending_.size();
        const std::size_t valuesBase = valuesTop_;
        KeyOrder keyOrder;
        ShapeNotes notes(*this, true);
        bool differs = shape == nullptr;
        int texts = 0;
        // Whether the last key read was the shape's key in its place.
        bool previousKept = false;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t *keyStart = p_;
            if (shape && shapeKeyAt(*shape, qsizetype(i))) {
                countItem(depth + 1);
                // Two kept keys in a row were in order when their map was kept.
                keyOrder.next(keyStart, p_, previousKept);
                notes.plainKey(keyStart, p_);
                previousKept = true;
            } else {
                differs = true;
                const std::optional<qint64> number = mapKey(depth + 1, 2 * qsizetype(i));
                if (number && build_) {
                    KeySlot{(first + qsizetype(i)).value()} = QCborValue(*number);
                }
                keyOrder.next(keyStart, p_);
                notes.key(keyStart, p_);
                previousKept = false;
            }
            // A key that waits makes the shared array: the value texts wait for it too.
            if (pending_.size() != pendingBase) {
                texts = directTexts;
            }
            if (textWaits(texts)) {
                pendingText(depth + 1, 2 * qsizetype(i) + 1);
                continue;
            }
            QCborValue value = item(depth + 1);
            if (build_) {
                (first + qsizetype(i)).value() = std::move(value);
            }
        }
        if (pending_.size() != pendingBase) {
            placeTexts(pendingBase, valuesBase, [&](qsizetype index, QCborValue value) {
                QCborValueRef slot = (first + index / 2).value();
                if (index % 2 == 0) {
                    KeySlot{slot} = std::move(value);
                } else {
                    slot = std::move(value);
                }
            });
        }
        // A map unlike the kept one of its count and first key takes its place.
        if (differs) {
            notes.keep(count, entries);
        }
        return entries;
    }

    // Whether the input goes on with the shape's key `index`, already checked when the shape was
    // kept; steps over it if so.
    bool shapeKeyAt(const Shape &shape, qsizetype index)
    {
        const qsizetype from = index == 0 ? 0 : shape.ends[index - 1];
        const qsizetype length = shape.ends[index] - from;
        if (end_ - p_ < length) {
            return false;
        }
        // Keys are short: a loop costs less than a call.
        const char *kept = shape.keys.constData() + from;
        for (qsizetype k = 0; k < length; ++k) {
            if (char(p_[k]) != kept[k]) {
                return false;
            }
        }
        p_ += length;
        return true;
    }

    // A map of few entries, each inserted by key.
    QCborMap searchedMap(std::uint64_t count, int depth)
    {
        QCborMap entries;
        const std::size_t pendingBase = pending_.size();
        const std::size_t valuesBase = valuesTop_;
        int texts = 0;
        KeyOrder keyOrder;
        ShapeNotes notes(*this, count >= 2);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t *keyStart = p_;
            const Key key = mapKey(depth + 1);
            keyOrder.next(keyStart, p_);
            notes.key(keyStart, p_);
            // A text value that waits has its key go in with no value yet.
            const bool pending = textWaits(texts);
            QCborValue value;
            if (pending) {
                pendingText(depth + 1, qsizetype(i));
            } else {
                value = item(depth + 1);
            }
            if (build_) {
                // Keys go in as plain numbers and texts: a key value of its own would cost a
                // container. Qt's lookup compares a Latin-1 key slowly character by character, so
                // only short ASCII keys go in as they are and the others as UTF-16. Each insert
                // compares a text key with every key already in the map, which maps of many
                // entries avoid (see map()). Nested maps have released their keys above this one
                // by now.
                QCborValueRef slot = !key.isText ? entries[key.number]
                                     : key.ascii && key.size <= shortKey
                                         ? entries[QLatin1StringView(key.chars, qsizetype(key.size))]
                                         : entries[QString::fromRawData(
                                               reinterpret_cast<const QChar *>(keys_.data() + key.offset),
                                               qsizetype(key.size))];
                if (key.isText) {
                    keysTop_ = key.offset;
                }
                if (!pending) {
                    slot = std::move(value);
                }
            }
        }
        if (pending_.size() != pendingBase) {
            const QCborMap::Iterator first = entries.begin();
            placeTexts(pendingBase, valuesBase,
                       [&](qsizetype index, QCborValue value) { (first + index).value() = std::move(value); });
        }
        notes.keep(count, entries);
        return entries;
    }

    // A map key: a number, or a text decoded onto the key stack at `offset`.
    struct Key {
        bool isText = false;
        qint64 number = 0;
        std::size_t offset = 0;
        std::size_t size = 0;
        bool ascii = false;
        const char *chars = nullptr;
    };
    static constexpr std::size_t shortKey = 8;

    // The head of a map key, a number or a text; returns its major type.
    std::uint8_t keyHead(int depth, std::uint64_t &arg)
    {
        countItem(depth);
        const std::uint8_t initial = initialByte();
        const std::uint8_t major = initial >> 5;
        if (major != majorUnsigned && major != majorNegative && major != majorText) {
            raise<FormatError>("Unsupported CBOR key");
        }
        arg = argument(initial);
        return major;
    }

    Key mapKey(int depth)
    {
        std::uint64_t arg = 0;
        const std::uint8_t major = keyHead(depth, arg);
        if (major == majorText) {
            bool ascii = false;
            const std::size_t offset = keysTop_;
            const auto *chars = reinterpret_cast<const char *>(p_);
            // Short ASCII keys go in from their bytes (see searchedMap).
            keysTop_ = text(arg, keys_, offset, ascii, arg > shortKey);
            return {true, 0, offset, ascii ? std::size_t(arg) : keysTop_ - offset, ascii, chars};
        }
        return {false, integer(major, arg), 0, 0};
    }

    // A map's key, written in place. Qt keeps a map's keys and values in turn, each key just
    // before its value: QCborMap::Iterator's inline code reads the key there (item.i - 1), so the
    // layout is fixed for Qt 6. Setting a key through it skips the search of every earlier key
    // that QCborMap's inserts make; the canonical order checked above rules out equal keys.
    class KeySlot : public QCborValueRef {
    public:
        explicit KeySlot(const QCborValueRef &value) : QCborValueRef(value) { --i; }
        KeySlot &operator=(QCborValue &&key)
        {
            static_cast<QCborValueRef &>(*this) = std::move(key);
            return *this;
        }
    };

    // A map of `count` placeholder entries (keys 0 to count - 1, values undefined). The thread
    // keeps one per size it has seen (at most some 1 MB for every size up to the entry limit);
    // each use copies it when it detaches.
    QCborMap skeleton(qsizetype count)
    {
        std::vector<QCborMap> &kept = space_.skeletons;
        if (kept.empty()) {
            kept.resize(std::size_t(CanonicalCbor::maxEntries + 1));
        }
        QCborMap &map = kept[std::size_t(count)];
        if (map.isEmpty()) {
            for (qsizetype i = 0; i < count; ++i) {
                map[i] = QCborValue();
            }
        }
        return map;
    }

    // A map key: a number, or a text that waits at `index` like the map's text values.
    std::optional<qint64> mapKey(int depth, qsizetype index)
    {
        std::uint64_t arg = 0;
        const std::uint8_t major = keyHead(depth, arg);
        if (major == majorText) {
            waitingText(arg, index);
            return std::nullopt;
        }
        return integer(major, arg);
    }

    // A tag at `start` over a byte string. A long one is built by Qt's parser, which copies the
    // bytes once, into the tag; the tag value copies a byte value of its own, so that way they
    // would be copied twice. A tag over bytes holds no text, so Qt's tree of it is exact.
    QCborValue tag(std::uint64_t number, int depth, const std::uint8_t *start)
    {
        if (!isAcceptedTag(number)) {
            raise<FormatError>("Unsupported CBOR tag");
        }
        countItem(depth + 1);
        const std::uint8_t initial = initialByte();
        if ((initial >> 5) != majorBytes) {
            raise<FormatError>("Invalid CBOR byte tag");
        }
        const std::uint64_t length = argument(initial);
        if (length >= parsedTagFrom) {
            contents(length);
            if (!build_) {
                return {};
            }
            return QCborValue::fromCbor(
                QByteArray::fromRawData(reinterpret_cast<const char *>(start), qsizetype(p_ - start)));
        }
        QCborValue content = bytes(length);
        if (!build_) {
            return {};
        }
        return QCborValue(QCborTag(number), std::move(content));
    }
    static constexpr std::uint64_t parsedTagFrom = 4096;

    const std::uint8_t *p_;
    const std::uint8_t *end_;
    bool build_;
    // The thread's UTF-16 space: the current value text, and the texts of the keys of the maps
    // being read, innermost last. A decoding runs no other decoding on its thread.
    struct TextSpace {
        std::vector<char16_t> value;
        std::vector<char16_t> keys;
        std::vector<char16_t> values;
        std::vector<PendingText> pending;
        QStringList sharedTexts;
        // Map skeletons by size.
        std::vector<QCborMap> skeletons;
        // Kept map shapes by their first key and count, and the keys of the maps being read.
        std::unordered_map<std::size_t, std::shared_ptr<const Shape>> shapes;
        std::vector<KeySpan> keySpans;
    };
    // Set once the thread's space is destroyed at thread exit; a decoding run later on that
    // thread (from another thread-local's or a static's destructor) uses a space of its own.
    static bool &threadSpaceGone()
    {
        thread_local bool gone = false;
        return gone;
    }
    struct ThreadSpace : TextSpace {
        ~ThreadSpace() { threadSpaceGone() = true; }
    };
    static TextSpace &spaceFor(std::optional<TextSpace> &own)
    {
        if (threadSpaceGone()) {
            return own.emplace();
        }
        thread_local ThreadSpace space;
        return space;
    }
    std::optional<TextSpace> own_;
    TextSpace &space_ = spaceFor(own_);
    std::vector<char16_t> &scratch_ = space_.value;
    // The value texts of the containers being built, innermost last.
    std::vector<char16_t> &keys_ = space_.keys;
    std::size_t keysTop_ = 0;
    std::vector<char16_t> &values_ = space_.values;
    std::size_t valuesTop_ = 0;
    std::vector<PendingText> &pending_ = space_.pending;
    Complexity complexity_;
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
    return Encoder().run(value);
}

QCborValue CanonicalCbor::decode(QByteArrayView bytes)
{
    if (bytes.size() > maxBytes) {
        raise<FormatError>("CBOR packet too large");
    }
    return Decoder(bytes, true).run();
}

void cbor::check(QByteArrayView bytes)
{
    if (bytes.size() > CanonicalCbor::maxBytes) {
        raise<FormatError>("CBOR packet too large");
    }
    Decoder(bytes, false).run();
}

} // namespace wendl
