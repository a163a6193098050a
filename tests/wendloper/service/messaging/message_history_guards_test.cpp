// The history guards: nesting order, pending erasures as listeners see them, and close.
#include "service/messaging/message_history_guards.h"

#include "core/async.h"
#include "core/errors.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

namespace {

// A guard that logs its entry and its exit around the rest of the erasure, also when it fails.
MessageHistoryGuardPtr logging(QStringList &log, QString name)
{
    return std::make_shared<const MessageHistoryGuard>(
        [&log, name](MessageHistoryScope, MessageHistoryNext next) -> QCoro::Task<> {
            log.append(name + QStringLiteral(" in"));
            try {
                co_await next();
            } catch (...) {
                log.append(name + QStringLiteral(" saw error"));
                throw;
            }
            log.append(name + QStringLiteral(" out"));
        });
}

bool everything(const MessageHistoryScope &scope)
{
    return scope.everything;
}

} // namespace

TEST(MessageHistoryGuards, NormalGuardsWrapStorageGuardsInRegistrationOrder)
{
    MessageHistoryGuards guards;
    QStringList log;
    guards.add(logging(log, QStringLiteral("N1")));
    guards.add(logging(log, QStringLiteral("S1")), true);
    const MessageHistoryGuardPtr n2 = logging(log, QStringLiteral("N2"));
    guards.add(n2);
    guards.add(n2); // kept once

    const int result = run(guards.run<int>(MessageHistoryScope::allHistory(), [&]() -> QCoro::Task<int> {
        log.append(QStringLiteral("action"));
        co_return 42;
    }));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(log, QStringList({"N1 in", "N2 in", "S1 in", "action", "S1 out", "N2 out", "N1 out"}));
}

TEST(MessageHistoryGuards, AGuardTakesPartFromTheNextErasureAndLeavesAfterTheCurrentOne)
{
    MessageHistoryGuards guards;
    QStringList log;
    std::function<void()> removeFirst = guards.add(logging(log, QStringLiteral("first")));
    wendl::Completer<void> release;
    QCoro::Task<> running = guards.run<void>(MessageHistoryScope::publicAreaOnly(), [&]() -> QCoro::Task<> {
        wendl::Future<void> released = release.future();
        co_await released;
        log.append(QStringLiteral("action"));
    });
    guards.add(logging(log, QStringLiteral("late")));
    removeFirst();
    release.complete();
    run(std::move(running));
    EXPECT_EQ(log, QStringList({"first in", "action", "first out"}));

    log.clear();
    run(guards.run<void>(MessageHistoryScope::publicAreaOnly(), [&]() -> QCoro::Task<> {
        log.append(QStringLiteral("action"));
        co_return;
    }));
    EXPECT_EQ(log, QStringList({"late in", "action", "late out"}));
}

TEST(MessageHistoryGuards, PendingErasuresAreVisibleToChangeListenersAlsoWhenTheyFail)
{
    MessageHistoryGuards guards;
    QStringList log;
    guards.add(logging(log, QStringLiteral("outer")));
    std::vector<bool> seen;
    QObject::connect(&guards, &MessageHistoryGuards::changes, [&] { seen.push_back(guards.erasingWhere(everything)); });

    bool inside = false;
    expectError<wendl::StateError>(
        [&] {
            run(guards.run<void>(MessageHistoryScope::allHistory(), [&]() -> QCoro::Task<> {
                inside = guards.erasingWhere(everything);
                wendl::raise<wendl::StateError>("disk gone");
                co_return;
            }));
        },
        QStringLiteral("disk gone"));
    EXPECT_TRUE(inside);
    EXPECT_EQ(seen, std::vector<bool>({true, false}));
    EXPECT_FALSE(guards.erasingWhere(everything));
    EXPECT_EQ(log, QStringList({"outer in", "outer saw error"}));

    // A scope the test does not cover is pending all the same, but does not pass it.
    seen.clear();
    run(guards.run<void>(MessageHistoryScope::conversation(QStringLiteral("a"), QStringLiteral("b")),
                         [&]() -> QCoro::Task<> {
                             EXPECT_FALSE(guards.erasingWhere(everything));
                             EXPECT_TRUE(guards.erasingWhere([](const MessageHistoryScope &s) {
                                 return s.affectsPrivate(QStringLiteral("b"), QStringLiteral("a"));
                             }));
                             co_return;
                         }));
    EXPECT_EQ(seen, std::vector<bool>({false, false}));
}

TEST(MessageHistoryGuards, AGuardThatStopsTheErasureGivesItsOwnResult)
{
    MessageHistoryGuards guards;
    guards.add(std::make_shared<const MessageHistoryGuard>(
        [](MessageHistoryScope, MessageHistoryNext) -> QCoro::Task<> { co_return; }));
    bool ran = false;
    const int result = run(guards.run<int>(MessageHistoryScope::allHistory(), [&]() -> QCoro::Task<int> {
        ran = true;
        co_return 1;
    }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(result, 0);
}

TEST(MessageHistoryGuards, CloseRefusesNewWorkWhileTheRunningErasureCompletes)
{
    MessageHistoryGuards guards;
    int changes = 0;
    QObject::connect(&guards, &MessageHistoryGuards::changes, [&] { ++changes; });
    wendl::Completer<void> release;
    QCoro::Task<int> running = guards.run<int>(MessageHistoryScope::allHistory(), [&]() -> QCoro::Task<int> {
        wendl::Future<void> released = release.future();
        co_await released;
        co_return 7;
    });
    EXPECT_EQ(changes, 1);

    wendl::Future<void> closed = guards.close();
    settle();
    EXPECT_FALSE(closed.isReady()) << "close waits for the running erasure";
    const QString refused = QStringLiteral("Message history is closed");
    QStringList unused;
    expectError<wendl::StateError>([&] { guards.add(logging(unused, QStringLiteral("x"))); }, refused);
    expectError<wendl::StateError>(
        [&] { run(guards.run<void>(MessageHistoryScope::allHistory(), []() -> QCoro::Task<> { co_return; })); },
        refused);

    release.complete();
    EXPECT_EQ(run(std::move(running)), 7);
    run(closed);
    EXPECT_EQ(changes, 1) << "the end of an erasure after close is not announced";
    EXPECT_TRUE(guards.close().isReady());
}

TEST(MessageHistoryScope, AffectsPrivateFollowsTheScopeKind)
{
    const QString own = QStringLiteral("own");
    const QString peer = QStringLiteral("peer");
    const QString other = QStringLiteral("other");
    const MessageHistoryScope conversation = MessageHistoryScope::conversation(own, peer);
    EXPECT_TRUE(conversation.affectsPrivate(own, peer));
    EXPECT_TRUE(conversation.affectsPrivate(peer, own));
    EXPECT_FALSE(conversation.affectsPrivate(own, other));
    EXPECT_TRUE(conversation.affectsPrivateConversation(peer, own));
    for (const auto &[a, b] : {std::pair{own, peer}, std::pair{other, peer}}) {
        EXPECT_FALSE(MessageHistoryScope::publicAreaOnly().affectsPrivate(a, b));
        EXPECT_TRUE(MessageHistoryScope::allHistory().affectsPrivate(a, b));
    }
    const MessageHistoryScope single = MessageHistoryScope::message(own, peer, QStringLiteral("m"));
    EXPECT_TRUE(single.affectsPrivate(peer, own));
    EXPECT_FALSE(single.affectsPrivateConversation(own, peer));
}
