#pragma once

#include "service/area/area_voice_binding.h"
#include "service/area/area_voice_store.h"
#include "service/core/app_lifecycle.h"
#include "service/core/reactive_effect.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"
#include "core/timestamp.h"
#include "mesh/area/area_voice.h"
#include "mesh/area/area_voice_link.h"
#include "mesh/area/area_voice_transfer.h"
#include "mesh/area/public_area.h"
#include "talkie/local_aac_clip.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QProperty>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace wendloper {

class AreaVoiceService;
class DatabaseService;
class MessageHistoryGuards;
struct MessageHistoryScope;

// What the service hands to the transport when it attaches: the current transfer engine, whether
// area voice is usable here now, and the guard every erasure of the public history runs through.
struct AreaVoiceAttachment {
    std::function<std::shared_ptr<wendl::AreaVoiceTransfer>()> transfer;
    std::function<bool()> enabled;
    std::function<QCoro::Task<>(std::function<QCoro::Task<>()> erasure)> guarded;
};

// One screen's or controller's interest in public voice clips. It asks only while its screen is
// in the foreground; leaving the foreground drops everything it asked for.
class AreaVoiceListeningScope : public std::enable_shared_from_this<AreaVoiceListeningScope> {
public:
    AreaVoiceListeningScope(AreaVoiceService &service, bool autoplay);
    ~AreaVoiceListeningScope();
    AreaVoiceListeningScope(const AreaVoiceListeningScope &) = delete;
    AreaVoiceListeningScope &operator=(const AreaVoiceListeningScope &) = delete;

    bool autoplay() const { return autoplay_; }
    bool foreground() const { return foreground_; }
    bool isClosed() const { return closed_; }
    std::uint64_t generation() const { return generation_; }

    void context(bool foreground);
    // The post's clip, or none when it cannot be had for this scope now.
    wendl::Future<wendl::TalkieClip> request(wendl::AreaPost post);
    void close();

private:
    friend class AreaVoiceService;

    QPointer<AreaVoiceService> service_;
    bool autoplay_;
    bool foreground_ = false;
    bool closed_ = false;
    std::uint64_t generation_ = 0;
};

