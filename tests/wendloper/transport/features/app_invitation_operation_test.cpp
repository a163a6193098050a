// The invitation operation on its own: one start, one close with the retirement first, the
// release run before and after the start settles (so a value that arrives during the close is
// released too), and a currency that never comes back.

#include "transport/features/app_invitation_operation.h"

#include "support/async_test_support.h"

#include "core/errors.h"
#include "session/secure_session.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using Result = AppInvitationOperation::Result;

// An operation whose start waits for `opened`, with every callback recorded in order.
struct Recorded {
    Recorded()
    {
        operation = AppInvitationOperation::create(
            [this](std::function<bool()> current) -> QCoro::Task<Result> {
                ++starts;
                startCurrent = std::move(current);
                const wendl::Future<void> gate = opened.future();
                co_await gate;
                co_return Result(static_cast<wendl::SecureSession *>(nullptr));
            },
            [this](Result result) -> QCoro::Task<> {
                steps.push_back(std::holds_alternative<wendl::SecureSession *>(result) ? QStringLiteral("close session")
                                                                                       : QStringLiteral("close none"));
                closedWith = result;
                if (closeFails) {
                    wendl::raise<wendl::StateError>("Release failed");
                }
                co_return;
            },
            [this] {
                steps.push_back(QStringLiteral("retire"));
                if (retireFails) {
                    wendl::raise<wendl::StateError>("Retire failed");
                }
            },
            [this] { return wanted; });
    }

    std::shared_ptr<AppInvitationOperation> operation;
    wendl::Completer<void> opened;
    std::function<bool()> startCurrent;
    std::optional<Result> closedWith;
    QStringList steps;
    int starts = 0;
    bool wanted = true;
    bool closeFails = false;
    bool retireFails = false;
};

template<typename T>
std::optional<QString> outcome(const wendl::Future<T> &future)
{
    EXPECT_TRUE(wendl::test::waitInEventLoop([&] { return future.isReady(); }, 5000, 1));
    return future.hasError() ? std::optional<QString>(wendl::exceptionMessage(future.error())) : std::nullopt;
}

TEST(AppInvitationOperationTest, StartsOnceAndClosesOnceWithItsRetirementFirst)
{
    Recorded r;
    const wendl::Future<Result> first = r.operation->start();
    const wendl::Future<Result> second = r.operation->start();
    r.opened.complete();
    EXPECT_EQ(outcome(first), std::nullopt);
    EXPECT_EQ(outcome(second), std::nullopt);
    EXPECT_EQ(r.starts, 1);
    EXPECT_TRUE(r.operation->current());
    EXPECT_TRUE(r.startCurrent());

    const wendl::Future<void> closing = r.operation->close();
    EXPECT_FALSE(r.operation->current()) << "not current once closing";
    EXPECT_FALSE(r.startCurrent());
    EXPECT_EQ(outcome(closing), std::nullopt);
    EXPECT_EQ(outcome(r.operation->close()), std::nullopt) << "one shared result";
    EXPECT_EQ(r.steps, (QStringList{QStringLiteral("retire"), QStringLiteral("close session"),
                                    QStringLiteral("close session")}));
    EXPECT_TRUE(r.operation->closed());
    EXPECT_EQ(outcome(r.operation->start()), std::nullopt) << "the one start's result stays";
}

TEST(AppInvitationOperationTest, ACloseDuringTheStartReleasesTheValueThatArrives)
{
    Recorded r;
    const wendl::Future<Result> starting = r.operation->start();
    const wendl::Future<void> closing = r.operation->close();
    wendl::test::waitInEventLoop([] { return false; }, 20, 1);
    EXPECT_EQ(r.steps, (QStringList{QStringLiteral("retire"), QStringLiteral("close none")}))
        << "the first release has nothing yet and the second waits for the start";
    r.opened.complete();
    EXPECT_EQ(outcome(starting), QStringLiteral("Invitation ended"));
    EXPECT_EQ(outcome(closing), std::nullopt);
    EXPECT_EQ(r.steps, (QStringList{QStringLiteral("retire"), QStringLiteral("close none"),
                                    QStringLiteral("close session")}));
}

TEST(AppInvitationOperationTest, CurrencyNeverComesBack)
{
    Recorded r;
    EXPECT_TRUE(r.operation->current());
    r.wanted = false;
    EXPECT_FALSE(r.operation->current());
    r.wanted = true;
    EXPECT_FALSE(r.operation->current()) << "ended for good";
    EXPECT_EQ(outcome(r.operation->start()), QStringLiteral("Invitation ended"));
    EXPECT_EQ(r.starts, 0);
}

TEST(AppInvitationOperationTest, RefusalsAndFailures)
{
    {
        SCOPED_TRACE("not current at the start");
        Recorded r;
        r.wanted = false;
        EXPECT_EQ(outcome(r.operation->start()), QStringLiteral("Invitation ended"));
        EXPECT_EQ(r.starts, 0);
        EXPECT_EQ(outcome(r.operation->close()), std::nullopt);
        EXPECT_EQ(r.steps, (QStringList{QStringLiteral("retire"), QStringLiteral("close none"),
                                        QStringLiteral("close none")}))
            << "nothing was opened: both releases get none";
    }
    {
        SCOPED_TRACE("a failing release");
        Recorded r;
        r.opened.complete();
        EXPECT_EQ(outcome(r.operation->start()), std::nullopt);
        r.closeFails = true;
        EXPECT_EQ(outcome(r.operation->close()), QStringLiteral("Release failed"));
        EXPECT_FALSE(r.operation->closed()) << "closed only without an error";
        EXPECT_EQ(outcome(r.operation->close()), QStringLiteral("Release failed"));
        EXPECT_EQ(r.steps.count(QStringLiteral("close session")), 2) << "both releases ran, once";
    }
    {
        SCOPED_TRACE("a throwing retirement is reported after both releases");
        Recorded r;
        r.retireFails = true;
        r.closeFails = true;
        const wendl::Future<Result> starting = r.operation->start();
        const wendl::Future<void> closing = r.operation->close();
        r.opened.complete();
        EXPECT_EQ(outcome(closing), QStringLiteral("Retire failed")) << "the first error is kept";
        EXPECT_EQ(r.steps, (QStringList{QStringLiteral("retire"), QStringLiteral("close none"),
                                        QStringLiteral("close session")}));
        EXPECT_EQ(outcome(starting), QStringLiteral("Invitation ended"));
    }
    {
        SCOPED_TRACE("a test that throws");
        auto operation = AppInvitationOperation::create({}, {}, {}, []() -> bool {
            wendl::raise<wendl::StateError>("Unreadable");
        });
        EXPECT_FALSE(operation->current());
    }
}

} // namespace
} // namespace wendloper
