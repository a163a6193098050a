#pragma once

// The canonical CBOR writer shared by CanonicalCbor's value-tree encoder and BinaryCodec's map
// encoder, and the strict check both decoders start with. Not part of the library's API.

#include "codec/canonical_cbor.h"
#include "core/errors.h"

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace wendl::cbor {

inline constexpr std::uint8_t majorUnsigned = 0;
inline constexpr std::uint8_t majorNegative = 1;
inline constexpr std::uint8_t majorBytes = 2;
inline constexpr std::uint8_t majorText = 3;
inline constexpr std::uint8_t majorArray = 4;
inline constexpr std::uint8_t majorMap = 5;
inline constexpr std::uint8_t majorTag = 6;
inline constexpr std::uint8_t majorSimple = 7;

inline constexpr std::uint8_t simpleFalse = 0xF4;
inline constexpr std::uint8_t simpleTrue = 0xF5;
inline constexpr std::uint8_t simpleNull = 0xF6;
inline constexpr std::uint8_t floatDouble = 0xFB;

inline constexpr std::uint64_t maxArgument = std::uint64_t(CanonicalCbor::maxExactInteger);

inline bool isAcceptedTag(std::uint64_t tag)
{
    return tag == CborBytesTag::base64Tag || tag == CborBytesTag::identifierTag;
}

// Canonical key order (RFC 7049 §3.9): shorter encoding first, then unsigned byte order. Below
// zero when a comes first, zero when the keys are equal. Keys are short: they are compared here,
// eight bytes at a time, rather than through a call.
inline int keyCompare(const char *a, std::size_t aLength, const char *b, std::size_t bLength)
{
    if (aLength != bLength) {
        return aLength < bLength ? -1 : 1;
    }
    std::size_t i = 0;
    for (; i + 8 <= aLength; i += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            // The first differing byte decides, which is the highest in big-endian order.
            if constexpr (std::endian::native == std::endian::little) {
                x = __builtin_bswap64(x);
                y = __builtin_bswap64(y);
            }
            return x < y ? -1 : 1;
        }
    }
    for (; i < aLength; ++i) {
        if (a[i] != b[i]) {
            return std::uint8_t(a[i]) < std::uint8_t(b[i]) ? -1 : 1;
        }
    }
    return 0;
}

