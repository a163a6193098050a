// Whether a finished file's new name is durable: this program interposes fsync(2) and records
// every directory synced, with whether a watched file already stood in it at that moment. A
// rename lives in its folder's entries, so only a sync of the folder after it keeps the file
// under its final name through a power loss.

#include "files/file_partial_attachment.h"

#include "files_test_support.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QFileInfo>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct FolderSync {
    std::string folder;
    bool watchedPresent = false;
};

std::mutex syncsMutex;
std::vector<FolderSync> folderSyncs;
std::string watchedFile;

void watch(const QString &path)
{
    const std::lock_guard<std::mutex> lock(syncsMutex);
    watchedFile = path.toStdString();
    folderSyncs.clear();
}

std::vector<FolderSync> takeFolderSyncs()
{
    const std::lock_guard<std::mutex> lock(syncsMutex);
    return std::exchange(folderSyncs, {});
}

} // namespace

// Syncs run on disk workers: the record is guarded, and the real call follows.
extern "C" int fsync(int descriptor)
{
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
        char target[PATH_MAX];
        const ssize_t length = ::readlink(link, target, sizeof target - 1);
        if (length > 0) {
            const std::lock_guard<std::mutex> lock(syncsMutex);
            const bool present = !watchedFile.empty() && ::access(watchedFile.c_str(), F_OK) == 0;
            folderSyncs.push_back(FolderSync{std::string(target, std::size_t(length)), present});
        }
    }
    return real(descriptor);
}

namespace wendl {
namespace {

TEST(FilePartialAttachmentSync, FinishSyncsTheFolderOnceTheFileStandsUnderItsFinalName)
{
    test::TempDir dir;
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    const QString partialPath = QDir(folder).filePath(QStringLiteral("key.incoming.part"));
    const QString targetPath = QDir(folder).filePath(QStringLiteral("film.mkv"));
    const QByteArray bytes = test::patternBytes(70'000, 9);

    std::unique_ptr<FilePartialAttachment> partial = FilePartialAttachment::open(partialPath, targetPath);
    test::run(partial->writeDurably(0, bytes));
    watch(targetPath);
    EXPECT_EQ(test::run(partial->finish(bytes.size(), test::sha256Hex(bytes))), targetPath);
    const std::vector<FolderSync> syncs = takeFolderSyncs();

    int afterRename = 0;
    for (const FolderSync &sync : syncs) {
        afterRename += sync.folder == folder.toStdString() && sync.watchedPresent ? 1 : 0;
    }
    EXPECT_EQ(afterRename, 1) << "syncs of a folder: " << syncs.size();
    EXPECT_FALSE(QFileInfo::exists(partialPath));
}

} // namespace
} // namespace wendl
