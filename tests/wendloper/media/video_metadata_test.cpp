/*
 * Checks the in-place removal of location and tag data from MP4-style files, and the choice of
 * which attachments count as video. Small files are put together from nested boxes, passed through
 * the removal, and compared with the bytes expected at computed offsets. A metadata box is not cut
 * out but turned into a zero-filled free box of equal size, so the file keeps its length. The
 * removal has three outcomes: true when it was carried out, false when the content is not of the
 * kind asked for, and an exception when the structure is broken or reading or writing fails.
 */
#include "media/media_exceptions.h"
#include "media/video_metadata.h"

#include "support/async_test_support.h"

#include <QtEndian>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// The size field is 32 bits, big-endian, and counts its own 8-byte header: a 15-byte payload gives
// a size of 23. The type must have at least four characters, as exactly four are copied.
QByteArray box(const char *type, const QByteArray &payload)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(8 + payload.size()), out.data());
    return out + QByteArray(type, 4) + payload;
}

// Makes a 24-byte box: 8 of header, 4 of brand, 4 from the hex text and 8 of further brands. The
// brand thus sits at bytes 8 to 11.
QByteArray ftyp(const char *brand)
{
    return box("ftyp", QByteArray(brand, 4) + QByteArray::fromHex("00000200") + "isomiso2");
}

// The payload of a box starting at `at` in `file`.
QByteArray boxAt(const QByteArray &file, qsizetype at)
{
    // The length comes from the box's own size field, so the slice holds the header as well as the
    // content.
    return file.mid(at, qFromBigEndian<quint32>(file.constData() + at));
}

// The size is that of the whole box, header included, and must be at least 8.
QByteArray freeBox(qsizetype size)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(size), out.data());
    return out + "free" + QByteArray(size - 8, '\0');
}

TEST(RemoveVideoLocation, NeutralisesMetadataBoxesAlongTheSearchPath)
{
    const QByteArray moovUdta = box("udta", box("meta", QByteArray("location+device")));
    const QByteArray trakUdta = box("udta", QByteArray("track tags"));
    // This udta lies inside stsd, below the depth that is searched, and has to survive.
    const QByteArray stsd = box("stsd", box("udta", QByteArray("sample entry")));
    const QByteArray trak = box("trak", box("tkhd", QByteArray(12, 't')) + trakUdta
                                            + box("mdia", box("minf", box("stbl", stsd))));
    const QByteArray moov = box("moov", box("mvhd", QByteArray(20, 'm')) + moovUdta + trak);
    const QByteArray topMeta = box("meta", QByteArray("top level"));
    // Media data may contain the letters of a box type by chance; a plain text search for udta
    // would damage it.
    const QByteArray mdat = box("mdat", QByteArray("udta inside media data"));
    const QByteArray head = ftyp("isom");
    QByteArray file = head + moov + topMeta + mdat;
    const QByteArray original = file;

    ASSERT_TRUE(wendl::test::run(removeVideoLocationFromBytes(file)));
    // MP4 sample tables hold absolute file offsets, so a change in length would leave them
    // pointing at the wrong media data.
    ASSERT_EQ(file.size(), original.size());

    const qsizetype moovAt = head.size();
    // Skips the 8-byte moov header and the mvhd box of 8 + 20 = 28 bytes.
    const qsizetype moovUdtaAt = moovAt + 8 + 28;
    EXPECT_EQ(boxAt(file, moovUdtaAt), freeBox(moovUdta.size()));
    const qsizetype trakAt = moovUdtaAt + moovUdta.size();
    // Skips the 8-byte trak header and the tkhd box of 8 + 12 = 20 bytes.
    const qsizetype trakUdtaAt = trakAt + 8 + 20;
    EXPECT_EQ(boxAt(file, trakUdtaAt), freeBox(trakUdta.size()));
    // Below stbl nothing is searched.
    EXPECT_TRUE(file.contains(stsd));
    EXPECT_EQ(boxAt(file, moovAt + moov.size()), freeBox(topMeta.size()));
    EXPECT_TRUE(file.endsWith(mdat));
    EXPECT_TRUE(file.startsWith(head));
}

TEST(RemoveVideoLocation, MalformedFileFailsAndStaysUnchanged)
{
    QByteArray moov = box("moov", box("udta", QByteArray("secret")));
    // The moov box really has 22 bytes and now claims 122. The file must stay as it was, even
    // though a removable udta lies inside.
    qToBigEndian<quint32>(quint32(moov.size() + 100), moov.data()); // runs past the end
    QByteArray file = ftyp("mp42") + box("mdat", QByteArray("data")) + moov;
    const QByteArray original = file;
    EXPECT_THROW(wendl::test::run(removeVideoLocationFromBytes(file)), VideoPreparationException);
    EXPECT_EQ(file, original);

    // Here each box is well formed, but there is no mdat; that too is an error, and the udta must
    // not have been wiped by then.
    QByteArray noMdat = ftyp("isom") + box("moov", box("udta", QByteArray("x")));
    const QByteArray noMdatOriginal = noMdat;
    EXPECT_THROW(wendl::test::run(removeVideoLocationFromBytes(noMdat)), VideoPreparationException);
    EXPECT_EQ(noMdat, noMdatOriginal);
}

