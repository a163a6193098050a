/*
 * Walks the box tree of an MP4 file held in memory and raises FormatError at the first thing that
 * does not fit. Reader does the bounds-checked reads and splits ranges into boxes, and the helpers
 * below it pick boxes out of those lists and decode headers and descriptors. The inspection goes
 * from the top level down to the sample tables. The sampling rate found in "esds" turns the limits
 * into a RateBudget, which must exist before the tables are read because it bounds their counts.
 * The last steps cross-check the tables against each other and against the range of "mdat".
 */
#include "talkie/aac_container_check.h"

#include "talkie/local_aac_clip.h"

#include "core/errors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace wendl {

namespace {

constexpr std::int64_t kPushToTalkBytes = 262'144;
constexpr std::int64_t kBitchatVoiceBytes = 1'048'576;
constexpr std::int64_t kFrameSamples = 1024;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// Boxes in the whole file.
constexpr int kMaxBoxes = 4096;

// ISO/IEC 14496-3, 1.6.3.4: the sampling frequency index.
constexpr std::array<int, 13> kFrequencies = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};

[[noreturn]] void unsupported()
{
    raise<FormatError>("Unsupported local AAC clip");
}

// An ordinary function rather than an assertion, so the condition is evaluated in every build;
// boxes() relies on that when it counts inside the condition.
void require(bool condition)
{
    if (!condition) {
        unsupported();
    }
}

// Rounds up, for a value of at least 0 and a positive divisor: 1024 / 1024 gives 1, and 1025 /
// 1024 gives (1025 + 1023) / 1024 = 2.
std::int64_t ceilDivide(std::int64_t value, std::int64_t divisor)
{
    return (value + divisor - 1) / divisor;
}

// A range of absolute file offsets: `start` is the first byte after the box header and `end` is
// one past the last, so length() leaves the header out. descriptor() and audioRate() also use it
// with an empty type, as a plain bound for reads.
struct Box {
    std::array<char, 4> type{};
    std::int64_t start = 0;
    std::int64_t end = 0;

    std::int64_t length() const { return end - start; }
    // The type has no terminating zero, so exactly four bytes are compared and `name` must have at
    // least four.
    bool is(const char *name) const { return std::memcmp(type.data(), name, 4) == 0; }
};

using Boxes = std::vector<Box>;

// Takes absolute offsets throughout. A box read from the file lies inside the range it was read
// from, and the outermost range is the file itself, so staying below a box's end also stays inside
// the bytes.
class Reader {
public:
    explicit Reader(const QByteArray &bytes) : bytes_(bytes) {}

    std::int64_t size() const { return bytes_.size(); }

    std::uint8_t u8(std::int64_t at, const Box &within) const
    {
        require(at >= 0 && at + 1 <= within.end);
        return static_cast<std::uint8_t>(bytes_.constData()[at]);
    }
    std::uint32_t u16(std::int64_t at, std::int64_t end) const
    {
        require(at >= 0 && at + 2 <= end);
        // Big-endian, as MP4 stores its numbers: the bytes 0x12 0x08 give 0x1208.
        return (std::uint32_t(byte(at)) << 8) | byte(at + 1);
    }
    std::uint32_t u32(std::int64_t at, std::int64_t end) const
    {
        require(at >= 0 && at + 4 <= end);
        // Each byte is widened before the shift; a plain int could not hold a top byte of 0x80 or
        // more shifted by 24.
        return (std::uint32_t(byte(at)) << 24) | (std::uint32_t(byte(at + 1)) << 16) |
               (std::uint32_t(byte(at + 2)) << 8) | byte(at + 3);
    }
    std::uint32_t u16(std::int64_t at, const Box &within) const { return u16(at, within.end); }
    std::uint32_t u32(std::int64_t at, const Box &within) const { return u32(at, within.end); }
    // Every 64-bit field must fit in 32 bits.
    std::uint32_t u64(std::int64_t at, const Box &within) const
    {
        require(u32(at, within) == 0);
        return u32(at + 4, within);
    }
    // A full box of version 0 with no flags.
    void version0(const Box &box) const { require(u32(box.start, box) == 0); }
    // Answers false instead of raising, and is bounded by the file rather than by a box, so the
    // callers check the box length first.
    bool bytesAre(std::int64_t at, const char *expected, std::int64_t count) const
    {
        return at >= 0 && at + count <= size() && std::memcmp(bytes_.constData() + at, expected, count) == 0;
    }

