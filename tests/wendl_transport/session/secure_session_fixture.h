#pragma once

// The gtest side of the secure session harness: starting, connecting and checking failures.

#include "support/async_test_support.h"
#include "support/secure_session_harness.h"

#include <gtest/gtest.h>

namespace wendl::test {

// Checks that a settled future failed with one exact error type and message.
template<typename Error, typename T>
void expectFailed(const Future<T> &future, const QString &message)
{
    ASSERT_TRUE(future.isReady());
    ASSERT_TRUE(future.hasError());
    try {
        std::rethrow_exception(future.error());
    } catch (const Error &error) {
        EXPECT_STREQ(error.typeName(), Error(QString()).typeName());
        EXPECT_EQ(error.message().toStdString(), message.toStdString());
    } catch (...) {
        ADD_FAILURE() << "unexpected error: " << describeException(future.error()).toStdString();
    }
}

class SecureSessionPair : public SessionPairHarness {
public:
    // Builds both sessions (unless built already), starts them and lets the handshake run.
    void start()
    {
        if (!sa) {
            make(0);
        }
        if (!sb) {
            make(1);
        }
        Future<void> first = share(sa->start());
        Future<void> second = share(sb->start());
        settle();
        ASSERT_TRUE(first.isReady());
        ASSERT_TRUE(second.isReady());
        ASSERT_FALSE(first.hasError()) << describeException(first.error()).toStdString();
        ASSERT_FALSE(second.hasError()) << describeException(second.error()).toStdString();
    }

    // Runs a task to its end through deferred steps only (no real waiting).
    template<typename T>
    static Future<T> launch(QCoro::Task<T> task)
    {
        Future<T> future = share(std::move(task));
        settle();
        return future;
    }

    void connect()
    {
        start();
        ASSERT_TRUE(sa->verificationCode());
        Future<void> first = launch(sa->consent());
        Future<void> second = launch(sb->consent());
        settle();
        ASSERT_FALSE(first.hasError()) << describeException(first.error()).toStdString();
        ASSERT_FALSE(second.hasError()) << describeException(second.error()).toStdString();
        ASSERT_EQ(sa->state(), SessionState::connected);
        ASSERT_EQ(sb->state(), SessionState::connected);
    }
};

} // namespace wendl::test
