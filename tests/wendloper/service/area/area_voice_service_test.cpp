// The area voice service over a real store on its own database file: listening scopes pulling
// clips from a holder over an in-process link, publishing, claims, erasures, and losing the
// permission or the account, on the manual clock.

#include "area_voice_devices.h"

#include "service/area/area_voice_service.h"
#include "service/messaging/message_history_guards.h"

#include "core/json.h"

#include <QProperty>
#include <QSet>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// Drives one device's area voice service against a bare transfer on a second device. The service
// gets its collaborators as lambdas over the fixture's state, so a test steers it by assigning
// properties such as permitted, account or posts and then settling to let the reaction run. Clips
// are requested on a listening scope and come back as futures, which answer() turns into a word.
// Controls stay in the air until pump() delivers them, so a test can inspect or stop a download
// before the holder has replied.
QByteArray bytesOf(const wendl::TalkieClip &clip)
{
    return clip ? QByteArray(clip->content().data(), clip->content().size()) : QByteArray();
}

class AreaVoiceServiceTest : public VoiceDevicesTest {
protected:
    // Both are references into the base's list, which keeps its elements in place, so a device
    // added later leaves them valid.
    VoiceDevice &holder = device("holder");
    VoiceDevice &me = device("me");
    MessageHistoryGuards guards;
    QProperty<bool> permitted{true};
    QProperty<bool> canPublish{true};
    // Equal to me.account(), the device's name plus ":account". Clips a test admits through
    // me.bind() are bound to that account, so the service finds them only under the same one.
    QProperty<QString> account{QStringLiteral("me:account")};
    QProperty<QList<wendl::AreaPost>> posts;
    QProperty<QSet<QString>> flagged;
    std::set<QString> own;
    std::vector<QString> errors;
    std::optional<AreaVoiceAttachment> attachment;
    std::function<void(const wendl::AreaPost &)> newPost;
    int publications = 0;
    std::optional<wendl::Completer<void>> publishGate;
    std::shared_ptr<AreaVoiceService> voice;
    std::vector<QString> announced;

    AreaVoiceServiceTest()
    {
        connect(me, holder, "lan:1");
        // The device's own transfer makes way for the service's, which works over the same links.
        // me.service stays open, as the service under test keeps its clips in that database.
        run(me.transfer->close());
        me.transfer.reset();
        voice = make();
        run(voice->ready());
    }
    ~AreaVoiceServiceTest() override
    {
        // The service closes while the fixture members its callbacks read still exist; the base
        // destroys the devices only after those are gone. me.transfer may be the service's own
        // since pump(), and dropping it keeps ~VoiceDevice from closing it again.
        if (voice) {
            run(voice->onClose());
        }
        me.transfer.reset();
    }

    std::shared_ptr<AreaVoiceService> make()
    {
        // Each collaborator reads the fixture when called, so a test changes an answer without
        // building a new service. A post is live while its deadline lies after now: at the
        // deadline itself it no longer is.
        auto made = std::make_shared<AreaVoiceService>(AreaVoiceService::Collaborators{
            *me.service,
            [this] { return account.value(); },
            [this] { return permitted.value(); },
            [this] { return canPublish.value(); },
            [this] { return posts.value(); },
            [this](const wendl::AreaPost &post) { return post.localDeadline() > time.now(); },
            [this](const wendl::AreaPost &post) { return own.count(post.id()) > 0; },
            [this](const wendl::AreaPost &post) { return !flagged.value().contains(post.id()); },
            [this] { return me.links(); },
            [this](QString id, QString text, wendl::AreaVoiceDescriptor descriptor,
                   AreaVoiceService::SignedFrame frame, std::function<bool()> purpose) {
                return publishOnce(std::move(id), std::move(text), std::move(descriptor), std::move(frame),
                                   std::move(purpose));
            },
            guards,
            [this] { return time.now(); },
            time,
            [this](std::exception_ptr error) { errors.push_back(wendl::test::errorText(error)); },
            [this](AreaVoiceAttachment given) -> AreaVoiceService::Detach {
                // One attachment at a time: a second service can attach only after the first has
                // run the function returned below.
                if (attachment) {
                    wendl::raise<wendl::StateError>("Public voice already attached");
                }
                attachment = std::move(given);
                return [this] { attachment.reset(); };
            },
            [this](std::function<void(const wendl::AreaPost &)> listener) { newPost = std::move(listener); },
            [this](ReactiveEffect &effect) {
                // Only these four wake the service. A change to flagged or own goes unnoticed
                // until the service next asks about a post.
                effect.follow(QBindable<bool>(&permitted));
                effect.follow(QBindable<bool>(&canPublish));
                effect.follow(QBindable<QString>(&account));
                effect.follow(QBindable<QList<wendl::AreaPost>>(&posts));
            },
        });
        // Qualified because plain connect() is the base's method that links two devices.
        QObject::connect(made.get(), &AreaVoiceService::readyClips,
                         [this](const wendl::AreaPost &post) { announced.push_back(post.id()); });
        return made;
    }

