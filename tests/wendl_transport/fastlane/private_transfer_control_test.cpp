// Two transfer controls wired to each other on one manual clock: requests and answers, repeats,
// both rate windows, devices without the channel, foreign and malformed answers, sizes, time-outs
// and closing.

#include "fastlane/private_transfer_control.h"

#include "core/async.h"
#include "core/protocol_clock.h"
#include "support/printers.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace wendl {
namespace {

using namespace std::chrono_literals;

// How long a control remembers the ids of requests it has seen; the fixture uses it to run the
// clock out at the end.
constexpr Micros kRecentLifetime = PrivateTransferControl::kRecentLifetime;

// One device: its control, what it sent and what its handler was asked.
struct Side {
    // What becomes of an envelope this side sends: it reaches the other side, vanishes without an
    // error, or makes the send itself throw.
    enum class Mode { deliver, drop, fail };

    QString id;
    // Not owned. Both sides are members of one fixture, so the pointers stay valid for the whole
    // test.
    Side *other = nullptr;
    Mode mode = Mode::deliver;
    // A device without the channel: it answers a ping with a plain pong echoing the payload.
    bool legacy = false;
    // What this side's own control is told about any peer; it does not describe the side itself to
    // the other one.
    bool eligible = true;
    // Every envelope the side tried to send, including those that were dropped or failed.
    std::vector<Json> sent;
    // Envelopes that receive() declined during delivery. Tests that call receive() directly check
    // its return value instead, and nothing is added here.
    std::vector<Json> unclaimed;
    // The methods the handler was called with, in order. A repeated or throttled request must
    // leave no entry.
    std::vector<QString> asked;
    std::vector<QString> errors;
    // The handler's answer; by default {"method": method}.
    std::function<QCoro::Task<std::optional<Json>>(QString method, Json body)> answer;
    // Declared last so that it is destroyed first, while the fields its callbacks use still exist.
    std::unique_ptr<PrivateTransferControl> control;
};

class PrivateTransferControlTest : public ::testing::Test {
protected:
    // The sides are linked before their controls are built, so no callback can run with an empty
    // other pointer.
    PrivateTransferControlTest()
    {
        a.id = QStringLiteral("a");
        b.id = QStringLiteral("b");
        a.other = &b;
        b.other = &a;
        build(a);
        build(b);
    }
    // Requests still waiting end with the controls, so that no coroutine is left suspended.
    ~PrivateTransferControlTest() override
    {
        // Both controls are closed before the clock moves, so the requests end as closed and not
        // by a time-out.
        a.control->beginClose();
        b.control->beginClose();
        // Nothing waiting on the manual clock runs until it is advanced. This step resumes the
        // failed requests and passes the timers up to that length.
        time.advance(kRecentLifetime);
    }

    // Wires a control to its side. The callbacks are, in order, the request handler, the error
    // sink, the eligibility check and the sender. They hold the address of the side, so a Side
    // must not be moved or copied once it is built.
    void build(Side &side)
    {
        Side *self = &side;
        side.control = std::make_unique<PrivateTransferControl>(
            clock.nowFunction(), time,
            [self](QString, QString method, Json body) -> QCoro::Task<std::optional<Json>> {
                // Recorded before the answer is made, so a handler that fails or is still waiting
                // is counted as well.
                self->asked.push_back(method);
                if (self->answer) {
                    // The captures of a lambda coroutine live in the lambda, here inside the
                    // std::function. A test must therefore not replace answer while a task that
                    // still needs them is running.
                    QCoro::Task<std::optional<Json>> answering = self->answer(method, std::move(body));
                    co_return co_await std::move(answering);
                }
                // Echoing the method lets a test tell which request an answer belongs to.
                co_return Json{{"method", json::fromString(method)}};
            },
            [self](std::exception_ptr error) { self->errors.push_back(exceptionMessage(error)); },
            [self](const QString &) { return self->eligible; },
            [this, self](QString, Json envelope) { return send(*self, std::move(envelope)); });
    }

