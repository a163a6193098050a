// GStreamer first: GLib's headers use names that Qt's keywords take.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "platform/media/gst_media_engine.h"
#include "platform/media/gst_monitor_recorder.h"
#include "platform/media/media_video_sinks.h"

#include "monitor/local_media_policy.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace wendloper::platform {

using wendl::Completer;
using wendl::Future;

namespace {

const QString kAudio = QStringLiteral("audio");
const QString kVideo = QStringLiteral("video");

// Initialises GStreamer once for the process, whichever engine method comes first, and remembers
// the outcome: a failed start is not tried again. gst_init_check reports a failure instead of
// ending the process as gst_init would, so callers can turn false into an error or an empty codec
// list.
bool initialiseGstreamer()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        GError *error = nullptr;
        ready = gst_init_check(nullptr, nullptr, &error);
        g_clear_error(&error);
    });
    return ready;
}

// Tells whether an element's plugin is registered, without making the element. The find returns a
// reference, given back here. GStreamer has to be initialised first, so the callers test
// initialiseGstreamer() ahead of this.
bool hasFactory(const char *name)
{
    GstElementFactory *factory = gst_element_factory_find(name);
    if (!factory) {
        return false;
    }
    gst_object_unref(factory);
    return true;
}

// Wraps the text as a StateError for Future::failed and Completer::fail, so that a refusal reaches
// the caller through the returned future and not as a throw from the call.
std::exception_ptr mediaError(const QString &text)
{
    return std::make_exception_ptr(wendl::StateError(text));
}

// Runs `step` on the Qt thread, after the current one.
void postToQt(std::function<void()> step)
{
    // Without an application object there is no event loop to run the step, and it is dropped. The
    // connection is queued even for a caller on the Qt thread, so a step does not run inside the
    // call that posted it.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(step), Qt::QueuedConnection);
    }
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A GstPromise whose reply reaches `done` on the Qt thread: null when it was not replied.
// A capture constraint that asks for the kind: neither absent, null nor false.
bool wanted(const QVariant &constraint)
{
    // {"audio": true} and {"audio": {}} both ask for sound; {"audio": false} and a missing key do
    // not.
    return constraint.isValid() && !constraint.isNull() &&
           !(constraint.typeId() == QMetaType::Bool && !constraint.toBool());
}

// Bridges GStreamer's promise to a callback on the Qt thread. The change function runs on
// whichever thread settles the promise, so it just copies the reply and posts. The caller holds
// one reference and drops it after emitting its signal; the function on the heap is deleted by the
// destroy notify, together with the promise.
GstPromise *promiseTo(std::function<void(GstStructure *)> done)
{
    auto *bridge = new std::function<void(GstStructure *)>(std::move(done));
    return gst_promise_new_with_change_func(
        [](GstPromise *promise, gpointer data) {
            auto *target = static_cast<std::function<void(GstStructure *)> *>(data);
            // The promise is already settled here, so the wait returns at once. Interrupted and
            // expired both count as not replied.
            const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
            const GstStructure *reply = replied ? gst_promise_get_reply(promise) : nullptr;
            // The reply belongs to the promise and may go with it, hence the copy. A success
            // without content becomes an empty structure, which keeps it apart from the null that
            // replyError() reads as a failure.
            GstStructure *copy = reply ? gst_structure_copy(reply)
                                       : (replied ? gst_structure_new_empty("reply") : nullptr);
            std::function<void(GstStructure *)> deliver = std::move(*target);
            postToQt([deliver, copy] {
                // The copy is lent to the callback and freed right after it; a callback that needs
                // the data later has to take its own.
                deliver(copy);
                if (copy) {
                    gst_structure_free(copy);
                }
            });
        },
        bridge, [](gpointer data) { delete static_cast<std::function<void(GstStructure *)> *>(data); });
}

// The error a promise's reply carries, if any.
std::optional<QString> replyError(const GstStructure *reply)
{
    if (!reply) {
        return QStringLiteral("Media engine gave no reply");
    }
    if (gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
        GError *error = nullptr;
        // This hands out a copy of the error, freed below once its text is taken. An error without
        // a message still counts as one, under a general text.
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        const QString text = error && error->message ? QString::fromUtf8(error->message)
                                                     : QStringLiteral("Media engine failed");
        g_clear_error(&error);
        return text;
    }
    return std::nullopt;
}

// Converts plain values; other types, such as enumerations and nested structures, give an invalid
// QVariant, and readStats() leaves those fields out. The 64-bit cases are cast because GLib's
// integer types may be different C++ types from the ones QVariant knows.
QVariant variantOf(const GValue *value)
{
    switch (G_VALUE_TYPE(value)) {
    case G_TYPE_BOOLEAN: return bool(g_value_get_boolean(value));
    case G_TYPE_INT: return g_value_get_int(value);
    case G_TYPE_UINT: return g_value_get_uint(value);
    case G_TYPE_INT64: return qint64(g_value_get_int64(value));
    case G_TYPE_UINT64: return quint64(g_value_get_uint64(value));
    case G_TYPE_DOUBLE: return g_value_get_double(value);
    case G_TYPE_FLOAT: return double(g_value_get_float(value));
    case G_TYPE_STRING: return QString::fromUtf8(g_value_get_string(value));
    default: return {};
    }
}

// "bytes-received" -> "bytesReceived".
QString camelCase(const char *name)
{
    // A separator is not copied but raises the next character. A run of separators raises it once,
    // and one at the end vanishes: "round-trip_time" becomes "roundTripTime".
    QString out;
    bool upper = false;
    for (const char *c = name; *c; ++c) {
        if (*c == '-' || *c == '_') {
            upper = true;
        } else {
            out.append(upper ? QChar(QLatin1Char(*c)).toUpper() : QChar(QLatin1Char(*c)));
            upper = false;
        }
    }
    return out;
}

// The names follow the statistics types of the W3C WebRTC specification. A value without a case
// leaves the switch and is reported as "unknown".
QString statsType(GstWebRTCStatsType type)
{
    switch (type) {
    case GST_WEBRTC_STATS_CODEC: return QStringLiteral("codec");
    case GST_WEBRTC_STATS_INBOUND_RTP: return QStringLiteral("inbound-rtp");
    case GST_WEBRTC_STATS_OUTBOUND_RTP: return QStringLiteral("outbound-rtp");
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return QStringLiteral("remote-inbound-rtp");
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return QStringLiteral("remote-outbound-rtp");
    case GST_WEBRTC_STATS_CSRC: return QStringLiteral("csrc");
    case GST_WEBRTC_STATS_PEER_CONNECTION: return QStringLiteral("peer-connection");
    case GST_WEBRTC_STATS_DATA_CHANNEL: return QStringLiteral("data-channel");
    case GST_WEBRTC_STATS_STREAM: return QStringLiteral("stream");
    case GST_WEBRTC_STATS_TRANSPORT: return QStringLiteral("transport");
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: return QStringLiteral("candidate-pair");
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return QStringLiteral("local-candidate");
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return QStringLiteral("remote-candidate");
    case GST_WEBRTC_STATS_CERTIFICATE: return QStringLiteral("certificate");
    }
    return QStringLiteral("unknown");
}

// A candidate line the local media policy lets out: a host candidate on an accepted address.
bool candidateLocal(const QString &candidate)
{
    QString text = candidate;
    if (text.startsWith(QLatin1String("a="))) {
        text = text.sliced(2);
    }
    const QStringList fields = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Split at spaces, a candidate line gives foundation, component, transport, priority, address
    // and port as fields 0 to 5, then "typ" and the type. Field 4 is thus the address to test, and
    // "typ srflx" or "typ relay" fails at field 7. The size test comes first, so a short line is
    // refused before an index is used.
    return fields.size() >= 8 && fields[6] == QLatin1String("typ") && fields[7] == QLatin1String("host") &&
           wendl::LocalMediaPolicy::localAddress(fields[4]);
}

