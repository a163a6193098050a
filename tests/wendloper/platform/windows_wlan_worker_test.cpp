#include "platform/windows_wlan_worker.h"

#include "testing/fake_windows_wlan_api.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <QThread>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

const QString kToken = QStringLiteral("abcdefghijklmnopqrstuvwx");
const QString kOtherToken = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWX");

QCborMap joinBody(const QCborValue &token = kToken, const QCborValue &confirmed = true)
{
    QCborMap body{{QStringLiteral("token"), token}};
    if (!confirmed.isUndefined()) {
        body.insert(QStringLiteral("confirmed"), confirmed);
    }
    const wendl::HotspotParameters parameters(QStringLiteral("192.168.49.1"), QStringLiteral("correct horse"), 8443,
                                              QStringLiteral("DIRECT-wendl"));
    const QCborMap map = parameters.toPrivateMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        body.insert(it.key(), it.value());
    }
    return body;
}

// How the fake on the worker thread is set up; copied there, so the two threads share nothing.
struct Script {
    bool noInterface = false;
    int joinAfterReads = 0;
    QString failingCall;
    QString failureCode;
    std::uint32_t publicCode = 0;
    std::int32_t publicValue = 1;
    bool endThreadOnInterfaces = false;
};

WindowsWlanWorker::ApiFactory fakeFactory(Script script)
{
    return [script] {
        auto api = std::make_unique<FakeWindowsWlanApi>();
        api->current = FakeWindowsWlanApi::saved(QStringLiteral("Home"));
        if (script.noInterface) {
            api->interfaceIds.clear();
        }
        api->joinAfterReads = script.joinAfterReads;
        api->failingCall = script.failingCall;
        api->failureCode = script.failureCode;
        api->publicAnswers = {{script.publicCode, script.publicValue}};
        api->endThreadOnInterfaces = script.endThreadOnInterfaces;
        return std::unique_ptr<WindowsWlanApi>(std::move(api));
    };
}

std::unique_ptr<WindowsWlanWorker> spawn(Script script = {})
{
    return wendl::test::run(WindowsWlanWorker::spawn(fakeFactory(script)));
}

QCborValue ask(WindowsWlanWorker &worker, const QString &method, const QCborMap &body = {})
{
    return wendl::test::run(worker.request(method, body));
}

void expectCode(WindowsWlanWorker &worker, const QString &method, const QCborMap &body, const QString &code)
{
    wendl::test::expectError<WindowsWlanFailure>([&] { ask(worker, method, body); },
                                                 QStringLiteral("Windows WLAN unavailable (") + code + ')');
}

TEST(WindowsWlanWorkerTest, AnswersStateAndJoinFromItsOwnThread)
{
    auto worker = spawn();
    EXPECT_EQ(worker->lastRequestId(), 0);
    EXPECT_EQ(ask(*worker, QStringLiteral("state")), (QCborMap{{QStringLiteral("canJoin"), true}}));
    EXPECT_EQ(worker->lastRequestId(), 1);
    EXPECT_EQ(ask(*worker, QStringLiteral("join"), joinBody()),
              (QCborMap{{QStringLiteral("sourceAddress"), QStringLiteral("192.168.49.20")}}));
    EXPECT_EQ(ask(*worker, QStringLiteral("stop"), {{QStringLiteral("token"), kToken}}), QCborValue(QCborValue::Null));
    EXPECT_EQ(worker->lastRequestId(), 3);
    wendl::test::run(worker->close());

    auto empty = spawn({.noInterface = true});
    EXPECT_EQ(ask(*empty, QStringLiteral("state")), (QCborMap{{QStringLiteral("canJoin"), false}}));
    wendl::test::run(empty->close());
}

TEST(WindowsWlanWorkerTest, BadRequestsLeaveNoSession)
{
    auto worker = spawn();
    expectCode(*worker, QStringLiteral("join"), joinBody(QCborValue(12)), QStringLiteral("INVALID"));
    expectCode(*worker, QStringLiteral("join"), joinBody(QStringLiteral("not a token")), QStringLiteral("UNAVAILABLE"));
    QCborMap badPort = joinBody();
    badPort.insert(QStringLiteral("port"), QStringLiteral("8443"));
    expectCode(*worker, QStringLiteral("join"), badPort, QStringLiteral("UNAVAILABLE"));
    expectCode(*worker, QStringLiteral("launch"), {}, QStringLiteral("INVALID"));
    EXPECT_TRUE(ask(*worker, QStringLiteral("join"), joinBody()).isMap());
    wendl::test::run(worker->close());
}

TEST(WindowsWlanWorkerTest, AFailedJoinStaysCurrentUntilStopped)
{
    auto worker = spawn({.noInterface = true});
    expectCode(*worker, QStringLiteral("join"), joinBody(), QStringLiteral("UNAVAILABLE"));
    expectCode(*worker, QStringLiteral("join"), joinBody(kOtherToken), QStringLiteral("BUSY"));
    ask(*worker, QStringLiteral("stop"), {{QStringLiteral("token"), kToken}});
    expectCode(*worker, QStringLiteral("join"), joinBody(kOtherToken), QStringLiteral("UNAVAILABLE"));
    wendl::test::run(worker->close());
}