    // A coroutine that outlives the call which started it, so the envelope is taken by value; the
    // Side reference is fine because the fixture lives longer.
    QCoro::Task<> send(Side &from, Json envelope)
    {
        // Logged before the mode is looked at, so sent counts attempts and not arrivals.
        from.sent.push_back(envelope);
        if (from.mode == Side::Mode::fail) {
            raise<StateError>("Peer disconnected");
        }
        if (from.mode == Side::Mode::drop) {
            co_return;
        }
        // Puts the arrival after the running step, so the peer's receive() never runs inside the
        // sender's own call. This is why the tests call settle() before they look at results.
        co_await afterCurrentStep();
        deliver(*from.other, from.id, envelope);
    }

    // Hands an envelope to one side as if it came from the named peer. A side without the channel
    // never passes anything to its control.
    void deliver(Side &to, const QString &from, const Json &envelope)
    {
        if (to.legacy) {
            if (envelope.value("type", "") == "ping") {
                // Only the payload is echoed; the fastLane part is lost, so the asker can
                // recognise its request by the timestamp alone.
                to.sent.push_back(Json{{"type", "pong"}, {"payload", envelope["payload"]}});
                // Goes straight to the other side, without send(), so the mode of a legacy side
                // has no influence on its pongs. The recursion ends there, because a pong is not
                // answered.
                deliver(*to.other, to.id, to.sent.back());
            }
            return;
        }
        if (!to.control->receive(from, envelope)) {
            to.unclaimed.push_back(envelope);
        }
    }

    // Always from A to B. The shared future can be inspected several times, before and after the
    // request has settled.
    Future<std::optional<Json>> ask(QString method = QStringLiteral("capabilities"), Json body = Json::object())
    {
        return share(a.control->request(b.id, std::move(method), std::move(body)));
    }

    // Runs everything that is ready without letting time pass, so rate windows and time-outs stay
    // where they are.
    void settle() { time.advance(0us); }

    // The message of a settled request's failure, or "answered".
    static QString outcome(const Future<std::optional<Json>> &request)
    {
        // A third possible value: "pending" says that the request has not settled yet.
        if (!request.isReady()) {
            return QStringLiteral("pending");
        }
        return request.hasError() ? exceptionMessage(request.error()) : QStringLiteral("answered");
    }

    // Returns the delay a throttled request carries, and -1 for any other outcome, success
    // included. Zero can't serve as that marker, because it is a valid delay.
    static Micros throttledFor(const Future<std::optional<Json>> &request)
    {
        try {
            request.result();
        } catch (const PrivateTransferControlThrottled &throttled) {
            return throttled.retryAfter();
        } catch (...) {
        }
        return Micros(-1);
    }

    // A request envelope as a peer writes it.
    static Json requestFrom(const QString &id, const QString &method = QStringLiteral("capabilities"))
    {
        // The id appears twice on purpose: in fastLane for a control, and in the payload, which a
        // device without the channel echoes unchanged.
        return Json{{"type", "ping"},
                    {"payload", {{"timestamp", json::fromString(id)}}},
                    {"fastLane",
                     {{"id", json::fromString(id)},
                      {"version", 1},
                      {"kind", "request"},
                      {"method", json::fromString(method)},
                      {"body", Json::object()}}}};
    }
    static QString idOf(const Json &envelope) { return json::toQString(envelope["fastLane"]["id"]); }
    // Gives ids of the accepted form: the prefix has 11 characters and the padded number 13, which
    // makes 24. Different numbers give different ids, so such requests are not taken for repeats.
    static QString numberedId(int n) { return QStringLiteral("request-id-%1").arg(n, 13, 10, QLatin1Char('0')); }