    // Plays the publisher for the service: counts the call, waits at the gate if there is one,
    // builds the post under the id it was given and hands back the envelope through frame.
    QCoro::Task<wendl::AreaPost> publishOnce(QString id, QString text, wendl::AreaVoiceDescriptor descriptor,
                                             AreaVoiceService::SignedFrame frame, std::function<bool()> purpose)
    {
        ++publications;
        if (publishGate) {
            co_await publishGate->future().settled();
        }
        // Asked after the gate, so a send whose purpose lapsed during the wait raises here instead
        // of publishing. The call has been counted by then.
        if (!purpose()) {
            wendl::raise<wendl::StateError>("Public voice publication unavailable");
        }
        wendl::AreaPostContent content = author.content(id);
        content.text = text;
        content.voice = descriptor;
        const wendl::Json body = wendl::AreaPost::originalBody(content);
        const wendl::AreaPost post = VoiceAuthor::post(body, time.now(), seconds(3600));
        wendl::Json envelope = wendl::test::meshEnvelope(*author.identity, body);
        // Set on the finished envelope, so the deadline stands beside the body and not in it.
        envelope["_localDeadline"] = wendl::json::fromString(post.localDeadline().toIsoUtc());
        // The order matters: retain() assigns posts, which wakes the service's effect, and by then
        // the frame has been handed over and own knows the id.
        co_await frame(id, wendl::json::writeString(envelope));
        own.insert(id);
        retain(post);
        co_return post;
    }

    void retain(const wendl::AreaPost &post)
    {
        // Changed on a copy and assigned once. A post retained again moves to the end of the list,
        // and the service never sees it missing in between.
        QList<wendl::AreaPost> list = posts.value();
        list.removeIf([&post](const wendl::AreaPost &each) { return each.id() == post.id(); });
        list.push_back(post);
        posts = list;
    }
    void forget(const wendl::AreaPost &post)
    {
        QList<wendl::AreaPost> list = posts.value();
        list.removeIf([&post](const wendl::AreaPost &each) { return each.id() == post.id(); });
        posts = list;
    }
    // A post the holder holds and this device retains.
    wendl::AreaPost held()
    {
        // Each call gives a post with a new id over the same clip, since content() draws a new
        // token when it gets none.
        const wendl::AreaPost post = publish(&holder);
        retain(post);
        return post;
    }
    // Hands what is in the air to its receivers, this device's to the service's transfer.
    void pump()
    {
        // Fetched on every call, because an erasure or a new make() gives the service another
        // transfer, while deliver() hands controls to whatever me.transfer holds.
        me.transfer = voice->transfer();
        deliver();
    }
    std::shared_ptr<AreaVoiceListeningScope> front(bool autoplay = true)
    {
        // A scope is ready for requests once its context is on; context(false) later makes it
        // leave them with nothing.
        std::shared_ptr<AreaVoiceListeningScope> scope = voice->listen(autoplay);
        scope->context(true);
        return scope;
    }
    // "unanswered", the error, "none", "clip" for the author's clip, else the size of another.
    std::string answer(const wendl::Future<wendl::TalkieClip> &future) const
    {
        if (!future.isReady()) {
            return "unanswered";
        }
        if (future.hasError()) {
            return wendl::test::errorText(future.error()).toStdString();
        }
        const QByteArray bytes = bytesOf(future.result());
        // No bytes covers the null clip, as bytesOf() returns an empty array for it. The
        // comparison is by content, so a different clip of the author's size reads "other 262144".
        return bytes.isEmpty() ? "none" : bytes == author.bytes() ? "clip" : "other " + std::to_string(bytes.size());
    }
    bool holds(VoiceDevice &device, const wendl::AreaPost &post) { return storedClip(device, post) == author.bytes(); }
    // A new object on each call. Behind a pointer to void the 0 cannot be read, so two keys differ
    // by their pointer alone.
    std::shared_ptr<const void> key() { return std::make_shared<const int>(0); }
    int queries() const
    {
        int count = 0;
        for (const VoiceWire *wire : me.wires) {
            // The log is written when a control is sent, so a query counts even while it is still
            // in the air.
            for (const auto &[at, control] : wire->sent) {
                count += control.action() == wendl::AreaVoiceAction::query ? 1 : 0;
            }
        }
        return count;
    }
};

