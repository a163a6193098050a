// The bundled software notices: package labels, the checks of the file and of each entry, the
// real asset, and the one-time registration.
#include "app/shell/software_notices.h"

#include "testing/fake_asset_bundle.h"

#include "core/errors.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

// Feeds notice files to loadBundledSoftwareNotices and checks the entries it hands to its callback
// and the error it raises. load runs the loader on JSON held in a fake bundle and gathers both
// results in Loaded, where an empty error means the file was accepted. The last two tests use the
// real asset instead, first directly and then through the process-wide LicenseRegistry and
// SoftwareNoticesModel, so they must allow for what other tests have already registered.
struct Loaded {
    QList<LicenseEntry> entries;
    QString error;
};

Loaded load(const QByteArray &json)
{
    FakeAssetBundle assets;
    assets.put(QString::fromLatin1(kSoftwareNoticesAsset), json);
    Loaded loaded;
    try {
        // Entries are collected as they arrive, so those delivered before a failure stay in the
        // result next to the error.
        run(loadBundledSoftwareNotices(assets, [&loaded](LicenseEntry e) { loaded.entries.append(std::move(e)); }));
    } catch (const wendl::FormatError &error) {
        loaded.error = error.message();
    }
    return loaded;
}

TEST(SoftwareNotices, PackageLabelsDropTheSourceOfThreePartNames)
{
    // A name is shortened only if it has exactly three non-empty parts between colons: "a:b:1"
    // becomes "b 1", while "a::1", "a:b" and "a:b:c:d" stay as they are. Whatever follows " / " is
    // kept unchanged.
    const struct {
        const char *name;
        const char *label;
    } cases[] = {
        {"source:name:1.2.3 / MIT", "name 1.2.3 / MIT"},
        {"a:b:1", "b 1"},
        {"plain", "plain"},
        {"a::1", "a::1"},
        {"a:b", "a:b"},
        {"a:b:c:d", "a:b:c:d"},
        {"a:b:1 / x / y", "b 1 / x / y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packageLabel(QString::fromLatin1(c.name)), QString::fromLatin1(c.label));
    }
}

TEST(SoftwareNotices, EntriesWhoseLabelsChangedCarryThePackageNamesInTheirText)
{
    // In a raw string the \n is two characters, which the JSON parser turns into a line break.
    const Loaded loaded = load(R"({"format":1,"entries":[
        {"packages":["a:b:1","a:b:1"],"text":"Notice\nline"},
        {"packages":["plain","other"],"text":"Kept as is"}]})");
    ASSERT_TRUE(loaded.error.isEmpty()) << loaded.error.toStdString();
    ASSERT_EQ(loaded.entries.size(), 2);
    // Both names shorten to "b 1" and the duplicate label is dropped, yet the text below still
    // lists the full name twice, then a blank line, then the notice.
    EXPECT_EQ(loaded.entries[0].packages, QStringList{QStringLiteral("b 1")});
    EXPECT_EQ(loaded.entries[0].text, u"a:b:1\na:b:1\n\nNotice\nline");
    EXPECT_EQ(loaded.entries[1].packages, (QStringList{QStringLiteral("plain"), QStringLiteral("other")}));
    // Neither label differs from its package name, so nothing is put in front of the text.
    EXPECT_EQ(loaded.entries[1].text, u"Kept as is");
}

TEST(SoftwareNotices, MalformedFilesAndEntriesAreRefused)
{
    // The message tells the two levels apart: "notices" for a fault in the file as a whole,
    // "notice" for a fault in one entry.
    const struct {
        const char *name;
        QByteArray json;
        int delivered;
        const char *error;
    } cases[] = {
        {"not JSON", "{", 0, "Invalid bundled software notices"},
        {"a list", "[]", 0, "Invalid bundled software notices"},
        {"format 2", R"({"format":2,"entries":[]})", 0, "Invalid bundled software notices"},
        {"format as text", R"({"format":"1","entries":[]})", 0, "Invalid bundled software notices"},
        {"entries not a list", R"({"format":1,"entries":{}})", 0, "Invalid bundled software notices"},
        {"blank text after a good entry",
         R"({"format":1,"entries":[{"packages":["p"],"text":"ok"},{"packages":["q"],"text":" \n\t "}]})", 1,
         "Invalid bundled software notice"},
        {"no packages", R"({"format":1,"entries":[{"packages":[],"text":"t"}]})", 0, "Invalid bundled software notice"},
        {"empty package name", R"({"format":1,"entries":[{"packages":[""],"text":"t"}]})", 0,
         "Invalid bundled software notice"},
        {"text missing", R"({"format":1,"entries":[{"packages":["p"]}]})", 0, "Invalid bundled software notice"},
        {"entry not an object", R"({"format":1,"entries":["p"]})", 0, "Invalid bundled software notice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = load(c.json);
        // The row with a good entry before the blank one expects 1: entries are handed over one by
        // one, not held back until the whole file has been checked.
        EXPECT_EQ(loaded.entries.size(), c.delivered);
        EXPECT_EQ(loaded.error, QString::fromLatin1(c.error));
    }
}

TEST(SoftwareNotices, TheBundledAssetListsEveryShippedLibrary)
{
    ResourceAssetBundle assets;
    QList<LicenseEntry> entries;
    run(loadBundledSoftwareNotices(assets, [&entries](LicenseEntry e) { entries.append(std::move(e)); }));
    QStringList packages;
    for (const LicenseEntry &entry : entries) {
        packages.append(entry.packages);
    }
    // The line break between labels keeps a match from running across two of them. A library name
    // only has to occur somewhere within a label.
    const QString all = packages.join(u'\n');
    for (const char *library : {"qtbase", "qcoro", "openssl", "sqlite", "nlohmann-json", "tsl-ordered-map", "icu",
                                "zxing-cpp", "zlib", "minizip", "qtkeychain", "noto-fonts",
                                "material-design-icons-iconfont"}) {
        EXPECT_TRUE(all.contains(QString::fromLatin1(library))) << library;
    }
}

TEST(SoftwareNotices, RegisteringTwiceAddsOneCollectorAndTheListShowsItsEntries)
{
    // Static, so that the bundle lives on after this test, as the registration in the shared
    // registry does.
    static ResourceAssetBundle assets;
    LicenseRegistry &registry = LicenseRegistry::instance();
    // Another test of this program may have registered first (the settings page's licence route).
    const int before = registry.collectorCount();
    // The bounds cover both starting points: from 0 collectors the count becomes 1, and if the
    // notices were registered before, it stays where it was.
    registerBundledSoftwareNotices(assets);
    const int after = registry.collectorCount();
    EXPECT_GE(after, 1);
    EXPECT_LE(after, before + 1);
    registerBundledSoftwareNotices(assets);
    // Compared with the count after the first call, which is exact whatever was registered
    // earlier.
    EXPECT_EQ(registry.collectorCount(), after);

    SoftwareNoticesModel model;
    run(model.load(registry));
    EXPECT_FALSE(model.loading());
    EXPECT_FALSE(model.failed());
    // A lower bound, so adding notices to the asset does not break the test.
    EXPECT_GE(model.rowCount(), 12);
    EXPECT_FALSE(model.data(model.index(0), SoftwareNoticesModel::textRole).toString().isEmpty());
    // QML delegates read the packages under this role name, so renaming it would break them
    // without a compile error.
    EXPECT_EQ(model.roleNames().value(SoftwareNoticesModel::packagesRole), "packages");
}

} // namespace
} // namespace wendloper
