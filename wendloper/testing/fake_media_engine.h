/*
 * Stands in for the media engine and keeps hold of what it hands out, so a test can reach the
 * connections, streams and renderers that the code under test asked for. Calls are recorded as
 * they are made, before any gate or error, so a test can see them while the operation is still
 * waiting. Results are finished futures unless an error or a gate is set, in which case the detail
 * helpers produce them. Connections read their description texts and the remote gate from the
 * engine, which therefore has to outlive them. Events travel the other way: a test fires them on a
 * connection, which passes them to the handlers it was given.
 */
#pragma once

// A media engine in memory: scripted capabilities, captures, descriptions, statistics and
// failures, each connection's calls recorded, and its handlers fired by the test. An operation can
// be held open on a gate to show what happens while it waits.

#include "platform/media/media_engine.h"

#include "core/async.h"
#include "core/errors.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

namespace wendloper::testing {

using platform::MediaCandidate;
using platform::MediaCodec;
using platform::MediaConnectionHandlers;
using platform::MediaDescription;
using platform::MediaEngineOptions;
using platform::MediaPeerConnection;
using platform::MediaReceiver;
using platform::MediaSender;
using platform::MediaSendParameters;
using platform::MediaStatsReport;
using platform::MediaStream;
using platform::MediaTrack;
using platform::MediaTrackEvent;
using platform::MediaTransceiver;
using platform::MediaTransceiverInit;

namespace detail {

// Waits first and fails second, so a scripted error shows only once the gate has completed. The
// parameters are taken by value because they must survive in the coroutine's frame during the
// wait.
template<typename T>
QCoro::Task<T> afterGate(std::optional<wendl::Future<void>> gate, std::exception_ptr error, T value)
{
    if (gate) {
        co_await *gate;
    }
    if (error) {
        std::rethrow_exception(error);
    }
    co_return value;
}

// A separate version for operations without a result, since there is no void value to pass along.
inline QCoro::Task<> afterGateVoid(std::optional<wendl::Future<void>> gate, std::exception_ptr error)
{
    if (gate) {
        co_await *gate;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

template<typename T>
wendl::Future<T> outcome(T value, std::exception_ptr error = nullptr,
                         std::optional<wendl::Future<void>> gate = std::nullopt)
{
    // With nothing to wait for and nothing to fail, the future is complete on return. The gate and
    // error are copied at the call, so changing the engine's fields later does not affect an
    // operation already under way.
    if (!gate && !error) {
        return wendl::Future<T>::ready(std::move(value));
    }
    return wendl::share(afterGate<T>(std::move(gate), std::move(error), std::move(value)));
}

inline wendl::Future<void> done(std::exception_ptr error = nullptr,
                                std::optional<wendl::Future<void>> gate = std::nullopt)
{
    if (!gate && !error) {
        return wendl::Future<void>::ready();
    }
    // An error without a gate also takes this way, so that it arrives through the returned future
    // and is not thrown at the caller.
    return wendl::share(afterGateVoid(std::move(gate), std::move(error)));
}

} // namespace detail

// Builds the error without throwing it, so that it can be stored in a field and raised later.
inline std::exception_ptr stateError(const char *message)
{
    return std::make_exception_ptr(wendl::StateError(QString::fromLatin1(message)));
}

class FakeMediaTrack : public MediaTrack {
public:
    FakeMediaTrack(QString id, QString kind) : id_(std::move(id)), kind_(std::move(kind)) {}
    QString id() const override { return id_; }
    QString kind() const override { return kind_; }
    wendl::Future<void> stop() override
    {
        // Counts attempts, failed ones included. Unlike the countdown used for disposals,
        // stopError stays in force for every stop until the test clears it.
        ++stops;
        return detail::done(stopError);
    }
    int stops = 0;
    std::exception_ptr stopError;

private:
    QString id_;
    QString kind_;
};

class FakeMediaStream : public MediaStream {
public:
    FakeMediaStream(QString id, QString owner, std::vector<std::shared_ptr<MediaTrack>> tracks)
        : id_(std::move(id)), owner_(std::move(owner)), tracks_(std::move(tracks))
    {
    }
    QString id() const override { return id_; }
    QString ownerTag() const override { return owner_; }
    std::vector<std::shared_ptr<MediaTrack>> tracks() const override { return tracks_; }
    wendl::Future<void> dispose() override
    {
        ++disposals;
        std::exception_ptr error;
        // With disposeFailures at 1 the first call fails and the second succeeds, leaving
        // disposals at 2. The tracks are not stopped by this.
        if (disposeFailures > 0) {
            --disposeFailures;
            error = stateError("Stream dispose refused");
        }
        return detail::done(error);
    }
    int disposals = 0;
    int disposeFailures = 0;

private:
    QString id_;
    QString owner_;
    std::vector<std::shared_ptr<MediaTrack>> tracks_;
};

class FakeMediaReceiver : public MediaReceiver {
public:
    FakeMediaReceiver(QString id, std::shared_ptr<MediaTrack> track) : id_(std::move(id)), track_(std::move(track)) {}
    QString id() const override { return id_; }
    std::shared_ptr<MediaTrack> track() const override { return track_; }

private:
    QString id_;
    std::shared_ptr<MediaTrack> track_;
};

class FakeMediaSender : public MediaSender {
public:
    MediaSendParameters parameters() const override { return current; }
    wendl::Future<bool> setParameters(MediaSendParameters parameters) override
    {
        // A refusal is a false result, not an error: current keeps its old value, but the request
        // is still recorded. The copy into current has to come before the move below.
        if (applies) {
            current = parameters;
        }
        applied.push_back(std::move(parameters));
        return wendl::Future<bool>::ready(applies);
    }
    MediaSendParameters current;
    bool applies = true;
    std::vector<MediaSendParameters> applied;
};

class FakeMediaTransceiver : public MediaTransceiver {
public:
    FakeMediaTransceiver(QString kind, std::shared_ptr<MediaTrack> track, MediaTransceiverInit init)
        : kind(std::move(kind)), track(std::move(track)), init(std::move(init))
    {
        // Reads the member because the parameter of the same name has been moved from. The sender
        // already exists here, since member initialisers run before the constructor body, and so
        // it starts with the requested encodings.
        sent->current.encodings = this->init.sendEncodings;
    }
    std::shared_ptr<MediaSender> sender() const override { return sent; }
    wendl::Future<void> setCodecPreferences(std::vector<MediaCodec> codecs) override
    {
        // Each call replaces the earlier list, so only the latest preferences can be seen.
        preferences = std::move(codecs);
        return wendl::Future<void>::ready();
    }
    QString kind;
    std::shared_ptr<MediaTrack> track;
    MediaTransceiverInit init;
    // Kept under its fake type so a test can set applies and read applied; sender() gives out the
    // same object through the interface.
    std::shared_ptr<FakeMediaSender> sent = std::make_shared<FakeMediaSender>();
    std::vector<MediaCodec> preferences;
};

// A renderer that gets a texture on a successful initialisation and renders once told a frame came.
class FakeMediaVideoRenderer : public platform::MediaVideoRenderer {
public:
    wendl::Future<void> initialise() override
    {
        ++initialisations;
        // A failed initialisation assigns no texture. On success the id is there before the
        // returned future is looked at.
        if (!initialiseError) {
            texture = 7;
        }
        return detail::done(initialiseError);
    }
    std::optional<qint64> textureId() const override { return texture; }
    bool renderingFrames() const override { return frames; }
    void setSource(std::shared_ptr<MediaStream> stream, QString trackId) override
    {
        ++sourcesSet;
        source = std::move(stream);
        sourceTrack = std::move(trackId);
    }
    void clearSource() override
    {
        ++sourcesCleared;
        source.reset();
        // Frames count for the cleared source only, so rendering has to be reported anew by
        // frame(). The track id is left as it was.
        frames = false;
    }
    wendl::Future<void> dispose() override
    {
        ++disposals;
        // The texture goes at once, even while disposeGate keeps the returned future open.
        texture.reset();
        return detail::done(nullptr, disposeGate);
    }
    void setChangeListener(std::function<void()> listener) override { this->listener = std::move(listener); }

    // A first frame arrives.
    void frame()
    {
        // Set before the listener runs, so that a listener asking renderingFrames gets true.
        frames = true;
        // Calls a copy, since the listener may replace or clear itself while it runs.
        if (auto notify = listener) {
            notify();
        }
    }

    int initialisations = 0;
    std::exception_ptr initialiseError;
    std::optional<qint64> texture;
    bool frames = false;
    int sourcesSet = 0;
    int sourcesCleared = 0;
    std::shared_ptr<MediaStream> source;
    QString sourceTrack;
    int disposals = 0;
    std::optional<wendl::Future<void>> disposeGate;
    std::function<void()> listener;
};

// Declared ahead because a connection refers to its engine. The connection methods that read
// engine fields are defined after the engine, where its members are known.
class FakeMediaEngine;

// One scripted connection: the interface methods record what they are given, and candidate, track,
// trackRemoved and streamRemoved play the engine's part by calling the handlers.
class FakePeerConnection : public MediaPeerConnection {
public:
    FakePeerConnection(FakeMediaEngine &engine, QString id, QVariantMap configuration)
        : configuration(std::move(configuration)), engine_(engine), id_(std::move(id))
    {
    }
    QString id() const override { return id_; }
    void setHandlers(MediaConnectionHandlers handlers) override { this->handlers = std::move(handlers); }
    wendl::Future<std::shared_ptr<MediaTransceiver>> addTransceiver(QString kind, std::shared_ptr<MediaTrack> track,
                                                                    MediaTransceiverInit init) override
    {
        auto transceiver = std::make_shared<FakeMediaTransceiver>(std::move(kind), std::move(track), std::move(init));
        transceivers.push_back(transceiver);
        return wendl::Future<std::shared_ptr<MediaTransceiver>>::ready(transceiver);
    }
    wendl::Future<MediaDescription> createOffer(QVariantMap options) override;
    wendl::Future<MediaDescription> createAnswer(QVariantMap options) override;
    wendl::Future<void> setLocalDescription(MediaDescription description) override
    {
        // Settles at once; the engine's remoteGate holds only remote descriptions and candidates.
        local = description;
        return wendl::Future<void>::ready();
    }
    wendl::Future<void> setRemoteDescription(MediaDescription description) override;
    wendl::Future<void> addCandidate(MediaCandidate candidate) override;
    wendl::Future<std::vector<MediaStatsReport>> stats() override
    {
        ++statsRequests;
        // The reports are copied at the request, so changes made while statsGate is held appear
        // only in the next one.
        return detail::outcome(reports, nullptr, statsGate);
    }
    wendl::Future<void> close() override
    {
        // Set before the failure that every close reports, so a test can tell that close was
        // called and watch whether its caller still goes on to dispose.
        closed = true;
        return detail::done(stateError("Connection close refused"));
    }
    wendl::Future<void> dispose() override
    {
        ++disposals;
        std::exception_ptr error;
        // Counts down like a stream's disposal: with 2 set, the third call is the first to
        // succeed.
        if (disposeFailures > 0) {
            --disposeFailures;
            error = stateError("Connection dispose refused");
        }
        return detail::done(error);
    }

    // What the engine would report.
    void candidate(int lineIndex, QString text, std::optional<QString> mid = std::nullopt)
    {
        // A copy: the handler may replace the handlers while it runs.
        if (auto handler = handlers.candidate) {
            handler(MediaCandidate{std::move(text), std::move(mid), lineIndex});
        }
    }
    void track(const MediaTrackEvent &event)
    {
        // A copy: the handler may replace the handlers while it runs.
        if (auto handler = handlers.track) {
            handler(event);
        }
    }
    void trackRemoved(const std::shared_ptr<MediaStream> &stream, const std::shared_ptr<MediaTrack> &removed)
    {
        // A copy: the handler may replace the handlers while it runs.
        if (auto handler = handlers.trackRemoved) {
            handler(stream, removed);
        }
    }
    void streamRemoved(const std::shared_ptr<MediaStream> &stream)
    {
        // A copy: the handler may replace the handlers while it runs.
        if (auto handler = handlers.streamRemoved) {
            handler(stream);
        }
    }

    QVariantMap configuration;
    // Replaced as a whole by setHandlers. An entry left unset makes the matching event do nothing.
    MediaConnectionHandlers handlers;
    std::vector<std::shared_ptr<FakeMediaTransceiver>> transceivers;
    std::optional<MediaDescription> local;
    std::optional<MediaDescription> remote;
    // Stays set, so each remote description fails until it is cleared; remote still takes the
    // refused description.
    std::exception_ptr remoteError;
    std::vector<MediaCandidate> added;
    std::vector<QVariantMap> offerOptions;
    std::vector<MediaStatsReport> reports;
    std::optional<wendl::Future<void>> statsGate;
    int statsRequests = 0;
    bool closed = false;
    int disposals = 0;
    int disposeFailures = 0;

private:
    // A plain reference: a connection kept alive by a shared pointer does not keep its engine
    // alive.
    FakeMediaEngine &engine_;
    QString id_;
};

class FakeMediaEngine : public platform::MediaEngine {
public:
    FakeMediaEngine()
    {
        // Each send and receive list is its own copy, so a test can change one direction alone.
        // Opus appears in two spellings with different clock rates, 48000 and 16000, so a match on
        // the name without regard to case finds both.
        audioSend = audioReceive = {MediaCodec{QStringLiteral("audio/PCMU"), 8000, 1, {}},
                                    MediaCodec{QStringLiteral("audio/opus"), 48000, 2, {}},
                                    MediaCodec{QStringLiteral("audio/OPUS"), 16000, 2, {}}};
        videoSend = videoReceive = {MediaCodec{QStringLiteral("video/H264"), 90000, 0, {}},
                                    MediaCodec{QStringLiteral("video/VP8"), 90000, 0, {}}};
    }

    wendl::Future<void> initialise(MediaEngineOptions options) override
    {
        ++initialisations;
        lastOptions = options;
        return wendl::Future<void>::ready();
    }
    wendl::Future<std::vector<MediaCodec>> senderCapabilities(QString kind) override
    {
        // Anything other than "audio" gets the video list, an unknown kind included.
        return wendl::Future<std::vector<MediaCodec>>::ready(kind == QLatin1String("audio") ? audioSend : videoSend);
    }
    wendl::Future<std::vector<MediaCodec>> receiverCapabilities(QString kind) override
    {
        return wendl::Future<std::vector<MediaCodec>>::ready(kind == QLatin1String("audio") ? audioReceive
                                                                                            : videoReceive);
    }
    wendl::Future<std::shared_ptr<MediaPeerConnection>> createPeerConnection(QVariantMap configuration) override
    {
        // The number is taken before the connection is added, so the first is "pc-1" and the
        // second "pc-2".
        auto connection = std::make_shared<FakePeerConnection>(
            *this, QStringLiteral("pc-%1").arg(connections.size() + 1), std::move(configuration));
        connections.push_back(connection);
        return wendl::Future<std::shared_ptr<MediaPeerConnection>>::ready(connection);
    }
    wendl::Future<std::shared_ptr<MediaStream>> capture(QVariantMap constraints) override
    {
        captures.push_back(constraints);
        // The scripted stream is not used up: while nextCapture is set, every capture gives that
        // same stream.
        std::shared_ptr<MediaStream> stream = nextCapture;
        if (!stream) {
            std::vector<std::shared_ptr<MediaTrack>> tracks{
                std::make_shared<FakeMediaTrack>(QStringLiteral("mic"), QStringLiteral("audio"))};
            // The camera track needs a map of video constraints; a plain true gives the microphone
            // alone. The microphone is there whatever the audio constraint says.
            if (constraints.value(QStringLiteral("video")).typeId() == QMetaType::QVariantMap) {
                tracks.push_back(std::make_shared<FakeMediaTrack>(QStringLiteral("cam"), QStringLiteral("video")));
            }
            stream = std::make_shared<FakeMediaStream>(QStringLiteral("capture"), QStringLiteral("local"), tracks);
        }
        // Null if the scripted stream is of another type. It is set even when the capture then
        // fails or waits on captureGate.
        captured = std::dynamic_pointer_cast<FakeMediaStream>(stream);
        return detail::outcome(stream, captureError, captureGate);
    }
    std::unique_ptr<platform::MediaVideoRenderer> createRenderer() override
    {
        auto made = std::make_unique<FakeMediaVideoRenderer>();
        // A bare pointer is kept while ownership goes to the caller. Entries are not removed here,
        // so one may be used only as long as its owner keeps the renderer.
        renderers.push_back(made.get());
        return made;
    }

    // The newest connection. At least one must have been created, as back() on an empty vector is
    // undefined.
    FakePeerConnection &connection() { return *connections.back(); }

    int initialisations = 0;
    MediaEngineOptions lastOptions;
    std::vector<MediaCodec> audioSend, audioReceive, videoSend, videoReceive;
    std::vector<QVariantMap> captures;
    std::shared_ptr<MediaStream> nextCapture;
    std::shared_ptr<FakeMediaStream> captured;
    std::exception_ptr captureError;
    std::optional<wendl::Future<void>> captureGate;
    // While set, the connections' remote descriptions and candidates settle once it completes.
    std::optional<wendl::Future<void>> remoteGate;
    QString offerSdp;
    QString answerSdp;
    // Can be changed to make createOffer return a description of another type; the type of an
    // answer is fixed.
    QString offerType = QStringLiteral("offer");
    std::vector<std::shared_ptr<FakePeerConnection>> connections;
    // Owned by what asked for them.
    std::vector<FakeMediaVideoRenderer *> renderers;
};

inline wendl::Future<MediaDescription> FakePeerConnection::createOffer(QVariantMap options)
{
    offerOptions.push_back(std::move(options));
    // The type and text are read at the call, so a test sets them before the offer is asked for.
    return wendl::Future<MediaDescription>::ready(MediaDescription{engine_.offerType, engine_.offerSdp});
}

inline wendl::Future<void> FakePeerConnection::setRemoteDescription(MediaDescription description)
{
    // Stored before the gate, so a test can see the description while the caller still waits.
    remote = description;
    return detail::done(remoteError, engine_.remoteGate);
}

inline wendl::Future<void> FakePeerConnection::addCandidate(MediaCandidate candidate)
{
    added.push_back(candidate);
    // Waits on the same gate as remote descriptions, so completing it once lets all the waiting
    // ones go on. The candidate is in added by then.
    return detail::done(nullptr, engine_.remoteGate);
}

inline wendl::Future<MediaDescription> FakePeerConnection::createAnswer(QVariantMap)
{
    // The options are dropped, unlike those of an offer, which are recorded.
    return wendl::Future<MediaDescription>::ready(MediaDescription{QStringLiteral("answer"), engine_.answerSdp});
}

} // namespace wendloper::testing