TEST_F(AreaVoiceServiceTest, AWholeStoredClipIsAnsweredAtOnceWithoutAQuery)
{
    const wendl::AreaPost post = publish(&me);
    retain(post);
    EXPECT_TRUE(voice->available());
    const std::shared_ptr<AreaVoiceListeningScope> scope = front();

    // No pump() follows, so nothing from the holder can reach this device and the answer must come
    // from its own store.
    const wendl::Future<wendl::TalkieClip> clip = scope->request(post);
    wendl::test::settle();
    EXPECT_EQ(answer(clip), "clip");
    EXPECT_EQ(queries(), 0);
    EXPECT_EQ(voice->downloads(), 0);
}

TEST_F(AreaVoiceServiceTest, TwoScopesShareOneDownloadThatGoesOnWhileOneWantsIt)
{
    const wendl::AreaPost post = held();
    const std::shared_ptr<AreaVoiceListeningScope> a = front(false);
    const std::shared_ptr<AreaVoiceListeningScope> b = front(false);
    const wendl::Future<wendl::TalkieClip> first = a->request(post);
    const wendl::Future<wendl::TalkieClip> second = b->request(post);
    wendl::test::settle();
    EXPECT_EQ(voice->downloads(), 1);
    EXPECT_EQ(queries(), 1);

    // The query is still in the air, so the first scope leaves in the middle of the shared
    // download and not after it.
    a->context(false);
    wendl::test::settle();
    EXPECT_EQ(answer(first), "none") << "the scope that left gets nothing";
    EXPECT_EQ(voice->downloads(), 1);
    pump();
    EXPECT_EQ(answer(second), "clip");
    EXPECT_TRUE(announced.empty()) << "no scope plays automatically";
    EXPECT_TRUE(holds(me, post));
    EXPECT_EQ(voice->downloads(), 0);

    // The received clip is claimed for playback once; a post no longer retained not at all.
    EXPECT_TRUE(run(voice->claim(post.id(), {})));
    EXPECT_FALSE(run(voice->claim(post.id(), {})));
    forget(post);
    EXPECT_FALSE(run(voice->claim(post.id(), {})));
    EXPECT_FALSE(run(voice->read(post.id())));
}

TEST_F(AreaVoiceServiceTest, WhenBothScopesLeaveTheDownloadStopsAndBothGetNothing)
{
    const wendl::AreaPost post = held();
    const std::shared_ptr<AreaVoiceListeningScope> a = front(false);
    const std::shared_ptr<AreaVoiceListeningScope> b = front(false);
    const wendl::Future<wendl::TalkieClip> first = a->request(post);
    const wendl::Future<wendl::TalkieClip> second = b->request(post);
    wendl::test::settle();
    // One scope turns its context off and the other closes: either way counts as leaving.
    a->context(false);
    b->close();
    wendl::test::settle();
    EXPECT_EQ(answer(first), "none");
    EXPECT_EQ(answer(second), "none");
    EXPECT_EQ(voice->downloads(), 0);
    // The query sent before the stop is still in the air. This delivers it, and anything the
    // holder sends in reply meets a download that has ended.
    pump();
    EXPECT_FALSE(holds(me, post)) << "nothing was pulled after the stop";
}