TEST(RemoveVideoLocation, LargeSizesAndToEndBoxes)
{
    // A 64-bit size on the meta box and a size-0 mdat that runs to the end of the file.
    QByteArray largeMeta = QByteArray::fromHex("00000001") + "meta" + QByteArray(8, '\0') + QByteArray("payload!");
    // Size 1 in the short field means that the real size follows the type as 64 bits. It counts
    // the 16-byte header: 16 + 8 = 24.
    qToBigEndian<quint64>(quint64(largeMeta.size()), largeMeta.data() + 8);
    QByteArray file = ftyp("isom") + box("moov", largeMeta) + QByteArray::fromHex("00000000") + "mdat" + "rest";
    ASSERT_TRUE(wendl::test::run(removeVideoLocationFromBytes(file)));
    QByteArray neutralised = largeMeta;
    // Just the type and the payload from byte 16 on change. Both size fields stay, since the box
    // must still span 24 bytes.
    neutralised.replace(4, 4, "free");
    neutralised.replace(16, 8, QByteArray(8, '\0'));
    EXPECT_TRUE(file.contains(neutralised));
    EXPECT_FALSE(file.contains("payload!"));
    EXPECT_TRUE(file.endsWith("mdatrest"));
}

TEST(RemoveVideoLocation, AudioBrandsOnlyInAudioMode)
{
    const QByteArray original = ftyp("M4A ") + box("moov", box("free", QByteArray("pad")) + box("udta", "tags"))
                                + box("wide", QByteArray()) + box("mdat", QByteArray("sound"));
    QByteArray asVideo = original;
    // An audio brand in video mode is refused with false, not with an exception, and nothing is
    // written.
    EXPECT_FALSE(wendl::test::run(removeVideoLocationFromBytes(asVideo)));
    EXPECT_EQ(asVideo, original);

    QByteArray asAudio = original;
    ASSERT_TRUE(wendl::test::run(removeAudioMetadataFromBytes(asAudio)));
    EXPECT_EQ(asAudio.size(), original.size());
    // Audio mode goes further: it also clears what an existing free box holds and leaves no wide
    // box, while the length and the mdat box remain.
    EXPECT_FALSE(asAudio.contains("pad"));
    EXPECT_FALSE(asAudio.contains("tags"));
    EXPECT_FALSE(asAudio.contains("wide"));
    EXPECT_TRUE(asAudio.endsWith(box("mdat", QByteArray("sound"))));

    QByteArray notMedia("this is plain text, not a media file");
    EXPECT_FALSE(wendl::test::run(removeVideoLocationFromBytes(notMedia)));
}

TEST(RemoveVideoLocation, ReadAndWriteErrorsReachTheCaller)
{
    const QByteArray file = ftyp("isom") + box("moov", box("udta", "x")) + box("mdat", "y");
    const MediaRead read = [file](qint64 offset, qint64 count) -> QCoro::Task<QByteArray> {
        co_return file.mid(offset, count);
    };
    const MediaWrite failing = [](qint64, QByteArray) -> QCoro::Task<> {
        throw std::runtime_error("disk full");
        // This unreachable co_return makes the lambda a coroutine. Without it the exception would
        // leave the call itself instead of travelling through the task.
        co_return;
    };
    EXPECT_THROW(wendl::test::run(removeVideoLocation(read, file.size(), failing)), std::runtime_error);
}

TEST(IsVideoAttachment, DecidesByContentThenName)
{
    // Twelve bytes reach just to the end of the brand: size, type, brand.
    const QByteArray isom = ftyp("isom").left(12);
    struct Case {
        const char *name;
        QByteArray header;
        bool video;
    };
    // A recognised header outweighs the name, as movie.bin and holiday.mp3 show. With an empty or
    // unknown header the extension decides, as for clip.mp4 and clip.mov. The ID3 header is given
    // an explicit length because it contains a zero byte.
    const Case cases[] = {
        {"clip.MP3", QByteArray("ID3\x03\x00", 5), false},
        {"movie.bin", isom, true},
        {"photo.bin", ftyp("heic").left(12), false},
        {"song.bin", ftyp("M4A ").left(12), false},
        {"clip.mp4", QByteArray(), true},
        {"clip.mov", QByteArray("????????????"), true},
        {"song.m4a", QByteArray(), false},
        {"voice.opus", QByteArray(), false},
        {"notes.txt", QByteArray("plain text here"), false},
        // A video carrying an audio name is still a video, so its location gets removed.
        {"holiday.mp3", isom, true},
        {"hevc.bin", ftyp("hevc").left(12), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isVideoAttachment(QString::fromLatin1(c.name), c.header), c.video);
    }
}

} // namespace
