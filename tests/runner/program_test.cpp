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
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kProgram = QStringLiteral(WENDL_BIN_DIR "/wendloper");
const QString kRunApp = QStringLiteral(WENDL_SOURCE_DIR "/scripts/run-app");
constexpr int kLimitMs = 60000;
// Building the whole graph and its screens under the leak checker on a loaded machine, and the
// leak check at the end, take long; no step waits for a set time.
constexpr int kScreensLimitMs = 600000;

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
    void start(const QString &program, const QStringList &arguments = {},
               QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
    {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        // The program keeps its settings, database and files under the user's folders: these.
        environment.insert(QStringLiteral("HOME"), home_->path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home_->file(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home_->file(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home_->file(QStringLiteral("cache")));
        process_.setProcessEnvironment(environment);
        stderr_.clear();
        process_.start(program, arguments);
        ASSERT_TRUE(process_.waitForStarted(kLimitMs)) << process_.errorString().toStdString();
    }

    void finish(int limitMs = kLimitMs)
    {
        ASSERT_TRUE(process_.waitForFinished(limitMs)) << "the program did not end";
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
    bool waitForStandardError(const QString &text, int limitMs = kLimitMs)
    {
        return QTest::qWaitFor([&] {
            stderr_ += QString::fromLocal8Bit(process_.readAllStandardError());
            return stderr_.contains(text) || process_.state() != QProcess::Running;
        }, limitMs) && stderr_.contains(text);
    }

    // The program's own folder inside the user's folder `xdg` ("config", "data", "cache").
    QString ownFolder(const QString &xdg) const { return home_->file(xdg + QStringLiteral("/Wendloper/Wendloper")); }

    void TearDown() override
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kLimitMs);
        }
    }

    wendl::test::TempDir runtime_;
    // A fresh one for each start that asks for it.
    std::unique_ptr<wendl::test::TempDir> home_ = std::make_unique<wendl::test::TempDir>();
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
        // first start's new device id (debug entries aside). Without a session bus there is no
        // secure store: a request that comes while the graph is built lets the build finish, so
        // that the end can close it, and the build says so.
        const bool noBus = !QProcessEnvironment::systemEnvironment().contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        QStringList lines = stderr_.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        lines.removeIf([noBus](const QString &line) {
            return line.contains(QStringLiteral("Generated hashed fallback Device ID: ")) ||
                   line.contains(QStringLiteral(": [debug] ")) ||
                   (noBus && (line.contains(QStringLiteral("Secure store unavailable: ")) ||
                              line.startsWith(QStringLiteral("wendl.platform: Read failed: "))));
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
        const QString top = home_->file(xdg + QStringLiteral("/Wendloper"));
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
    ASSERT_TRUE(QDir().mkpath(home_->file(QStringLiteral("data/Wendloper"))));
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

// The id of the program's process that `parent` started, or 0 while there is none.
pid_t childRunning(qint64 parent, const QString &program)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(parent));
    if (!children.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QString wanted = QFileInfo(program).canonicalFilePath();
    for (const QByteArray &id : children.readAll().split(' ')) {
        const QByteArray trimmed = id.trimmed();
        if (!trimmed.isEmpty() &&
            QFileInfo(QStringLiteral("/proc/%1/exe").arg(QString::fromLatin1(trimmed))).canonicalFilePath() == wanted) {
            return static_cast<pid_t>(trimmed.toLongLong());
        }
    }
    return 0;
}

// The whole program up to its first screen and down again, with leak checking on (the test
// environment's): every object it made is freed by the time it ends, or the leak check fails the
// exit code and names them.
class ProgramShutdown : public Program {
protected:
    QProcessEnvironment environment()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The test programs' suppressions but GLib's: with whole stacks every coroutine step of
        // the graph runs below GLib's event loop, so that entry would hide any leak of the graph.
        QFile all(QStringLiteral(WENDL_SOURCE_DIR "/tests/lsan.supp"));
        QFile program(suppressions_.file(QStringLiteral("program.supp")));
        EXPECT_TRUE(all.open(QIODevice::ReadOnly) && program.open(QIODevice::WriteOnly));
        for (const QByteArray &line : all.readAll().split('\n')) {
            if (line.trimmed() != "leak:libglib-2.0.so") {
                program.write(line + '\n');
            }
        }
        program.close();
        environment.insert(QStringLiteral("LSAN_OPTIONS"),
                           QStringLiteral("suppressions=%1:print_suppressions=0").arg(program.fileName()));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // The shell's line tells that the application's screens are mounted, the transport's that
        // the home page has started it.
        environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                           QStringLiteral("wendl.app.debug=true;wendl.transport.debug=true"));
        return environment;
    }

    // Waits for the first screen (the welcome page on a fresh home) and, on the home page, for
    // the transport it starts (with its Bluetooth notice open), then asks `pid` to end.
    void stopOnceScreensAreUp(const std::function<pid_t()> &program, bool home)
    {
        ASSERT_TRUE(waitForStandardError(QStringLiteral("AppShell: Application screens mounted"),
                                         kScreensLimitMs))
            << stderr_.toStdString();
        if (home) {
            ASSERT_TRUE(waitForStandardError(QStringLiteral("TransportService: Transport started"), kScreensLimitMs))
                << stderr_.toStdString();
        }
        const pid_t pid = program();
        ASSERT_NE(pid, 0) << stderr_.toStdString();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        finish(kScreensLimitMs);
        EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process_.exitCode(), 0) << stderr_.toStdString();
        EXPECT_FALSE(stderr_.contains(QStringLiteral("LeakSanitizer"))) << stderr_.toStdString();
    }

    // A profile the welcome page would have saved, so that the start goes to the home page: a
    // name, an adult's birth date and the accepted community terms, so that it may communicate
    // and the start brings the transport up.
    void keepProfile()
    {
        ASSERT_TRUE(QDir().mkpath(ownFolder(QStringLiteral("config"))));
        QFile preferences(ownFolder(QStringLiteral("config")) + QStringLiteral("/preferences.ini"));
        ASSERT_TRUE(preferences.open(QIODevice::WriteOnly));
        preferences.write("[General]\nusername=s:Shutdown tester\nprivate_birth_date_v1=s:1990-02-01\n"
                          "community_terms_version=i:3\n");
    }

    wendl::test::TempDir suppressions_;
};

// Without a session bus (no secure store) and under the run script (a private bus with an
// unlocked keyring), to the welcome page of a fresh home and to the home page of a saved profile.
TEST_F(ProgramShutdown, ATerminationRequestOnItsFirstScreenEndsItWithZeroAndEverythingItMadeFreed)
{
    for (const bool script : {false, true}) {
        for (const bool profile : {false, true}) {
            SCOPED_TRACE(std::string(script ? "under the run script" : "without a session bus") +
                         (profile ? ", home page" : ", welcome page"));
            home_ = std::make_unique<wendl::test::TempDir>();
            if (profile) {
                keepProfile();
            }
            if (script) {
                // The script's virtual display is left alone by the offscreen program.
                start(QStringLiteral("/bin/bash"), {kRunApp, kProgram}, environment());
                const qint64 parent = process_.processId();
                stopOnceScreensAreUp([parent] { return childRunning(parent, kProgram); }, profile);
                EXPECT_FALSE(stderr_.contains(QStringLiteral("Secure store unavailable"))) << stderr_.toStdString();
            } else {
                start(kProgram, {}, environment());
                const qint64 pid = process_.processId();
                stopOnceScreensAreUp([pid] { return static_cast<pid_t>(pid); }, profile);
            }
        }
    }
}

} // namespace