TEST_F(AreaVoiceServiceTest, AThirdPostWaitsForADownloadSlot)
{
    const wendl::AreaPost one = held();
    const wendl::AreaPost two = held();
    const wendl::AreaPost three = held();
    const std::shared_ptr<AreaVoiceListeningScope> scope = front();
    const wendl::Future<wendl::TalkieClip> a = scope->request(one);
    const wendl::Future<wendl::TalkieClip> b = scope->request(two);
    const wendl::Future<wendl::TalkieClip> c = scope->request(three);
    wendl::test::settle();
    EXPECT_EQ(voice->downloads(), 2);
    EXPECT_EQ(queries(), 2) << "the third post is queued, not queried";

    // The holder offers two posts per link at a time; the third is offered once those lapse.
    for (int i = 0; i < 60 && !c.isReady(); ++i) {
        pump();
        time.advance(seconds(1));
        // The holder's bare transfer moves on only when ticked. The service was given the clock
        // itself, so the loop does not tick it. Sixty passes bound the wait, and a stalled
        // download then fails the checks below.
        run(holder.transfer->tick());
    }
    EXPECT_EQ(answer(a), "clip");
    EXPECT_EQ(answer(b), "clip");
    EXPECT_EQ(answer(c), "clip");
    // One query per post is the least; a repeated one is allowed, so the count is not fixed at
    // three.
    EXPECT_GE(queries(), 3);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
}

TEST_F(AreaVoiceServiceTest, NewVoicePostsAreFetchedForAutoplayScopesOnlyAndAnnouncedOnce)
{
    const std::shared_ptr<AreaVoiceListeningScope> listener = front(true);
    const std::shared_ptr<AreaVoiceListeningScope> preview = front(false);
    const wendl::AreaPost post = held();
    const wendl::AreaPost mine = held();
    own.insert(mine.id());
    const wendl::AreaPost hidden = held();
    flagged = QSet<QString>{hidden.id()};
    ASSERT_TRUE(newPost);

    newPost(mine);
    newPost(hidden);
    wendl::test::settle();
    // The third post, neither own nor flagged, is retained by now too, so the zero also shows that
    // retaining a post starts no fetch without newPost().
    EXPECT_EQ(voice->downloads(), 0) << "own and flagged posts are not fetched on their own";

    newPost(post);
    wendl::test::settle();
    EXPECT_EQ(voice->downloads(), 1);
    pump();
    EXPECT_EQ(announced, std::vector<QString>{post.id()});

    // A clip fetched for a scope without autoplay is never announced.
    const wendl::AreaPost asked = held();
    // The autoplay scope is still open, but this post never goes through newPost(), so preview
    // alone wants it.
    const wendl::Future<wendl::TalkieClip> clip = preview->request(asked);
    pump();
    EXPECT_EQ(answer(clip), "clip");
    EXPECT_EQ(announced, std::vector<QString>{post.id()});
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
}

TEST_F(AreaVoiceServiceTest, ScopesAndRequestsAreBounded)
{
    std::vector<std::shared_ptr<AreaVoiceListeningScope>> scopes;
    for (int i = 0; i < AreaVoiceService::maxScopes; ++i) {
        scopes.push_back(voice->listen());
    }
    expectError<wendl::StateError>([&] { voice->listen(); }, QStringLiteral("Public voice listener unavailable"));
    // Closing a scope frees its place at once: the next listen() succeeds without settling in
    // between.
    scopes.back()->close();
    scopes.back() = voice->listen();
    for (std::shared_ptr<AreaVoiceListeningScope> &scope : scopes) {
        scope->close();
    }

    const std::shared_ptr<AreaVoiceListeningScope> scope = front();
    std::vector<wendl::Future<wendl::TalkieClip>> pending;
    for (int i = 0; i < AreaVoiceService::maxRequests; ++i) {
        // Published with no holder, so no device has the clip and each request stays in flight to
        // fill the limit.
        const wendl::AreaPost post = publish(nullptr);
        retain(post);
        pending.push_back(scope->request(post));
    }
    wendl::test::settle();
    EXPECT_EQ(voice->requestsInFlight(), AreaVoiceService::maxRequests);
    const wendl::AreaPost extra = publish(nullptr);
    retain(extra);
    const wendl::Future<wendl::TalkieClip> refused = scope->request(extra);
    // Checked without settling: the refusal is already in the future that request() returns.
    ASSERT_TRUE(refused.isReady());
    EXPECT_EQ(answer(refused), "IncomingFileCapacityReached: Incoming file capacity reached");
    scope->context(false);
    wendl::test::settle();
    EXPECT_EQ(voice->requestsInFlight(), 0) << "every request answered nothing";
}

