// The built program as a separate process, offscreen: it ends cleanly with code 0 when asked to
// terminate, and refuses to run without its app library.
#include "support/printers.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

const QString kProgram = QStringLiteral(WENDL_BIN_DIR "/wendloper");
constexpr int kLimitMs = 60000;

// True once `pid` has a handler for `signal` (SigCgt in /proc/<pid>/status). The program installs
// its handlers before it loads the app library, so from then on a termination request goes
// through the event loop instead of killing the process.
bool catchesSignal(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask & (1ULL << (signal - 1))) != 0;
        }
    }
    return false;
}

class Program : public ::testing::Test {
protected:
    void start(const QString &program)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        // The program keeps its settings, database and files under the user's folders: these.
        environment.insert(QStringLiteral("HOME"), home_.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.file(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home_.file(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home_.file(QStringLiteral("cache")));
        process_.setProcessEnvironment(environment);
        process_.start(program, {});
        ASSERT_TRUE(process_.waitForStarted(kLimitMs)) << process_.errorString().toStdString();
    }

    void finish()
    {
        ASSERT_TRUE(process_.waitForFinished(kLimitMs)) << "the program did not end";
        stderr_ = QString::fromLocal8Bit(process_.readAllStandardError());
    }

    void TearDown() override
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kLimitMs);
        }
    }

    wendl::test::TempDir runtime_;
    wendl::test::TempDir home_;
    QProcess process_;
    QString stderr_;
};

TEST_F(Program, TerminationRequestEndsItNormallyWithZero)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        start(kProgram);
        const qint64 pid = process_.processId();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return process_.state() != QProcess::Running || catchesSignal(pid, signal); }, kLimitMs));
        ASSERT_EQ(process_.state(), QProcess::Running)
            << QString::fromLocal8Bit(process_.readAllStandardError()).toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), signal), 0);
        finish();
        EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process_.exitCode(), 0);
        // Start-up, the screen and the shutdown warn of nothing when nothing is wrong (the profile
        // load leaves one debug entry). The service graph does not hold the connection health
        // manager yet, which the lifecycle watcher reports on each lifecycle change.
        QStringList lines = stderr_.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        lines.removeIf([](const QString &line) {
            return line.contains(QStringLiteral("ConnectionHealthManager not found")) ||
                   line.contains(QStringLiteral(": [debug] "));
        });
        EXPECT_EQ(lines.join(QLatin1Char('\n')), QString());
    }
}

TEST_F(Program, WithoutItsAppLibraryItFailsWithAMessage)
{
    wendl::test::TempDir bin;
    const QString copy = bin.file(QStringLiteral("wendloper"));
    ASSERT_TRUE(QFile::copy(kProgram, copy));
    start(copy);
    finish();
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process_.exitCode(), 1);
    EXPECT_TRUE(stderr_.contains(QStringLiteral("Wendloper could not start"))) << stderr_.toStdString();
}

} // namespace