    // Splits [from, to) into the boxes that lie side by side in it, without descending into them.
    // They must fill the range exactly: a rest shorter than a header is refused, while an empty
    // range gives an empty list.
    Boxes boxes(std::int64_t from, std::int64_t to)
    {
        Boxes list;
        while (from < to) {
            // The counter belongs to the reader, so lists at every depth draw on the same limit.
            require(++boxCount_ <= kMaxBoxes);
            require(to - from >= 8);
            std::int64_t size = u32(from, to);
            Box box;
            std::memcpy(box.type.data(), bytes_.constData() + from + 4, 4);
            std::int64_t header = 8;
            // A size of 1 means that the real size follows the type as a 64-bit field, which makes
            // the header 16 bytes long; a size of 0 means that the box reaches to the end of the
            // enclosing range.
            if (size == 1) {
                require(u32(from + 8, to) == 0);
                size = u32(from + 12, to);
                header = 16;
            } else if (size == 0) {
                size = to - from;
            }
            // The lower bound makes every round advance by at least 8 bytes, so the loop ends; the
            // upper bound keeps a box inside its parent. A box at 100 with size 24 and a short
            // header gets start 108 and end 124.
            require(size >= header && size <= to - from);
            box.start = from + header;
            box.end = from + size;
            list.push_back(box);
            from = box.end;
        }
        return list;
    }
    Boxes children(const Box &box) { return boxes(box.start, box.end); }

private:
    std::uint8_t byte(std::int64_t at) const { return static_cast<std::uint8_t>(bytes_.constData()[at]); }

    // Only a reference: the byte array must outlive the reader.
    const QByteArray &bytes_;
    int boxCount_ = 0;
};

int count(const Boxes &list, const char *type)
{
    return static_cast<int>(std::count_if(list.begin(), list.end(), [type](const Box &box) { return box.is(type); }));
}

// Refuses both a missing and a repeated box, so the search below cannot come back empty-handed.
// The result points into `list` and is valid only as long as that list.
const Box &one(const Boxes &list, const char *type)
{
    require(count(list, type) == 1);
    return *std::find_if(list.begin(), list.end(), [type](const Box &box) { return box.is(type); });
}

// True for an empty list too, which is why the top level is tested for emptiness separately.
bool allOf(const Boxes &list, std::initializer_list<const char *> types)
{
    return std::all_of(list.begin(), list.end(), [&](const Box &box) {
        return std::any_of(types.begin(), types.end(), [&](const char *type) { return box.is(type); });
    });
}

// A length of duration / timescale seconds, kept as a fraction so that nothing is rounded before
// the comparison with the budget.
struct Span {
    std::uint64_t duration;
    std::uint64_t timescale;
};

// "mvhd" or "mdhd": the timescale and the duration.
Span header(const Reader &reader, const Box &box)
{
    require(box.length() >= 4);
    const std::uint8_t version = reader.u8(box.start, box);
    require(version <= 1);
    // Version 0 has 4 bytes of version and flags and two 4-byte dates before the timescale, 12 in
    // all; version 1 has 8-byte dates, so 4 + 8 + 8 = 20, and its duration is 64 bits wide.
    const std::uint32_t timescale = reader.u32(box.start + (version == 0 ? 12 : 20), box);
    const std::uint32_t duration =
        version == 0 ? reader.u32(box.start + 16, box) : reader.u64(box.start + 24, box);
    require(timescale >= 1 && duration > 0);
    return {duration, timescale};
}

