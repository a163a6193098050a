// The built program as a separate process, offscreen: it ends cleanly with code 0 when asked to
// terminate, refuses to run without its app library, keeps its folders and files to the user, and
// writes a failed start to standard error.
#include "support/printers.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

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
        stderr_.clear();
        process_.start(program, {});
        ASSERT_TRUE(process_.waitForStarted(kLimitMs)) << process_.errorString().toStdString();
    }

    void finish()
    {
        ASSERT_TRUE(process_.waitForFinished(kLimitMs)) << "the program did not end";
        stderr_ += QString::fromLocal8Bit(process_.readAllStandardError());
    }

    // Asks the running program to end, as Ctrl+C does, and waits until it has.
    void stop()
    {
        ASSERT_EQ(process_.state(), QProcess::Running) << stderr_.toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(process_.processId()), SIGINT), 0);
        finish();
    }

    // True once standard error holds `text`; false when the program ended or a minute passed.
    bool waitForStandardError(const QString &text)
    {
        return QTest::qWaitFor([&] {
            stderr_ += QString::fromLocal8Bit(process_.readAllStandardError());
            return stderr_.contains(text) || process_.state() != QProcess::Running;
        }, kLimitMs) && stderr_.contains(text);
    }

    // The program's own folder inside the user's folder `xdg` ("config", "data", "cache").
    QString ownFolder(const QString &xdg) const { return home_.file(xdg + QStringLiteral("/Wendloper/Wendloper")); }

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
        // Start-up, the screen and the shutdown warn of nothing when nothing is wrong but the
        // first start's new device id (debug entries aside).
        QStringList lines = stderr_.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        lines.removeIf([](const QString &line) {
            return line.contains(QStringLiteral("Generated hashed fallback Device ID: ")) ||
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

TEST_F(Program, AFirstStartKeepsItsFoldersAndFilesToTheUserAndNarrowsAnOpenFolder)
{
    // An earlier start left the settings folder readable by everyone.
    ASSERT_TRUE(QDir().mkpath(ownFolder(QStringLiteral("config"))));
    ASSERT_EQ(::chmod(QFile::encodeName(ownFolder(QStringLiteral("config"))).constData(), 0755), 0);

    start(kProgram);
    const QString database = ownFolder(QStringLiteral("data")) + QStringLiteral("/wendloper.db");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(database) || process_.state() != QProcess::Running; },
                                kLimitMs));
    stop();
    EXPECT_EQ(process_.exitCode(), 0);
    EXPECT_TRUE(stderr_.contains(QStringLiteral("Folder %1 was open to other users (0755)")
                                     .arg(ownFolder(QStringLiteral("config")))))
        << stderr_.toStdString();

    int files = 0;
    for (const QString &xdg : {QStringLiteral("config"), QStringLiteral("data"), QStringLiteral("cache")}) {
        const QString top = home_.file(xdg + QStringLiteral("/Wendloper"));
        if (!QFileInfo(top).isDir()) {
            continue;
        }
        QDirIterator entries(top, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
        QStringList paths{top};
        while (entries.hasNext()) {
            paths << entries.next();
        }
        for (const QString &path : paths) {
            struct stat status {};
            ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
            const mode_t rights = status.st_mode & 07777;
            if (S_ISDIR(status.st_mode)) {
                EXPECT_EQ(rights, 0700u) << path.toStdString();
            } else if (S_ISREG(status.st_mode)) {
                ++files;
                EXPECT_EQ(rights, 0600u) << path.toStdString();
            }
        }
    }
    EXPECT_GT(files, 0) << "the start wrote no file";
}

TEST_F(Program, ADatabaseFolderThatIsAFileFailsTheStartWithAFatalLineOnStandardError)
{
    ASSERT_TRUE(QDir().mkpath(home_.file(QStringLiteral("data/Wendloper"))));
    QFile blocker(ownFolder(QStringLiteral("data")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    start(kProgram);
    // The entry names its log category and its level.
    EXPECT_TRUE(waitForStandardError(QStringLiteral("wendl.service: [fatal] Wendloper: Failed to initialize services: ")))
        << stderr_.toStdString();
    if (process_.state() == QProcess::Running) {
        stop();
    }
}

} // namespace
