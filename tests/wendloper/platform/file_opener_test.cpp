// The system's clipboard and file opener: the opener takes only local file URLs of files that
// exist, whatever the URL carries besides; the clipboard writes the application's own.
#include "platform/clipboard.h"
#include "platform/file_opener.h"

#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

TEST(SystemFileOpener, RefusesWhatIsNotAnExistingLocalFile)
{
    wendl::test::TempDir dir;
    const std::unique_ptr<FileOpener> opener = createSystemFileOpener();
    const struct {
        const char *name;
        QUrl url;
    } cases[] = {
        {"a web address", QUrl(QStringLiteral("https://example.org/doc.pdf"))},
        {"a command scheme", QUrl(QStringLiteral("ms-settings:privacy"))},
        {"a missing file", QUrl::fromLocalFile(dir.file(QStringLiteral("missing.pdf")))},
        {"a folder", QUrl::fromLocalFile(dir.path())},
        {"nothing", QUrl()},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(run(opener->open(c.url))) << c.name;
    }
}

TEST(SystemClipboard, WritesTheApplicationsClipboard)
{
    ASSERT_TRUE(qobject_cast<QGuiApplication *>(QCoreApplication::instance()));
    createSystemClipboard()->setText(QStringLiteral("copied text"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied text"));
}

} // namespace
} // namespace wendloper