    // Declared before the clock and the sides that use it, and so destroyed after them.
    ManualTimeSource time;
    ProtocolClock clock{time};
    Side a;
    Side b;
};

TEST_F(PrivateTransferControlTest, ARequestIsAPingTheHandlerAnswersWithAPong)
{
    const Future<std::optional<Json>> request = ask(QStringLiteral("fileReady"), Json{{"uniqueId", "u-1"}});
    settle();
    ASSERT_EQ(outcome(request), QStringLiteral("answered"));
    EXPECT_EQ(request.result(), Json({{"method", "fileReady"}}));
    EXPECT_EQ(b.asked, std::vector<QString>{QStringLiteral("fileReady")});

    ASSERT_EQ(a.sent.size(), 1u);
    const Json &ping = a.sent.front();
    const QString id = idOf(ping);
    // The form of a generated id: 24 letters, digits, underscores or hyphens.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{24}$")).match(id).hasMatch()) << id.toStdString();
    // The text is compared, so the order of the keys counts and the id must be the same in both
    // places.
    EXPECT_EQ(json::writeString(ping),
              QStringLiteral(R"({"type":"ping","payload":{"timestamp":"%1"},"fastLane":{"id":"%1","version":1,)"
                             R"("kind":"request","method":"fileReady","body":{"uniqueId":"u-1"}}})")
                  .arg(id));
    ASSERT_EQ(b.sent.size(), 1u);
    // The answer repeats the id in both places, names no method and carries no retryAfterMs.
    EXPECT_EQ(json::writeString(b.sent.front()),
              QStringLiteral(R"({"type":"pong","payload":{"timestamp":"%1"},"fastLane":{"id":"%1","version":1,)"
                             R"("kind":"response","body":{"method":"fileReady"}}})")
                  .arg(id));
    EXPECT_TRUE(b.unclaimed.empty());
    EXPECT_TRUE(a.unclaimed.empty());

    // A second request has a new id; an empty answer travels as an empty body.
    b.answer = [](QString, Json) -> QCoro::Task<std::optional<Json>> { co_return std::nullopt; };
    const Future<std::optional<Json>> second = ask();
    settle();
    // The asker gets an empty map here and not an empty optional, which is kept for devices
    // without the channel.
    EXPECT_EQ(second.result(), Json::object());
    EXPECT_NE(idOf(a.sent.back()), id);
}

TEST_F(PrivateTransferControlTest, TheSameRequestArrivingTwiceIsAnsweredOnce)
{
    Completer<std::optional<Json>> release;
    b.answer = [release](QString, Json) -> QCoro::Task<std::optional<Json>> {
        // Suspends until the test completes release, which holds the first answer open while a
        // copy of the request arrives.
        co_return co_await release.future();
    };
    const Json request = requestFrom(numberedId(1));
    EXPECT_TRUE(b.control->receive(a.id, request));
    settle();
    // A copy by another route while the first is being answered, and one after it was answered.
    EXPECT_TRUE(b.control->receive(a.id, request));
    // Both copies have arrived by now; completing the answer sends the one pong.
    release.complete(Json{{"ok", 1}});
    settle();
    EXPECT_TRUE(b.control->receive(a.id, request));
    settle();
    // Three arrivals, one handler call and one pong. The copies were still reported as consumed,
    // so a caller does not process them elsewhere.
    EXPECT_EQ(b.asked.size(), 1u);
    EXPECT_EQ(b.sent.size(), 1u);

    // The same id from another peer is another request.
    EXPECT_TRUE(b.control->receive(QStringLiteral("c"), request));
    settle();
    EXPECT_EQ(b.asked.size(), 2u);

    // Once 60 s have passed the id is forgotten.
    time.advance(60s);
    EXPECT_TRUE(b.control->receive(a.id, request));
    settle();
    // The memory only suppresses repeats for its lifetime; the same envelope then counts as a new
    // request.
    EXPECT_EQ(b.asked.size(), 3u);
}

TEST_F(PrivateTransferControlTest, TheAskersOwnWindowRefusesAnEleventhRequestBeforeSendingIt)
{
    // Ten requests are the most that one peer may be asked within the 60 s window.
    for (int i = 0; i < 10; ++i) {
        const Future<std::optional<Json>> request = ask();
        settle();
        ASSERT_EQ(outcome(request), QStringLiteral("answered")) << i;
        // The requests leave at 0, 1 and so on up to 9 s, and the clock ends at 10 s. The first
        // one leaves the window at 60 s, hence the delay of 50 s below.
        time.advance(1s);
    }
    const std::size_t sent = a.sent.size();
    const Future<std::optional<Json>> eleventh = ask();
    settle();
    EXPECT_EQ(outcome(eleventh), QStringLiteral("Private transfer control throttled"));
    EXPECT_EQ(throttledFor(eleventh), 50s); // the first request was made 10 s ago
    // The refusal comes before the send callback, so the peer never learns of the attempt.
    EXPECT_EQ(a.sent.size(), sent);
    // Another peer is not held back by this one.
    const Future<std::optional<Json>> other =
        share(a.control->request(QStringLiteral("c"), QStringLiteral("x"), Json::object()));
    settle();
    // The sender ignores the peer name and this envelope lands at B, but only the attempt counts
    // here: the window is kept per peer.
    EXPECT_EQ(a.sent.size(), sent + 1);
}

TEST_F(PrivateTransferControlTest, AnEleventhRequestTheAnsweringSideCountsIsThrottledWithTheDelay)
{
    // Ten requests from A reach B that A's own window did not count (an earlier run of A).
    for (int i = 0; i < 10; ++i) {
        // Handed to B directly, so A's own window stays empty and does not refuse the next request
        // first.
        EXPECT_TRUE(b.control->receive(a.id, requestFrom(numberedId(i))));
    }
    settle();
    // The ten requests arrived together at 0 s and leave B's window at 60 s, so 55 s remain.
    time.advance(5s);

    const Future<std::optional<Json>> throttled = ask();
    settle();
    EXPECT_EQ(outcome(throttled), QStringLiteral("Private transfer control throttled"));
    EXPECT_EQ(throttledFor(throttled), 55s);
    // The handler was not called for the eleventh request; the control answered it alone.
    EXPECT_EQ(b.asked.size(), 10u);
    ASSERT_FALSE(b.sent.empty());
    const Json &answer = b.sent.back()["fastLane"];
    // The delay travels in milliseconds, 55 s as 55000. The body stays an empty map beside it,
    // since a response without a map as body is ignored.
    EXPECT_EQ(answer["retryAfterMs"], 55'000);
    EXPECT_EQ(answer["body"], Json::object());

    // Nine more throttle answers; beyond that B stays silent and the request times out.
    for (int i = 10; i < 19; ++i) {
        // New ids each time, because a repeated id would be dropped as a copy and get no throttle
        // answer. With the one above, this makes ten throttle answers.
        EXPECT_TRUE(b.control->receive(a.id, requestFrom(numberedId(i))));
    }
    settle();
    const std::size_t answers = b.sent.size();
    // Only the second request in A's own window, so it is really sent and it is B that stays
    // silent.
    const Future<std::optional<Json>> silent = share(a.control->request(b.id, QStringLiteral("x"), Json::object()));
    settle();
    EXPECT_EQ(b.sent.size(), answers);
    // One second short of the 10 s time-out, so both sides of the limit are checked.
    time.advance(9s);
    EXPECT_EQ(outcome(silent), QStringLiteral("pending"));
    time.advance(1s);
    EXPECT_EQ(outcome(silent), QStringLiteral("Private transfer control timed out"));
}

TEST_F(PrivateTransferControlTest, APlainPongFromADeviceWithoutTheChannelEndsWithNoAnswer)
{
    b.legacy = true;
    const Future<std::optional<Json>> request = ask();
    settle();
    ASSERT_EQ(outcome(request), QStringLiteral("answered"));
    // The request succeeds without a value. A caller can thus tell a device without the channel
    // from an empty answer, which would be an empty map.
    EXPECT_FALSE(request.result().has_value());
    EXPECT_TRUE(a.unclaimed.empty());

    // A pong for no pending request of that peer is left to the caller.
    EXPECT_FALSE(a.control->receive(b.id, b.sent.back()));
    // The timestamp is a number here, as in an ordinary pong, and so can't equal a request id,
    // which is a string.
    EXPECT_FALSE(a.control->receive(b.id, Json{{"type", "pong"}, {"payload", {{"timestamp", 1700000000000}}}}));
}

// Callers skip the control for envelopes it reports it never consumes: each of those must indeed be
// left to them, even while a request with the id they echo waits.
TEST_F(PrivateTransferControlTest, WhatTheControlNeverConsumesIsLeftToTheCaller)
{
    // B never sees the request, so it keeps waiting while the test feeds A by hand.
    b.mode = Side::Mode::drop;
    const Future<std::optional<Json>> request = ask();
    settle();
    const Json id = json::fromString(idOf(a.sent.back()));
    // Built from a request and turned into a response of type chat. Its id, version and body would
    // all fit the waiting request.
    Json answer = requestFrom(idOf(a.sent.back()));
    answer["type"] = "chat";
    answer["fastLane"]["kind"] = "response";
    struct Case {
        const char *name;
        Json envelope;
        // A quick test that may only err on one side: true promises nothing, as the plain pong for
        // no request shows, but false must mean that receive() returns false too.
        bool mayConsume;
        bool consumed;
    };
    const Case cases[] = {
        {"text echoing a waiting id", Json{{"type", "chat"}, {"payload", {{"timestamp", id}}}}, false, false},
        {"ping without control", Json{{"type", "ping"}, {"payload", {{"timestamp", id}}}}, false, false},
        {"no type", Json{{"payload", {{"timestamp", id}}}}, false, false},
        {"no map", Json::array({"pong"}), false, false},
        {"plain pong for no request", Json{{"type", "pong"}, {"payload", {{"timestamp", "other"}}}}, true, false},
        {"text carrying control", answer, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PrivateTransferControl::mayConsume(c.envelope), c.mayConsume);
        EXPECT_EQ(a.control->receive(b.id, c.envelope), c.consumed);
    }
    settle();
    // The last case was consumed without ending the request: its id, kind and peer fit, but a
    // response has to travel in a pong.
    EXPECT_EQ(outcome(request), QStringLiteral("pending"));
    // The plain pong that does echo the waiting id is consumed, and ends the request.
    EXPECT_TRUE(a.control->receive(b.id, Json{{"type", "pong"}, {"payload", {{"timestamp", id}}}}));
    settle();
    EXPECT_EQ(outcome(request), QStringLiteral("answered"));
}

TEST_F(PrivateTransferControlTest, AnswersAreMatchedByIdAndPeer)
{
    b.mode = Side::Mode::drop;
    const Future<std::optional<Json>> request = ask();
    settle();
    const QString id = idOf(a.sent.back());
    // Stamps the waiting id into both places of an otherwise freely chosen response, so each case
    // differs only in the part under test.
    const auto response = [&id](Json control) {
        control["id"] = json::fromString(id);
        return Json{{"type", "pong"}, {"payload", {{"timestamp", json::fromString(id)}}}, {"fastLane", control}};
    };

    // Another peer's answer to B's request id is consumed and ignored.
    EXPECT_TRUE(a.control->receive(QStringLiteral("c"), response({{"version", 1}, {"kind", "response"}, {"body", {{"x", 1}}}})));
    settle();
    EXPECT_EQ(outcome(request), QStringLiteral("pending"));
    // Not transfer control: another version, an id of another form.
    EXPECT_FALSE(a.control->receive(b.id, response({{"version", 2}, {"kind", "response"}, {"body", Json::object()}})));
    Json badId = response({{"version", 1}, {"kind", "response"}, {"body", Json::object()}});
    // Still 24 characters, but the last one is not allowed in an id, so the form check has to look
    // at more than the length.
    badId["fastLane"]["id"] = id.left(23).toStdString() + "=";
    EXPECT_FALSE(a.control->receive(b.id, badId));
    // A response without a keyed-map body leaves the request waiting.
    EXPECT_TRUE(a.control->receive(b.id, response({{"version", 1}, {"kind", "response"}, {"body", "x"}})));
    settle();
    EXPECT_EQ(outcome(request), QStringLiteral("pending"));

    EXPECT_TRUE(a.control->receive(b.id, response({{"version", 1}, {"kind", "response"}, {"body", {{"x", 2}}}})));
    settle();
    // The value 2 comes from B. The earlier answer with 1 from the other peer left nothing behind.
    EXPECT_EQ(request.result(), Json({{"x", 2}}));
}

// A delay is honoured only as an integer from 0 to 60000 ms. Anything else is treated as if it
// were absent, and the body then counts as a normal answer.
TEST_F(PrivateTransferControlTest, ARetryAfterOutsideItsRangeIsIgnoredForTheBody)
{
    struct Case {
        const char *name;
        Json retryAfterMs;
        QString outcome;
        // -1 is what throttledFor() returns for a request that was not throttled.
        Micros throttledFor;
    };
    // Both limits appear with their neighbours: -1 and 60001 are ignored, 0 and 60000 are taken.
    // The value 5.0 is in range but is a floating-point number, so it is ignored as well.
    const std::vector<Case> cases = {
        {"60001", 60'001, QStringLiteral("answered"), Micros(-1)},
        {"-1", -1, QStringLiteral("answered"), Micros(-1)},
        {"a fraction", 5.0, QStringLiteral("answered"), Micros(-1)},
        {"60000", 60'000, QStringLiteral("Private transfer control throttled"), 60s},
        {"0", 0, QStringLiteral("Private transfer control throttled"), 0s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        b.answer = {};
        b.mode = Side::Mode::drop;
        // A peer of its own for each case keeps the rate windows apart. The answer has to come
        // from the same name to match.
        const QString peer = QString::fromLatin1(c.name);
        const Future<std::optional<Json>> request = share(a.control->request(peer, QStringLiteral("m"), Json::object()));
        settle();
        const QString id = idOf(a.sent.back());
        const Json answer{{"type", "pong"},
                          {"payload", {{"timestamp", json::fromString(id)}}},
                          {"fastLane",
                           {{"id", json::fromString(id)},
                            {"version", 1},
                            {"kind", "response"},
                            {"body", {{"used", true}}},
                            {"retryAfterMs", c.retryAfterMs}}}};
        EXPECT_TRUE(a.control->receive(peer, answer));
        settle();
        EXPECT_EQ(outcome(request), c.outcome);
        EXPECT_EQ(throttledFor(request), c.throttledFor);
        if (c.outcome == QLatin1String("answered")) {
            // The body is delivered unchanged, although the unusable delay stood beside it.
            EXPECT_EQ(request.result(), Json({{"used", true}}));
        }
    }
}

TEST_F(PrivateTransferControlTest, AMethodOfSixtyFiveCharactersIsConsumedButNeverAnswered)
{
    // Consumed, so no one else handles it, but without handler call, answer or error.
    EXPECT_TRUE(b.control->receive(a.id, requestFrom(numberedId(1), QString(65, QLatin1Char('m')))));
    settle();
    EXPECT_TRUE(b.asked.empty());
    EXPECT_TRUE(b.sent.empty());

    // 64 characters is the longest method that is accepted. The new id matters, as the old one
    // could pass for a repeat.
    EXPECT_TRUE(b.control->receive(a.id, requestFrom(numberedId(2), QString(64, QLatin1Char('m')))));
    settle();
    EXPECT_EQ(b.asked.size(), 1u);
    EXPECT_EQ(b.sent.size(), 1u);
    // A ping with no transfer control is no concern of the control.
    EXPECT_FALSE(b.control->receive(a.id, Json{{"type", "ping"}, {"payload", {{"timestamp", 1}}}}));
}

TEST_F(PrivateTransferControlTest, EnvelopesAreBoundedInSize)
{
    // The text alone already exceeds what an envelope may hold, so the request fails before
    // anything is sent.
    const Future<std::optional<Json>> tooLarge = ask(QStringLiteral("m"), Json{{"text", std::string(6'200, 'x')}});
    settle();
    EXPECT_EQ(outcome(tooLarge), QStringLiteral("Oversized private transfer control"));
    EXPECT_TRUE(a.sent.empty());

    // An oversized incoming request is consumed without effect.
    Json request = requestFrom(numberedId(1));
    request["fastLane"]["body"]["text"] = std::string(6'200, 'x');
    // True although the request has no effect: it is recognised as transfer control and must not
    // reach another handler.
    EXPECT_TRUE(b.control->receive(a.id, request));
    settle();
    EXPECT_TRUE(b.asked.empty());

    // An answer that does not fit fails the answering, which is reported; the asker times out.
    b.answer = [](QString, Json) -> QCoro::Task<std::optional<Json>> {
        co_return Json{{"text", std::string(6'200, 'x')}};
    };
    const Future<std::optional<Json>> unanswered = ask();
    settle();
    // The error surfaces on the answering side only. Nothing goes back to A, which learns of it
    // just through the time-out.
    EXPECT_EQ(b.errors, std::vector<QString>{QStringLiteral("Oversized private transfer control")});
    time.advance(10s);
    EXPECT_EQ(outcome(unanswered), QStringLiteral("Private transfer control timed out"));
}

TEST_F(PrivateTransferControlTest, ASendFailureEndsTheRequestAtOnceAndAHandlerFailureIsReported)
{
    a.mode = Side::Mode::fail;
    const Future<std::optional<Json>> failed = ask();
    settle();
    // No time has passed: the asker gets the sender's own error at once and does not wait out the
    // 10 s.
    EXPECT_EQ(outcome(failed), QStringLiteral("Peer disconnected"));

    a.mode = Side::Mode::deliver;
    b.answer = [](QString, Json) -> QCoro::Task<std::optional<Json>> {
        raise<StateError>("Handler broke");
        // Never reached, but it makes the lambda a coroutine, so the error comes out of the
        // awaited task and not out of the call.
        co_return std::nullopt;
    };
    // The earlier failed send does not block the control; this request goes out normally.
    const Future<std::optional<Json>> unanswered = ask();
    settle();
    EXPECT_EQ(b.errors, std::vector<QString>{QStringLiteral("Handler broke")});
    // A failed handler sends no error to the peer, so the asker can only time out.
    EXPECT_TRUE(b.sent.empty());
    time.advance(10s);
    EXPECT_EQ(outcome(unanswered), QStringLiteral("Private transfer control timed out"));
}

// Eligibility is checked on both ways: before sending and on arrival. Each control asks its own
// callback, so the two halves of the test switch off one side each.
TEST_F(PrivateTransferControlTest, AnIneligiblePeerIsNeitherAskedNorHeard)
{
    a.eligible = false;
    const Future<std::optional<Json>> request = ask();
    settle();
    EXPECT_EQ(outcome(request), QStringLiteral("Private transfer control unavailable"));
    EXPECT_TRUE(a.sent.empty());

    b.eligible = false;
    // False, unlike an oversized or overlong request: the envelope of an ineligible peer is left
    // to the caller.
    EXPECT_FALSE(b.control->receive(a.id, requestFrom(numberedId(1))));
    settle();
    EXPECT_TRUE(b.asked.empty());
}

TEST_F(PrivateTransferControlTest, ClosingFailsWaitingRequestsAndWaitsForAnswersInProgress)
{
    Completer<std::optional<Json>> release;
    b.answer = [release](QString, Json) -> QCoro::Task<std::optional<Json>> {
        co_return co_await release.future();
    };
    const Future<std::optional<Json>> waiting = ask();
    settle();
    // The handler must already be waiting here, or B's close below would have no answer in
    // progress to wait for.
    ASSERT_EQ(b.asked.size(), 1u);

    a.control->beginClose();
    settle();
    // Requests that were waiting fail as closed, while one made after the close fails as
    // unavailable, the same message an ineligible peer gives.
    EXPECT_EQ(outcome(waiting), QStringLiteral("Private control closed"));
    EXPECT_TRUE(a.control->isClosed());
    // Looked at without settle(), so a closed control has to refuse within the call itself.
    EXPECT_EQ(outcome(ask()), QStringLiteral("Private transfer control unavailable"));
    EXPECT_FALSE(a.control->receive(b.id, requestFrom(numberedId(1))));

    // B's close waits for the answer it is preparing, which it then does not send.
    const Future<void> closing = share(b.control->close());
    settle();
    // Closing stays open as long as the handler is suspended; only completing release lets it
    // finish.
    EXPECT_FALSE(closing.isReady());
    release.complete(Json::object());
    settle();
    EXPECT_TRUE(closing.isReady());
    EXPECT_FALSE(closing.hasError());
    // The handler did finish, but its answer is discarded because B was closing by then.
    EXPECT_TRUE(b.sent.empty());
}

} // namespace
} // namespace wendl