// The application service of public voice notes: owns the clip store and the transfer engine,
// decides which posts' clips may be kept, served, pulled and played, runs the listening scopes and
// publishes the user's own clips.
class AreaVoiceService final : public AppLifecycle {
    Q_OBJECT

public:
    static constexpr int maxScopes = 128;
    static constexpr int maxRequests = 128;
    static constexpr int maxDownloads = 2;
    static constexpr int maxSources = 128;
    static constexpr int maxPublications = 2;
    static constexpr wendl::Micros tickInterval{1'000'000};
    static constexpr wendl::Micros unpublishedSourceLifetime{10'800'000'000};

    using SignedFrame = std::function<QCoro::Task<>(QString postId, QString frame)>;
    using PublishOnce = std::function<QCoro::Task<wendl::AreaPost>(
        QString postId, QString text, wendl::AreaVoiceDescriptor descriptor, SignedFrame signedFrame,
        std::function<bool()> purpose)>;
    using PostTest = std::function<bool(const wendl::AreaPost &)>;
    using Detach = std::function<void()>;

    struct Collaborators {
        DatabaseService &database;
        std::function<QString()> account;
        std::function<bool()> permitted;
        std::function<bool()> canPublish;
        // The retained public posts.
        std::function<QList<wendl::AreaPost>()> posts;
        PostTest mayUse;
        PostTest isOwn;
        PostTest visible;
        std::function<std::vector<wendl::AreaVoiceLink>()> links;
        PublishOnce publishOnce;
        MessageHistoryGuards &guards;
        // The protocol clock.
        std::function<wendl::Timestamp()> now;
        // Runs the one-second maintenance.
        wendl::TimeSource &time;
        std::function<void(std::exception_ptr)> onError;
        // StateError "Public voice already attached" when the transport has an endpoint.
        std::function<Detach(AreaVoiceAttachment)> attach;
        // Subscribes to the transport's new voice posts for the transport's lifetime.
        std::function<void(std::function<void(const wendl::AreaPost &)>)> listenNewPosts;
        // Makes the effect follow the sources of `permitted`, `account`, `canPublish` and `posts`;
        // what it does not follow is caught by the maintenance pass.
        std::function<void(ReactiveEffect &)> follow;
    };

    explicit AreaVoiceService(Collaborators collaborators);
    ~AreaVoiceService() override;

    // Completes once started; a failed start is tried again by the next read.
    wendl::Future<void> ready();
    bool available() const { return available_.value(); }
    QBindable<bool> bindableAvailable() { return &available_; }
    const QString &ownAccount() const { return ownAccount_; }

    void onInit() override;
    QCoro::Task<> onClose() override;

    // StateError "Public voice listener unavailable" while closing or with 128 scopes open.
    std::shared_ptr<AreaVoiceListeningScope> listen(bool autoplay = true);
    // The stored whole clip of a retained, allowed post; none otherwise.
    QCoro::Task<wendl::TalkieClip> read(QString postId);
    // The one automatic playback of a retained, allowed post's whole clip.
    QCoro::Task<bool> claim(QString postId, std::function<bool()> canContinue);
    // Publishes the clip once per key; a caller repeating the key joins the same publication.
    QCoro::Task<wendl::AreaPost> send(std::shared_ptr<const void> key, QString text, wendl::TalkieClip clip,
                                      std::function<bool()> canContinue);

    AreaVoiceStore &store() { return store_; }
    // The current transfer engine, or none.
    std::shared_ptr<wendl::AreaVoiceTransfer> transfer() const { return transfer_; }
    // Whether the endpoint counts area voice as usable here.
    bool enabled() const { return available_.value() && _base(); }
    // Runs `erasure` as an erasure of the public history.
    QCoro::Task<> guarded(std::function<QCoro::Task<>()> erasure);
    int openScopes() const { return int(scopes_.size()); }
    int requestsInFlight() const { return int(requests_.size()); }
    int downloads() const { return int(downloading_.size()); }

Q_SIGNALS:
    // A clip that this device has just assembled from the network for a scope that plays
    // automatically.
    void readyClips(const wendl::AreaPost &post);

private:
    friend class AreaVoiceListeningScope;

    struct Use {
        std::weak_ptr<AreaVoiceListeningScope> scope;
        std::uint64_t generation;
        bool current() const;
        bool autoplay() const;
        bool sameAs(const Use &other) const;
    };
    struct Source {
        QString token;
        QString text;
        wendl::AreaVoiceDescriptor descriptor;
        wendl::Timestamp created;
        std::optional<wendl::AreaPost> post;
        std::uint64_t generation;
        std::optional<wendl::Future<wendl::AreaPost>> publication;
        bool publishing() const { return publication && !publication->isReady(); }
    };
    using RequestKey = std::tuple<const AreaVoiceListeningScope *, std::uint64_t, QString>;
    struct Request {
        std::uint64_t serial;
        wendl::Future<wendl::TalkieClip> answer;
    };

    bool disposed() const { return closed() || closing_.has_value(); }
    bool _base() const;
    bool _allowed(const wendl::AreaPost &post) const;
    bool _samePost(const wendl::AreaPost &post, const std::optional<wendl::AreaPost> &retained) const;
    std::optional<wendl::AreaPost> _post(const QString &postId) const;
    std::shared_ptr<int> keyOf(const QString &postId);
    AreaVoiceBinding _binding(const wendl::AreaPost &post);
    bool hasCurrentUse(const QString &postId) const;

    QCoro::Task<> _start();
    void _refresh();
    void _cancel(const QString &postId);
    void _cancelAll();
    void _schedulePrune(wendl::Timestamp time);
    void _own(wendl::Future<void> work);
    void _error(std::exception_ptr error) const;
    void _newNetwork();
    void _tick();
    QCoro::Task<> _maintain();
    QCoro::Task<> _duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next);
    QCoro::Task<> settleOwned();
    QCoro::Task<> _close();

