/*
 * Walks an MP4 file's boxes to gather its audio and video facts. inspectMp4 reads only box headers
 * at the top level until it finds the movie box, then loads that box whole. From there the helpers
 * work on spans, which are views into that one buffer, and descend from track to sample
 * description and sample tables. Every span access goes through a bounds check, so a wrong size or
 * offset ends in a FormatError and not in a stray read. Times are computed in a track's own units
 * and turned into microseconds last.
 */
#include "platform/media/mp4_box_reader.h"

#include <QtEndian>

#include <vector>

namespace wendloper::platform {

namespace {

// The movie box is read whole; a recording's tables stay far below this.
constexpr std::int64_t kMovieLimit = 64 * 1024 * 1024;

[[noreturn]] void invalid(const char *what)
{
    wendl::raise<wendl::FormatError>(QStringLiteral("Invalid MP4 ") + QLatin1String(what));
}

// Packs a four-letter name as a big-endian number to compare with a box type: "moov" gives
// 0x6D6F6F76. The array size of 5 counts the terminator, so a literal of another length does not
// compile.
std::uint32_t fourcc(const char (&name)[5])
{
    return (std::uint32_t(std::uint8_t(name[0])) << 24) | (std::uint32_t(std::uint8_t(name[1])) << 16) |
           (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}

// A bounded view of bytes held in memory.
struct Span {
    const unsigned char *data = nullptr;
    std::int64_t size = 0;

    Span sub(std::int64_t offset, std::int64_t length) const
    {
        // Subtracting on the right avoids the overflow that offset + length could cause. With size
        // 100 and offset 90, a length of 10 passes and 11 fails. Negative lengths from callers'
        // subtractions are caught here too.
        if (offset < 0 || length < 0 || offset > size || length > size - offset) {
            invalid("box bounds");
        }
        return Span{data + offset, length};
    }
    std::uint8_t u8(std::int64_t at) const { return sub(at, 1).data[0]; }
    std::uint16_t u16(std::int64_t at) const { return qFromBigEndian<std::uint16_t>(sub(at, 2).data); }
    std::uint32_t u32(std::int64_t at) const { return qFromBigEndian<std::uint32_t>(sub(at, 4).data); }
    std::uint64_t u64(std::int64_t at) const { return qFromBigEndian<std::uint64_t>(sub(at, 8).data); }
};

struct Box {
    std::uint32_t type = 0;
    std::int64_t offset = 0; // of the header within the parent
    std::int64_t header = 0;
    std::int64_t size = 0; // header included
};

// The box header at `offset` of a parent `parentSize` long, from its first 16 bytes or fewer.
Box boxAt(std::int64_t offset, std::int64_t parentSize, const Span &head)
{
    if (head.size < 8) {
        invalid("box header");
    }
    Box box;
    box.offset = offset;
    box.type = head.u32(4);
    const std::uint32_t size32 = head.u32(0);
    box.header = 8;
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long. It is compared unsigned first, since a huge value would turn negative
    // in the cast.
    if (size32 == 1) {
        if (head.size < 16) {
            invalid("box header");
        }
        const std::uint64_t size64 = head.u64(8);
        if (size64 > std::uint64_t(parentSize)) {
            invalid("box size");
        }
        box.header = 16;
        box.size = std::int64_t(size64);
    } else if (size32 == 0) {
        box.size = parentSize - offset;
    } else {
        box.size = size32;
    }
    // The lower bound makes a box at least 8 bytes long, so loops that step by box.size always
    // move on. The upper bound keeps them from stepping past the parent's end.
    if (box.size < box.header || box.size > parentSize - offset) {
        invalid("box size");
    }
    return box;
}

// The children of an in-memory box body.
std::vector<std::pair<Box, Span>> children(const Span &body)
{
    std::vector<std::pair<Box, Span>> found;
    std::int64_t offset = 0;
    while (offset < body.size) {
        // Fewer than 8 bytes left over after the last box are an error, not padding, because boxAt
        // refuses so short a header.
        const Span head = body.sub(offset, std::min<std::int64_t>(16, body.size - offset));
        const Box box = boxAt(offset, body.size, head);
        found.emplace_back(box, body.sub(offset + box.header, box.size - box.header));
        offset += box.size;
    }
    return found;
}

// Gives the first match. The whole list is parsed before the search, so a malformed sibling fails
// the lookup even when it comes after the wanted box.
std::optional<Span> child(const Span &body, std::uint32_t type)
{
    for (const auto &[box, content] : children(body)) {
        if (box.type == type) {
            return content;
        }
    }
    return std::nullopt;
}

Span required(const Span &body, const char (&name)[5])
{
    const std::optional<Span> found = child(body, fourcc(name));
    if (!found) {
        invalid("structure");
    }
    return *found;
}

// timescale and duration of a full box laid out as mvhd or mdhd: version, flags, times, then the two.
std::pair<std::uint32_t, std::uint64_t> timing(const Span &box)
{
    const std::uint8_t version = box.u8(0);
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
    // Version 1 stores the two leading times in 8 bytes each, version 0 in 4. After the 4 bytes of
    // version and flags the timescale is therefore at 4 + 16 = 20 or at 4 + 8 = 12.
    if (version == 1) {
        timescale = box.u32(20);
        duration = box.u64(24);
    } else if (version == 0) {
        timescale = box.u32(12);
        duration = box.u32(16);
    } else {
        invalid("header version");
    }
    // Refused here because toMicros divides by it.
    if (timescale == 0) {
        invalid("timescale");
    }
    return {timescale, duration};
}

std::int64_t toMicros(std::uint64_t value, std::uint32_t timescale)
{
    // The product can exceed 64 bits, so it is formed in 128. The division rounds down: 1024 units
    // at 48000 per second give 21333 microseconds.
    const unsigned __int128 us = (unsigned __int128)value * 1'000'000u / timescale;
    if (us > (unsigned __int128)INT64_MAX) {
        invalid("time");
    }
    return std::int64_t(us);
}

struct SampleTimes {
    std::int64_t count = 0;
    std::int64_t first = 0;
    std::int64_t second = 0;
    std::int64_t last = 0;
};

// Decoding times of samples 0, 1 and count - 1 from the time-to-sample table, in microseconds;
// the table must cover exactly the sample sizes' count.
SampleTimes sampleTimes(const Span &stbl, std::uint32_t timescale)
{
    const Span stsz = required(stbl, "stsz");
    const std::uint32_t count = stsz.u32(8);
    const std::uint32_t fixedSize = stsz.u32(4);
    // A fixed size of 0 means that a table of 4-byte sizes follows. The result of sub is dropped,
    // as the call only proves that the table fits its box.
    if (fixedSize == 0) {
        stsz.sub(12, std::int64_t(count) * 4);
    }
    if (count < 2) {
        invalid("sample count");
    }
    const Span stts = required(stbl, "stts");
    const std::uint32_t entries = stts.u32(4);
    stts.sub(8, std::int64_t(entries) * 8);
    // Each table entry is a run of samples with one duration, so the walk needs no step per
    // sample. Take 5 samples in the runs (1, 1000) and (4, 1024). Sample 0 is found at 0 in the
    // first run, which ends at time 1000 and index 1. The second run gives sample 1 at 1000 and
    // sample 4 at 1000 + 3 * 1024 = 4072. The last value is thus where the last sample starts, not
    // where it ends at 5096.
    const std::uint64_t wanted[3] = {0, 1, std::uint64_t(count) - 1};
    std::uint64_t found[3] = {};
    int next = 0;
    std::uint64_t index = 0;
    std::uint64_t time = 0;
    for (std::uint32_t e = 0; e < entries; ++e) {
        const std::uint64_t run = stts.u32(8 + std::int64_t(e) * 8);
        const std::uint64_t delta = stts.u32(12 + std::int64_t(e) * 8);
        // A loop and not an if, because one run can hold several wanted samples; with a count of 2
        // the second and the last are the same one.
        while (next < 3 && wanted[next] < index + run) {
            const unsigned __int128 at = (unsigned __int128)time + (unsigned __int128)(wanted[next] - index) * delta;
            if (at > UINT64_MAX) {
                invalid("time");
            }
            found[next++] = std::uint64_t(at);
        }
        const unsigned __int128 after = (unsigned __int128)time + (unsigned __int128)run * delta;
        if (after > UINT64_MAX) {
            invalid("time");
        }
        time = std::uint64_t(after);
        index += run;
    }
    if (next < 3 || index != count) {
        invalid("sample table");
    }
    return SampleTimes{count, toMicros(found[0], timescale), toMicros(found[1], timescale),
                       toMicros(found[2], timescale)};
}

// Length of an MPEG-4 descriptor's size field and the size it gives, at `at`.
std::pair<std::int64_t, std::int64_t> descriptorSize(const Span &body, std::int64_t at)
{
    // Each byte adds 7 bits, and a set top bit says that another follows. 0x81 0x05 gives (1 << 7)
    // | 5 = 133 with a length of 2. A fourth byte that still has the top bit set is refused.
    std::int64_t size = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t byte = body.u8(at + i);
        size = (size << 7) | (byte & 0x7f);
        if (!(byte & 0x80)) {
            return {i + 1, size};
        }
    }
    invalid("descriptor");
}

// The leading fields of an AAC AudioSpecificConfig.
struct AudioConfig {
    std::uint8_t objectType = 0; // of the decoder configuration
    std::int64_t sampleRate = 0; // 0: none given
    std::int64_t channels = 0;
};

// Reads bits from the front of a span, most significant first.
class Bits {
public:
    explicit Bits(const Span &span) : span_(span) {}
    std::uint32_t take(int count)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++at_) {
            // Bit 5, for example, is in byte 0 and is shifted down by 2. The checked u8 makes a
            // configuration that ends too early fail.
            value = (value << 1) | ((span_.u8(at_ / 8) >> (7 - at_ % 8)) & 1);
        }
        return value;
    }

private:
    Span span_;
    std::int64_t at_ = 0;
};

