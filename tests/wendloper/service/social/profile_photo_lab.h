#pragma once

// Two photo networks, "a" and "b", over in-memory links on one manual clock. Each control crosses
// as its frame (encoded, parsed, read back), and a per-direction rule can deliver it, hold it
// until release(), drop it or fail its send. Each side serves the photo source the test sets.

#include "service/social/profile_photo_network.h"

#include "codec/binary_codec.h"
#include "core/microtask_queue.h"
#include "core/time_source.h"

#include <QCoroTask>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace wendloper::test {

class ProfilePhotoLab {
public:
    enum class Delivery { deliver, hold, drop, fail };
    enum Side { a = 0, b = 1 };

    struct End {
        std::shared_ptr<ProfilePhotoNetwork> network;
        ProfilePhotoLinkPtr link; // towards the other side
        ProfilePhotoSourcePtr source;
        bool linkCurrent = true;
        // Decides what happens to each control this side sends; a held send stays pending until
        // release().
        std::function<Delivery(const wendl::ProfilePhotoControl &)> rule;
        // Rewrites a control on its way (a forger in the middle); none: as sent.
        std::function<wendl::ProfilePhotoControl(wendl::ProfilePhotoControl)> tamper;
        std::vector<wendl::ProfilePhotoControl> sent;
    };

    explicit ProfilePhotoLab(ProfilePhotoPurpose purpose = ProfilePhotoPurpose::consentedContact)
    {
        for (const Side side : {a, b}) {
            End &end = ends_[side];
            ProfilePhotoNetwork::Sources sources;
            const auto serve = [this, side](const ProfilePhotoLink &) { return ends_[side].source; };
            sources.consentedContact = serve;
            sources.waveRequest = serve;
            sources.publicProfile = serve;
            end.network = std::make_shared<ProfilePhotoNetwork>([this] { return now(); }, time, sources);
            end.link = std::make_shared<ProfilePhotoLink>(
                side == a ? QStringLiteral("b") : QStringLiteral("a"), scope_, purpose, nullptr,
                [this, side] { return ends_[side].linkCurrent; },
                [this, side](wendl::ProfilePhotoControl control, std::function<bool()> stillValid) {
                    return carry(this, side, std::move(control), std::move(stillValid));
                });
        }
    }
    ~ProfilePhotoLab()
    {
        release();
        for (End &end : ends_) {
            end.network->close();
        }
        wendl::MicrotaskQueue::drain();
    }

    End &operator[](Side side) { return ends_[side]; }
    ProfilePhotoNetwork &network(Side side) { return *ends_[side].network; }

    // Protocol time: the manual clock moved by `shift`, so a test can set it back.
    wendl::Timestamp now() const { return time.now().plusMicros(shift.count()); }

    // Lets the held sends finish and deliver, oldest first.
    void release()
    {
        while (!held_.empty()) {
            wendl::Completer<void> send = held_.front();
            held_.pop_front();
            send.complete();
            wendl::MicrotaskQueue::drain();
        }
    }
    std::size_t heldCount() const { return held_.size(); }

    // Hands a control to one side as if the other had sent it.
    void arrive(Side to, const wendl::ProfilePhotoControl &control)
    {
        const QByteArray bytes = control.encode();
        const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
        const wendl::Json map = wendl::BinaryCodec::decodeMap(frame.payload);
        const auto received = wendl::ProfilePhotoControl::readPayload(map["payload"]);
        if (received) {
            ends_[to].network->receive(ends_[to].link, *received);
        }
    }

    std::size_t sentOf(Side side, wendl::ProfilePhotoMethod method) const
    {
        std::size_t count = 0;
        for (const wendl::ProfilePhotoControl &control : ends_[side].sent) {
            count += control.method() == method;
        }
        return count;
    }

    wendl::ManualTimeSource time;
    wendl::Micros shift{0};

private:
    static QCoro::Task<> carry(ProfilePhotoLab *lab, Side from, wendl::ProfilePhotoControl control,
                               std::function<bool()> stillValid)
    {
        End &end = lab->ends_[from];
        if (!end.linkCurrent || !stillValid()) {
            throw ProfilePhotoCancelled();
        }
        end.sent.push_back(control);
        const Delivery delivery = end.rule ? end.rule(control) : Delivery::deliver;
        const Side to = from == a ? b : a;
        if (end.tamper) {
            control = end.tamper(std::move(control));
        }
        switch (delivery) {
        case Delivery::deliver:
            lab->arrive(to, control);
            break;
        case Delivery::hold: {
            wendl::Completer<void> held;
            lab->held_.push_back(held);
            co_await held.future();
            lab->arrive(to, control);
            break;
        }
        case Delivery::drop:
            break;
        case Delivery::fail:
            wendl::raise<wendl::StateError>("Link send failed");
        }
        co_return;
    }

    std::shared_ptr<const int> scope_ = std::make_shared<int>(0);
    std::array<End, 2> ends_;
    std::deque<wendl::Completer<void>> held_;
};

} // namespace wendloper::test
