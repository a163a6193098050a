/*
 * Kills a process in the middle of its database commits and checks that every change it had
 * reported is still there. The parent test starts this same executable again with a filter for the
 * child test, passing the directory and round through the environment. The child prints a line
 * after each finished change; the parent counts those lines, kills the child and notes the highest
 * number. After three rounds on one database the parent opens it and compares each round's group
 * with its number.
 */
#include "service/groups/group_database_store.h"

#include "service/storage/database_service.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/group_fixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstdio>

using namespace wendloper;
using namespace wendloper::test;
using wendl::Json;
namespace json = wendl::json;
using wendl::test::run;

namespace {

const char *const kCrashDirVariable = "WENDL_GROUP_STORE_CRASH_DIR";
const char *const kCrashRoundVariable = "WENDL_GROUP_STORE_CRASH_ROUND";
constexpr std::int64_t kTime = 1'800'000'000'000;

} // namespace

// Run only as the child of the test below: stores a group of its own, then adds one message per
// engine change and reports each change after it returned.
TEST(GroupStoreCrash, CommitRoundChild)
{
    const QByteArray dir = qgetenv(kCrashDirVariable);
    if (dir.isEmpty()) {
        GTEST_SKIP() << "runs only as the child of CommitsReportedBeforeSigkillSurvive";
    }
    // Each round has a group of its own, g0 to g2, so a later round adds to the database without
    // touching what an earlier one must prove.
    const QString groupId = QStringLiteral("g") + QString::fromLatin1(qgetenv(kCrashRoundVariable));
    wendl::RealTimeSource time;
    DatabaseService service(connectionIn(QString::fromUtf8(dir)), time);
    GroupDatabaseStore store(service, [] { return QStringLiteral("me"); });
    const wendl::test::GroupPerson owner = wendl::test::groupPerson(QStringLiteral("owner"));
    wendl::PrivateGroup group = wendl::test::signedGroup(
        owner, wendl::test::manifestObject(groupId, QStringLiteral("Crew"), owner, {&owner}));
    group.accepted = true;
    wendl::GroupStore::Records records;
    wendl::test::putGroup(records, group);
    // Committed before the engine starts, so that the engine finds the group in the store and can
    // edit it below.
    run(store.commit(std::move(records), {}));

    wendl::test::GroupEngineHarness harness{wendl::test::groupPerson(QStringLiteral("me")), &store};
    harness.nowMs = kTime;
    harness.start();
    // The bound is far beyond what a round needs: the parent ends the loop by killing the process.
    for (int n = 0; n < 1'000'000; ++n) {
        run(harness.engine->_change([&]() -> QCoro::Task<> {
            wendl::PrivateGroup *edited = harness.engine->_editGroup(groupId);
            // The sequence and the message change together, so "committed 24" promises a
            // nextSequence of at least 25 and at least 25 messages.
            edited->nextSequence = n + 1;
            edited->messages.push_back(std::make_shared<Json>(wendl::test::groupMessage(
                QStringLiteral("m%1").arg(n), QStringLiteral("owner"), kTime + n, kTime + 86400000)));
            co_return;
        }));
        std::printf("committed %d\n", n);
        // Output to a pipe is buffered. Without the flush the parent would wait for lines still
        // held in the child, and the kill would lose them.
        std::fflush(stdout);
    }
}

TEST(GroupStoreCrash, CommitsReportedBeforeSigkillSurvive)
{
    // Shared by all rounds, so the second and third child also have to open a database that a
    // killed process left behind.
    wendl::test::TempDir dir;
    std::vector<int> lastOfRound;
    for (int round = 0; round < 3; ++round) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kCrashDirVariable), dir.path());
        // The child's own scratch folders go inside this one: a killed child cannot remove them.
        environment.insert(QStringLiteral("TMPDIR"), dir.path());
        environment.insert(QString::fromLatin1(kCrashRoundVariable), QString::number(round));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=GroupStoreCrash.CommitRoundChild")});
        ASSERT_TRUE(child.waitForStarted(30'000));
        // A random point: after some tens of reported changes, and at whatever step the child is.
        const int target = 20 + int(QRandomGenerator::global()->bounded(60));
        QByteArray output;
        while (int(output.count("committed ")) < target) {
            ASSERT_TRUE(child.waitForReadyRead(120'000)) << "the child stopped reporting commits";
            output += child.readAllStandardOutput();
        }
        child.kill(); // SIGKILL: no destructor, no checkpoint, no close
        ASSERT_TRUE(child.waitForFinished(30'000));
        // Picks up reports that were written before the kill but not yet read; they count as
        // promises too.
        output += child.readAllStandardOutput();
        int last = -1;
        for (const QByteArray &line : output.split('\n')) {
            if (line.startsWith("committed ")) {
                // The number starts after the ten characters of "committed ". A line cut short
                // could only give a smaller number, which the maximum passes over.
                last = std::max(last, line.mid(10).toInt());
            }
        }
        lastOfRound.push_back(last);
    }

    auto raw = SqliteConnection::open(QDir(dir.path()).filePath(DatabaseService::fileName()));
    EXPECT_EQ(scalar(*raw, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    // Releases the raw connection before the service opens the same file.
    raw.reset();

    wendl::ManualTimeSource time;
    DatabaseService service(connectionIn(dir.path()), time);
    GroupDatabaseStore store(service, [] { return QStringLiteral("me"); });
    wendl::test::GroupEngineHarness harness{wendl::test::groupPerson(QStringLiteral("me")), &store};
    // The child's engine ran at this same time, so the kTime + 86400000 given to its messages
    // still lies ahead.
    harness.nowMs = kTime;
    harness.start();
    EXPECT_FALSE(harness.engine->hasQuarantinedData());
    for (int round = 0; round < 3; ++round) {
        const QString groupId = QStringLiteral("g%1").arg(round);
        ASSERT_TRUE(harness.engine->groups().contains(groupId));
        const wendl::PrivateGroup &group = *harness.engine->groups().at(groupId);
        // At least, not exactly: the kill can fall between a commit and its report, leaving one
        // change more than was printed. If the last report was 41, the sequence must be 42 or
        // higher.
        EXPECT_GE(group.nextSequence, lastOfRound[std::size_t(round)] + 1) << "a reported change is gone";
        EXPECT_GE(group.messages.size(), std::size_t(lastOfRound[std::size_t(round)] + 1));
    }
}