// The "a=msid:" stream and track of each section's mid.
std::map<QString, std::pair<QString, QString>> msidByMid(const QString &sdp)
{
    // Walks the lines once, collecting a mid and an msid for the section at hand; flush() files
    // the pair at the next "m=" line or at the end. The two may come in either order. A section
    // that lacks one of them is left out, and received() then works with empty ids.
    std::map<QString, std::pair<QString, QString>> found;
    QString mid;
    std::optional<std::pair<QString, QString>> msid;
    const auto flush = [&] {
        if (!mid.isEmpty() && msid) {
            found[mid] = *msid;
        }
        mid.clear();
        msid.reset();
    };
    for (const QString &raw : sdp.split(QLatin1Char('\n'))) {
        // SDP lines end in CR LF. Splitting at LF leaves the CR, which would otherwise become part
        // of a mid or track id.
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("m="))) {
            flush();
        } else if (line.startsWith(QLatin1String("a=mid:"))) {
            mid = line.sliced(6);
        } else if (line.startsWith(QLatin1String("a=msid:"))) {
            const QStringList parts = line.sliced(7).split(QLatin1Char(' '));
            // value() gives an empty string past the end, so a line that names just a stream
            // yields an empty track id instead of an index error. This form replaces an msid found
            // earlier on an "a=ssrc:" line.
            msid = std::make_pair(parts.value(0), parts.value(1));
        } else if (line.startsWith(QLatin1String("a=ssrc:")) && !msid) {
            // "a=ssrc:<ssrc> msid:<stream> <track>", the form webrtcbin writes.
            const QStringList parts = line.split(QLatin1Char(' '));
            // "a=ssrc:7 msid:s1 t1" has three parts, and cutting the five characters of "msid:"
            // leaves stream "s1" and track "t1". Other attributes, such as "cname:", fail the
            // prefix test.
            if (parts.size() == 3 && parts[1].startsWith(QLatin1String("msid:"))) {
                msid = std::make_pair(parts[1].sliced(5), parts[2]);
            }
        }
    }
    // The last section has no "m=" line after it, so it is filed here.
    flush();
    return found;
}

GstCaps *rtpCaps(const QString &kind, std::optional<guint> ssrc = std::nullopt)
{
    // Payload numbers 111 and 96 match the pt values that capture() gives its payloaders; change
    // them together. RFC 7587 has Opus announced with a 48000 clock and two channels whatever is
    // encoded, so these caps agree with the 16 kHz mono capture. The caller owns the returned
    // caps.
    GstCaps *caps = gst_caps_from_string(kind == kAudio ? "application/x-rtp,media=audio,encoding-name=OPUS,"
                                                          "payload=111,clock-rate=48000,encoding-params=(string)2"
                                                        : "application/x-rtp,media=video,encoding-name=VP8,"
                                                          "payload=96,clock-rate=90000");
    if (ssrc) {
        gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, *ssrc, nullptr);
    }
    return caps;
}

// Symbols of the ICE library that webrtcbin loads, looked up at run time: its headers are not
// part of the build.
struct IceLibrary {
    using AddLocal = gboolean (*)(GObject *, const void *);
    using SetAddress = gboolean (*)(void *, const gchar *);
    // Both pointers stay null when the library or a symbol is not found, so callers test them
    // before use.
    AddLocal addLocal = nullptr;
    SetAddress setAddress = nullptr;

    static const IceLibrary &get()
    {
        // Looked up once, on first use. The handle is not closed, which keeps the function
        // pointers valid for the life of the process.
        static const IceLibrary library = [] {
            IceLibrary found;
            // RTLD_NOLOAD asks for the copy already in the process; the second call loads the
            // library if there is none yet. Working on the agent webrtcbin made requires the same
            // copy of the code.
            void *handle = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
            if (!handle) {
                handle = dlopen("libnice.so.10", RTLD_NOW);
            }
            if (handle) {
                found.addLocal = reinterpret_cast<AddLocal>(dlsym(handle, "nice_agent_add_local_address"));
                found.setAddress = reinterpret_cast<SetAddress>(dlsym(handle, "nice_address_set_from_string"));
            }
            return found;
        }();
        return library;
    }
};

MediaCodec opusCodec()
{
    // Same clock and channel count as the Opus caps in rtpCaps().
    return MediaCodec{QStringLiteral("audio/opus"), 48000, 2, QStringLiteral("minptime=10;useinbandfec=1")};
}

// Lists the interface addresses as they are at this moment. restrictIce() asks when a connection
// is built, so a connection already made does not pick up an address that appears later.
QStringList policyAddresses()
{
    QStringList addresses;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        const QString text = address.toString();
        if (wendl::LocalMediaPolicy::localAddress(text) && !addresses.contains(text)) {
            addresses.append(text);
        }
    }
    return addresses;
}

// ---- captured media

class GstCaptureTrack : public MediaTrack {
public:
    GstCaptureTrack(QString kind, GstElement *bin, guint ssrc)
        : id_(newId()), kind_(std::move(kind)), bin_(bin), ssrc_(ssrc)
    {
        // Turns the parser's floating reference into the track's own. A pipeline that the bin is
        // added to takes another, so the bin lasts until both have let go.
        gst_object_ref_sink(bin_);
    }
    // Fixed before the offer, so that the offer names the track's stream on its "a=ssrc:" line.
    guint ssrc() const { return ssrc_; }
    ~GstCaptureTrack() override { gst_object_unref(bin_); }
    QString id() const override { return id_; }
    QString kind() const override { return kind_; }
    Future<void> stop() override
    {
        // Stopping shuts the valve; the elements themselves go down with the pipeline in
        // GstConnection::release().
        setSending(false);
        return Future<void>::ready();
    }
    GstElement *bin() const { return bin_; }
    // Lets the encoder's input through or holds it back; a resume asks for a key frame.
    void setSending(bool on)
    {
        // Found by the name that capture() writes into the launch text; a rename there would turn
        // this method into a silent no-op. The lookup returns a reference, dropped below.
        GstElement *valve = gst_bin_get_by_name(GST_BIN(bin_), "valve");
        if (!valve) {
            return;
        }
        g_object_set(valve, "drop", on ? FALSE : TRUE, nullptr);
        gst_object_unref(valve);
        if (!on) {
            return;
        }
        GstElement *encoder = gst_bin_get_by_name(GST_BIN(bin_), "encoder");
        if (encoder) {
            // The request travels upstream, so it enters at the encoder's source pad, as if the
            // payloader had sent it. The event takes over the structure and the send takes over
            // the event, so neither is freed here.
            GstPad *pad = gst_element_get_static_pad(encoder, "src");
            GstStructure *request = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE,
                                                      "count", G_TYPE_UINT, 0U, nullptr);
            gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request));
            gst_object_unref(pad);
            gst_object_unref(encoder);
        }
    }

private:
    QString id_;
    QString kind_;
    GstElement *bin_;
    guint ssrc_;
};

// Holds local and received tracks alike. capture() tags its stream "local" while received() uses
// the connection's id, so ownerTag() tells where the media came from. Tracks are shared: a sender
// can keep one after the stream has dropped it.
class GstStream : public MediaStream {
public:
    GstStream(QString id, QString owner) : id_(std::move(id)), owner_(std::move(owner)) {}
    QString id() const override { return id_; }
    QString ownerTag() const override { return owner_; }
    std::vector<std::shared_ptr<MediaTrack>> tracks() const override { return tracks_; }
    Future<void> dispose() override
    {
        // Tracks are stopped before the list lets go of them, as it may hold the last reference.
        // For received tracks the stop does nothing, and a second dispose finds the list empty.
        for (const std::shared_ptr<MediaTrack> &track : tracks_) {
            track->stop();
        }
        tracks_.clear();
        return Future<void>::ready();
    }
    void add(std::shared_ptr<MediaTrack> track) { tracks_.push_back(std::move(track)); }
    void remove(const std::shared_ptr<MediaTrack> &track) { std::erase(tracks_, track); }

private:
    QString id_;
    QString owner_;
    std::vector<std::shared_ptr<MediaTrack>> tracks_;
};

