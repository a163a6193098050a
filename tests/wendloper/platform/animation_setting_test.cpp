// The desktop's animation setting read from its configuration files.
#include "platform/animation_setting.h"

#include "support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace wendloper::platform {
namespace {

// Creates the parent directories first, since a name such as gtk-3.0/settings.ini lies in a folder
// that does not exist yet. The file is closed when the QFile leaves scope, so the text is on disk
// before the setting is asked. A failed ASSERT leaves only this helper; the calling test goes on.
void writeFile(const QString &path, const QByteArray &text)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

TEST(DesktopAnimationSetting, FollowsGtkThenKdeAndKeepsAnimationsWhenNothingSays)
{
    // The file names are relative to the configuration directory, and disabled is the expected
    // answer.
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> files;
        bool disabled;
    };
    // Where a row has two files they disagree on purpose, so the answer tells which one decided:
    // gtk 4 true with gtk 3 false must give false.
    const std::vector<Case> cases = {
        {"no configuration", {}, false},
        {"gtk 3 turns animations off", {{"gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=false\n"}}, true},
        {"gtk 3 with 0", {{"gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations = 0\n"}}, true},
        {"gtk 3 keeps them", {{"gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=true\n"}}, false},
        {"gtk 4 decides before gtk 3",
         {{"gtk-4.0/settings.ini", "[Settings]\ngtk-enable-animations=true\n"},
          {"gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=false\n"}},
         false},
        {"gtk file without the key", {{"gtk-3.0/settings.ini", "[Settings]\ngtk-theme-name=Adwaita\n"}}, false},
        {"kde speed factor 0", {{"kdeglobals", "[KDE]\nAnimationDurationFactor=0\n"}}, true},
        {"kde slower animations", {{"kdeglobals", "[KDE]\nAnimationDurationFactor=0.5\n"}}, false},
        {"kde factor not a number", {{"kdeglobals", "[KDE]\nAnimationDurationFactor=off\n"}}, false},
        {"gtk decides before kde",
         {{"gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=true\n"},
          {"kdeglobals", "[KDE]\nAnimationDurationFactor=0\n"}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own directory, so one row's files cannot decide the next.
        wendl::test::TempDir dir;
        for (const auto &[name, text] : c.files) {
            writeFile(dir.file(QLatin1String(name)), text);
        }
        EXPECT_EQ(createDesktopAnimationSetting(dir.path().toStdString())->animationsDisabled(), c.disabled);
    }
}

TEST(DesktopAnimationSetting, AChangedFileCountsFromTheNextQuestion)
{
    wendl::test::TempDir dir;
    // The setting is made while the directory is still empty and the same object is asked twice,
    // so an answer kept from the first question would fail the second.
    const auto setting = createDesktopAnimationSetting(dir.path().toStdString());
    EXPECT_FALSE(setting->animationsDisabled());
    writeFile(dir.file(QStringLiteral("gtk-3.0/settings.ini")), "[Settings]\ngtk-enable-animations=false\n");
    EXPECT_TRUE(setting->animationsDisabled());
}

} // namespace
} // namespace wendloper::platform
