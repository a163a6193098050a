// Photos and voice clips: preparation under a guard, and their history on a real database file.
#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_prepared_media.h"

#include "media/media_exceptions.h"
#include "service/attachments/media_optimization_service.h"
#include "service/core/app_services.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/aac_clips.h"
#include "support/vectors.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::rows;
using wendl::test::run;

// Hand-written rows bind kPersona, kNoise and kAuthor together with the account 'acc', so the
// store counts them as its own. The persona and author have 16 hex digits, the noise value 64.
const QString kPersona = QStringLiteral("0123456789abcdef");
const QString kNoise = QString(64, QLatin1Char('a'));
const QString kAuthor = QStringLiteral("1111111111111111");

// A guard that holds at every call. Tests pass it wherever the guard is not the subject, so a
// refusal must have another cause.
bool yes()
{
    return true;
}

// One flat colour keeps the files small, so a case in a table is refused for its side length,
// format or padding alone. Different sizes give different bytes, which the conflict test relies on
// (40 x 30 against 41 x 30).
QByteArray encoded(int width, int height, const char *format = "JPEG")
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(90, 140, 200));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(image.save(&buffer, format));
    return out;
}

// Ignores the attachment it is handed and answers with the given bytes, so the checks on prepared
// output can be tested with exact input. The bytes live in the closure and not in the coroutine
// frame, so the preparer must outlive the run of its body.
BitchatAttachmentPreparer answering(QByteArray bytes)
{
    return [bytes](AttachmentFilePtr) -> QCoro::Task<AttachmentFilePtr> {
        co_return std::make_shared<const NamedMemoryFile>(bytes, QStringLiteral("prepared"));
    };
}

// The source attachment can be null here because the answering preparer never looks at it. What
// prepare throws comes out of run and thus out of this helper.
std::shared_ptr<PreparedBitchatImage> photo(QByteArray bytes, QString name = QStringLiteral("p.jpg"))
{
    return run(PreparedBitchatImage::prepare(yes, std::move(name), answering(std::move(bytes)), nullptr));
}

// As with photos the source is null. Callers hand in their own guard when they want to drop it
// after the clip is prepared.
std::shared_ptr<PreparedBitchatVoice> voice(QByteArray bytes, std::function<bool()> guard = yes)
{
    return run(PreparedBitchatVoice::prepare(std::move(guard), QStringLiteral("v.m4a"), answering(std::move(bytes)),
                                             nullptr));
}