// ---- received media

// The decoded pictures of one received video track, on the Qt thread, to whoever listens.
struct FrameFeed {
    // Set, cleared and called on the Qt thread. The streaming thread looks at `wanted` instead,
    // since a std::function must not be read while another thread replaces it.
    std::function<void(const QVideoFrame &)> deliver;
    // Whether `deliver` is set, read on the streaming thread: with no one to draw them, pictures
    // are not copied out of their samples.
    std::atomic<bool> wanted = false;
};

// An RGBA sample as a frame of its own memory.
QVideoFrame frameOf(GstSample *sample)
{
    // The caps and the buffer are borrowed from the sample and need no unref. A missing or
    // non-positive size, or too little data, gives an invalid frame, for which the appsink
    // callback posts nothing.
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    const GstStructure *shape = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    int width = 0;
    int height = 0;
    if (!shape || !buffer || !gst_structure_get_int(shape, "width", &width) ||
        !gst_structure_get_int(shape, "height", &height) || width <= 0 || height <= 0) {
        return {};
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return {};
    }
    // RGBA takes four bytes a pixel, and source lines are read as unpadded: 640 by 480 gives 2560
    // bytes a line and needs at least 1,228,800 bytes in the buffer.
    const qsizetype sourceLine = qsizetype(width) * 4;
    QVideoFrame frame(QVideoFrameFormat(QSize(width, height), QVideoFrameFormat::Format_RGBA8888));
    if (map.size >= gsize(sourceLine * height) && frame.map(QVideoFrame::WriteOnly)) {
        // Copied row by row because the frame's own lines may be padded; a single block copy would
        // then slant the picture.
        for (int row = 0; row < height; ++row) {
            std::memcpy(frame.bits(0) + qsizetype(row) * frame.bytesPerLine(0), map.data + row * sourceLine,
                        std::size_t(sourceLine));
        }
        frame.unmap();
    } else {
        frame = {};
    }
    gst_buffer_unmap(buffer, &map);
    return frame;
}

// A received track. Its id comes from the remote description, and its feed links pictures from the
// streaming thread to a renderer. stop() leaves the decoding as it is: the branch runs until the
// connection releases its pipeline.
class GstRemoteTrack : public MediaTrack {
public:
    GstRemoteTrack(QString id, QString kind, std::shared_ptr<FrameFeed> feed)
        : id_(std::move(id)), kind_(std::move(kind)), feed_(std::move(feed))
    {
    }
    QString id() const override { return id_; }
    QString kind() const override { return kind_; }
    Future<void> stop() override { return Future<void>::ready(); }
    const std::shared_ptr<FrameFeed> &feed() const { return feed_; }

private:
    QString id_;
    QString kind_;
    std::shared_ptr<FrameFeed> feed_;
};

// Its id is the mid of the section the track came in on, empty if the pad gave none.
class GstReceiver : public MediaReceiver {
public:
    GstReceiver(QString id, std::shared_ptr<MediaTrack> track) : id_(std::move(id)), track_(std::move(track)) {}
    QString id() const override { return id_; }
    std::shared_ptr<MediaTrack> track() const override { return track_; }

private:
    QString id_;
    std::shared_ptr<MediaTrack> track_;
};

// ---- senders and transceivers

class GstSender : public MediaSender {
public:
    std::optional<guint> ssrc() const { return track_ ? std::optional<guint>(track_->ssrc()) : std::nullopt; }
    GstSender(std::shared_ptr<GstCaptureTrack> track, std::vector<MediaSendEncoding> encodings)
        : track_(std::move(track))
    {
        // At least one encoding is kept, so a caller that reads the parameters, changes `active`
        // and writes them back has an entry to change; setParameters() refuses an empty list.
        parameters_.encodings = encodings.empty() ? std::vector<MediaSendEncoding>{MediaSendEncoding{}}
                                                  : std::move(encodings);
    }
    MediaSendParameters parameters() const override { return parameters_; }
    Future<bool> setParameters(MediaSendParameters parameters) override
    {
        if (!track_ || parameters.encodings.empty()) {
            return Future<bool>::ready(false);
        }
        // One capture branch serves all the encodings, so its valve opens if at least one is
        // active: off and on sends, off and off holds back. The parameters are stored after the
        // valve is set, for parameters() to return.
        const bool on = std::any_of(parameters.encodings.begin(), parameters.encodings.end(),
                                    [](const MediaSendEncoding &encoding) { return encoding.active; });
        track_->setSending(on);
        parameters_ = std::move(parameters);
        return Future<bool>::ready(true);
    }

private:
    std::shared_ptr<GstCaptureTrack> track_;
    MediaSendParameters parameters_;
};

// Takes over the transceiver reference it is given, so whoever creates it must not drop that
// reference afterwards. The sender is null for a receive-only section.
class GstTransceiver : public MediaTransceiver {
public:
    GstTransceiver(GstWebRTCRTPTransceiver *transceiver, QString kind, std::shared_ptr<GstSender> sender)
        : transceiver_(transceiver), kind_(std::move(kind)), sender_(std::move(sender))
    {
    }
    ~GstTransceiver() override { gst_object_unref(transceiver_); }
    std::shared_ptr<MediaSender> sender() const override { return sender_; }
    Future<void> setCodecPreferences(std::vector<MediaCodec> codecs) override
    {
        // Compared in lower case, so the "video/VP8" of the capability lists matches. One entry
        // with the right codec is enough; the order and the other entries have no effect, because
        // the caps set below are the engine's fixed ones.
        const QString wanted = kind_ == kAudio ? QStringLiteral("audio/opus") : QStringLiteral("video/vp8");
        const bool known = std::any_of(codecs.begin(), codecs.end(), [&wanted](const MediaCodec &codec) {
            return codec.mimeType.toLower() == wanted;
        });
        if (!known) {
            return Future<void>::failed(mediaError(QStringLiteral("Codec not supported")));
        }
        // A sending section's caps carry the SSRC of its payloader; a receiving one has no sender
        // and so no SSRC. The property keeps its own reference, and ours is dropped.
        GstCaps *caps = rtpCaps(kind_, sender_ ? sender_->ssrc() : std::nullopt);
        g_object_set(transceiver_, "codec-preferences", caps, nullptr);
        gst_caps_unref(caps);
        return Future<void>::ready();
    }

private:
    GstWebRTCRTPTransceiver *transceiver_;
    QString kind_;
    std::shared_ptr<GstSender> sender_;
};

// ---- the connection

class GstConnection : public MediaPeerConnection, public std::enable_shared_from_this<GstConnection> {
public:
    // Stores the settings and no more. The pipeline is left to build(), because weak_from_this()
    // gives an empty pointer until a shared_ptr owns the object.
    GstConnection(QString id, QStringList localAddresses, QString audioOutput)
        : id_(std::move(id)), localAddresses_(std::move(localAddresses)), audioOutput_(std::move(audioOutput))
    {
    }
    ~GstConnection() override { release(); }

