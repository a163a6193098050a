#pragma once

// Writes the one MP4 shape the AAC check accepts (ftyp, moov with one sound track, mdat), with the
// rate, frame count, chunking and box layout a test chooses, so that each boundary of the check
// can be reached exactly. The frames are filler bytes: the check never decodes them.

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace wendl::test {

struct ClipShape {
    int rate = 16000;
    int frequencyIndex = -1; // -1: the index of `rate`
    int objectType = 2;
    int channels = 1;
    int frames = 10;
    int frameSize = 16;
    // The time-to-sample table's delta for every frame.
    std::uint32_t sampleDelta = 1024;
    int chunks = 1;
    // Bytes left free between chunks inside "mdat".
    int chunkGap = 0;
    // Each chunk's offset moved back by this many bytes (overlap).
    int chunkShiftBack = 0;
    bool editList = true;
    std::uint32_t editRate = 0x00010000;
    // Segment duration in movie ticks; 0: the clip's own length.
    std::uint32_t editDuration = 0;
    std::uint32_t movieTimescale = 1000;
    bool co64 = false;
    std::uint32_t co64High = 0;
    std::uint32_t stscFirstChunk = 1;
    std::uint32_t stscDescription = 1;
    // Extra top-level boxes after "mdat".
    bool secondMdat = false;
    bool topLevelUuid = false;
    // A "free" box of size 0 as the file's last box.
    bool trailingSizeZero = false;
    // "free" boxes added inside "moov" to pad the box count.
    int paddingBoxes = 0;
};

inline void putU32(QByteArray &out, std::uint32_t value)
{
    out.append(char(value >> 24)).append(char(value >> 16)).append(char(value >> 8)).append(char(value));
}
inline void putU16(QByteArray &out, std::uint32_t value)
{
    out.append(char(value >> 8)).append(char(value));
}
inline QByteArray box(const char *type, const QByteArray &payload)
{
    QByteArray out;
    putU32(out, static_cast<std::uint32_t>(8 + payload.size()));
    out.append(type, 4).append(payload);
    return out;
}
inline QByteArray fullBox(const char *type, const QByteArray &payload)
{
    QByteArray body;
    putU32(body, 0);
    return box(type, body + payload);
}

inline int frequencyIndexOf(int rate)
{
    const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int index = 0; index < 13; ++index) {
        if (rates[index] == rate) {
            return index;
        }
    }
    return 15;
}

inline QByteArray descriptor(int tag, const QByteArray &content)
{
    QByteArray out;
    out.append(char(tag)).append(char(content.size())).append(content);
    return out;
}