// The limits are tested one step outside and then on the edge: 449 pixels on either side is
// refused and 448 is accepted.
TEST(PreparedBitchatMedia, APhotoMustPrepareToASmallJpeg)
{
    const struct {
        const char *name;
        QByteArray bytes;
    } refused[] = {
        {"449 x 300", encoded(449, 300)},
        {"300 x 449", encoded(300, 449)},
        {"a PNG", encoded(100, 100, "PNG")},
        {"524,289 bytes", encoded(100, 100).leftJustified(524'289, '\0')},
        {"nothing", QByteArray()},
    };
    // The 524,289-byte case is a valid 100 x 100 JPEG padded with zeros to one byte above 512 KiB
    // (524,288), so its length is what differs from an acceptable photo.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(photo(c.bytes), ImagePreparationException);
    }
    const auto prepared = photo(encoded(448, 300));
    EXPECT_EQ(prepared->clip().width(), 448u);
    // The link decides what one file frame carries.
    prepared->requireBudget(true, 512);
    // The photo that passed with 512 is too large with 64, so the answer depends on the limit
    // handed in and not on the photo alone.
    EXPECT_THROW(prepared->requireBudget(true, 64), BitchatImageTooLarge);
    EXPECT_EQ(prepared->packet().mimeType(), std::optional<QString>(QStringLiteral("image/jpeg")));
    // Retiring answers true here, on the call that ends the preparation. From then on both ways to
    // get at the bytes throw instead of handing out stale ones.
    EXPECT_TRUE(prepared->retire());
    EXPECT_THROW(prepared->packet(), BitchatImagePreparationRetired);
    EXPECT_THROW(prepared->captureData(), BitchatImagePreparationRetired);
}

// The guard is a plain callable, so a preparation learns of a dip only by asking. Once it has seen
// one false answer it must stay retired, even when the guard holds again.
TEST(PreparedBitchatMedia, AGuardThatFailsOnceRetiresThePreparationForGood)
{
    bool holds = true;
    const auto guard = [&holds] { return holds; };
    // The guard holds when preparation starts and fails inside the preparer, which still returns a
    // valid 10 x 10 JPEG. The refusal therefore shows that the guard is asked again after the
    // preparer has answered.
    const BitchatAttachmentPreparer dropping = [&holds](AttachmentFilePtr) -> QCoro::Task<AttachmentFilePtr> {
        holds = false;
        co_return std::make_shared<const NamedMemoryFile>(encoded(10, 10), QStringLiteral("x"));
    };
    EXPECT_THROW(run(PreparedBitchatImage::prepare(guard, QStringLiteral("p.jpg"), dropping, nullptr)),
                 BitchatImagePreparationRetired);

    // The guard reads this flag by reference, so it has to be true again before the next
    // preparation starts under the same guard.
    holds = true;
    const auto prepared = run(PreparedBitchatImage::prepare(guard, QStringLiteral("p.jpg"), answering(encoded(10, 10)), nullptr));
    holds = false;
    // This call is the one that sees the false. The next one finds the flag true again and must
    // still answer false.
    EXPECT_FALSE(prepared->current());
    holds = true;
    EXPECT_FALSE(prepared->current()) << "retired once, retired for good";
    // The capture taken before lives on under a guard of its own.
    const auto again = photo(encoded(10, 10));
    // Taken before retire, since captureData throws afterwards. The data can then be borrowed
    // under any guard that holds at that moment.
    const PreparedBitchatImageData data = again->captureData();
    again->retire();
    EXPECT_TRUE(data.borrow(yes)->current());
    // Borrowing under a guard that already fails throws at once and does not return a preparation
    // that is no longer current.
    EXPECT_THROW(data.borrow([] { return false; }), BitchatImagePreparationRetired);

    // The flag was set back to true above, so the clip is prepared while the guard holds and loses
    // it only on the next line.
    const auto clip = voice(wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a")), guard);
    holds = false;
    EXPECT_THROW(clip->packet(), BitchatVoicePreparationRetired);
    holds = true;
    EXPECT_FALSE(clip->current());
    // One byte above 1 MiB (1,048,576). The default guard holds, so the refusal comes as a
    // preparation error and not as a retired one.
    EXPECT_THROW(voice(QByteArray(1'048'577, 'x')), AudioPreparationException);
}

// The real media service takes the place of the answering preparer, so this test needs a real
// source file as well.
TEST(PreparedBitchatMedia, TheMediaServicePreparesALargePhotoWithinBounds)
{
    AppServices services;
    MediaOptimizationService media{services};
    const auto source = std::make_shared<const NamedMemoryFile>(encoded(1200, 900), QStringLiteral("big.jpg"));
    const auto prepared = run(PreparedBitchatImage::prepare(yes, QStringLiteral("p.jpg"), media, source));
    // The long side goes from 1,200 to 448 and the short side follows in proportion: 900 * 448 /
    // 1,200 = 336.
    EXPECT_EQ(prepared->clip().width(), 448u);
    EXPECT_EQ(prepared->clip().height(), 336u);
}

// The store sits on the database service of the fixture. That service belongs to the base class,
// so it is built before the store and destroyed after it.
struct MediaLab : test::DatabaseFixture {
    BitchatHistoryStore store{QStringLiteral("acc"), [] { return true; }, *service, kPersona};

    // Reads the tables directly and not through the store, so a test sees the rows themselves. The
    // columns of a row are joined by '|', and an empty last column leaves a trailing '|'.
    QStringList table(const QString &sql) { return rows(*raw(), sql); }
};

// Recording is idempotent for the same id and content: the first call answers true, the repeat
// false. The same id with other content is a conflict and leaves the stored photo as it was.
TEST(BitchatMediaHistory, APrivatePhotoIsStoredOnceAndReadBackVerified)
{
    MediaLab lab;
    const QByteArray jpeg = encoded(40, 30);
    EXPECT_TRUE(run(lab.store.recordPrivateImage(QStringLiteral("m"), photo(jpeg, QStringLiteral("../x.jpg")), kNoise,
                                                 false, yes)));
    EXPECT_FALSE(run(lab.store.recordPrivateImage(QStringLiteral("m"), photo(jpeg, QStringLiteral("../x.jpg")), kNoise,
                                                  false, yes)));
    // Only the width differs, 41 against 40. That is enough to change the bytes, while id, name
    // and sender stay the same.
    EXPECT_THROW(run(lab.store.recordPrivateImage(QStringLiteral("m"), photo(encoded(41, 30), QStringLiteral("../x.jpg")),
                                                  kNoise, false, yes)),
                 BitchatHistoryConflict);
    // A peer's name is only text: no file is made of it.
    EXPECT_EQ(QDir(lab.dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).filter(QStringLiteral("x")),
              QStringList());
    // The first check covers the database directory. This one covers its parent, where the name
    // would lead if it were ever joined to a path.
    EXPECT_FALSE(QDir(lab.dir.path()).exists(QStringLiteral("../x.jpg")));

    const auto key = BitchatMediaKey::privateItem(QStringLiteral("m"), kNoise, false, kPersona);
    const auto stored = run(lab.store.readImage(key, yes));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->fileName, QStringLiteral("../x.jpg"));
    EXPECT_EQ(stored->clip.content(), jpeg);
    // The message row carries no text for a photo, hence the empty third column. The picture and
    // its name are read back through bitchat_media.
    EXPECT_EQ(lab.table(QStringLiteral("SELECT message_type, state, body FROM bitchat_private_messages")),
              QStringList{QStringLiteral("2|2|")});
    // Kind and direction are part of finding an item. Asking for a voice clip, or for the outgoing
    // side of the same id, finds nothing and is not an error.
    EXPECT_FALSE(run(lab.store.readVoice(key, yes)).has_value());
    EXPECT_FALSE(run(lab.store.readImage(BitchatMediaKey::privateItem(QStringLiteral("m"), kNoise, true, kPersona), yes))
                     .has_value());

    // Flipping the lowest bit of the middle byte always changes the content but never its length,
    // so a size check alone would miss it. Reading must throw and not return the altered photo.
    QByteArray altered = jpeg;
    altered[altered.size() / 2] = char(altered[altered.size() / 2] ^ 1);
    lab.raw()->run(QStringLiteral("UPDATE bitchat_media SET bytes = ?"), {altered});
    EXPECT_THROW(run(lab.store.readImage(key, yes)), BitchatHistoryConflict);
}

// The stored length comes from inspecting the clip itself, and reading checks it again. The size
// limit depends on the direction, and the clip's own guard counts up to the moment of recording.
TEST(BitchatMediaHistory, AVoiceClipKeepsItsInspectedLengthAndAnOversizedOutgoingOneIsRefused)
{
    MediaLab lab;
    const QByteArray m4a = wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a"));
    EXPECT_TRUE(run(lab.store.recordPrivateVoice(QStringLiteral("v"), kNoise, false, voice(m4a), yes)));
    EXPECT_FALSE(run(lab.store.recordPrivateVoice(QStringLiteral("v"), kNoise, false, voice(m4a), yes)));
    // The 2 s tone of tests/vectors/README.md: 33 AAC frames of 1,024 samples at 16 kHz.
    EXPECT_EQ(lab.table(QStringLiteral("SELECT sample_rate, samples, duration_us FROM bitchat_media")),
              QStringList{QStringLiteral("16000|33|2112000")});
    const auto key = BitchatMediaKey::privateItem(QStringLiteral("v"), kNoise, false, kPersona);
    EXPECT_EQ(run(lab.store.readVoice(key, yes))->clip.content(), m4a);
    // The bytes stay intact and the length is off by one microsecond, so the conflict comes from
    // comparing the stored length with the clip.
    lab.raw()->execute(QStringLiteral("UPDATE bitchat_media SET duration_us = duration_us + 1"));
    EXPECT_THROW(run(lab.store.readVoice(key, yes)), BitchatHistoryConflict);

    const auto large = voice(wendl::test::paddedClip(m4a, 600'000));
    // There is no run around this call, so the refusal is thrown by the call itself and not by a
    // task it returns. The same clip is accepted below with the outgoing flag false.
    EXPECT_THROW(lab.store.recordPrivateVoice(QStringLiteral("big"), kNoise, true, large, yes), BitchatHistoryConflict);
    EXPECT_TRUE(run(lab.store.recordPrivateVoice(QStringLiteral("big"), kNoise, false, large, yes)))
        << "a received clip may be up to 1 MiB";
    // A clip whose guard goes while its recording waits is refused as no longer wanted.
    bool wanted = true;
    const auto leaving = voice(m4a, [&wanted] { return wanted; });
    // The task is made while the clip is still wanted and driven only after the flag has dropped.
    // The guard handed to the store keeps holding, so the clip's own guard is what stops the
    // recording.
    auto waiting = lab.store.recordPrivateVoice(QStringLiteral("gone"), kNoise, false, leaving, yes);
    wanted = false;
    try {
        run(waiting);
        ADD_FAILURE() << "recorded without its guard";
    } catch (const BitchatHistoryRetired &error) {
        // The refusal text tells why the recording was retired, so a caller can tell a dropped
        // purpose from other causes.
        EXPECT_EQ(error.refusal(), QStringLiteral("purpose"));
    }
    EXPECT_TRUE(lab.table(QStringLiteral("SELECT * FROM bitchat_media WHERE message_id = 'gone'")).isEmpty());
    // The clip has seen its guard fail too, so it answers with its own retired error where the
    // store used BitchatHistoryRetired.
    EXPECT_THROW(leaving->requireBudget(true, 512), BitchatVoicePreparationRetired);
    // A clip whose guard is gone is refused before anything is queued.
    large->retire();
    EXPECT_THROW(lab.store.recordPrivateVoice(QStringLiteral("late"), kNoise, false, large, yes), BitchatHistoryRetired);
}

// A room photo belongs to the account: a second persona that receives it again adds no row.
TEST(BitchatMediaHistory, ARoomPhotoOfTheAccountIsFoundUnderAnyPersona)
{
    MediaLab lab;
    const QString id = QString(64, QLatin1Char('c'));
    const QByteArray jpeg = encoded(20, 20);
    EXPECT_TRUE(run(lab.store.recordPublicImage(kAuthor, id, photo(jpeg), QStringLiteral("Ann"), yes, true)));
    // A second store with the same account and file but another persona, as after a change of
    // persona.
    BitchatHistoryStore later{QStringLiteral("acc"), [] { return true; }, *lab.service, QStringLiteral("fedcba9876543210")};
    EXPECT_FALSE(run(later.recordPublicImage(kAuthor, id, photo(jpeg), QStringLiteral("Ann"), yes, true)));
    // The message id is already taken by another author, so this is a conflict and neither a
    // duplicate nor a new item.
    EXPECT_THROW(run(later.recordPublicImage(QStringLiteral("2222222222222222"), id, photo(jpeg), QString(), yes, true)),
                 BitchatHistoryConflict);
    EXPECT_TRUE(run(lab.store.readImage(BitchatMediaKey::publicItem(kAuthor, id, kPersona), yes)).has_value());
    EXPECT_EQ(lab.table(QStringLiteral("SELECT COUNT(*) FROM bitchat_media")), QStringList{QStringLiteral("1")});
}

// Cancelling removes the message row and its media row together, and only while the item has not
// been dispatched.
TEST(BitchatMediaHistory, AnUnsentPhotoIsCancelledWithItsRowUntilItIsDispatched)
{
    MediaLab lab;
    const auto prepared = photo(encoded(20, 20));
    // The digest is the lowercase hex SHA-256 of the prepared bytes. Cancelling names the item by
    // digest, file name, id and noise value together, because both messages below share one photo
    // and so one digest.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(prepared->clip().content(), QCryptographicHash::Sha256).toHex());
    run(lab.store.recordPrivateImage(QStringLiteral("a"), prepared, kNoise, true, yes));
    run(lab.store.recordPrivateImage(QStringLiteral("b"), prepared, kNoise, true, yes));

    // Cancelling an id that was never recorded finishes without an error, so a caller need not
    // know whether the row was written.
    run(lab.store.cancelUnsentImage(digest, QStringLiteral("p.jpg"), QStringLiteral("never"), kNoise, yes));
    // The row of 'a' is a photo, so cancelling it as a voice clip is a conflict. This has to come
    // before the real cancel, after which 'a' would simply be absent.
    EXPECT_THROW(run(lab.store.cancelUnsentVoice(digest, QStringLiteral("p.jpg"), QStringLiteral("a"), kNoise, yes)),
                 BitchatHistoryConflict);
    run(lab.store.cancelUnsentImage(digest, QStringLiteral("p.jpg"), QStringLiteral("a"), kNoise, yes));
    // From here on 'b' may have left the device, so the cancel after it must throw and keep both
    // of its rows.
    EXPECT_TRUE(run(lab.store.dispatched(QStringLiteral("b"), BitchatStoredKind::image, kNoise, yes)));
    EXPECT_THROW(run(lab.store.cancelUnsentImage(digest, QStringLiteral("p.jpg"), QStringLiteral("b"), kNoise, yes)),
                 BitchatHistoryConflict);
    EXPECT_EQ(lab.table(QStringLiteral("SELECT message_id FROM bitchat_private_messages")), QStringList{QStringLiteral("b")});
    EXPECT_EQ(lab.table(QStringLiteral("SELECT message_id FROM bitchat_media")), QStringList{QStringLiteral("b")});

    // Sent once as a file, it is not sent again until retried.
    EXPECT_TRUE(run(lab.store.completeFileWithoutRetry(QStringLiteral("b"), kNoise, BitchatStoredKind::image, yes)));
    // A completed file no longer counts as pending, or it would go out a second time. Only an
    // explicit retry opens it again.
    EXPECT_TRUE(run(lab.store.pending(yes, BitchatStoredKind::image)).empty());
    EXPECT_TRUE(run(lab.store.retry(QStringLiteral("b"), kNoise, yes, BitchatStoredKind::image)));
    EXPECT_FALSE(run(lab.store.completeFileWithoutRetry(QStringLiteral("b"), kNoise, BitchatStoredKind::image, yes)))
        << "never dispatched since the retry";
}

// The two bounds act differently. A private item that would exceed 256 MiB is refused, while a
// room item is always taken and the oldest one makes way under 64 MiB.
TEST(BitchatMediaHistory, MediaBoundsRefusePrivateItemsAndDropOldRoomItems)
{
    MediaLab lab;
    // Opens the file and creates its tables, which the raw inserts below need.
    run(lab.service->database());
    const auto prepared = photo(encoded(20, 20));
    // The same photo is used throughout, so each bound can be filled to the exact byte with this
    // one size.
    const std::int64_t size = prepared->clip().content().size();
    const std::int64_t now = lab.service->incomingFileNow().millis();
    {
        // The block ends the use of the raw connection before the store writes again.
        auto raw = lab.raw();
        // Rows that claim all of each bound but one photo, with a stand-in byte each.
        raw->run(QStringLiteral("INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, "
                                "body, recorded_at, queued_at, attempts, state, message_type) VALUES "
                                "('acc', ?, ?, 'old', 0, '', 0, 0, 0, 2, 2)"),
                 {kPersona, kNoise});
        // The row claims 268,435,456 - size bytes but holds one, so the bound has to be counted
        // from the claimed sizes. That keeps the test small.
        raw->run(QStringLiteral("INSERT INTO bitchat_media VALUES ('acc', ?, 1, ?, 'old', 0, 2, 'f', ?, 'd', 0, 0, 0, x'00')"),
                 {kPersona, kNoise, std::int64_t(256 * 1024 * 1024) - size});
        raw->run(QStringLiteral("INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, "
                                "recorded_at, message_type) VALUES ('acc', ?, ?, ?, '', '', ?, 2)"),
                 {kPersona, QString(64, QLatin1Char('0')), kAuthor, now});
        // The room bound is filled in the same way, with a claim of 67,108,864 - size bytes.
        raw->run(QStringLiteral("INSERT INTO bitchat_media VALUES ('acc', ?, 0, ?, ?, 0, 2, 'f', ?, 'd', 0, 0, 0, x'00')"),
                 {kPersona, kAuthor, QString(64, QLatin1Char('0')), std::int64_t(64 * 1024 * 1024) - size});
    }
    // The claim plus this photo comes to exactly 256 MiB, which is still allowed. The next photo
    // goes over and is refused.
    EXPECT_TRUE(run(lab.store.recordPrivateImage(QStringLiteral("fits"), prepared, kNoise, false, yes)));
    EXPECT_THROW(run(lab.store.recordPrivateImage(QStringLiteral("full"), prepared, kNoise, false, yes)),
                 BitchatHistoryFull);
    // A refused photo must not leave a message row without its media behind.
    EXPECT_TRUE(lab.table(QStringLiteral("SELECT * FROM bitchat_private_messages WHERE message_id = 'full'")).isEmpty());

    EXPECT_TRUE(run(lab.store.recordPublicImage(kAuthor, QString(64, QLatin1Char('1')), prepared, QString(), yes)));
    EXPECT_EQ(lab.table(QStringLiteral("SELECT COUNT(*) FROM bitchat_public_messages")), QStringList{QStringLiteral("2")})
        << "exactly at the bound";
    // The '0' row and the '1' photo fill the bound exactly, so '2' pushes it over. Dropping '0'
    // alone makes enough room.
    EXPECT_TRUE(run(lab.store.recordPublicImage(kAuthor, QString(64, QLatin1Char('2')), prepared, QString(), yes)));
    EXPECT_EQ(lab.table(QStringLiteral("SELECT substr(message_id, 1, 1) FROM bitchat_media WHERE scope = 0 ORDER BY 1")),
              (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    // The dropped item takes its message row with it: two rows remain, not three.
    EXPECT_EQ(lab.table(QStringLiteral("SELECT COUNT(*) FROM bitchat_public_messages")), QStringList{QStringLiteral("2")});
}

} // namespace
} // namespace wendloper
