// The system's link launcher over real xdg-utils, with a temporary XDG configuration whose mail
// (or map) handler records the URL it was started with; opening a shared position; and the
// accessibility settings.
#include "platform/accessibility_settings.h"
#include "platform/location_link.h"
#include "platform/url_launcher.h"

#include "safety/shared_location.h"

#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

// Points the XDG variables at a temporary folder for the test's lifetime; with `handler` the
// folder registers a program for `scheme` that writes its argument to "received".
class XdgFolder {
public:
    // Leaves the environment so that xdg-open finds either the recorder or no handler at all. Two
    // instances must not overlap unless they end in reverse order, since each restores what it
    // found.
    explicit XdgFolder(bool handler, const QByteArray &scheme = "mailto")
    {
        // The old values are taken before the first change. Whether a variable was set is kept
        // apart from its value, because qgetenv returns an empty array both for an unset variable
        // and for an empty one.
        for (const char *name : kVariables) {
            saved_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        }
        // QFile does not create missing folders, so these must exist before the files below are
        // written.
        QDir(dir_.path()).mkpath(QStringLiteral("config"));
        QDir(dir_.path()).mkpath(QStringLiteral("data/applications"));
        qputenv("XDG_CONFIG_HOME", dir_.file(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", dir_.file(QStringLiteral("data")).toLocal8Bit());
        // The folder "none" is not created, which hides the handlers installed on the machine
        // running the test.
        qputenv("XDG_CONFIG_DIRS", dir_.file(QStringLiteral("none")).toLocal8Bit());
        qputenv("XDG_DATA_DIRS", dir_.file(QStringLiteral("none")).toLocal8Bit());
        // xdg-open looks up scheme handlers only with a display; none is opened.
        qputenv("DISPLAY", ":wendl-test");
        // With a desktop named here, xdg-open would hand the URL to that desktop's own opener.
        // BROWSER would give it a fallback even where no handler is registered.
        qunsetenv("XDG_CURRENT_DESKTOP");
        qunsetenv("DESKTOP_SESSION");
        qunsetenv("BROWSER");
        if (!handler) {
            return;
        }
        const QString script = dir_.file(QStringLiteral("recorder.sh"));
        // printf with %s adds no line end, so the file holds exactly the argument and can be
        // compared as it is.
        write(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + received().toLocal8Bit() + "\"\n");
        // A newly written file is not executable, and the Exec line below starts the script
        // directly.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // On launch %u is replaced by the URL, which the script then sees as its first argument.
        write(dir_.file(QStringLiteral("data/applications/wendl-recorder.desktop")),
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.toLocal8Bit() +
                  " %u\nMimeType=x-scheme-handler/" + scheme + ";\n");
        // Makes the recorder the default for the scheme; for "geo" the entry reads
        // x-scheme-handler/geo=wendl-recorder.desktop.
        write(dir_.file(QStringLiteral("config/mimeapps.list")),
              "[Default Applications]\nx-scheme-handler/" + scheme + "=wendl-recorder.desktop\n");
    }
    // Puts the variables back while the temporary folder still exists, as members are destroyed
    // after this body. A variable that was unset is removed again rather than left empty.
    ~XdgFolder()
    {
        for (const Saved &variable : saved_) {
            if (variable.set) {
                qputenv(variable.name, variable.value);
            } else {
                qunsetenv(variable.name);
            }
        }
    }

    QString received() const { return dir_.file(QStringLiteral("received")); }

private:
    // Must name each variable the constructor sets or clears; one left out would keep its changed
    // value for later tests in the same process.
    static constexpr const char *kVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS",
                                                 "XDG_DATA_DIRS",   "DISPLAY",       "XDG_CURRENT_DESKTOP",
                                                 "DESKTOP_SESSION", "BROWSER"};
    struct Saved {
        const char *name;
        QByteArray value;
        bool set;
    };
    // ASSERT_TRUE returns without a value, so it can stand in a void function but not in the
    // constructor. The file is flushed and closed when this returns.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    wendl::test::TempDir dir_;
    std::vector<Saved> saved_;
};

// A file that cannot be opened reads as empty text, so callers can poll before the handler has
// written it.
QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(SystemUrlLauncher, TheRegisteredMailProgramReceivesTheLink)
{
    XdgFolder folder(true);
    std::unique_ptr<UrlLauncher> launcher = createSystemUrlLauncher();
    const QUrl link(QStringLiteral("mailto:contact@wendloper.example"));
    EXPECT_TRUE(run(launcher->canLaunch(link)));
    EXPECT_FALSE(run(launcher->canLaunch(QUrl(QStringLiteral("wendl-unknown:x")))));
    ASSERT_TRUE(run(launcher->launch(link)));
    // The handler is a separate process: wait for the file it writes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(folder.received()); }, 30000));
    // Existence is not enough: the shell creates the file for the redirection before printf fills
    // it, so an early read could find it empty.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !readAll(folder.received()).isEmpty(); }, 30000));
    EXPECT_EQ(readAll(folder.received()), QStringLiteral("mailto:contact@wendloper.example"));
}

TEST(SystemUrlLauncher, WithoutAHandlerNothingIsLaunched)
{
    XdgFolder folder(false);
    std::unique_ptr<UrlLauncher> launcher = createSystemUrlLauncher();
    const QUrl link(QStringLiteral("mailto:contact@wendloper.example"));
    EXPECT_FALSE(run(launcher->canLaunch(link)));
    // Launching reports the missing handler as false too, without relying on canLaunch having been
    // asked first.
    EXPECT_FALSE(run(launcher->launch(link)));
}

TEST(LocationLink, APositionOpensInTheRegisteredMapProgramAndNothingOpensWithoutOne)
{
    // The coordinates are whole numbers of 1e-7 degrees: 481'000'000 is 48.1 and 115'000'000 is
    // 11.5.
    const wendl::SharedLocation location(481'000'000, 115'000'000, 20);
    ASSERT_EQ(location.uri().toString(), QStringLiteral("geo:48.1000000,11.5000000;u=20"));
    {
        // The inner scope restores the environment before the second folder saves it; otherwise
        // the folder without a handler would be saved as the original state.
        XdgFolder folder(false, "geo");
        std::unique_ptr<UrlLauncher> launcher = createSystemUrlLauncher();
        EXPECT_FALSE(run(openLocationPoint(*launcher, location)));
        EXPECT_FALSE(QFile::exists(folder.received()));
    }
    XdgFolder folder(true, "geo");
    std::unique_ptr<UrlLauncher> launcher = createSystemUrlLauncher();
    ASSERT_TRUE(run(openLocationPoint(*launcher, location)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !readAll(folder.received()).isEmpty(); }, 30000));
    // The program is started with the fully encoded form of the URL, so the comparison has to use
    // that form as well.
    EXPECT_EQ(readAll(folder.received()), location.uri().toString(QUrl::FullyEncoded));
}