TEST_F(AreaVoiceServiceTest, SendPublishesOncePerKeyAndRefusesAChangedCapture)
{
    const std::shared_ptr<const void> source = key();
    const wendl::AreaPost first = run(voice->send(source, QStringLiteral("hello"), author.clip, {}));
    const wendl::AreaPost again = run(voice->send(source, QStringLiteral("hello"), author.clip, {}));
    EXPECT_EQ(first.id(), again.id());
    // Answering the kept post leaves it kept, however often it is asked for.
    const wendl::AreaPost kept = run(voice->send(source, QStringLiteral("hello"), author.clip, {}));
    EXPECT_EQ(kept.id(), first.id());
    EXPECT_EQ(kept.text(), first.text());
    EXPECT_EQ(publications, 1);
    EXPECT_EQ(first.id().size(), 24);
    EXPECT_TRUE(holds(me, first)) << "the clip is the post's local source";

    // The key is tied to both parts of the capture. First the clip alone changes, then the text
    // alone, and each is refused.
    const wendl::TalkieClip other = wendl::test::aacVectorClip(QStringLiteral("mono_44100.m4a"));
    expectError<wendl::StateError>([&] { run(voice->send(source, QStringLiteral("hello"), other, {})); },
                QStringLiteral("Changed public capture"));
    expectError<wendl::StateError>([&] { run(voice->send(source, QStringLiteral("other"), author.clip, {})); },
                QStringLiteral("Changed public capture"));
    expectError<wendl::StateError>([&] { run(voice->send(key(), QStringLiteral("hello"), author.clip, [] { return false; })); },
                QStringLiteral("Public voice source unavailable"));

    // Two publications in flight leave no room for a third key.
    publishGate.emplace();
    // share() lets both sends run without waiting for them, and the gate holds each inside
    // publishOnce(), already counted.
    const wendl::Future<wendl::AreaPost> a = wendl::share(voice->send(key(), QStringLiteral("a"), author.clip, {}));
    const wendl::Future<wendl::AreaPost> b = wendl::share(voice->send(key(), QStringLiteral("b"), author.clip, {}));
    wendl::test::settle();
    const wendl::Future<wendl::AreaPost> third = wendl::share(voice->send(key(), QStringLiteral("c"), author.clip, {}));
    wendl::test::settle();
    ASSERT_TRUE(third.hasError());
    EXPECT_EQ(wendl::test::errorText(third.error()),
              QStringLiteral("IncomingFileCapacityReached: Incoming file capacity reached"));
    // Opened before run(a), which would otherwise wait for a gate that nothing opens.
    publishGate->complete();
    run(a);
    run(b);
    // One for "hello" plus one each for a and b. The changed captures, the send without a purpose
    // and the third key were all refused before reaching publishOnce().
    EXPECT_EQ(publications, 3);
}

TEST_F(AreaVoiceServiceTest, LosingThePermissionEndsDownloadsAndOldSources)
{
    const std::shared_ptr<const void> source = key();
    run(voice->send(source, QStringLiteral("hello"), author.clip, {}));
    const wendl::AreaPost post = held();
    const std::shared_ptr<AreaVoiceListeningScope> scope = front();
    const wendl::Future<wendl::TalkieClip> pending = scope->request(post);
    wendl::test::settle();
    ASSERT_EQ(voice->downloads(), 1);

    permitted = false;
    wendl::test::settle();
    EXPECT_FALSE(voice->available());
    EXPECT_EQ(answer(pending), "none");
    EXPECT_EQ(voice->downloads(), 0);
    // Delivers the query left in the air from before the loss; the clip must still not arrive.
    pump();
    EXPECT_FALSE(holds(me, post));

    permitted = true;
    wendl::test::settle();
    EXPECT_TRUE(voice->available());
    // The same scope works again once the permission is back; it need not be reopened.
    const wendl::Future<wendl::TalkieClip> again = scope->request(post);
    pump();
    EXPECT_EQ(answer(again), "clip");
    // With the permission kept throughout, this key would answer with its earlier post. The loss
    // ended it for good, even though the text and clip are unchanged.
    expectError<wendl::StateError>([&] { run(voice->send(source, QStringLiteral("hello"), author.clip, {})); },
                QStringLiteral("Public voice source unavailable"));
}