inline QByteArray writeClip(const ClipShape &shape)
{
    const int index = shape.frequencyIndex >= 0 ? shape.frequencyIndex : frequencyIndexOf(shape.rate);
    const std::uint64_t mediaSamples = std::uint64_t(shape.frames) * 1024;
    const std::uint32_t movieDuration =
        static_cast<std::uint32_t>((mediaSamples * shape.movieTimescale + shape.rate - 1) / shape.rate);

    // Version and flags, creation and modification times, then the timescale at offset 12.
    QByteArray mvhd;
    putU32(mvhd, 0);
    putU32(mvhd, 0);
    putU32(mvhd, 0);
    putU32(mvhd, shape.movieTimescale);
    putU32(mvhd, movieDuration);
    mvhd.append(QByteArray(80, '\0'));

    QByteArray mdhd;
    putU32(mdhd, 0);
    putU32(mdhd, 0);
    putU32(mdhd, 0);
    putU32(mdhd, static_cast<std::uint32_t>(shape.rate));
    putU32(mdhd, static_cast<std::uint32_t>(mediaSamples));
    putU32(mdhd, 0);

    // Version and flags, pre_defined, then the handler type.
    QByteArray hdlr;
    putU32(hdlr, 0);
    putU32(hdlr, 0);
    hdlr.append("soun", 4).append(QByteArray(13, '\0'));

    QByteArray url;
    putU32(url, 1);
    QByteArray dref;
    putU32(dref, 1);
    dref.append(box("url ", url));
    const QByteArray dinf = box("dinf", fullBox("dref", dref));

    QByteArray config;
    config.append(char(0x40)).append(char((5 << 2) | 1)).append(QByteArray(11, '\0'));
    const std::uint32_t asc = (std::uint32_t(shape.objectType) << 11) | (std::uint32_t(index) << 7) |
                              (std::uint32_t(shape.channels) << 3);
    QByteArray specific;
    putU16(specific, asc);
    config.append(descriptor(5, specific));
    QByteArray es;
    es.append(QByteArray(2, '\0')).append(char(0)).append(descriptor(4, config)).append(descriptor(6, QByteArray(1, 2)));
    const QByteArray esds = fullBox("esds", descriptor(3, es));
    QByteArray mp4a(6, '\0');
    putU16(mp4a, 1);
    mp4a.append(QByteArray(8, '\0'));
    putU16(mp4a, static_cast<std::uint32_t>(shape.channels));
    putU16(mp4a, 16);
    putU32(mp4a, 0);
    putU32(mp4a, static_cast<std::uint32_t>(shape.rate) << 16);
    mp4a.append(esds);
    QByteArray stsd;
    putU32(stsd, 1);
    stsd.append(box("mp4a", mp4a));

    QByteArray stts;
    putU32(stts, 1);
    putU32(stts, static_cast<std::uint32_t>(shape.frames));
    putU32(stts, shape.sampleDelta);

    const int perChunk = (shape.frames + shape.chunks - 1) / shape.chunks;
    QByteArray stsc;
    putU32(stsc, 1);
    putU32(stsc, shape.stscFirstChunk);
    putU32(stsc, static_cast<std::uint32_t>(perChunk));
    putU32(stsc, shape.stscDescription);

    QByteArray stsz;
    putU32(stsz, 0);
    putU32(stsz, static_cast<std::uint32_t>(shape.frames));
    for (int frame = 0; frame < shape.frames; ++frame) {
        putU32(stsz, static_cast<std::uint32_t>(shape.frameSize));
    }

    // The chunk table's size does not depend on the offsets, so the layout is known in advance.
    const auto buildMoov = [&](const std::vector<std::uint32_t> &offsets) {
        QByteArray chunkTable;
        putU32(chunkTable, static_cast<std::uint32_t>(offsets.size()));
        for (const std::uint32_t offset : offsets) {
            if (shape.co64) {
                putU32(chunkTable, shape.co64High);
            }
            putU32(chunkTable, offset);
        }
        const QByteArray stbl = box("stbl", fullBox("stsd", stsd) + fullBox("stts", stts) + fullBox("stsc", stsc) +
                                                fullBox("stsz", stsz) +
                                                fullBox(shape.co64 ? "co64" : "stco", chunkTable));
        const QByteArray mdia = box("mdia", fullBox("mdhd", mdhd.mid(4)) + box("hdlr", hdlr) +
                                                box("minf", dinf + stbl));
        QByteArray trak;
        if (shape.editList) {
            QByteArray elst;
            putU32(elst, 1);
            putU32(elst, shape.editDuration ? shape.editDuration : movieDuration);
            putU32(elst, 0);
            putU32(elst, shape.editRate);
            trak.append(box("edts", fullBox("elst", elst)));
        }
        trak.append(mdia);
        QByteArray inside = fullBox("mvhd", mvhd.mid(4)) + box("trak", trak);
        for (int pad = 0; pad < shape.paddingBoxes; ++pad) {
            inside.append(box("free", {}));
        }
        return box("moov", inside);
    };

    QByteArray ftyp;
    ftyp.append("M4A ", 4);
    putU32(ftyp, 0);
    ftyp.append("isom", 4);
    const QByteArray head = box("ftyp", ftyp);
    const std::vector<std::uint32_t> placeholder(static_cast<std::size_t>(shape.chunks), 0);
    const qsizetype moovSize = buildMoov(placeholder).size();
    const std::uint32_t payloadStart = static_cast<std::uint32_t>(head.size() + moovSize + 8);

    QByteArray media;
    std::vector<std::uint32_t> offsets;
    int written = 0;
    for (int chunk = 0; chunk < shape.chunks; ++chunk) {
        if (chunk > 0) {
            media.append(QByteArray(shape.chunkGap, '\0'));
        }
        offsets.push_back(payloadStart + static_cast<std::uint32_t>(media.size()) -
                          static_cast<std::uint32_t>(chunk > 0 ? shape.chunkShiftBack : 0));
        const int count = std::min(perChunk, shape.frames - written);
        media.append(QByteArray(count * shape.frameSize, '\x21'));
        written += count;
    }
    QByteArray file = head + buildMoov(offsets) + box("mdat", media);
    if (shape.secondMdat) {
        file.append(box("mdat", QByteArray(4, '\0')));
    }
    if (shape.topLevelUuid) {
        file.append(box("uuid", QByteArray(16, '\0')));
    }
    if (shape.trailingSizeZero) {
        putU32(file, 0);
        file.append("free", 4).append(QByteArray(12, '\0'));
    }
    return file;
}

} // namespace wendl::test