TEST(WindowsWlanWorkerTest, AnUnconfirmedJoinStaysCurrentUntilItsTokenStops)
{
    auto worker = spawn();
    expectCode(*worker, QStringLiteral("join"), joinBody(kToken, QCborValue()), QStringLiteral("UNAVAILABLE"));
    expectCode(*worker, QStringLiteral("join"), joinBody(kOtherToken), QStringLiteral("BUSY"));
    // Another token's stop changes nothing.
    ask(*worker, QStringLiteral("stop"), {{QStringLiteral("token"), kOtherToken}});
    expectCode(*worker, QStringLiteral("join"), joinBody(kOtherToken), QStringLiteral("BUSY"));
    ask(*worker, QStringLiteral("stop"), {{QStringLiteral("token"), kToken}});
    EXPECT_TRUE(ask(*worker, QStringLiteral("join"), joinBody(kOtherToken)).isMap());
    wendl::test::run(worker->close());
}

TEST(WindowsWlanWorkerTest, StopCancelsAPollingJoin)
{
    auto worker = spawn({.joinAfterReads = -1});
    QCoro::Task<QCborValue> join = worker->request(QStringLiteral("join"), joinBody());
    // "state" is answered while the join polls.
    EXPECT_EQ(ask(*worker, QStringLiteral("state")), (QCborMap{{QStringLiteral("canJoin"), true}}));
    ask(*worker, QStringLiteral("stop"), {{QStringLiteral("token"), kToken}});
    wendl::test::expectError<WindowsWlanFailure>([&] { wendl::test::run(std::move(join)); },
                                                 QStringLiteral("Windows WLAN unavailable (UNAVAILABLE)"));
    wendl::test::run(worker->close());
}

TEST(WindowsWlanWorkerTest, WlanFailuresPassAsTheirCodes)
{
    const struct {
        Script script;
        const char *code;
    } cases[] = {
        {{.failingCall = QStringLiteral("connectTemporary"), .failureCode = QStringLiteral("PERMISSION")}, "PERMISSION"},
        {{.failingCall = QStringLiteral("interfaces"), .failureCode = QStringLiteral("INTERFACE")}, "INTERFACE"},
        {{.publicCode = 0, .publicValue = 0}, "PUBLIC_NETWORK"},
        {{.publicCode = 50, .publicValue = 0}, "PUBLIC_NETWORK"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        auto worker = spawn(c.script);
        expectCode(*worker, QStringLiteral("join"), joinBody(), QString::fromLatin1(c.code));
        wendl::test::run(worker->close());
    }
}

TEST(WindowsWlanWorkerTest, AfterCloseRequestsFailClosed)
{
    auto worker = spawn();
    ask(*worker, QStringLiteral("join"), joinBody());
    wendl::test::run(worker->close());
    wendl::test::run(worker->close());
    expectCode(*worker, QStringLiteral("state"), {}, QStringLiteral("CLOSED"));
}

TEST(WindowsWlanWorkerTest, AWorkerThatEndsUnclosedFailsItsWaitingRequests)
{
    auto worker = spawn({.endThreadOnInterfaces = true});
    expectCode(*worker, QStringLiteral("state"), {}, QStringLiteral("WORKER"));
    expectCode(*worker, QStringLiteral("state"), {}, QStringLiteral("CLOSED"));
}

// The worker's inside, on the test's own loop, sees raw messages.
class WindowsWlanWorkerSideTest : public testing::Test {
protected:
    static QCborMap request(qint64 id, const QString &method, const QCborValue &body = QCborMap())
    {
        return QCborMap{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("body"), body}};
    }
    static QCborMap failure(qint64 id, const QString &code)
    {
        return QCborMap{{QStringLiteral("id"), id}, {QStringLiteral("error"), code}};
    }

    wendl::ManualTimeSource time;
    QList<QCborMap> replies;
    int ended = 0;
    WindowsWlanWorkerSide inside{fakeFactory({.joinAfterReads = -1}), time,
                                 [this](QCborMap reply) { replies << reply; }, [this] { ++ended; }};
};

TEST_F(WindowsWlanWorkerSideTest, AMessageWithoutAnIntegerIdGetsNoAnswer)
{
    inside.receive(QCborMap{{QStringLiteral("id"), QStringLiteral("1")}, {QStringLiteral("method"), QStringLiteral("state")}});
    inside.receive(QCborMap{{QStringLiteral("method"), QStringLiteral("state")}});
    inside.receive(QCborValue(QStringLiteral("state")));
    inside.receive(request(7, QStringLiteral("state")));
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0], (QCborMap{{QStringLiteral("id"), 7}, {QStringLiteral("result"), QCborMap{{QStringLiteral("canJoin"), true}}}}));
}

TEST_F(WindowsWlanWorkerSideTest, ABodyThatIsNotAMapIsUnavailable)
{
    inside.receive(request(1, QStringLiteral("state"), 3));
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0], failure(1, QStringLiteral("UNAVAILABLE")));
}

TEST_F(WindowsWlanWorkerSideTest, WhileDisposingOtherRequestsAreClosed)
{
    inside.receive(request(1, QStringLiteral("join"), joinBody()));
    inside.receive(request(2, QStringLiteral("dispose")));
    inside.receive(request(3, QStringLiteral("state")));
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0], failure(3, QStringLiteral("CLOSED")));
    EXPECT_EQ(ended, 0);

    // The join wakes from its poll, sees the stop, and the previous network comes back.
    time.advance(std::chrono::milliseconds(500));
    ASSERT_EQ(replies.size(), 3);
    EXPECT_EQ(replies[1], failure(1, QStringLiteral("UNAVAILABLE")));
    EXPECT_EQ(replies[2], (QCborMap{{QStringLiteral("id"), 2}, {QStringLiteral("result"), QCborValue(QCborValue::Null)}}));
    EXPECT_EQ(ended, 1);
}

} // namespace