    wendl::Future<wendl::TalkieClip> _request(std::shared_ptr<AreaVoiceListeningScope> scope, wendl::AreaPost post);
    QCoro::Task<wendl::TalkieClip> _requestOnce(std::weak_ptr<AreaVoiceListeningScope> scope, wendl::AreaPost post);
    void _fill();
    QCoro::Task<> download(wendl::AreaPost post);
    void _completed(const wendl::AreaPost &post, bool assembled);
    void _finish(const wendl::AreaPost &post);
    QCoro::Task<> finishStep(wendl::AreaPost post);
    void _newPost(const wendl::AreaPost &post);
    void _remove(AreaVoiceListeningScope &scope);
    QCoro::Task<wendl::AreaPost> publishSource(std::shared_ptr<const void> key, wendl::TalkieClip clip,
                                               std::function<bool()> canContinue);
    QCoro::Task<> storeSource(QString postId, QString frame, wendl::TalkieClip clip, std::function<bool()> purpose);

    DatabaseService &database_;
    std::function<QString()> account_;
    const QString ownAccount_;
    // The keys of the bindings the transfer's port asks for on every call.
    AreaVoiceBindingKeys bindingKeys_;
    std::function<bool()> permitted_;
    std::function<bool()> canPublish_;
    std::function<QList<wendl::AreaPost>()> posts_;
    PostTest mayUse_;
    PostTest isOwn_;
    PostTest visible_;
    std::function<std::vector<wendl::AreaVoiceLink>()> links_;
    PublishOnce publishOnce_;
    MessageHistoryGuards &guards_;
    std::function<wendl::Timestamp()> now_;
    wendl::TimeSource &time_;
    std::function<void(std::exception_ptr)> onError_;
    std::function<void(ReactiveEffect &)> follow_;

    AreaVoiceStore store_;
    Detach detach_;
    std::function<void()> removeGuard_;
    QMetaObject::Connection historyChanges_;
    std::shared_ptr<bool> incomingOpen_ = std::make_shared<bool>(true);

    QProperty<bool> available_{false};
    std::vector<std::shared_ptr<AreaVoiceListeningScope>> scopes_;
    std::map<QString, std::vector<Use>> uses_;
    struct Waiter {
        Use use;
        wendl::Completer<wendl::TalkieClip> done;
    };
    std::map<QString, std::vector<Waiter>> waiters_;
    std::vector<std::pair<QString, wendl::AreaPost>> queued_;
    std::set<QString> downloading_;
    std::set<QString> publishing_;
    std::set<QString> retired_;
    std::set<QString> denied_;
    std::map<QString, std::shared_ptr<int>> postKeys_;
    std::set<QString> known_;
    std::map<RequestKey, Request> requests_;
    std::map<QString, wendl::Future<void>> finishing_;
    std::map<QString, bool> completed_;
    std::optional<wendl::Timestamp> nextPrune_;
    std::map<std::shared_ptr<const void>, Source> sources_;
    std::list<wendl::Future<void>> owned_;
    std::shared_ptr<wendl::AreaVoiceTransfer> transfer_;
    std::unique_ptr<ReactiveEffect> effect_;
    wendl::SharedTask<void> starting_;
    std::optional<wendl::Future<void>> closing_;
    std::optional<wendl::Future<void>> ticking_;
    std::optional<wendl::Completer<void>> erasure_;
    std::unique_ptr<wendl::Timer> timer_;
    std::uint64_t generation_ = 0;
    int erasures_ = 0;
    bool started_ = false;
    bool wasPermitted_ = false;
    std::uint64_t requestSerial_ = 0;
    wendl::Liveness alive_;
};

} // namespace wendloper