TEST(SystemUrlLauncher, OnlyPlainSchemesReachTheSystem)
{
    // After the first letter a scheme may also hold digits, plus, minus and dot.
    for (const char *scheme : {"mailto", "geo", "x-scheme+1.a"}) {
        EXPECT_TRUE(isPlainScheme(QString::fromLatin1(scheme))) << scheme;
    }
    // Refused in turn are an empty name, a leading digit, a space, a semicolon, a slash and a
    // letter outside ASCII. The last one is why this loop decodes as UTF-8 and not as Latin-1.
    for (const char *scheme : {"", "1mail", "mail to", "mail;rm", "mail/x", "m\u00e4il"}) {
        EXPECT_FALSE(isPlainScheme(QString::fromUtf8(scheme))) << scheme;
    }
    std::unique_ptr<UrlLauncher> launcher = createSystemUrlLauncher();
    // An empty QUrl has an empty scheme, which the check above refuses.
    EXPECT_FALSE(run(launcher->canLaunch(QUrl())));
}

TEST(AccessibilitySettings, FollowThePlatformUntilSetAndTellEachChange)
{
    AccessibilitySettings settings;
    EXPECT_FALSE(settings.accessibleNavigation()) << "no assistive client in the offscreen test";
    EXPECT_FALSE(settings.boldText());
    EXPECT_EQ(settings.textScale(), 1.0);
    QSignalSpy changed(&settings, &AccessibilitySettings::changed);
    settings.setAccessibleNavigation(true);
    // Setting the value it already has is no change, so the four setter calls give three signals.
    settings.setAccessibleNavigation(true);
    settings.setTextScale(2.0);
    settings.setBoldText(true);
    EXPECT_TRUE(settings.accessibleNavigation());
    EXPECT_EQ(settings.textScale(), 2.0);
    EXPECT_TRUE(settings.boldText());
    EXPECT_EQ(changed.count(), 3);
}

} // namespace
} // namespace wendloper