// The descriptor counterpart of Box: `start` and `end` enclose the payload after the tag and the
// length bytes.
struct Descriptor {
    std::uint8_t tag = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// ISO/IEC 14496-1, 8.3.3: a tag, then a length of up to four bytes of seven bits each.
Descriptor descriptor(const Reader &reader, std::int64_t at, std::int64_t limit)
{
    Descriptor read;
    const Box within{{}, 0, limit};
    read.tag = reader.u8(at, within);
    std::int64_t length = 0;
    std::int64_t position = at + 1;
    for (int index = 0;; ++index) {
        require(index < 4);
        const std::uint8_t next = reader.u8(position++, within);
        // The top bit says that another length byte follows. The bytes 0x81 0x05 give (1 << 7) | 5
        // = 133, and 0x80 0x80 0x80 0x22 give 34, a padded form of the same number that one byte
        // could hold.
        length = (length << 7) | (next & 0x7f);
        if ((next & 0x80) == 0) {
            break;
        }
    }
    read.start = position;
    read.end = position + length;
    // Keeps a nested descriptor inside its parent, whose end is passed in as the limit.
    require(read.end <= limit);
    return read;
}

// The sampling rate of the "esds" audio configuration.
int audioRate(const Reader &reader, const Box &esds)
{
    reader.version0(esds);
    // Three nested descriptors follow the version and flags: tag 3 holds tag 4, which holds tag 5
    // with the codec configuration. Each one is read with its parent's end as the limit.
    const Descriptor es = descriptor(reader, esds.start + 4, esds.end);
    const Box esBox{{}, es.start, es.end};
    require(es.tag == 3 && es.end - es.start >= 3);
    // No stream dependence, URL or OCR stream: the decoder configuration follows directly.
    require(reader.u8(es.start + 2, esBox) < 32);
    const Descriptor config = descriptor(reader, es.start + 3, es.end);
    const Box configBox{{}, config.start, config.end};
    require(config.tag == 4 && config.end - config.start >= 13);
    // 0x40 is the object type of MPEG-4 audio. The stream type takes the upper six bits of the
    // next byte, so 0x15 >> 2 = 5 marks an audio stream.
    require(reader.u8(config.start, configBox) == 0x40 && (reader.u8(config.start + 1, configBox) >> 2) == 5);
    // The 13 bytes skipped are the fixed fields: object type 1, stream type 1, buffer size 3,
    // maximum and average bit rate 4 each.
    const Descriptor specific = descriptor(reader, config.start + 13, config.end);
    require(specific.tag == 5 && specific.end - specific.start >= 2);
    // ISO/IEC 14496-3, 1.6.2.1: object type, frequency index, channels, then the GA flags.
    const std::uint32_t asc = reader.u16(specific.start, specific.end);
    // Split as 5, 4, 4 and 3 bits. 0x1208 gives object type 2 (AAC-LC), index 4 (44100 Hz) and one
    // channel; 0x1408 gives the same with index 8 (16000 Hz).
    const std::uint32_t objectType = asc >> 11;
    const std::uint32_t index = (asc >> 7) & 0xf;
    const std::uint32_t channels = (asc >> 3) & 0xf;
    // The index is checked before it is used on the table. The three low bits must be zero, which
    // among other things means frames of 1024 samples, the length that the duration arithmetic
    // assumes.
    require(objectType == 2 && index < kFrequencies.size() && channels == 1 && (asc & 0x7) == 0);
    const int rate = kFrequencies[index];
    require(rate == 16000 || rate == 44100);
    return rate;
}

} // namespace

AacInspectionLimits AacInspectionLimits::pushToTalk()
{
    AacInspectionLimits limits;
    limits.maxBytes = kPushToTalkBytes;
    limits.maxDuration = Micros(10'564'000);
    return limits;
}

AacInspectionLimits AacInspectionLimits::bitchatVoice()
{
    AacInspectionLimits limits;
    limits.maxBytes = kBitchatVoiceBytes;
    limits.sampleBudget = [](int rate) { return std::int64_t(120) * rate + 3136; };
    return limits;
}

// Compares value / scale with the limit by cross-multiplying in 128 bits, where two 64-bit factors
// cannot overflow. With the push-to-talk limit, 169024 / 16000 gives 169024000000 on both sides
// and is just permitted; 169025 is not.
bool AacInspectionLimits::RateBudget::permits(std::uint64_t value, std::uint64_t scale) const
{
    using Wide = unsigned __int128;
    return Wide(value) * Wide(static_cast<std::uint64_t>(limitDenominator)) <=
           Wide(scale) * Wide(static_cast<std::uint64_t>(limitNumerator));
}

