/*
 * Tests how a received attachment is named, described, verified and saved. Names combine a hash of
 * the id with a cleaned and shortened file name, and must fit the file system's byte limit even
 * with a suffix added. Size labels depend on the locale and on rounding. The digest and save tests
 * work on real files in a temporary directory, with FakeSaveDialog supplying the chosen path and
 * recording requests, so they can show both what was written and what was left alone.
 */
#include "files/file_digest.h"
#include "l10n/generated/app_localizations.h"
#include "testing/fake_save_dialog.h"
#include "service/attachments/attachment_export.h"
#include "service/attachments/attachment_names.h"

#include "core/bytes.h"
#include "crypto/crypto.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Yields 64 hex characters whatever the id's length; with the underscore after it, that is the
// 65-byte key counted in the cases below.
QString keyOf(const QString &id)
{
    return wendl::hexEncode(wendl::crypto::sha256(id.toUtf8()));
}

std::shared_ptr<const AppLocalizations> english()
{
    return lookupAppLocalizations(*AppLocale::parse(QStringLiteral("en")));
}

// ASSERT macros need a function returning void, and a failure leaves this helper, not the calling
// test. WriteOnly truncates an existing file, and the bytes are flushed when file goes out of
// scope.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(AttachmentFileName, BuildsOneSafeNamePerIdAndName)
{
    const QString a150 = QString(150, QLatin1Char('a'));
    // U+1F600 is one code point in two UTF-16 units.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    QString emojis;
    for (int i = 0; i < 120; ++i) {
        emojis += emoji;
    }
    // 99 one-unit characters then non-BMP ones: a cut counted in UTF-16 units would split the pair.
    const QString mixed = QString(99, QLatin1Char('a')) + emojis.left(6);
    // 63 CJK characters and ".txt" are 193 bytes of UTF-8: with the 65-byte key and ".part" they
    // would not fit in 255.
    const QString cjk = QString(63, QChar(0x6587)) + QStringLiteral(".txt");
    // shown is the part expected after the key and underscore; prefix is what stands before the
    // key.
    struct Case {
        const char *label;
        QString fileName;
        AttachmentStorageDomain domain;
        QString shown;
        QString prefix;
    };
    // Byte budget for shown: 255 - 5 for .part - 65 for the key = 185. A CJK character takes 3
    // bytes, so 61 fit (183) and 62 do not (186); with g_ the budget is 183, again 61. Sixty of
    // them use 180 and leave room for 5 ASCII letters. An emoji takes 4 bytes, so 46 fit (184),
    // which is 92 UTF-16 units. The limit of 100 code points applies as well, and a cut may lose
    // the extension.
    const Case cases[] = {
        {"windows path", QStringLiteral("C:\\Users\\me\\Pictures\\photo.jpg"), AttachmentStorageDomain::privateDomain,
         QStringLiteral("photo.jpg"), QString()},
        {"group prefix", QStringLiteral("C:\\Users\\me\\Pictures\\photo.jpg"), AttachmentStorageDomain::group,
         QStringLiteral("photo.jpg"), QStringLiteral("g_")},
        {"unix directories never reach the disk", QStringLiteral("../../etc/passwd"),
         AttachmentStorageDomain::privateDomain, QStringLiteral("passwd"), QString()},
        {"cut to 100 code points", a150, AttachmentStorageDomain::privateDomain, QString(100, QLatin1Char('a')),
         QString()},
        {"non-BMP counted once", mixed, AttachmentStorageDomain::privateDomain,
         QString(99, QLatin1Char('a')) + emoji, QString()},
        {"cut to the bytes the file system allows", cjk, AttachmentStorageDomain::privateDomain,
         QString(61, QChar(0x6587)), QString()},
        {"group prefix cut the same way", cjk, AttachmentStorageDomain::group, QString(61, QChar(0x6587)),
         QStringLiteral("g_")},
        {"ASCII fills the bytes left", QString(60, QChar(0x6587)) + QString(10, QLatin1Char('a')),
         AttachmentStorageDomain::privateDomain, QString(60, QChar(0x6587)) + QString(5, QLatin1Char('a')), QString()},
        {"never inside a surrogate pair", emojis, AttachmentStorageDomain::privateDomain, emojis.left(2 * 46),
         QString()},
        {"only forbidden characters", QStringLiteral("<>:|?*\"\x01\x1f"), AttachmentStorageDomain::privateDomain,
         QString(9, QLatin1Char('_')), QString()},
        {"empty", QString(), AttachmentStorageDomain::privateDomain, QStringLiteral("file"), QString()},
        {"trailing separator", QStringLiteral("folder\\"), AttachmentStorageDomain::group, QStringLiteral("file"),
         QStringLiteral("g_")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(attachmentFileName(QStringLiteral("x"), c.fileName, c.domain),
                  c.prefix + keyOf(QStringLiteral("x")) + QLatin1Char('_') + c.shown);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString name = attachmentFileName(QStringLiteral("x"), c.fileName, c.domain);
        EXPECT_LE(name.toUtf8().size() + 5, 255) << "with its .part suffix the name fits";
    }
    // Attachments sharing a file name stay apart through the hash of their id.
    EXPECT_NE(attachmentFileName(QStringLiteral("x"), QStringLiteral("a.txt")),
              attachmentFileName(QStringLiteral("y"), QStringLiteral("a.txt")));
}

TEST(AttachmentSizeLabel, FormatsBytesKilobytesAndMegabytesInTheLocale)
{
    const auto texts = english();
    // The unit is chosen before rounding: 1048575 is below 1 MiB, so it stays in KiB and rounds
    // from 1023.999 to 1,024. 5000000 / 1048576 is 4.77, shown as 4.8. A negative size counts as
    // 0.
    const std::pair<qint64, const char *> cases[] = {
        {-5, "0 B"},           {0, "0 B"},           {512, "512 B"},       {1023, "1,023 B"},
        {1024, "1 KiB"},        {1536, "1.5 KiB"},     {262144, "256 KiB"},   {1048575, "1,024 KiB"},
        {1048576, "1 MiB"},     {5000000, "4.8 MiB"},
    };
    for (const auto &[bytes, label] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(attachmentSizeLabel(bytes, *texts).toStdString(), label);
    }
    const auto arabic = lookupAppLocalizations(*AppLocale::parse(QStringLiteral("ar")));
    EXPECT_NE(attachmentSizeLabel(512, *arabic), attachmentSizeLabel(512, *texts));
}

TEST(AttachmentFastLinkLabel, ShowsExactBytesWhenJustAboveTheLimit)
{
    const auto texts = english();
    // 262145 is one byte over 256 * 1024 and would round to 256 KiB, the same figure as the limit,
    // so the message gives bytes. 300000 / 1024 is 292.97, which rounds to a distinct 293 KiB.
    EXPECT_EQ(attachmentFastLinkLabel(262145, *texts).toStdString(),
              "This file is 262,145 B; the Bluetooth limit is 256 KiB. Connect both devices to the same Wi-Fi, even "
              "without Internet, then try again.");
    EXPECT_TRUE(attachmentFastLinkLabel(300000, *texts).startsWith(QStringLiteral("This file is 293 KiB; the Bluetooth limit is 256 KiB.")));
}

TEST(DigestOwnedFile, RefusesAFileOfAnotherLength)
{
    wendl::test::TempDir dir;
    const QString path = dir.file(QStringLiteral("a.bin"));
    writeFile(path, QByteArray(1001, 'x'));
    // The file holds 1001 bytes, so a claimed 1000 is refused rather than a prefix being hashed. A
    // negative size has its own error.
    wendl::test::expectError([&] { wendl::test::run(wendl::digestOwnedFile(path, 1000)); },
                             QStringLiteral("Attachment changed"));
    wendl::test::expectError([&] { wendl::test::run(wendl::digestOwnedFile(path, -1)); },
                             QStringLiteral("Invalid attachment size"));
    EXPECT_EQ(wendl::test::run(wendl::digestOwnedFile(path, 1001)),
              wendl::hexEncode(wendl::crypto::sha256(QByteArray(1001, 'x'))));
}

TEST(SaveExport, WritesOnlyWhileTheScreenStillWantsIt)
{
    wendl::test::TempDir dir;
    FakeSaveDialog dialog;
    dialog.answer = dir.file(QStringLiteral("out.txt"));

    EXPECT_TRUE(wendl::test::run(saveExport(dialog, QByteArray("hello"), QStringLiteral("n.txt"), QStringLiteral("T"))));
    EXPECT_EQ(readFile(*dialog.answer), QByteArray("hello"));
    ASSERT_EQ(dialog.requests.size(), 1);
    // saveExport takes n.txt before T, but the request is recorded with T first.
    EXPECT_EQ(dialog.requests[0], std::make_pair(QStringLiteral("T"), QStringLiteral("n.txt")));

    // The screen goes away while the dialog is open: nothing is written.
    bool wanted = true;
    // wanted is still true when the dialog opens and turns false before it answers, so the check
    // has to be repeated afterwards; asking only beforehand would overwrite hello.
    dialog.whileOpen = [&] { wanted = false; };
    EXPECT_FALSE(wendl::test::run(saveExport(dialog, QByteArray("other"), QStringLiteral("n.txt"), QStringLiteral("T"),
                                             [&] { return wanted; })));
    EXPECT_EQ(readFile(*dialog.answer), QByteArray("hello"));

    // Already gone, or failing: no dialog at all.
    dialog.whileOpen = {};
    dialog.requests.clear();
    // A check that throws counts as a no, and its exception must not reach the caller.
    EXPECT_FALSE(wendl::test::run(saveExport(dialog, QByteArray("x"), QStringLiteral("n"), QStringLiteral("T"),
                                             []() -> bool { throw std::runtime_error("gone"); })));
    EXPECT_TRUE(dialog.requests.isEmpty());

    dialog.answer.reset();
    EXPECT_FALSE(wendl::test::run(saveExport(dialog, QByteArray("x"), QStringLiteral("n"), QStringLiteral("T"))));
}

TEST(SaveAttachmentExport, CopiesUnlessTargetIsTheStoredFile)
{
    wendl::test::TempDir dir;
    const QString stored = dir.file(QStringLiteral("stored.bin"));
    writeFile(stored, QByteArray("stored bytes"));
    const QString target = dir.file(QStringLiteral("target.bin"));
    // 26 bytes against the 12 of the stored file: a copy that did not replace the whole content
    // would leave a tail.
    writeFile(target, QByteArray("old content that is longer"));

    FakeSaveDialog dialog;
    dialog.answer = target;
    EXPECT_TRUE(wendl::test::run(saveAttachmentExport(dialog, QStringLiteral("T"), QStringLiteral("n"), stored)));
    EXPECT_EQ(readFile(target), QByteArray("stored bytes"));

    // Spells the stored file's path another way, so comparing plain strings would miss the match,
    // and opening the target for writing would empty the source before it is read. The call still
    // reports success.
    dialog.answer = dir.file(QStringLiteral("./stored.bin"));
    EXPECT_TRUE(wendl::test::run(saveAttachmentExport(dialog, QStringLiteral("T"), QStringLiteral("n"), stored)));
    EXPECT_EQ(readFile(stored), QByteArray("stored bytes"));

    dialog.answer.reset();
    EXPECT_FALSE(wendl::test::run(saveAttachmentExport(dialog, QStringLiteral("T"), QStringLiteral("n"), stored)));
}

} // namespace
