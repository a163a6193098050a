// The preference store keeps each value's type across a restart, reports failed writes, reloads
// changes made by another process, lists and removes keys.
#include "testing/fake_preference_store.h"
#include "platform/settings_preference_store.h"

#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

// Writes one value of each kind, ends that store and reads the values back through a second one on
// the same file, so the answers come from what was stored and not from the first object.
TEST(SettingsPreferenceStore, ValuesKeepTheirTypeAfterARestart)
{
    wendl::test::TempDir dir;
    // The test does not make the prefs folder itself, so the first write also covers a file whose
    // folder is not yet there.
    const QString file = dir.file(QStringLiteral("prefs/preferences.ini"));
    {
        SettingsPreferenceStore store(file);
        EXPECT_TRUE(run(store.setBool(QStringLiteral("flag"), true)));
        EXPECT_TRUE(run(store.setBool(QStringLiteral("off"), false)));
        // This is -(2^53 + 1), the first whole number below zero that a double cannot hold. A
        // detour through double would come back as -9007199254740992.
        EXPECT_TRUE(run(store.setInt(QStringLiteral("count"), -9007199254740993LL)));
        EXPECT_TRUE(run(store.setDouble(QStringLiteral("ratio"), 0.1)));
        EXPECT_TRUE(run(store.setString(QStringLiteral("mode"), QStringLiteral("true"))));
        EXPECT_TRUE(run(store.setString(QStringLiteral("empty"), QString())));
        // The comma is the list separator of QSettings' INI format and "ü" lies outside ASCII, so
        // both would show a careless encoding of the list.
        EXPECT_TRUE(run(store.setStringList(QStringLiteral("peers"), {QStringLiteral("a,b"), QStringLiteral("ü")})));
    }
    SettingsPreferenceStore reopened(file);
    EXPECT_EQ(reopened.getBool(QStringLiteral("flag")), true);
    EXPECT_EQ(reopened.getBool(QStringLiteral("off")), false);
    EXPECT_EQ(reopened.getInt(QStringLiteral("count")), -9007199254740993LL);
    EXPECT_EQ(reopened.getDouble(QStringLiteral("ratio")), 0.1);
    // A text that looks like a bool stays a text, and a bool is never read as text.
    EXPECT_EQ(reopened.getString(QStringLiteral("mode")), QStringLiteral("true"));
    EXPECT_FALSE(reopened.getBool(QStringLiteral("mode")).has_value());
    EXPECT_FALSE(reopened.getString(QStringLiteral("flag")).has_value());
    // The getters return an optional, so this passes only if the key is present with an empty
    // text; an absent key would give nullopt.
    EXPECT_EQ(reopened.getString(QStringLiteral("empty")), QString());
    EXPECT_EQ(reopened.getStringList(QStringLiteral("peers")), (QStringList{QStringLiteral("a,b"), QStringLiteral("ü")}));
    EXPECT_EQ(reopened.value(QStringLiteral("flag")).typeId(), QMetaType::Bool);
    // Sorted first, because the order in which the store lists its keys is not part of the check.
    QStringList keys = reopened.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"count", "empty", "flag", "mode", "off", "peers", "ratio"}));
}

// Entries put in behind the store's back must read like keys that were never set: one has no type
// mark, the others have a mark followed by text that does not fit it.
TEST(SettingsPreferenceStore, ValuesWrittenInAnotherFormReadAsAbsent)
{
    wendl::test::TempDir dir;
    const QString file = dir.file(QStringLiteral("preferences.ini"));
    {
        // QSettings writes its changes out when it is destroyed, so this scope has to end before
        // the store opens the file.
        QSettings raw(file, QSettings::IniFormat);
        raw.setValue(QStringLiteral("plain"), QStringLiteral("true"));
        raw.setValue(QStringLiteral("badBool"), QStringLiteral("b:yes"));
        raw.setValue(QStringLiteral("badInt"), QStringLiteral("i:12x"));
        raw.setValue(QStringLiteral("badList"), QStringLiteral("l:[1]"));
    }
    SettingsPreferenceStore store(file);
    for (const char *key : {"plain", "badBool", "badInt", "badList", "missing"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(store.value(QString::fromLatin1(key)).isValid());
        EXPECT_FALSE(store.contains(QString::fromLatin1(key)));
    }
}

TEST(SettingsPreferenceStore, ReloadSeesAnotherWriterAndRemoveDeletes)
{
    wendl::test::TempDir dir;
    const QString file = dir.file(QStringLiteral("preferences.ini"));
    // Both stores are opened before the file has any value, so what the second one reports later
    // cannot come from its opening.
    SettingsPreferenceStore first(file);
    SettingsPreferenceStore second(file);
    ASSERT_TRUE(run(first.setBool(QStringLiteral("shared"), true)));
    EXPECT_TRUE(run(second.reload()));
    EXPECT_EQ(second.getBool(QStringLiteral("shared")), true);

    EXPECT_TRUE(run(second.remove(QStringLiteral("shared"))));
    // Removing a key that does not exist counts as success.
    EXPECT_TRUE(run(second.remove(QStringLiteral("never-there"))));
    // The deletion was made through the other store, so this one reloads before it is asked.
    EXPECT_TRUE(run(first.reload()));
    EXPECT_FALSE(first.contains(QStringLiteral("shared")));
}

TEST(SettingsPreferenceStore, AWriteThatCannotReachTheDiskReportsFailure)
{
    wendl::test::TempDir dir;
    // The store's file path is a directory: nothing can be written there.
    const QString file = dir.file(QStringLiteral("blocked"));
    // Taking the path with a folder blocks the write whatever the user's rights are, which a
    // read-only file would not do for root.
    ASSERT_TRUE(QDir().mkpath(file));
    SettingsPreferenceStore store(file);
    EXPECT_FALSE(run(store.setBool(QStringLiteral("flag"), true)));
    EXPECT_FALSE(run(store.setString(QString(), QStringLiteral("x"))));
}

TEST(FakePreferenceStore, HeldWritesWaitAndFailedWritesChangeNothing)
{
    FakePreferenceStore store;
    store.hold();
    QCoro::Task<bool> pending = store.setString(QStringLiteral("k"), QStringLiteral("v"));
    // Lets the event loop run, so a write that ignored the hold would have landed before the next
    // check.
    wendl::test::settle();
    EXPECT_TRUE(store.writes().isEmpty());
    store.release();
    EXPECT_TRUE(run(std::move(pending)));
    EXPECT_EQ(store.getString(QStringLiteral("k")), QStringLiteral("v"));

    store.setFailWrites(true);
    // The refused write and the refused removal both leave the old value "v" in place.
    EXPECT_FALSE(run(store.setString(QStringLiteral("k"), QStringLiteral("w"))));
    EXPECT_FALSE(run(store.remove(QStringLiteral("k"))));
    EXPECT_EQ(store.getString(QStringLiteral("k")), QStringLiteral("v"));
    // Three calls asked for a change and one succeeded, yet the list holds two entries. Its length
    // is therefore neither the number of successes nor the number of calls.
    EXPECT_EQ(store.writes().size(), 2);
}

} // namespace
} // namespace wendloper
