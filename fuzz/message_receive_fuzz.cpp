// Envelope maps from a peer through the receiving side of a whole messaging stack (a real
// database file, receipts, the message service). Applying may only fail with one of this
// system's errors; a text that is stored comes from the link peer to this device, with its local
// fields reset.
#include "fuzz_application.h"

#include "testing/drive.h"
#include "testing/messaging_pair.h"

#include "core/errors.h"
#include "core/json.h"

#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

struct Stack {
    QTemporaryDir dir;
    std::unique_ptr<wendloper::MessagingPair> pair;

    Stack()
    {
        pair = std::move(*wendloper::drive(wendloper::MessagingPair::create(dir.path())).value);
        // Receipts go nowhere: only the receiving side is under test.
        pair->b.transport.link = nullptr;
    }
};

Stack &stack()
{
    return wendl::fuzz::processSite<Stack>("message_receive_fuzz");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Stack &s = stack();
    wendl::Json envelope;
    try {
        envelope = wendl::json::parse(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const wendl::FormatError &) {
        return 0;
    }
    wendloper::MessagingDevice &b = s.pair->b;
    const std::size_t before = b.incoming.size();
    const std::exception_ptr error = [&]() -> std::exception_ptr {
        try {
            return wendloper::drive(b.messages().onReceiveApplication(
                                        QStringLiteral("a"), wendloper::ApplicationEnvelope::fromMap(envelope)))
                .error;
        } catch (...) {
            return std::current_exception();
        }
    }();
    if (error) {
        // Anything but one of this system's errors escapes and ends the run.
        try {
            std::rethrow_exception(error);
        } catch (const wendl::WendlError &) {
        }
    }
    for (std::size_t i = before; i < b.incoming.size(); ++i) {
        const wendloper::Message &stored = b.incoming[i];
        require(stored.fromDeviceId == QStringLiteral("a") && stored.toDeviceId == QStringLiteral("b"));
        const bool file = stored.messageType == wendloper::MessageType::file;
        require(!stored.sent && stored.retryCount == 0
                && stored.status
                       == (file ? wendloper::MessageStatus::waitingForFile : wendloper::MessageStatus::delivered));
        require(!stored.filePath && !stored.isRead);
        require(!stored.uniqueId.isEmpty() && stored.uniqueId.size() <= 128);
    }
    // The receipts' retry timer and the maintenance are driven by the pair's clock.
    s.pair->time.advance(std::chrono::seconds(1));
    return 0;
}