    // Makes the pipeline, ties webrtcbin's signals to the static handlers and starts playing, so
    // later branches join a running pipeline. Call it once, on an object held by a shared_ptr. On
    // false, createPeerConnection() drops the connection.
    bool build(const QVariantMap &configuration)
    {
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !webrtc_) {
            return false;
        }
        // Sinks the floating reference so that release() has one to give back. webrtc_ gets none
        // of its own: after gst_bin_add it belongs to the pipeline.
        gst_object_ref_sink(pipeline_);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        // Every section in one bundle on one transport. webrtcbin's "max-bundle" writes the second
        // section of an offer with port 0 and "a=bundle-only", a form the local media policy refuses;
        // "balanced" writes the same bundle group with both ports set, and the answerer's acceptance
        // of the group puts all media on the first transport just the same.
        const QString bundle = configuration.value(QStringLiteral("bundlePolicy")).toString();
        g_object_set(webrtc_, "bundle-policy",
                     bundle == QLatin1String("max-bundle") || bundle == QLatin1String("max-compat")
                         ? GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT
                         : GST_WEBRTC_BUNDLE_POLICY_BALANCED,
                     nullptr);
        // Done before the pipeline starts, so the addresses are in place ahead of candidate
        // gathering.
        restrictIce();

        // Each signal connection owns a weak pointer on the heap, deleted by the closure's notify.
        // A strong one would let the pipeline keep its own connection alive, and the destructor
        // would not run.
        auto *self = new std::weak_ptr<GstConnection>(weak_from_this());
        const GClosureNotify free = [](gpointer data, GClosure *) {
            delete static_cast<std::weak_ptr<GstConnection> *>(data);
        };
        g_signal_connect_data(webrtc_, "on-ice-candidate", G_CALLBACK(&GstConnection::onCandidate), self, free,
                              GConnectFlags(0));
        auto *forState = new std::weak_ptr<GstConnection>(weak_from_this());
        g_signal_connect_data(webrtc_, "notify::connection-state", G_CALLBACK(&GstConnection::onState), forState,
                              free, GConnectFlags(0));
        auto *forPads = new std::weak_ptr<GstConnection>(weak_from_this());
        g_signal_connect_data(webrtc_, "pad-added", G_CALLBACK(&GstConnection::onPad), forPads, free,
                              GConnectFlags(0));
        // An element that fails (a source that cannot open, say) fails the connection; one of a
        // recording fails that recording alone.
        GstBus *bus = gst_element_get_bus(pipeline_);
        // A sync handler runs on the thread that posts the message, so errors are seen without a
        // GLib main loop watching the bus. What touches the connection is posted to Qt.
        gst_bus_set_sync_handler(
            bus,
            [](GstBus *, GstMessage *message, gpointer data) {
                if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR &&
                    !claimGstRecordingError(GST_MESSAGE_SRC(message))) {
                    const std::weak_ptr<GstConnection> weak = *static_cast<std::weak_ptr<GstConnection> *>(data);
                    postToQt([weak] {
                        const auto self = weak.lock();
                        // After release() pipeline_ is null and a late error is ignored. With
                        // failed_, several errors from one pipeline report the failure once on
                        // this path.
                        if (self && self->pipeline_ && !self->failed_ && self->handlers_.state) {
                            self->failed_ = true;
                            self->handlers_.state(MediaConnectionState::failed);
                        }
                    });
                }
                return GST_BUS_DROP;
            },
            new std::weak_ptr<GstConnection>(weak_from_this()),
            [](gpointer data) { delete static_cast<std::weak_ptr<GstConnection> *>(data); });
        gst_object_unref(bus);
        // A start that completes later, or a live one, counts as success; an outright refusal ends
        // the build.
        return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }

    QString id() const override { return id_; }
    void setHandlers(MediaConnectionHandlers handlers) override { handlers_ = std::move(handlers); }

    // There are two ways in. A receive-only section is made from caps alone; a sending one comes
    // from requesting a sink pad on webrtcbin and linking the capture branch to it. Directions
    // other than recvOnly take the second way and end as send-only, so they need a track.
    Future<std::shared_ptr<MediaTransceiver>> addTransceiver(QString kind, std::shared_ptr<MediaTrack> track,
                                                             MediaTransceiverInit init) override
    {
        using Result = Future<std::shared_ptr<MediaTransceiver>>;
        if (!webrtc_ || (kind != kAudio && kind != kVideo)) {
            return Result::failed(mediaError(QStringLiteral("Media connection closed")));
        }
        if (init.direction == MediaDirection::recvOnly) {
            GstCaps *caps = rtpCaps(kind);
            GstWebRTCRTPTransceiver *transceiver = nullptr;
            g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                                  &transceiver);
            gst_caps_unref(caps);
            if (!transceiver) {
                return Result::failed(mediaError(QStringLiteral("Media transceiver refused")));
            }
            return Result::ready(std::make_shared<GstTransceiver>(transceiver, kind, nullptr));
        }
        const auto capture = std::dynamic_pointer_cast<GstCaptureTrack>(track);
        // The track must be a capture of this engine and of the stated kind. A bin can have one
        // parent, so a track already in a pipeline is refused, whether the pipeline is this
        // connection's or another's.
        if (!capture || capture->kind() != kind || GST_OBJECT_PARENT(capture->bin())) {
            return Result::failed(mediaError(QStringLiteral("Media track unavailable")));
        }
        gst_bin_add(GST_BIN(pipeline_), capture->bin());
        // The request makes webrtcbin create the transceiver that belongs to the pad; it is read
        // back from the pad below.
        GstPad *sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
        // Not every webrtcbin has this pad property, so the class is asked before it is set. It
        // carries the stream id into the description, where the other side can group the tracks by
        // it.
        if (sink && !init.streams.empty() && init.streams.front() &&
            g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid")) {
            g_object_set(sink, "msid", init.streams.front()->id().toUtf8().constData(), nullptr);
        }
        GstPad *source = gst_element_get_static_pad(capture->bin(), "src");
        const bool linked = sink && source && gst_pad_link(source, sink) == GST_PAD_LINK_OK;
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        if (sink) {
            // g_object_get adds a reference, which passes to the GstTransceiver on success and is
            // dropped on failure. The pad's reference stays in requested_ until release().
            g_object_get(sink, "transceiver", &transceiver, nullptr);
            requested_.push_back(sink);
        }
        if (source) {
            gst_object_unref(source);
        }
        if (!linked || !transceiver) {
            if (transceiver) {
                gst_object_unref(transceiver);
            }
            return Result::failed(mediaError(QStringLiteral("Media track unavailable")));
        }
        // A transceiver made through a sink pad starts as send-and-receive, which would offer to
        // receive media as well.
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
        // The pipeline already plays, but a bin added later keeps its own state until it is told.
        // This follows the link, because a source pushing into an unlinked pad stops with a
        // not-linked error.
        gst_element_sync_state_with_parent(capture->bin());
        auto sender = std::make_shared<GstSender>(capture, std::move(init.sendEncodings));
        return Result::ready(std::make_shared<GstTransceiver>(transceiver, kind, std::move(sender)));
    }

    Future<MediaDescription> createOffer(QVariantMap) override { return created("create-offer", "offer"); }
    Future<MediaDescription> createAnswer(QVariantMap) override { return created("create-answer", "answer"); }

    Future<void> setLocalDescription(MediaDescription description) override
    {
        return described("set-local-description", description);
    }
    Future<void> setRemoteDescription(MediaDescription description) override
    {
        // Read before any received pad can appear.
        remoteMsid_ = msidByMid(description.sdp);
        return described("set-remote-description", description);
    }

    Future<void> addCandidate(MediaCandidate candidate) override
    {
        if (!webrtc_) {
            return Future<void>::failed(mediaError(QStringLiteral("Media connection closed")));
        }
        QString text = candidate.candidate;
        if (text.startsWith(QLatin1String("a="))) {
            text = text.sliced(2);
        }
        // A missing or negative index counts as section 0: none gives 0, -1 gives 0, 1 stays 1.
        // The future is ready at once and does not say whether the ICE agent took the candidate.
        const guint line = guint(std::max(0, candidate.lineIndex.value_or(0)));
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", line, text.toUtf8().constData());
        return Future<void>::ready();
    }

    Future<std::vector<MediaStatsReport>> stats() override
    {
        using Result = Future<std::vector<MediaStatsReport>>;
        // A released connection has an empty list and not an error, so a caller that polls may run
        // on past close().
        if (!webrtc_) {
            return Result::ready({});
        }
        Completer<std::vector<MediaStatsReport>> out;
        std::weak_ptr<GstConnection> weak = weak_from_this();
        // With no reply, or with the connection gone, the list is completed empty, so the waiter
        // is not left hanging. readStats() runs on the Qt thread, where received_ is filled.
        GstPromise *promise = promiseTo([out, weak](GstStructure *reply) mutable {
            std::vector<MediaStatsReport> reports;
            if (const auto self = weak.lock(); self && reply) {
                reports = self->readStats(reply);
            }
            out.complete(std::move(reports));
        });
        // The null pad asks for the statistics of the whole connection.
        g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
        gst_promise_unref(promise);
        return out.future();
    }

    Future<void> close() override
    {
        release();
        if (handlers_.state) {
            // The handler is copied into the posted step, so "closed" arrives after close() has
            // returned, even if dispose() clears the handlers in between. dispose() on its own
            // reports nothing.
            const auto state = handlers_.state;
            postToQt([state] { state(MediaConnectionState::closed); });
        }
        return Future<void>::ready();
    }
    Future<void> dispose() override
    {
        release();
        handlers_ = {};
        return Future<void>::ready();
    }