void readAudioSpecificConfig(const Span &info, AudioConfig &config)
{
    static constexpr std::int64_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};
    // The bytes 0x11 0x90 split into 00010, 0011 and 0010: object type 2, rate index 3 for 48000,
    // and a channel field of 2.
    Bits bits(info);
    // Type 31 is an escape with six more bits. The type itself is not kept, but its bits must be
    // consumed for the next fields to line up.
    if (bits.take(5) == 31) {
        bits.take(6);
    }
    const std::uint32_t index = bits.take(4);
    // Index 15 means that the rate itself follows in 24 bits. Indexes 13 and 14 have no entry in
    // the table and are refused.
    if (index == 15) {
        config.sampleRate = bits.take(24);
    } else if (index < std::size(kRates)) {
        config.sampleRate = kRates[index];
    } else {
        invalid("audio configuration");
    }
    config.channels = bits.take(4);
}

// The decoder configuration in an esds box body, with the AAC configuration when it is given.
AudioConfig esdsConfig(const Span &esds)
{
    std::int64_t at = 4; // version and flags
    if (esds.u8(at) != 0x03) {
        invalid("elementary stream descriptor");
    }
    const auto [esLength, esSize] = descriptorSize(esds, at + 1);
    const Span es = esds.sub(at + 1 + esLength, esSize);
    const std::uint8_t flags = es.u8(2);
    // The decoder configuration starts after the 2-byte id, the flags and up to three optional
    // fields. Flags of 0xA0 add two fields of 2 bytes, so it starts at 3 + 2 + 2 = 7. The URL
    // field brings its own length byte.
    std::int64_t inner = 3;
    if (flags & 0x80) {
        inner += 2;
    }
    if (flags & 0x40) {
        inner += 1 + es.u8(inner);
    }
    if (flags & 0x20) {
        inner += 2;
    }
    if (es.u8(inner) != 0x04) {
        invalid("decoder configuration");
    }
    const auto [configLength, configSize] = descriptorSize(es, inner + 1);
    const Span decoder = es.sub(inner + 1 + configLength, configSize);
    AudioConfig config;
    config.objectType = decoder.u8(0);
    // Object type, stream type, buffer size and two bit rates; then the decoder-specific info.
    constexpr std::int64_t kFields = 13;
    // Without this info the rate and channels stay 0, and readAudio keeps the sample entry's
    // figures.
    if (config.objectType == 0x40 && decoder.size > kFields && decoder.u8(kFields) == 0x05) {
        const auto [infoLength, infoSize] = descriptorSize(decoder, kFields + 1);
        readAudioSpecificConfig(decoder.sub(kFields + 1 + infoLength, infoSize), config);
    }
    return config;
}