TEST_F(AreaVoiceServiceTest, ANewAccountEndsAreaVoiceForTheService)
{
    ASSERT_TRUE(attachment);
    EXPECT_TRUE(attachment->enabled());
    account = QStringLiteral("me:replaced");
    wendl::test::settle();
    EXPECT_FALSE(voice->available());
    EXPECT_FALSE(attachment->enabled());
    // A scope can still be opened under the replaced account; it is the request that comes back
    // with nothing.
    const std::shared_ptr<AreaVoiceListeningScope> scope = front();
    const wendl::Future<wendl::TalkieClip> clip = scope->request(held());
    wendl::test::settle();
    EXPECT_EQ(answer(clip), "none");
}

TEST_F(AreaVoiceServiceTest, APostThatLeavesAndReturnsStartsAfresh)
{
    const wendl::AreaPost post = held();
    const std::shared_ptr<AreaVoiceListeningScope> scope = front();
    const wendl::Future<wendl::TalkieClip> before = scope->request(post);
    wendl::test::settle();
    forget(post);
    wendl::test::settle();
    EXPECT_EQ(answer(before), "none");
    pump();
    EXPECT_FALSE(holds(me, post)) << "the earlier pull's blocks are refused";

    // The same post under the same id: the ended pull must not stand in the way of a new one.
    retain(post);
    const wendl::Future<wendl::TalkieClip> after = scope->request(post);
    pump();
    EXPECT_EQ(answer(after), "clip");
}

TEST_F(AreaVoiceServiceTest, ErasingThePublicHistoryRetiresClipsAcrossARestart)
{
    const wendl::AreaPost kept = publish(&me);
    retain(kept);
    const wendl::AreaPost post = held();
    const std::shared_ptr<AreaVoiceListeningScope> scope = front();
    const wendl::Future<wendl::TalkieClip> pending = scope->request(post);
    wendl::test::settle();
    // Holding the old transfer keeps its address in use, so the comparison below cannot be fooled
    // by a new one placed there.
    const std::shared_ptr<wendl::AreaVoiceTransfer> before = voice->transfer();
    ASSERT_TRUE(attachment);
    ASSERT_EQ(voice->downloads(), 1);

    // Starts as true, so the check also fails if the guarded action never runs.
    bool availableMeanwhile = true;
    run(attachment->guarded([this, &availableMeanwhile]() -> QCoro::Task<> {
        availableMeanwhile = voice->available();
        co_return;
    }));
    EXPECT_FALSE(availableMeanwhile);
    wendl::test::settle();
    EXPECT_EQ(voice->downloads(), 0);
    EXPECT_EQ(voice->requestsInFlight(), 0);
    EXPECT_EQ(answer(pending), "none");
    EXPECT_TRUE(voice->available());
    EXPECT_NE(voice->transfer(), before) << "a new transfer after the erasure";
    EXPECT_TRUE(before->closed());

    // The retired clip is neither served to a peer nor pulled again.
    VoiceDevice &peer = device("peer");
    connect(peer, me, "lan:2");
    // Added by hand, because publish() told only the devices that existed at the time, and peer
    // came later.
    peer.posts.insert_or_assign(kept.id(), kept);
    run(peer.transfer->download(kept, {}));
    pump();
    EXPECT_FALSE(holds(peer, kept));
    // kept is still in posts, so the empty answer comes from the erasure and not from the post
    // having left.
    const wendl::Future<wendl::TalkieClip> again = scope->request(kept);
    pump();
    EXPECT_EQ(answer(again), "none");

    // Also after a restart over the same file.
    run(voice->onClose());
    voice = make();
    run(voice->ready());
    // The earlier scope belongs to the closed service, so the new one needs its own.
    const std::shared_ptr<AreaVoiceListeningScope> next = front();
    const wendl::Future<wendl::TalkieClip> restarted = next->request(kept);
    pump();
    EXPECT_EQ(answer(restarted), "none");
    EXPECT_FALSE(run(voice->read(kept.id())));
}

} // namespace
