// A JSON array of message payloads (or envelopes) through the message reader into the chat page's
// list decisions: community hiding, SOS updates folded into their SOS, day headers and day keys,
// and the relative date text of every timestamp against a clock taken from the input. Whatever
// is accepted must give every shown message exactly one row or one folded place.
#include "controller/dates_controller.h"
#include "l10n/generated/app_localizations.h"
#include "model/message.h"
#include "view/pages/chat/chat_page_decisions.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/time_source.h"
#include "fuzz_messages.h"

#include <QCoreApplication>
#include <QSet>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using wendl::fuzz::require;

// The list a page holds at most between two loads in this target.
constexpr std::size_t kMaxMessages = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 9) {
        return 0;
    }
    static int argc = 1;
    static char name[] = "chat_list_fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static const std::shared_ptr<const wendloper::AppLocalizations> texts[] = {
        wendloper::lookupAppLocalizations(u"en"), wendloper::lookupAppLocalizations(u"ar"),
        wendloper::lookupAppLocalizations(u"fa")};

    // Eight bytes of clock, one of choices, then the JSON.
    std::int64_t nowMicros = 0;
    for (int i = 0; i < 8; ++i) {
        nowMicros = (nowMicros << 8) | data[i];
    }
    // Dates the calendar can hold: year 1 to 9999.
    nowMicros = nowMicros % 253'402'300'799'000'000LL;
    if (nowMicros < 0) {
        nowMicros = -nowMicros;
    }
    const std::uint8_t choices = data[8];
    wendl::Json json;
    try {
        json = wendl::json::parse(QByteArrayView(reinterpret_cast<const char *>(data + 9), qsizetype(size - 9)));
    } catch (const wendl::FormatError &) {
        return 0;
    }
    // The controller lists each uniqueId once.
    QList<wendloper::Message> messages;
    QSet<QString> ids;
    const auto add = [&](const wendl::Json &value) {
        std::optional<wendloper::Message> message = wendl::fuzz::readMessage(value);
        if (message && !ids.contains(message->uniqueId)) {
            ids.insert(message->uniqueId);
            messages.append(*message);
        }
    };
    if (json.is_array()) {
        for (const wendl::Json &value : json) {
            if (std::size_t(messages.size()) == kMaxMessages) {
                break;
            }
            add(value);
        }
    } else {
        add(json);
    }

    // Hide every message whose uniqueId's length shares a bit with the choice.
    const auto shows = [choices](const wendloper::Message &message) {
        return (choices & 0x80) == 0 || (message.uniqueId.size() & (choices & 0x0F)) == 0;
    };
    const std::vector<wendloper::ChatRow> rows = wendloper::buildChatRows(messages, shows);
    std::size_t placed = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const wendloper::ChatRow &row = rows[i];
        require(shows(*row.message));
        placed += 1 + row.sosUpdates.size();
        require(row.day.has_value() == !row.dayKey.isEmpty());
        if (row.day) {
            require(row.dayKey.startsWith(QStringLiteral("day-")));
        }
        for (const wendloper::Message &update : row.sosUpdates) {
            require(row.message->sos && update.sosUpdate && update.sosUpdate->ref == row.message->uniqueId);
        }
    }
    if (!rows.empty()) {
        require(rows.back().day.has_value());
    }
    std::size_t shown = 0;
    for (const wendloper::Message &message : messages) {
        shown += shows(message) ? 1 : 0;
    }
    require(placed == shown);

    wendl::ManualTimeSource clock(wendl::Timestamp::fromMicros(nowMicros));
    wendloper::DatesController dates(clock, wendloper::Logger(QStringLiteral("fuzz"), false));
    const wendloper::AppLocalizations &catalogue = *texts[(choices >> 4) % 3];
    for (const wendloper::ChatRow &row : rows) {
        require(!dates.getVerboseDateTimeRepresentation(row.message->dateTime, catalogue).isEmpty());
        if (row.day) {
            require(!wendloper::chatDayText(*row.day, catalogue.localeName()).isEmpty());
        }
    }
    return 0;
}