struct Track {
    std::uint32_t handler = 0;
    std::uint32_t timescale = 0;
    Span stbl;
};

// Runs for every track before its handler is looked at, so a track of another kind must have these
// boxes as well. The returned stbl still points into the movie buffer.
Track readTrack(const Span &trak)
{
    const Span mdia = required(trak, "mdia");
    Track track;
    track.timescale = timing(required(mdia, "mdhd")).first;
    track.handler = required(mdia, "hdlr").u32(8);
    track.stbl = required(required(mdia, "minf"), "stbl");
    return track;
}

// The first entry of the sample description: its format and its body after the entry header.
std::pair<std::uint32_t, Span> sampleEntry(const Span &stbl)
{
    const Span stsd = required(stbl, "stsd");
    if (stsd.u32(4) < 1) {
        invalid("sample description");
    }
    // Skips version, flags and entry count. An entry has the layout of a box, so boxAt checks its
    // size too; entries after the first are not looked at.
    const Span entries = stsd.sub(8, stsd.size - 8);
    const Box entry = boxAt(0, entries.size, entries.sub(0, std::min<std::int64_t>(16, entries.size)));
    return {entry.type, entries.sub(entry.header, entry.size - entry.header)};
}

void readAudio(const Track &track, Mp4MediaFacts &facts)
{
    const auto [format, entry] = sampleEntry(track.stbl);
    // SampleEntry (8) and AudioSampleEntry (20) before the child boxes; a version 1 sound
    // description adds 16 bytes.
    if (format != fourcc("mp4a")) {
        invalid("audio codec");
    }
    const std::uint16_t version = entry.u16(8);
    if (version > 1) {
        invalid("audio sample entry");
    }
    const std::int64_t kFields = version == 1 ? 44 : 28;
    facts.channels = entry.u16(16);
    // The rate is a 16.16 fixed-point number, so the shift keeps the whole part: 0xBB800000
    // becomes 48000.
    facts.sampleRate = entry.u32(24) >> 16;
    const Span boxes = entry.sub(kFields, entry.size - kFields);
    const std::optional<Span> esds = child(boxes, fourcc("esds"));
    if (!esds) {
        invalid("audio codec");
    }
    const AudioConfig config = esdsConfig(*esds);
    if (config.objectType != 0x40) {
        invalid("audio codec");
    }
    // The sample entry's channel count is often a fixed 2; the AAC configuration says what was coded
    // (0 there means the stream carries its own layout, and the entry's figures stand).
    if (config.channels > 0) {
        facts.channels = config.channels;
    }
    if (config.sampleRate > 0) {
        facts.sampleRate = config.sampleRate;
    }
    facts.codec = QStringLiteral("audio/mp4a-latm");
    const SampleTimes times = sampleTimes(track.stbl, track.timescale);
    facts.firstSampleUs = times.first;
    facts.secondSampleUs = times.second;
    facts.endSampleUs = times.last;
}

