// The shared package record: its checks, its liveness and the stream it serves.

#include "core/errors.h"
#include "platform/app_sharing_package.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendl::test;

namespace {

// Gives count pieces of four bytes and then the end. Three pieces make 12 bytes, the length that
// package() declares by default.
class Chunks final : public wendl::LanByteSource {
public:
    explicit Chunks(int count) : left(count) {}
    QCoro::Task<std::optional<QByteArray>> next() override
    {
        // The counter stays at zero, so asking again after the end gives the end again.
        if (left == 0) {
            co_return std::nullopt;
        }
        --left;
        co_return QByteArray(4, 'p');
    }
    int left;
};

// The defaults are all acceptable, so a test replaces just the field it wants refused.
std::shared_ptr<AppSharingPackage> package(std::function<bool()> liveness, QString name = QStringLiteral("2.1"),
                                           qint64 code = 7, qint64 length = 12,
                                           QByteArray digest = QByteArray(32, '\xab'))
{
    // The opener makes a new source each time, so every reader starts at the first byte.
    return AppSharingPackage::create(std::move(name), code, digest, QByteArray(32, '\x01'), length,
                                     [] { return std::make_unique<Chunks>(3); }, std::move(liveness));
}

// Compares the exact message and reports a call that returns normally. A failure is recorded
// without leaving the test, and exceptions of other kinds pass through.
void expectError(const std::function<void()> &call, const char *message)
{
    try {
        call();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const wendl::WendlError &error) {
        EXPECT_EQ(error.message().toStdString(), message);
    }
}

TEST(AppSharingPackageTest, FieldsOutsideTheirBoundsAreRefused)
{
    const auto live = [] { return true; };
    // An empty name, one of blanks only, and one with half a surrogate pair, which has no UTF-8
    // form.
    for (const QString &name : {QString(), QStringLiteral("  "), QStringLiteral("1.") + QChar(0xD800)}) {
        expectError([&] { package(live, name); }, "Invalid prepared application package");
    }
    expectError([&] { package(live, QStringLiteral("1"), -1); }, "Invalid prepared application package");
    expectError([&] { package(live, QStringLiteral("1"), 0, 0); }, "Invalid prepared application package");
    // One byte short of a SHA-256 digest, and reported with a message of its own.
    expectError([&] { package(live, QStringLiteral("1"), 0, 1, QByteArray(31, 'a')); }, "Invalid application SHA256");
    std::shared_ptr<AppSharingPackage> p = package(live);
    // Builds the expected digits from 64 letters a: each of the 32 pairs aa turns into ab, the
    // hexadecimal form of the byte 0xab.
    EXPECT_EQ(p->sha256Hex(), QString(64, QLatin1Char('a')).replace(QStringLiteral("aa"), QStringLiteral("ab")));
    EXPECT_EQ(p->certificateSha256Hex(), QStringLiteral("01").repeated(32));
    EXPECT_THROW(wendl::LanStreamContent(-1, {}), wendl::ArgumentError);
    expectError([] { wendl::LanStreamContent(-1, {}); }, "Invalid length");
}

TEST(AppSharingPackageTest, TheLivenessCheckRetiresForGoodAndNeverRecurses)
{
    bool answer = true;
    int asked = 0;
    std::shared_ptr<AppSharingPackage> p;
    // The check uses p, which is empty until package() returns, so creating a package must not ask
    // whether it is live.
    p = package([&] {
        ++asked;
        EXPECT_FALSE(p->current()); // the same object asked again while its check runs
        return answer;
    });
    // The inner question was answered false, yet the outer one is true: a nested question gets a
    // refusal but does not retire the package.
    EXPECT_TRUE(p->current());
    EXPECT_EQ(asked, 1);
    answer = false;
    EXPECT_FALSE(p->current());
    answer = true;
    EXPECT_FALSE(p->current());
    // The third question did not reach the check, since the second had already retired the
    // package; turning the answer back to true changes nothing.
    EXPECT_EQ(asked, 2);

    // A check that throws counts as not live. The error does not reach the caller, and no content
    // is given out.
    std::shared_ptr<AppSharingPackage> thrown = package([]() -> bool { throw wendl::StateError(QStringLiteral("gone")); });
    EXPECT_FALSE(thrown->current());
    EXPECT_FALSE(thrown->content());

    int retired = 0;
    // The false check already runs the callback once; the explicit retire afterwards must not run
    // it again.
    SharingLiveness owner([] { return false; }, [&] { ++retired; });
    EXPECT_FALSE(owner.current());
    owner.retire();
    EXPECT_EQ(retired, 1);
    // An error from the retire callback does reach the caller, unlike one from the check.
    SharingLiveness failing([] { return false; }, [] { throw wendl::StateError(QStringLiteral("stuck")); });
    expectError([&] { failing.current(); }, "stuck");
}

TEST(AppSharingPackageTest, ARetiredPackageIsWithdrawnFromRunningReads)
{
    std::shared_ptr<AppSharingPackage> p = package([] { return true; });
    std::optional<wendl::LanStreamContent> content = p->content();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->length, 12);
    std::unique_ptr<wendl::LanByteSource> whole = content->open();
    QByteArray body;
    while (std::optional<QByteArray> chunk = run(whole->next())) {
        body += *chunk;
    }
    EXPECT_EQ(body, QByteArray(12, 'p'));

    // A second source from the same content, stopped after 4 of its 12 bytes.
    std::unique_ptr<wendl::LanByteSource> running = content->open();
    EXPECT_TRUE(run(running->next()));
    p->retire();
    // The running read ends with an error and not with the end of the data, so a receiver cannot
    // take the part it has for the whole package.
    expectError([&] { run(running->next()); }, "Application package withdrawn");
    // Content handed out before the retirement is bound to it too and opens no new source.
    expectError([&] { content->open(); }, "Application package withdrawn");
    EXPECT_FALSE(p->content());
}

} // namespace