private:
    // What readStats() needs to know of a received stream: the kind, the SSRC if the caps had one,
    // and the count of decoded pictures. The decoder's probe raises that count on a streaming
    // thread, hence the shared atomic.
    struct Received {
        QString kind;
        std::optional<guint> ssrc;
        std::shared_ptr<std::atomic<qint64>> frames;
    };

    // Reaches through two layers, webrtcbin's ICE object and the libnice agent inside it. Each
    // property is looked up before use, because reading or setting an unknown one gives a GObject
    // warning and no value.
    void restrictIce()
    {
        GstWebRTCICE *ice = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(webrtc_), "ice-agent")) {
            g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        }
        if (!ice) {
            return;
        }
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) {
            // With ICE over TCP off, gathering is confined to UDP.
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
        }
        GObject *agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
            g_object_get(ice, "agent", &agent, nullptr);
        }
        const IceLibrary &library = IceLibrary::get();
        if (agent && library.addLocal && library.setAddress) {
            // Configured addresses replace the policy's list; the two are not merged.
            const QStringList addresses = localAddresses_.isEmpty() ? policyAddresses() : localAddresses_;
            for (const QString &address : addresses) {
                // Room for the library's address: a socket address of either family.
                alignas(8) unsigned char storage[128] = {};
                // Text that does not parse as an address is skipped. Once libnice has been given
                // an address, it gathers on the given ones and no longer discovers the interfaces
                // itself.
                if (library.setAddress(storage, address.toUtf8().constData())) {
                    library.addLocal(agent, storage);
                }
            }
        }
        // g_object_get handed out both objects with a reference, so both are given back.
        if (agent) {
            g_object_unref(agent);
        }
        gst_object_unref(ice);
    }

    // Serves offers and answers alike: `signal` is the request to webrtcbin, and `field` names
    // both the entry in the reply and the type of the description. The lambda holds copies of the
    // names because the reply comes after this call has returned.
    Future<MediaDescription> created(const char *signal, const char *field)
    {
        if (!webrtc_) {
            return Future<MediaDescription>::failed(mediaError(QStringLiteral("Media connection closed")));
        }
        Completer<MediaDescription> out;
        const QString type = QString::fromLatin1(field);
        const std::string name = field;
        GstPromise *promise = promiseTo([out, type, name](GstStructure *reply) mutable {
            // A missing reply counts as an error as well, so past this test the reply can be read.
            if (const std::optional<QString> error = replyError(reply)) {
                out.fail(mediaError(*error));
                return;
            }
            GstWebRTCSessionDescription *description = nullptr;
            // The description comes out as a copy, freed once its SDP has been turned into text.
            gst_structure_get(reply, name.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
            if (!description) {
                out.fail(mediaError(QStringLiteral("Media engine gave no description")));
                return;
            }
            gchar *text = gst_sdp_message_as_text(description->sdp);
            out.complete(MediaDescription{type, QString::fromUtf8(text)});
            g_free(text);
            gst_webrtc_session_description_free(description);
        });
        g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
        gst_promise_unref(promise);
        return out.future();
    }

    Future<void> described(const char *signal, const MediaDescription &description)
    {
        if (!webrtc_) {
            return Future<void>::failed(mediaError(QStringLiteral("Media connection closed")));
        }
        // Types besides offer and answer, such as "pranswer" and "rollback", are refused before
        // webrtcbin sees them.
        GstWebRTCSDPType type;
        if (description.type == QLatin1String("offer")) {
            type = GST_WEBRTC_SDP_TYPE_OFFER;
        } else if (description.type == QLatin1String("answer")) {
            type = GST_WEBRTC_SDP_TYPE_ANSWER;
        } else {
            return Future<void>::failed(mediaError(QStringLiteral("Invalid session description")));
        }
        GstSDPMessage *message = nullptr;
        gst_sdp_message_new(&message);
        const QByteArray text = description.sdp.toUtf8();
        if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.constData()), guint(text.size()),
                                         message) != GST_SDP_OK) {
            // Until a session takes it, the message is ours to free.
            // gst_webrtc_session_description_new makes it the session's, so below it goes with the
            // session.
            gst_sdp_message_free(message);
            return Future<void>::failed(mediaError(QStringLiteral("Invalid session description")));
        }
        GstWebRTCSessionDescription *session = gst_webrtc_session_description_new(type, message);
        Completer<void> out;
        // The future settles when webrtcbin has applied the description or refused it, so the
        // caller can hang the next step of the negotiation on it.
        GstPromise *promise = promiseTo([out](GstStructure *reply) mutable {
            if (const std::optional<QString> error = replyError(reply)) {
                out.fail(mediaError(*error));
            } else {
                out.complete();
            }
        });
        g_signal_emit_by_name(webrtc_, signal, session, promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(session);
        return out.future();
    }

    std::vector<MediaStatsReport> readStats(GstStructure *reply)
    {
        std::vector<MediaStatsReport> reports;
        std::map<guint, QString> kindBySsrc;
        const gint fields = gst_structure_n_fields(reply);
        for (gint i = 0; i < fields; ++i) {
            const GValue *value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
            // Fields that are not structures, and entries without a type, are passed over and not
            // reported as "unknown".
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) {
                continue;
            }
            const GstStructure *entry = gst_value_get_structure(value);
            MediaStatsReport report;
            GstWebRTCStatsType type{};
            if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) {
                continue;
            }
            report.type = statsType(type);
            const gchar *id = gst_structure_get_string(entry, "id");
            report.id = id ? QString::fromUtf8(id) : QString();
            const gint count = gst_structure_n_fields(entry);
            for (gint j = 0; j < count; ++j) {
                const gchar *name = gst_structure_nth_field_name(entry, j);
                const QVariant converted = variantOf(gst_structure_get_value(entry, name));
                // Values are stored under their camel-case names, "packets-received" as
                // "packetsReceived". Types that variantOf() does not cover are left out, so
                // readers must allow for absent keys.
                if (converted.isValid()) {
                    report.values.insert(camelCase(name), converted);
                }
            }
            reports.push_back(std::move(report));
        }
        // An inbound report's kind is that of the received stream with its SSRC (webrtcbin's own
        // "kind" can name the wrong one), and a picture's count of decoded frames, which webrtcbin
        // does not keep, comes from its decoder's probe.
        for (MediaStatsReport &report : reports) {
            if (report.type != QLatin1String("inbound-rtp")) {
                continue;
            }
            const QVariant ssrc = report.values.value(QStringLiteral("ssrc"));
            // Compared as 64-bit numbers, so the integer type used in the report does not matter.
            // A stream whose caps had no SSRC matches nothing.
            const auto found = std::find_if(received_.begin(), received_.end(), [&ssrc](const Received &received) {
                return ssrc.isValid() && received.ssrc && quint64(*received.ssrc) == ssrc.toULongLong();
            });
            if (found == received_.end()) {
                // A report that no received stream accounts for loses its kind, so that a possibly
                // wrong one is not passed on.
                report.values.remove(QStringLiteral("kind"));
                continue;
            }
            // For example, a report for SSRC 1234 is marked as audio, while received_ lists 1234
            // as video with 90 counted pictures: it ends with kind "video" and framesDecoded 90.
            report.values.insert(QStringLiteral("kind"), found->kind);
            if (found->kind == kVideo) {
                report.values.insert(QStringLiteral("framesDecoded"), found->frames->load());
            }
        }
        return reports;
    }

    static void onCandidate(GstElement *, guint line, gchar *candidate, gpointer data)
    {
        const std::weak_ptr<GstConnection> weak = *static_cast<std::weak_ptr<GstConnection> *>(data);
        // The text belongs to the signal's emission and is gone afterwards, so it is copied before
        // the step is posted.
        const QString text = QString::fromUtf8(candidate);
        postToQt([weak, line, text] {
            const auto self = weak.lock();
            // webrtc_ is tested besides the object itself, because a closed connection can still
            // exist without an element to ask. Candidates that the policy does not let out end
            // here and do not reach the handler.
            if (!self || !self->webrtc_ || !candidateLocal(text) || !self->handlers_.candidate) {
                return;
            }
            // Stays unset if the transceiver is not found or has no mid yet; the section index
            // goes along in either case.
            std::optional<QString> mid;
            GstWebRTCRTPTransceiver *transceiver = nullptr;
            g_signal_emit_by_name(self->webrtc_, "get-transceiver", gint(line), &transceiver);
            if (transceiver) {
                gchar *value = nullptr;
                g_object_get(transceiver, "mid", &value, nullptr);
                if (value) {
                    mid = QString::fromUtf8(value);
                }
                g_free(value);
                gst_object_unref(transceiver);
            }
            self->handlers_.candidate(MediaCandidate{text, mid, int(line)});
        });
    }

    static void onState(GstElement *webrtc, GParamSpec *, gpointer data)
    {
        const std::weak_ptr<GstConnection> weak = *static_cast<std::weak_ptr<GstConnection> *>(data);
        GstWebRTCPeerConnectionState state{};
        // Read on the signal's thread, so that a posted step carries the state seen at its
        // notification and not whatever holds when the Qt thread gets to it.
        g_object_get(webrtc, "connection-state", &state, nullptr);
        postToQt([weak, state] {
            const auto self = weak.lock();
            if (!self || !self->handlers_.state) {
                return;
            }
            MediaConnectionState mapped = MediaConnectionState::newState;
            switch (state) {
            case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: mapped = MediaConnectionState::newState; break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: mapped = MediaConnectionState::connecting; break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: mapped = MediaConnectionState::connected; break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: mapped = MediaConnectionState::disconnected; break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: mapped = MediaConnectionState::failed; break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: mapped = MediaConnectionState::closed; break;
            }
            self->handlers_.state(mapped);
        });
    }

    // A received stream: decoded at once on the streaming thread; the listener hears the sound on
    // the default output, the picture is decoded and counted.
    static void onPad(GstElement *webrtc, GstPad *pad, gpointer data)
    {
        // The signal also fires for the sink pads that addTransceiver() requests. Those lead into
        // webrtcbin and need no decoder.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
            return;
        }
        const std::weak_ptr<GstConnection> weak = *static_cast<std::weak_ptr<GstConnection> *>(data);
        // Current caps exist once the stream has negotiated; before that, the pad is asked which
        // caps are possible.
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (!caps) {
            caps = gst_pad_query_caps(pad, nullptr);
        }
        const GstStructure *first = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
        const gchar *media = first ? gst_structure_get_string(first, "media") : nullptr;
        // What is not marked as video is handled as sound.
        const QString kind = media && g_str_equal(media, "video") ? kVideo : kAudio;
        guint ssrcValue = 0;
        const std::optional<guint> ssrc = first && gst_structure_get_uint(first, "ssrc", &ssrcValue)
                                              ? std::optional<guint>(ssrcValue)
                                              : std::nullopt;
        if (caps) {
            gst_caps_unref(caps);
        }
        // Applies when the configured output is empty or the connection is already gone.
        QString output = QStringLiteral("pulsesink");
        if (const std::shared_ptr<GstConnection> self = weak.lock(); self && !self->audioOutput_.isEmpty()) {
            output = self->audioOutput_;
        }
        // The tee after the decoder is where a recording of the track attaches; the queue after it
        // keeps a waiting output from holding the recording back. No queue before the sound's
        // decoder: the jitter buffer already pushes from a thread of its own, and a further thread
        // only costs wake-ups. The monitor sends one channel, decoded as one.
        const QByteArray description =
            kind == kAudio ? ("rtpopusdepay ! opusdec ! audio/x-raw,channels=1 ! tee name=record "
                              "allow-not-linked=true ! queue ! audioconvert ! audioresample ! " + output).toUtf8()
                           : QByteArrayLiteral("queue ! rtpvp8depay ! vp8dec name=decoder ! tee name=record "
                                               "allow-not-linked=true ! queue ! videoconvert ! video/x-raw,format=RGBA"
                                               " ! appsink name=frames sync=false max-buffers=2 drop=true");
        GError *error = nullptr;
        // TRUE gives the bin ghost pads for its unlinked ends, which is where the "sink" pad used
        // below comes from.
        GstElement *branch = gst_parse_bin_from_description(description.constData(), TRUE, &error);
        g_clear_error(&error);
        if (!branch) {
            return;
        }
        auto frames = std::make_shared<std::atomic<qint64>>(0);
        auto feed = std::make_shared<FrameFeed>();
        if (kind == kVideo) {
            GstElement *appsink = gst_bin_get_by_name(GST_BIN(branch), "frames");
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = [](GstAppSink *appsink, gpointer data) {
                // Pulled even with no one to draw the picture, which empties the appsink's queue
                // of two. The copy into a frame is made here on the streaming thread, so the Qt
                // thread gets memory that no longer depends on the sample.
                GstSample *sample = gst_app_sink_pull_sample(appsink);
                if (!sample) {
                    return GST_FLOW_OK;
                }
                std::weak_ptr<FrameFeed> weak = *static_cast<std::weak_ptr<FrameFeed> *>(data);
                const auto feed = weak.lock();
                const QVideoFrame frame = feed && feed->wanted.load() ? frameOf(sample) : QVideoFrame();
                gst_sample_unref(sample);
                if (frame.isValid()) {
                    postToQt([weak, frame] {
                        // Looked up again on the Qt thread, since the renderer may have cleared
                        // `deliver`, or the feed may have gone, while the step was queued.
                        if (const auto target = weak.lock(); target && target->deliver) {
                            target->deliver(frame);
                        }
                    });
                }
                return GST_FLOW_OK;
            };
            // The sink holds the feed weakly, so it does not keep the feed alive once the track
            // and the renderer have dropped it.
            gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new std::weak_ptr<FrameFeed>(feed),
                                       [](gpointer data) { delete static_cast<std::weak_ptr<FrameFeed> *>(data); });
            gst_object_unref(appsink);
            GstElement *decoder = gst_bin_get_by_name(GST_BIN(branch), "decoder");
            GstPad *decoded = gst_element_get_static_pad(decoder, "src");
            // The probe has its own share of the counter, deleted with the probe, because it can
            // still fire while the connection goes away. It sits at the decoder's output, ahead of
            // the appsink that drops pictures, so pictures that are not drawn count too.
            auto *counter = new std::shared_ptr<std::atomic<qint64>>(frames);
            gst_pad_add_probe(
                decoded, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad *, GstPadProbeInfo *, gpointer count) {
                    (*static_cast<std::shared_ptr<std::atomic<qint64>> *>(count))->fetch_add(1);
                    return GST_PAD_PROBE_OK;
                },
                counter, [](gpointer count) { delete static_cast<std::shared_ptr<std::atomic<qint64>> *>(count); });
            gst_object_unref(decoded);
            gst_object_unref(decoder);
        }
        // The pipeline is found through webrtcbin's parent, because pipeline_ is changed on the Qt
        // thread and this runs on a streaming thread.
        GstObject *parent = gst_object_get_parent(GST_OBJECT(webrtc));
        gst_bin_add(GST_BIN(parent), branch);
        gst_object_unref(parent);
        GstPad *sink = gst_element_get_static_pad(branch, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
        // The pipeline already plays, so the new branch has to be started on its own. It is linked
        // and started before this handler returns, so the stream's data finds a running branch.
        gst_element_sync_state_with_parent(branch);

        GstWebRTCRTPTransceiver *transceiver = nullptr;
        // The transceiver gives the mid, the key under which remoteMsid_ holds the stream and
        // track ids. Without the property or a value, the mid stays empty.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver")) {
            g_object_get(pad, "transceiver", &transceiver, nullptr);
        }
        QString mid;
        if (transceiver) {
            gchar *value = nullptr;
            g_object_get(transceiver, "mid", &value, nullptr);
            mid = value ? QString::fromUtf8(value) : QString();
            g_free(value);
            gst_object_unref(transceiver);
        }
        // The lookup's reference travels with the posted step and is dropped there, whether or not
        // the connection still exists.
        GstElement *tee = gst_bin_get_by_name(GST_BIN(branch), "record");
        postToQt([weak, kind, ssrc, mid, frames, feed, tee] {
            if (const auto self = weak.lock()) {
                self->received(kind, ssrc, mid, frames, feed, tee);
            }
            gst_object_unref(tee);
        });
    }

    void received(const QString &kind, std::optional<guint> ssrc, const QString &mid,
                  std::shared_ptr<std::atomic<qint64>> frames, std::shared_ptr<FrameFeed> feed, GstElement *tee)
    {
        // The Qt half of onPad(): notes the stream for the statistics, gives it a track and tells
        // the handler. The handler comes last, so that when it runs the stream already lists the
        // track and the recording tap is registered.
        received_.push_back(Received{kind, ssrc, std::move(frames)});
        const auto found = remoteMsid_.find(mid);
        const QString streamId = found != remoteMsid_.end() ? found->second.first : QString();
        const QString trackId = found != remoteMsid_.end() ? found->second.second : QString();
        // An unknown id gets a null slot, filled below, so tracks that name the same stream share
        // one GstStream: "s1 t1" and "s1 t2" give one stream with two tracks. Tracks without an
        // msid gather under the empty id.
        std::shared_ptr<GstStream> &stream = streams_[streamId];
        if (!stream) {
            stream = std::make_shared<GstStream>(streamId, id_);
        }
        auto track = std::make_shared<GstRemoteTrack>(trackId, kind, std::move(feed));
        stream->add(track);
        // This step may run after release(); with no pipeline left there is no tap to register.
        if (tee && pipeline_) {
            // The pipeline holds the tee until release() forgets it.
            registerGstRecordingTap(id_, mid, trackId, tee, pipeline_);
        }
        if (handlers_.track) {
            handlers_.track(MediaTrackEvent{track, std::make_shared<GstReceiver>(mid, track), {stream}});
        }
    }

    void release()
    {
        // close(), dispose() and the destructor all come here, so a repeated call must find
        // nothing left to do. The recording taps go first, while the tee and the pipeline they
        // refer to still exist.
        forgetGstRecordingTaps(id_);
        for (GstPad *pad : requested_) {
            // Gives back the reference from the pad request; the pads themselves belong to
            // webrtcbin and end with it.
            gst_object_unref(pad);
        }
        requested_.clear();
        if (pipeline_) {
            // Going to NULL ends the streaming threads, and an element must be in that state
            // before its last reference goes. The unref therefore has to follow it.
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
            pipeline_ = nullptr;
            // Lent by the pipeline, so it is cleared along with it. The public methods take a null
            // here as the sign that the connection is closed.
            webrtc_ = nullptr;
        }
    }

    QString id_;
    QStringList localAddresses_;
    QString audioOutput_;
    GstElement *pipeline_ = nullptr;
    GstElement *webrtc_ = nullptr;
    std::vector<GstPad *> requested_;
    MediaConnectionHandlers handlers_;
    // Stream and track id by mid, replaced as a whole with each remote description.
    std::map<QString, std::pair<QString, QString>> remoteMsid_;
    std::map<QString, std::shared_ptr<GstStream>> streams_;
    std::vector<Received> received_;
    bool failed_ = false;
};