void readVideo(const Track &track, Mp4MediaFacts &facts)
{
    const auto [format, entry] = sampleEntry(track.stbl);
    // SampleEntry (8) and VisualSampleEntry (70) before the child boxes.
    constexpr std::int64_t kFields = 78;
    Mp4VideoFacts video;
    if (format == fourcc("avc1") || format == fourcc("avc3")) {
        // An entry shorter than its fixed fields gives a negative length here, which sub refuses.
        const Span boxes = entry.sub(kFields, entry.size - kFields);
        if (!child(boxes, fourcc("avcC"))) {
            invalid("video codec");
        }
        video.codec = QStringLiteral("video/avc");
    } else if (format == fourcc("hvc1") || format == fourcc("hev1")) {
        video.codec = QStringLiteral("video/hevc");
    } else {
        invalid("video codec");
    }
    const SampleTimes times = sampleTimes(track.stbl, track.timescale);
    video.frames = times.count;
    video.firstFrameUs = times.first;
    video.secondFrameUs = times.second;
    video.endFrameUs = times.last;
    // Also marks the picture track as found, so inspectMp4 passes over later ones.
    facts.video = video;
}

} // namespace

Mp4MediaFacts inspectMp4(std::int64_t fileSize, const Mp4ByteSource &read)
{
    if (fileSize <= 0) {
        invalid("file");
    }
    std::optional<Box> movie;
    std::int64_t offset = 0;
    // Hops from header to header without loading the media data. With a 32-byte ftyp and an mdat
    // of 1,000,000 bytes in front, it reads 16 bytes each at 0, 32 and 1,000,032. A zero-size box
    // before the movie box runs to the file's end, so the movie box is not found.
    while (offset < fileSize) {
        const QByteArray head = read(offset, std::min<std::int64_t>(16, fileSize - offset));
        const Box box = boxAt(offset, fileSize, Span{reinterpret_cast<const unsigned char *>(head.constData()),
                                                     head.size()});
        if (box.type == fourcc("moov")) {
            movie = box;
            break;
        }
        offset += box.size;
    }
    if (!movie) {
        invalid("structure");
    }
    // Checked before the read, since the size comes from the file and decides how much memory is
    // taken.
    if (movie->size - movie->header > kMovieLimit) {
        invalid("movie size");
    }
    const QByteArray bytes = read(movie->offset + movie->header, movie->size - movie->header);
    if (bytes.size() != movie->size - movie->header) {
        invalid("file");
    }
    // The spans below borrow from `bytes`, which must stay alive until the facts are complete. The
    // facts hold values only and may leave the function.
    const Span moov{reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size()};

    Mp4MediaFacts facts;
    facts.bytes = fileSize;
    const auto [timescale, duration] = timing(required(moov, "mvhd"));
    facts.durationUs = toMicros(duration, timescale);
    bool audio = false;
    // Tracks may come in any order, and the first of each kind counts. A sound track is required,
    // a picture track is optional.
    for (const auto &[box, content] : children(moov)) {
        if (box.type != fourcc("trak")) {
            continue;
        }
        const Track track = readTrack(content);
        if (track.handler == fourcc("soun") && !audio) {
            readAudio(track, facts);
            audio = true;
        } else if (track.handler == fourcc("vide") && !facts.video) {
            readVideo(track, facts);
        }
    }
    if (!audio) {
        invalid("audio track");
    }
    return facts;
}

} // namespace wendloper::platform
