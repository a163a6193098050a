#include "group_attachment_world.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

const char *const kDirVariable = "WENDL_GROUP_ATTACHMENT_CRASH_DIR";
const char *const kRoundVariable = "WENDL_GROUP_ATTACHMENT_CRASH_ROUND";

} // namespace

// Run only as the child of the test below: receives two attachments at a time, block by block
// and interleaved, on the database and attachment directory it is given, and reports every block
// after its reception returned.
TEST(GroupAttachmentCrash, ReceiveChild)
{
    const QString dir = QString::fromUtf8(qgetenv(kDirVariable));
    if (dir.isEmpty()) {
        GTEST_SKIP() << "runs only as the child of AcknowledgedBlocksSurviveSigkill";
    }
    GroupAttachmentWorld w(dir);
    // Each round starts later than the receive slots the killed round left, which lapse then.
    w.p1.time.advance(wendl::Micros(qEnvironmentVariableIntValue(kRoundVariable) * 100'000'000LL));
    run(w.inbox->ready());
    for (int pair = 0; pair < 1000; ++pair) {
        // A minute between pairs keeps the author within its post rate.
        w.mesh.setNow(w.mesh.nowMs + 60'000);
        const QString a = w.post(60'000, 2 * pair + 1);
        const QString b = w.post(60'000, 2 * pair + 2);
        for (qint64 i = 0; i < w.blocks(a); ++i) {
            for (const QString &reference : {a, b}) {
                const GroupAttachmentReception reception = w.receive(w.blockScope(reference, i));
                std::printf("ack %s %lld %s\n", qPrintable(w.binding(reference).id()), static_cast<long long>(i * 6144),
                            reception.completed ? "completed" : "stored");
                std::fflush(stdout);
            }
        }
    }
}

TEST(GroupAttachmentCrash, AcknowledgedBlocksSurviveSigkill)
{
    wendl::test::TempDir dir;
    QSet<QPair<QString, qint64>> acknowledged;
    for (int round = 0; round < 4; ++round) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kDirVariable), dir.path());
        // The child's own scratch folders go inside this one: a killed child cannot remove them.
        environment.insert(QStringLiteral("TMPDIR"), dir.path());
        environment.insert(QString::fromLatin1(kRoundVariable), QString::number(round));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=GroupAttachmentCrash.ReceiveChild")});
        ASSERT_TRUE(child.waitForStarted(30'000));
        // A random point: after some blocks, at whatever step the child is (a write included).
        const int target = 3 + int(QRandomGenerator::global()->bounded(45));
        QByteArray output;
        while (int(output.count("ack ")) < target) {
            ASSERT_TRUE(child.waitForReadyRead(120'000))
                << "the child stopped reporting blocks: " << child.readAllStandardError().right(3000).toStdString()
                << output.right(3000).toStdString();
            output += child.readAllStandardOutput();
        }
        child.kill(); // SIGKILL: no destructor, no close, no checkpoint
        ASSERT_TRUE(child.waitForFinished(30'000));
        output += child.readAllStandardOutput();
        for (const QByteArray &line : output.split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 4 && parts[0] == "ack") {
                acknowledged.insert({QString::fromUtf8(parts[1]), parts[2].toLongLong()});
            }
        }
    }
    ASSERT_FALSE(acknowledged.isEmpty());

    {
        auto raw = SqliteConnection::open(QDir(dir.path()).filePath(DatabaseService::fileName()));
        EXPECT_EQ(scalar(*raw, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        for (const auto &[id, offset] : acknowledged) {
            const bool stored = !rows(*raw, QStringLiteral("SELECT 1 FROM incoming_chunks WHERE id = '") + id +
                                                QStringLiteral("' AND offset = ") + QString::number(offset))
                                     .isEmpty();
            const bool completed = !rows(*raw, QStringLiteral("SELECT 1 FROM messages WHERE uniqueId = '") + id +
                                                   QStringLiteral("' AND messageType = 'file'"))
                                        .isEmpty();
            EXPECT_TRUE(stored || completed) << "an acknowledged block is gone: " << id.toStdString() << " " << offset;
        }
        // Each partial file's map of chunks names exactly the chunks it holds.
        std::map<QString, QByteArray> expected;
        for (const QString &row : rows(*raw, QStringLiteral("SELECT id FROM incoming_files"))) {
            expected[row];
        }
        for (const QString &row : rows(*raw, QStringLiteral("SELECT id, offset FROM incoming_chunks"))) {
            const QStringList parts = row.split(u'|');
            const qint64 unit = parts[1].toLongLong() / 6144;
            QByteArray &map = expected[parts[0]];
            if (map.size() <= unit / 8) {
                map.resize(unit / 8 + 1, '\0');
            }
            map[unit / 8] = char(quint8(map[unit / 8]) | (0x80 >> (unit % 8)));
        }
        std::map<QString, QByteArray> stored;
        for (const QString &row : rows(*raw, QStringLiteral("SELECT id, hex(chunkMap) FROM incoming_files"))) {
            const QStringList parts = row.split(u'|');
            stored[parts[0]] = QByteArray::fromHex(parts[1].toLatin1());
        }
        EXPECT_EQ(stored, expected) << "a chunk map differs from the chunks stored";
    }

    // The next start cleans what the last kill left.
    GroupAttachmentWorld w(dir.path());
    run(w.inbox->ready());
    EXPECT_TRUE(run(w.store->writeRecords()).empty()) << "an intent is left";
    for (const QString &name : w.files()) {
        EXPECT_TRUE(run(w.store->retainsPath(w.directory + u'/' + name))) << "a file no row refers to: "
                                                                          << name.toStdString();
    }
    const QStringList completed =
        w.query(QStringLiteral("SELECT filePath FROM messages WHERE messageType = 'file'"));
    for (const QString &path : completed) {
        EXPECT_TRUE(QFileInfo::exists(path)) << "a completed row without its file: " << path.toStdString();
    }
}