// Draws one received video track into the sink registered under its texture id.
class GstRenderer : public MediaVideoRenderer {
public:
    ~GstRenderer() override { release(); }

    Future<void> initialise() override
    {
        // A repeated call keeps the id, because a sink may already be registered under it.
        if (!textureId_) {
            textureId_ = MediaVideoSinks::newTextureId();
        }
        return Future<void>::ready();
    }
    std::optional<qint64> textureId() const override { return textureId_; }
    bool renderingFrames() const override { return state_->rendering; }
    void setSource(std::shared_ptr<MediaStream> stream, QString trackId) override
    {
        // The old source goes even if the new one turns out not to fit, and the renderer then has
        // none. Before initialise() there is no texture id, and the call ends at the next test.
        clearSource();
        if (!stream || !textureId_) {
            return;
        }
        for (const std::shared_ptr<MediaTrack> &track : stream->tracks()) {
            const auto remote = std::dynamic_pointer_cast<GstRemoteTrack>(track);
            // Local captures fail the cast and sound tracks the kind test, so what remains is the
            // received picture track with the wanted id.
            if (!remote || remote->id() != trackId || remote->kind() != kVideo || !remote->feed()) {
                continue;
            }
            feed_ = remote->feed();
            // The closure holds the state weakly and the texture id by value, not `this`, so a
            // late frame does not reach into a destroyed renderer.
            std::weak_ptr<State> weak = state_;
            const qint64 id = *textureId_;
            feed_->deliver = [weak, id](const QVideoFrame &frame) {
                const auto state = weak.lock();
                if (!state) {
                    return;
                }
                if (QVideoSink *sink = MediaVideoSinks::sink(id)) {
                    sink->setVideoFrame(frame);
                }
                // The listener hears of changes and not of each picture: frames of 640x480,
                // 640x480 and 320x240 give two calls, for the first and the third. The state is
                // updated first, so the listener sees renderingFrames() as true.
                const bool first = !state->rendering;
                const bool resized = frame.size() != state->size;
                state->rendering = true;
                state->size = frame.size();
                if ((first || resized) && state->listener) {
                    // Called through a copy, because the listener may install another one while it
                    // runs and so destroy the function being executed.
                    const std::function<void()> listener = state->listener;
                    listener();
                }
            };
            // Set last, so that pictures are copied once there is someone to deliver them to.
            feed_->wanted = true;
            return;
        }
    }
    void clearSource() override
    {
        if (feed_) {
            // Frames already queued find `deliver` empty and are dropped. Resetting the state
            // makes the next source's first picture notify the listener again; clearing itself
            // notifies no one.
            feed_->wanted = false;
            feed_->deliver = nullptr;
            feed_.reset();
        }
        state_->rendering = false;
        state_->size = {};
    }
    Future<void> dispose() override
    {
        release();
        return Future<void>::ready();
    }
    void setChangeListener(std::function<void()> listener) override { state_->listener = std::move(listener); }

private:
    struct State {
        bool rendering = false;
        QSize size;
        std::function<void()> listener;
    };

