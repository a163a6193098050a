// Profile photos on hostile input. The first byte chooses the reader of the rest: 0, the image
// header reader and the thumbnail; 1, a binary map whose "payload" goes to the photo control
// reader; 2 and 3, the same control handed to a serving network (with a photo to offer) and to a
// pulling network (with a request running, the control's id set to its token). Only our errors
// may come out of the readers; a control that reads re-encodes and reads back to the same method
// and id; the networks keep within their limits.

#include "fuzz_application.h"

#include "service/social/profile_photo_network.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "features/social/encoded_image_size.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace wendl;
using wendloper::ProfilePhotoDownloadPtr;
using wendloper::ProfilePhotoLink;
using wendloper::ProfilePhotoNetwork;
using wendloper::ProfilePhotoPurpose;
using wendloper::ProfilePhotoSource;

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The id of the last query sent: the token of the running request.
QString lastQuery;

QCoro::Task<> sendNowhere(ProfilePhotoControl control, std::function<bool()> stillValid)
{
    check(control.encode().size() <= ProfilePhotoControl::maxFrameBytes);
    if (control.method() == ProfilePhotoMethod::query && stillValid()) {
        lastQuery = control.id();
    }
    co_return;
}

struct Site {
    ManualTimeSource time;
    std::shared_ptr<const int> scope = std::make_shared<int>(0);
    std::shared_ptr<ProfilePhotoLink> link = std::make_shared<ProfilePhotoLink>(
        QStringLiteral("peer"), scope, ProfilePhotoPurpose::consentedContact, nullptr, [] { return true; }, sendNowhere);
    std::shared_ptr<ProfilePhotoSource> photo;
    std::shared_ptr<ProfilePhotoNetwork> serving;
    std::shared_ptr<ProfilePhotoNetwork> pulling;
    ProfilePhotoDownloadPtr download;
    std::optional<Future<std::optional<ProfileThumbnail>>> request;

    Site()
    {
        QByteArray bytes = QByteArray::fromHex("ffd8ffc0000b08001000100101110000");
        bytes.append(QByteArray(20'000, 'p'));
        photo = std::make_shared<ProfilePhotoSource>(ProfileThumbnail(bytes), [] { return true; });
        ProfilePhotoNetwork::Sources sources;
        sources.consentedContact = [this](const ProfilePhotoLink &) { return photo; };
        serving = std::make_shared<ProfilePhotoNetwork>([this] { return time.now(); }, time, sources);
        pulling = std::make_shared<ProfilePhotoNetwork>([this] { return time.now(); }, time, ProfilePhotoNetwork::Sources{});
    }

    // A download with a request running, made afresh when the last one ended; its token.
    QString pull()
    {
        if (!download || !download->current()) {
            download = pulling->open(link, [] { return true; });
            request.reset();
        }
        if (!request || request->isReady()) {
            request = share(download->request([] { return true; }));
            MicrotaskQueue::drain();
        }
        return lastQuery;
    }
};

void readImage(QByteArrayView bytes)
{
    try {
        const EncodedImageSize size = encodedImageSize(bytes);
        check(size.width > 0 && size.height > 0 &&
              std::uint64_t(size.width) * size.height <= maxEncodedImagePixels);
    } catch (const FormatError &) {
    }
    try {
        const ProfileThumbnail thumbnail(bytes);
        check(thumbnail.bytes() == bytes && thumbnail.bytes().size() <= ProfileThumbnail::maxBytes);
    } catch (const FormatError &) {
    }
}

std::optional<Json> payloadOf(QByteArrayView bytes)
{
    try {
        const Json map = BinaryCodec::decodeMap(bytes);
        const Json *payload = json::field(map, "payload");
        return payload ? std::optional<Json>(*payload) : std::nullopt;
    } catch (const WendlError &) {
        return std::nullopt;
    }
}

std::optional<ReceivedProfilePhotoControl> controlOf(const Json &payload)
{
    try {
        std::optional<ReceivedProfilePhotoControl> control = ProfilePhotoControl::readPayload(payload);
        if (control) {
            const auto again = ProfilePhotoControl::readPayload(
                ProfilePhotoControl(control->method(), control->id(), payload[3]).toPayload());
            check(again && again->method() == control->method() && again->id() == control->id());
        }
        return control;
    } catch (const WendlError &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const int mode = data[0] % 4;
    if (mode == 0) {
        readImage(rest);
        return 0;
    }
    std::optional<Json> payload = payloadOf(rest);
    if (!payload) {
        return 0;
    }
    Site &site = fuzz::processSite<Site>("profile_photo_fuzz");
    if (mode == 3 && payload->is_array() && payload->size() >= 3) {
        (*payload)[2] = json::fromString(site.pull());
    }
    const std::optional<ReceivedProfilePhotoControl> control = controlOf(*payload);
    if (!control) {
        return 0;
    }
    if (mode == 2) {
        site.serving->receive(site.link, *control);
    } else if (mode == 3) {
        site.pulling->receive(site.link, *control);
    }
    MicrotaskQueue::drain();
    check(site.serving->liveOffers() <= ProfilePhotoNetwork::maxOffers);
    check(site.serving->pendingSends() <= ProfilePhotoNetwork::maxPendingSends);
    check(site.pulling->openDownloads() <= ProfilePhotoNetwork::maxDownloads);
    site.time.advance(std::chrono::seconds(7));
    return 0;
}