AacInspectionLimits::RateBudget AacInspectionLimits::forRate(int sampleRate) const
{
    RateBudget budget;
    if (maxDuration) {
        const std::int64_t d = maxDuration->count();
        // Both counts are rounded down. The push-to-talk limit at 16000 Hz allows 169024 samples,
        // and 169024 / 1024 = 165.06 leaves 165 frames.
        budget.maxSamples = sampleRate * d / kMicrosPerSecond;
        budget.maxFrames = sampleRate * d / (kFrameSamples * kMicrosPerSecond);
        budget.limitNumerator = d;
        budget.limitDenominator = kMicrosPerSecond;
        return budget;
    }
    // An unset function counts as a budget of 0 and so ends in the same error.
    const std::int64_t samples = sampleBudget ? sampleBudget(sampleRate) : 0;
    if (samples < 1) {
        raise<FormatError>("Invalid AAC sample budget");
    }
    budget.maxSamples = samples;
    // Rounded up here, so that a partly used last frame still fits. Bitchat voice at 16000 Hz
    // allows 120 x 16000 + 3136 = 1923136 samples, hence 1879 frames.
    budget.maxFrames = ceilDivide(samples, kFrameSamples);
    budget.limitNumerator = samples;
    budget.limitDenominator = sampleRate;
    return budget;
}