    void release()
    {
        // The feed is unhooked before the texture id is detached, so no further frame is drawn on
        // behalf of this renderer.
        clearSource();
        state_->listener = nullptr;
        if (textureId_) {
            MediaVideoSinks::detach(*textureId_);
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<FrameFeed> feed_;
    std::optional<qint64> textureId_;
};

} // namespace

GstMediaEngine::GstMediaEngine(GstMediaSources sources) : sources_(std::move(sources)) {}

GstMediaEngine::~GstMediaEngine() = default;

Future<void> GstMediaEngine::initialise(MediaEngineOptions)
{
    // webrtcbin is looked for by name, since GStreamer can be installed without its plugin. Codecs
    // are not tested here: a missing encoder or decoder shows as an empty capability list.
    if (!initialiseGstreamer() || !hasFactory("webrtcbin")) {
        return Future<void>::failed(
            std::make_exception_ptr(MediaNotImplementedError(QStringLiteral("Media engine unavailable"))));
    }
    return Future<void>::ready();
}

Future<std::vector<MediaCodec>> GstMediaEngine::senderCapabilities(QString kind)
{
    // A codec is listed if both its encoder and its payloader exist, as capture() uses the two
    // together. An unknown kind or a failed start gives an empty list and not an error.
    std::vector<MediaCodec> codecs;
    if (initialiseGstreamer()) {
        if (kind == kAudio && hasFactory("opusenc") && hasFactory("rtpopuspay")) {
            codecs.push_back(opusCodec());
        } else if (kind == kVideo && hasFactory("vp8enc") && hasFactory("rtpvp8pay")) {
            codecs.push_back(MediaCodec{QStringLiteral("video/VP8"), 90000, 0, {}});
        }
    }
    return Future<std::vector<MediaCodec>>::ready(std::move(codecs));
}

Future<std::vector<MediaCodec>> GstMediaEngine::receiverCapabilities(QString kind)
{
    // Asks for the depayloader and decoder that onPad() builds its branch from, so a system may be
    // able to receive a codec that it cannot send.
    std::vector<MediaCodec> codecs;
    if (initialiseGstreamer()) {
        if (kind == kAudio && hasFactory("rtpopusdepay") && hasFactory("opusdec")) {
            codecs.push_back(opusCodec());
        } else if (kind == kVideo && hasFactory("rtpvp8depay") && hasFactory("vp8dec")) {
            codecs.push_back(MediaCodec{QStringLiteral("video/VP8"), 90000, 0, {}});
        }
    }
    return Future<std::vector<MediaCodec>>::ready(std::move(codecs));
}

Future<std::shared_ptr<MediaPeerConnection>> GstMediaEngine::createPeerConnection(QVariantMap configuration)
{
    using Result = Future<std::shared_ptr<MediaPeerConnection>>;
    if (!initialiseGstreamer()) {
        return Result::failed(
            std::make_exception_ptr(MediaNotImplementedError(QStringLiteral("Media engine unavailable"))));
    }
    // The number grows with each attempt, failed ones included, so one engine gives "gst-pc-1",
    // "gst-pc-2" and so on without repeats. Received streams carry the id as their owner tag, and
    // recording taps are registered and forgotten under it.
    auto connection = std::make_shared<GstConnection>(QStringLiteral("gst-pc-%1").arg(++nextConnection_),
                                                      sources_.localAddresses, sources_.audioOutput);
    if (!connection->build(configuration)) {
        return Result::failed(mediaError(QStringLiteral("Media connection unavailable")));
    }
    return Result::ready(std::move(connection));
}

Future<std::shared_ptr<MediaStream>> GstMediaEngine::capture(QVariantMap constraints)
{
    using Result = Future<std::shared_ptr<MediaStream>>;
    if (!initialiseGstreamer()) {
        return Result::failed(
            std::make_exception_ptr(MediaNotImplementedError(QStringLiteral("Media engine unavailable"))));
    }
    // The branches are built here but not started: a device opens when addTransceiver() brings its
    // branch into a playing pipeline. The errors below mean that the launch text could not be
    // turned into elements; a device that fails to open shows later as a failed connection. With
    // neither kind wanted, the stream is empty.
    auto stream = std::make_shared<GstStream>(newId(), QStringLiteral("local"));
    const auto branch = [](const QString &description) -> GstElement * {
        GError *error = nullptr;
        GstElement *bin = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
        g_clear_error(&error);
        return bin;
    };
    if (wanted(constraints.value(kAudio))) {
        // Written into the payloader and kept by the track, so the caps name the SSRC that is
        // really sent.
        const guint ssrc = QRandomGenerator::global()->generate();
        // 60 ms Opus frames (RFC 7587 allows up to 120 ms a packet): a third of the packets of the
        // 20 ms default, so a third of the per-packet work of SRTP, ICE and the jitter buffer, for
        // 40 ms more delay.
        GstElement *audio = branch(
            sources_.audio + QStringLiteral(" ! audioconvert ! audioresample"
                                            " ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! valve name=valve"
                                            " ! opusenc name=encoder bitrate=20000 frame-size=60"
                                            " ! rtpopuspay pt=111 ssrc=%1")
                                 .arg(ssrc));
        if (!audio) {
            return Result::failed(mediaError(QStringLiteral("Microphone unavailable")));
        }
        stream->add(std::make_shared<GstCaptureTrack>(kAudio, audio, ssrc));
    }
    if (wanted(constraints.value(kVideo))) {
        const guint ssrc = QRandomGenerator::global()->generate();
        // A key frame comes at least every 60 pictures, two seconds at 30 a second, besides the
        // one setSending() asks for on a resume. The valve sits before the encoder, so a paused
        // track costs no encoding.
        GstElement *camera =
            branch(sources_.video + QStringLiteral(" ! videoconvert ! videoscale ! videorate"
                                                   " ! video/x-raw,width=640,height=480,framerate=30/1 ! videoconvert"
                                                   " ! valve name=valve ! vp8enc name=encoder deadline=1"
                                                   " keyframe-max-dist=60 ! rtpvp8pay pt=96 ssrc=%1")
                                       .arg(ssrc));
        if (!camera) {
            // Stops and drops the microphone track if one was made; the caller gets the camera's
            // error and no partial stream.
            stream->dispose();
            return Result::failed(mediaError(QStringLiteral("Camera unavailable")));
        }
        stream->add(std::make_shared<GstCaptureTrack>(kVideo, camera, ssrc));
    }
    return Result::ready(std::move(stream));
}

std::unique_ptr<MediaVideoRenderer> GstMediaEngine::createRenderer()
{
    // Idle until initialise() has given it a texture id and setSource() a stream, in that order.
    return std::make_unique<GstRenderer>();
}

} // namespace wendloper::platform