inline bool keyLess(const char *a, std::size_t aLength, const char *b, std::size_t bLength)
{
    return keyCompare(a, aLength, b, bLength) < 0;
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
    // Whether n more bytes stay within the limit.
    bool fits(qsizetype n) const { return size_ + n <= limit_; }
    void commit(qsizetype n) { size_ += n; }
    void put(const char *bytes, qsizetype n)
    {
        if (n > 0) {
            std::memcpy(reserve(n), bytes, std::size_t(n));
        }
        size_ += n;
    }
    void byte(std::uint8_t value) { put(reinterpret_cast<const char *>(&value), 1); }

    void head(std::uint8_t major, std::uint64_t argument)
    {
        if (argument > maxArgument) {
            raise<FormatError>("CBOR integer exceeds exact range");
        }
        auto *p = reinterpret_cast<std::uint8_t *>(reserve(9));
        const std::uint8_t initial = std::uint8_t(major << 5);
        int width;
        if (argument < 24) {
            p[0] = initial | std::uint8_t(argument);
            width = 0;
        } else if (argument <= 0xFF) {
            p[0] = initial | 24;
            width = 1;
        } else if (argument <= 0xFFFF) {
            p[0] = initial | 25;
            width = 2;
        } else if (argument <= 0xFFFFFFFFULL) {
            p[0] = initial | 26;
            width = 4;
        } else {
            p[0] = initial | 27;
            width = 8;
        }
        for (int i = 0; i < width; ++i) {
            p[1 + i] = std::uint8_t(argument >> (8 * (width - 1 - i)));
        }
        size_ += 1 + width;
    }

    void integer(std::int64_t value)
    {
        if (value > CanonicalCbor::maxExactInteger || value < -CanonicalCbor::maxExactInteger) {
            raise<FormatError>("CBOR number exceeds exact range");
        }
        if (value >= 0) {
            head(majorUnsigned, std::uint64_t(value));
        } else {
            head(majorNegative, std::uint64_t(-1 - value));
        }
    }

    // An integral double is written as an integer (-0.0 as 0).
    void number(double value)
    {
        if (!std::isfinite(value) || std::fabs(value) > double(CanonicalCbor::maxExactInteger)) {
            raise<FormatError>("CBOR number exceeds exact range");
        }
        if (std::trunc(value) == value) {
            integer(std::int64_t(value));
            return;
        }
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        auto *p = reinterpret_cast<std::uint8_t *>(reserve(9));
        p[0] = floatDouble;
        for (int i = 0; i < 8; ++i) {
            p[1 + i] = std::uint8_t(bits >> (56 - 8 * i));
        }
        commit(9);
    }

    // A byte or text string whose contents are already checked.
    void string(std::uint8_t major, const char *bytes, qsizetype n)
    {
        head(major, std::uint64_t(n));
        put(bytes, n);
    }
    void taggedBytes(std::uint64_t tag, QByteArrayView bytes)
    {
        head(majorTag, tag);
        string(majorBytes, bytes.data(), bytes.size());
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
    // The bytes written, in an array of their own size.
    QByteArray copy() const { return QByteArray(data_.constData(), size_); }
    // The same, without copying a large output: its buffer is handed over, trimmed in place to
    // the bytes written, and a fresh one of the same capacity takes its place.
    QByteArray take()
    {
        if (size_ < handOverSize) {
            return copy();
        }
        QByteArray bytes(data_.size(), Qt::Uninitialized);
        bytes.swap(data_);
        bytes.truncate(size_);
        bytes.squeeze();
        size_ = 0;
        return bytes;
    }

private:
    // Below this a copy costs less than the fresh buffer.
    static constexpr qsizetype handOverSize = 4096;
    QByteArray data_;
    qsizetype size_ = 0;
    qsizetype limit_;
};

// The thread's own T, made at its first use; none once it was destroyed at thread exit, for a
// call made later on that thread from another thread-local's or a static's destructor.
template <class T>
T *threadLocal()
{
    thread_local bool gone = false;
    struct Shared : T {
        bool &gone;
        explicit Shared(bool &g) : gone(g) {}
        ~Shared() { gone = true; }
    };
    if (gone) {
        return nullptr;
    }
    thread_local Shared shared(gone);
    return &shared;
}

// Scratch space for an encoding's output and the keys of the maps being encoded, kept per thread
// so that steady-state encoding allocates only its result, at its exact size: a fresh output grew
// from 512 bytes in steps, most frames through a step of 1 KiB or more.
struct KeyScratch {
    struct Entry {
        qsizetype keyOffset;
        qsizetype keyLength;
        qsizetype index;
    };
    // Keys are only ever copied into the output, which has the packet limit.
    Output keys{std::numeric_limits<qsizetype>::max() / 2, 1024};
    std::vector<Entry> entries;
    Output out{CanonicalCbor::maxBytes, 2048};
    bool busy = false;
};

// Holds a thread's scratch for one top-level encoding; a nested encoding on the same thread
// (a value converted while encoding) gets its own.
class ScratchLease {
public:
    ScratchLease()
    {
        if (KeyScratch *shared = threadScratch(); shared && !shared->busy) {
            scratch_ = shared;
        } else {
            own_ = std::make_unique<KeyScratch>();
            scratch_ = own_.get();
        }
        scratch_->busy = true;
        scratch_->keys.clear(16 * 1024);
        scratch_->entries.clear();
        scratch_->out.clear(64 * 1024);
    }
    ~ScratchLease()
    {
        scratch_->busy = false;
        if (scratch_->entries.capacity() > 4096) {
            scratch_->entries = {};
        }
    }
    ScratchLease(const ScratchLease &) = delete;
    ScratchLease &operator=(const ScratchLease &) = delete;

    KeyScratch &operator*() const { return *scratch_; }

private:
    // The thread's scratch; none once it was destroyed at thread exit (an encoding run later on
    // that thread, from another thread-local's or a static's destructor, gets its own).
    static KeyScratch *threadScratch() { return threadLocal<KeyScratch>(); }
    std::unique_ptr<KeyScratch> own_;
    KeyScratch *scratch_;
};

// Writes a map of `count` entries in canonical key order. `key(keys, i)` encodes entry i's key
// into the scratch output, all keys first; `value(i)` then encodes the values in key order (it
// may write nested maps, which use the scratch above this map's part).
template <class KeyFn, class ValueFn>
void writeMap(Output &out, KeyScratch &scratch, qsizetype count, KeyFn key, ValueFn value)
{
    if (count > CanonicalCbor::maxEntries) {
        raise<FormatError>("CBOR map too large");
    }
    Output &keys = scratch.keys;
    std::vector<KeyScratch::Entry> &entries = scratch.entries;
    const std::size_t base = entries.size();
    const qsizetype keyBase = keys.size();
    for (qsizetype index = 0; index < count; ++index) {
        const qsizetype offset = keys.size();
        key(keys, index);
        entries.push_back({offset, keys.size() - offset, index});
    }
    const char *keyData = keys.data();
    const auto less = [keyData](const KeyScratch::Entry &a, const KeyScratch::Entry &b) {
        return keyLess(keyData + a.keyOffset, std::size_t(a.keyLength), keyData + b.keyOffset,
                       std::size_t(b.keyLength));
    };
    // Maps built in key order (every decoded map) are strictly ascending already, which also
    // rules out equal keys.
    std::size_t unordered = base + 1;
    while (unordered < entries.size() && less(entries[unordered - 1], entries[unordered])) {
        ++unordered;
    }
    if (unordered < entries.size()) {
        std::sort(entries.begin() + std::ptrdiff_t(base), entries.end(), less);
        unordered = base + 1;
    }
    for (std::size_t i = unordered; i < entries.size(); ++i) {
        const KeyScratch::Entry &a = entries[i - 1];
        const KeyScratch::Entry &b = entries[i];
        if (keyCompare(keyData + a.keyOffset, std::size_t(a.keyLength), keyData + b.keyOffset,
                       std::size_t(b.keyLength)) == 0) {
            raise<FormatError>("Duplicate CBOR key");
        }
    }
    out.head(majorMap, std::uint64_t(count));
    for (std::size_t i = base; i < base + std::size_t(count); ++i) {
        // Nested maps append to both scratch buffers, so re-read them by position.
        const KeyScratch::Entry entry = entries[i];
        out.put(keys.data() + entry.keyOffset, entry.keyLength);
        value(entry.index);
    }
    entries.resize(base);
    keys.truncate(keyBase);
}

// The item count and depth bound of both encoders and both decoders.
class Complexity {
public:
    void count(int depth)
    {
        if (depth > CanonicalCbor::maxDepth || ++items_ > CanonicalCbor::maxItems) {
            raise<FormatError>("CBOR complexity exceeded");
        }
    }

private:
    int items_ = 0;
};

// Throws the FormatError CanonicalCbor::decode would throw for `bytes`, building nothing.
void check(QByteArrayView bytes);

} // namespace wendl::cbor