AacContainerInspection AacContainerInspection::inspect(QByteArrayView bytes, const AacInspectionLimits &limits)
{
    // Checked before the copy, so an oversized buffer is never duplicated.
    if (bytes.isEmpty() || bytes.size() > limits.maxBytes) {
        raise<FormatError>("AAC clip exceeds its original purpose budget");
    }
    // A copy of its own: the caller may change its buffer afterwards.
    const QByteArray copy(bytes.data(), bytes.size());
    Reader reader(copy);
    const std::int64_t fileLength = reader.size();

    // ISO/IEC 14496-12, 4.2: the file's boxes.
    const Boxes top = reader.boxes(0, fileLength);
    require(!top.empty() && top.front().is("ftyp"));
    // A closed list: any other top-level box, such as the "moof" of a fragmented file, refuses the
    // clip.
    require(allOf(top, {"ftyp", "moov", "mdat", "free", "skip", "wide"}));
    require(one(top, "ftyp").length() >= 8);
    const Box mdat = one(top, "mdat");
    const Box moov = one(top, "moov");

    const Boxes movie = reader.children(moov);
    // "mvex" announces movie fragments and "rmra" refers to other movies; either would put media
    // outside the tables checked here.
    require(count(movie, "mvex") == 0 && count(movie, "rmra") == 0);
    const Span movieSpan = header(reader, one(movie, "mvhd"));
    // Collects lengths to hold against the budget once the rate is known. The length in "mdhd" is
    // not among them; it is bounded further down through the time-to-sample table.
    std::vector<Span> spans{movieSpan};
    // Exactly one track, so audio accompanied by a second track is refused.
    const Boxes track = reader.children(one(movie, "trak"));
    require(count(track, "edts") <= 1);
    if (count(track, "edts") == 1) {
        const Boxes edits = reader.children(one(track, "edts"));
        require(edits.size() == 1 && edits.front().is("elst"));
        const Box &elst = edits.front();
        require(elst.length() >= 4);
        const std::uint8_t version = reader.u8(elst.start, elst);
        require(version <= 1);
        const std::int64_t entries = reader.u32(elst.start + 4, elst);
        const std::int64_t entrySize = version == 0 ? 12 : 20;
        // The entries must fill the box exactly: one entry of version 0 needs 8 + 12 = 20 bytes.
        // This also keeps the rate comparison in the loop inside the box.
        require(entries > 0 && elst.length() == 8 + entries * entrySize);
        std::uint64_t total = 0;
        for (std::int64_t index = 0; index < entries; ++index) {
            const std::int64_t at = elst.start + 8 + index * entrySize;
            total += version == 0 ? reader.u32(at, elst) : reader.u64(at, elst);
            // The media rate, 1.0 as 16.16 fixed point.
            require(reader.bytesAre(at + entrySize - 4, "\x00\x01\x00\x00", 4));
        }
        require(total > 0);
        // Edit lengths are counted in the movie's timescale, not in the track's.
        spans.push_back({total, movieSpan.timescale});
    }

    const Boxes media = reader.children(one(track, "mdia"));
    const Box &handler = one(media, "hdlr");
    require(handler.length() >= 12 && reader.bytesAre(handler.start + 8, "soun", 4));
    const Span mediaSpan = header(reader, one(media, "mdhd"));
    const Boxes information = reader.children(one(media, "minf"));
    const Boxes data = reader.children(one(information, "dinf"));
    require(data.size() == 1 && data.front().is("dref"));
    const Box &dref = data.front();
    reader.version0(dref);
    require(reader.u32(dref.start + 4, dref) == 1);
    const Boxes references = reader.boxes(dref.start + 8, dref.end);
    // Flag 1 on a "url " entry says that the media is in this same file; the length of 4 leaves no
    // room for a location.
    require(references.size() == 1 && references.front().is("url ") && references.front().length() == 4 &&
            reader.u32(references.front().start, references.front()) == 1);

    const Boxes table = reader.children(one(information, "stbl"));
    require(allOf(table, {"stsd", "stts", "stsc", "stsz", "stco", "co64", "ctts", "stss", "sdtp", "sgpd", "sbgp",
                          "free"}));
    const Box &stsd = one(table, "stsd");
    reader.version0(stsd);
    require(reader.u32(stsd.start + 4, stsd) == 1);
    const Boxes descriptions = reader.boxes(stsd.start + 8, stsd.end);
    require(descriptions.size() == 1 && descriptions.front().is("mp4a"));
    const Box &mp4a = descriptions.front();
    // Six reserved bytes come first, then the data reference index, which must name the single
    // entry of "dref", then version 0 of the sound entry, whose fixed part is 28 bytes long. The
    // child boxes begin right after it.
    require(mp4a.length() >= 28 && reader.u16(mp4a.start + 6, mp4a) == 1 && reader.u16(mp4a.start + 8, mp4a) == 0);
    const Boxes entry = reader.boxes(mp4a.start + 28, mp4a.end);
    require(allOf(entry, {"esds", "btrt", "free"}));
    const int rate = audioRate(reader, one(entry, "esds"));
    // With the timescale equal to the rate, one time unit is one sample, so the deltas in "stts"
    // and the length in "mdhd" can be compared with sample budgets directly.
    require(mediaSpan.timescale == static_cast<std::uint64_t>(rate));

    const AacInspectionLimits::RateBudget budget = limits.forRate(rate);
    for (const Span &span : spans) {
        require(budget.permits(span.duration, span.timescale));
    }

    // Sample sizes.
    const Box &stsz = one(table, "stsz");
    reader.version0(stsz);
    const std::int64_t uniform = reader.u32(stsz.start + 4, stsz);
    const std::int64_t frames = reader.u32(stsz.start + 8, stsz);
    // Must precede the allocation below: the frame count comes from the file, and these bounds
    // limit the vector. A frame takes at least one byte, hence the comparison with the file
    // length.
    require(frames >= 1 && frames <= budget.maxFrames && frames <= fileLength);
    // A non-zero common size means that no table follows; otherwise there are 4 bytes for each
    // frame, so 100 frames need 412.
    require(stsz.length() == (uniform != 0 ? 12 : 12 + 4 * frames));
    std::vector<std::int64_t> sizes(static_cast<std::size_t>(frames), uniform);
    std::int64_t sizeSum = 0;
    for (std::int64_t index = 0; index < frames; ++index) {
        if (uniform == 0) {
            sizes[index] = reader.u32(stsz.start + 12 + 4 * index, stsz);
        }
        require(sizes[index] >= 1);
        sizeSum += sizes[index];
        require(sizeSum <= fileLength);
    }
    // 165 frames at 16000 Hz give 10560000 microseconds; a single frame at 44100 Hz gives
    // 23219.95, rounded up to 23220.
    const std::int64_t frameMicros = ceilDivide(frames * kFrameSamples * kMicrosPerSecond, rate);

    // Time to sample.
    const Box &stts = one(table, "stts");
    reader.version0(stts);
    const std::int64_t timeEntries = reader.u32(stts.start + 4, stts);
    require(timeEntries > 0 && stts.length() == 8 + 8 * timeEntries);
    std::int64_t counted = 0;
    std::int64_t tableSamples = 0;
    for (std::int64_t index = 0; index < timeEntries; ++index) {
        const std::int64_t sampleCount = reader.u32(stts.start + 8 + 8 * index, stts);
        const std::int64_t delta = reader.u32(stts.start + 12 + 8 * index, stts);
        require(sampleCount > 0 && delta > 0 && delta <= budget.maxSamples);
        counted += sampleCount;
        // Comes before the multiplication, so both factors are already within the budget when
        // their product is formed.
        require(counted <= frames);
        tableSamples += sampleCount * delta;
        require(tableSamples <= budget.maxSamples);
    }
    // The table must cover every frame, and "mdhd" may not claim more time than the table adds up
    // to. As the sum is within the sample budget, so is the claimed length.
    require(counted == frames && static_cast<std::uint64_t>(tableSamples) >= mediaSpan.duration);
    const std::int64_t tableMicros = ceilDivide(tableSamples * kMicrosPerSecond, rate);

    // Chunk offsets.
    require(count(table, "stco") + count(table, "co64") == 1);
    const bool wide = count(table, "co64") == 1;
    const Box &offsets = one(table, wide ? "co64" : "stco");
    reader.version0(offsets);
    const std::int64_t chunks = reader.u32(offsets.start + 4, offsets);
    // A chunk holds at least one frame, so there cannot be more chunks than frames.
    require(chunks >= 1 && chunks <= frames && offsets.length() == 8 + chunks * (wide ? 8 : 4));

    // Sample to chunk.
    const Box &stsc = one(table, "stsc");
    reader.version0(stsc);
    const std::int64_t runs = reader.u32(stsc.start + 4, stsc);
    require(runs >= 1 && runs <= chunks && stsc.length() == 8 + 12 * runs);
    // Pairs of first chunk and samples per chunk; a pair holds until the first chunk of the next
    // one.
    std::vector<std::pair<std::int64_t, std::int64_t>> perChunk;
    for (std::int64_t index = 0; index < runs; ++index) {
        const std::int64_t at = stsc.start + 8 + 12 * index;
        const std::int64_t first = reader.u32(at, stsc);
        const std::int64_t samplesPerChunk = reader.u32(at + 4, stsc);
        require(first >= 1 && first <= chunks);
        // The runs start at chunk 1 and strictly ascend, so each chunk has exactly one run and the
        // layout loop can go through them with a single cursor.
        require(index == 0 ? first == 1 : first > perChunk.back().first);
        require(samplesPerChunk >= 1 && samplesPerChunk <= frames);
        // The sample description index, which can only name the one entry of "stsd".
        require(reader.u32(at + 8, stsc) == 1);
        perChunk.emplace_back(first, samplesPerChunk);
    }

    // Chunk layout: in order, not overlapping, inside "mdat".
    std::int64_t placed = 0;
    std::int64_t previousEnd = mdat.start;
    std::size_t run = 0;
    for (std::int64_t chunk = 1; chunk <= chunks; ++chunk) {
        // With the runs (1, 4) and (3, 2) and three chunks, chunks 1 and 2 take four frames each
        // and chunk 3 takes two, so ten frames must exist.
        while (run + 1 < perChunk.size() && perChunk[run + 1].first <= chunk) {
            ++run;
        }
        const std::int64_t taking = perChunk[run].second;
        // Guards the indexing of `sizes` below.
        require(placed + taking <= frames);
        const std::int64_t at = offsets.start + 8 + (chunk - 1) * (wide ? 8 : 4);
        const std::int64_t offset = wide ? reader.u64(at, offsets) : reader.u32(at, offsets);
        // Gaps between chunks are accepted; going backwards or overlapping is not. For the first
        // chunk the bound is the start of the "mdat" payload.
        require(offset >= previousEnd);
        std::int64_t end = offset;
        for (std::int64_t index = placed; index < placed + taking; ++index) {
            end += sizes[index];
        }
        require(end <= mdat.end);
        placed += taking;
        previousEnd = end;
    }
    // Frames that no chunk holds refuse the clip as well.
    require(placed == frames);

    return AacContainerInspection(rate, frames, Micros(std::max(frameMicros, tableMicros)), copy);
}

std::unique_ptr<const LocalAacClip> LocalAacClip::inspect(QByteArrayView bytes)
{
    // A refused clip leaves here by exception, before any LocalAacClip exists.
    AacContainerInspection inspection = AacContainerInspection::inspect(bytes, AacInspectionLimits::pushToTalk());
    return std::unique_ptr<const LocalAacClip>(new LocalAacClip(std::move(inspection.bytes_)));
}

} // namespace wendl
