// A message payload (or envelope) through the message reader into a file bubble's decisions: the
// MIME type and icon of its name, the preview, and the progress line under flags and a transfer
// state taken from the input. Whatever is read must give one consistent progress line.
#include "l10n/generated/app_localizations.h"
#include "model/application_envelope.h"
#include "model/message.h"
#include "view/pages/chat/file_bubble_decisions.h"
#include "view/pages/chat/file_progress_decisions.h"

#include "core/errors.h"
#include "core/json.h"

#include <QCoreApplication>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Aborting makes the fuzzer record the input as a crash. Unlike assert, the check stays in builds
// that define NDEBUG.
void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// An object with a "payload" key is read as an envelope, anything else as a bare payload.
// FormatError is the one accepted refusal; another exception leaves the function and ends the run.
std::optional<wendloper::Message> read(const wendl::Json &value)
{
    try {
        if (value.is_object() && value.contains("payload")) {
            const wendloper::ApplicationEnvelope envelope = wendloper::ApplicationEnvelope::fromMap(value);
            return wendloper::Message::fromJson(envelope.payload());
        }
        return wendloper::Message::fromJson(value);
    } catch (const wendl::FormatError &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A choice byte, eight bytes of progress (an IEEE double), eight of time left (microseconds),
    // then the JSON.
    if (size < 17) {
        // The fixed part is 1 + 8 + 8 = 17 bytes; an input of exactly that size hands the parser
        // an empty text.
        return 0;
    }
    static int argc = 1;
    static char name[] = "file_progress_fuzz";
    static char *argv[] = {name, nullptr};
    // One application serves all inputs of the process. It keeps referring to argc and argv, so
    // these are static as well.
    static QCoreApplication application(argc, argv);
    static const std::shared_ptr<const wendloper::AppLocalizations> texts[] = {
        wendloper::lookupAppLocalizations(u"en"), wendloper::lookupAppLocalizations(u"ar"),
        wendloper::lookupAppLocalizations(u"fa")};

    const std::uint8_t choices = data[0];
    double progress = 0;
    // The bytes after the choice are not aligned for a double, hence the copy. Any bit pattern can
    // arrive, including NaN, infinities and values outside 0 to 1.
    std::memcpy(&progress, data + 1, sizeof progress);
    std::int64_t remaining = 0;
    // Copied in the machine's byte order; the value may be negative.
    std::memcpy(&remaining, data + 9, sizeof remaining);
    wendl::Json json;
    try {
        json = wendl::json::parse(QByteArrayView(reinterpret_cast<const char *>(data + 17), qsizetype(size - 17)));
    } catch (const wendl::FormatError &) {
        return 0;
    }
    const std::optional<wendloper::Message> message = read(json);
    if (!message) {
        return 0;
    }

    const std::optional<QString> mime = wendloper::fileMimeType(*message);
    const QString icon = wendloper::fileIconName(mime);
    require(!icon.isEmpty());
    // The two lowest choice bits go straight into the preview decision, so all four combinations
    // are tried with and without a file path.
    const wendloper::FilePreviewKind preview =
        wendloper::decideFilePreview(mime, message->filePath.has_value(), (choices & 0x01) != 0, (choices & 0x02) != 0);
    if (!message->filePath) {
        require(preview == wendloper::FilePreviewKind::None);
    }

    // The three flags come from separate bits, so combinations such as failed integrity together
    // with awaited acceptance occur too, and the decision must still settle on one kind.
    wendloper::FileProgressFlags flags;
    flags.integrityFailed = (choices & 0x04) != 0;
    flags.largeFileAccepted = (choices & 0x08) != 0;
    flags.awaitingAcceptance = (choices & 0x10) != 0;
    std::optional<wendloper::FileTransferSnapshot> transfer;
    // Without this bit no transfer exists, and the line has to follow from the message and the
    // flags.
    if (choices & 0x20) {
        static constexpr wendloper::MessageStatus statuses[] = {
            wendloper::MessageStatus::sending, wendloper::MessageStatus::downloading,
            wendloper::MessageStatus::waitingForFile, wendloper::MessageStatus::failed};
        static constexpr wendloper::FileTransferPhase phases[] = {wendloper::FileTransferPhase::connecting,
                                                                  wendloper::FileTransferPhase::sending,
                                                                  wendloper::FileTransferPhase::verifying};
        // One number supplies three fields: bits 0 and 1 the status, bits 2 and 3 the phase, and
        // all but the lowest bit the time left. With 13 the status is downloading (1), the phase
        // is connecting (3 % 3 = 0) and 6 microseconds are left. The masks keep both indexes in
        // range for negative numbers, whose time left stays negative.
        transfer = wendloper::FileTransferSnapshot{statuses[(remaining & 0x3)], phases[(remaining >> 2 & 0x3) % 3],
                                                   progress,
                                                   std::optional<wendl::Micros>(wendl::Micros(remaining >> 1)),
                                                   (choices & 0x40) != 0};
    }
    // The two top bits give 0 to 3, and 3 wraps to English. The lower of them also sets the last
    // field of the snapshot.
    const wendloper::AppLocalizations &catalogue = *texts[(choices >> 6) % 3];
    const wendloper::FileProgressView view =
        wendloper::decideFileProgress(*message, flags, transfer, catalogue, catalogue.localeName());
    // NaN fails both comparisons, so a NaN from the input must have been replaced by a number in
    // range before it reaches the view.
    require(view.progress >= 0.0 && view.progress <= 1.0);
    // Connecting may be offered while waiting and in no other kind, and then stopping must be
    // offered as well.
    require(!view.connect || view.kind == wendloper::FileProgressKind::Waiting);
    require(!view.connect || view.stop);
    switch (view.kind) {
    case wendloper::FileProgressKind::Transfer:
        // A transfer line consists of one to three labels and needs a snapshot; the message and
        // flags alone must not produce it.
        require(!view.labels.isEmpty() && view.labels.size() <= 3);
        require(transfer.has_value());
        break;
    case wendloper::FileProgressKind::IntegrityFailed:
    case wendloper::FileProgressKind::AwaitingRecipient:
    case wendloper::FileProgressKind::Stopped:
        // These three kinds explain themselves in one text and carry no transfer labels.
        require(!view.text.isEmpty() && view.labels.isEmpty());
        break;
    case wendloper::FileProgressKind::Consent:
        // Consent is asked for a received file, so a sent message must not get here.
        require(!message->sent && view.stop);
        break;
    case wendloper::FileProgressKind::Waiting:
        require(view.stop);
        break;
    case wendloper::FileProgressKind::Nothing:
        // With nothing to show there must be nothing to stop either.
        require(!view.stop && view.labels.isEmpty());
        break;
    }
    return 0;
}
