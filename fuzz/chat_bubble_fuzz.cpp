// A JSON array of message envelopes (or payloads) through the message reader into every decision of
// the message bubble: the first message is the bubble's, the others its collected SOS updates.
// Offered actions, body and copy texts, SOS decorations, status line, retry, width, message-info
// lines and the open check must hold their invariants for whatever is accepted.
#include "l10n/generated/app_localizations.h"
#include "model/message.h"
#include "view/pages/chat/chat_bubble_decisions.h"

#include "core/errors.h"
#include "core/json.h"
#include "fuzz_messages.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using wendl::fuzz::require;

// Updates a page collects for one bubble in this target.
constexpr std::size_t kMaxUpdates = 32;

} // namespace

// The single choice byte feeds several settings whose bits overlap, so they vary together and not
// independently. For example 0x20 gives status 2 and also a running transfer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // One choice byte and at least one byte of JSON are needed.
    if (size < 2) {
        return 0;
    }
    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so all three
    // are static. The application is built on the first input and serves every later one in the
    // process.
    static int argc = 1;
    static char name[] = "chat_bubble_fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static const std::shared_ptr<const wendloper::AppLocalizations> texts[] = {
        wendloper::lookupAppLocalizations(u"en"), wendloper::lookupAppLocalizations(u"ar")};

    // One byte of choices, then the JSON.
    const std::uint8_t choices = data[0];
    wendl::Json json;
    try {
        json = wendl::json::parse(QByteArrayView(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)));
    } catch (const wendl::FormatError &) {
        return 0;
    }
    std::vector<wendloper::Message> messages;
    const auto add = [&](const wendl::Json &value) {
        // An entry that does not read as a message is skipped and does not count towards the
        // limit. The bubble is therefore the first readable entry, not necessarily the first in
        // the array.
        if (std::optional<wendloper::Message> message = wendl::fuzz::readMessage(value)) {
            messages.push_back(std::move(*message));
        }
    };
    if (json.is_array()) {
        for (const wendl::Json &value : json) {
            // The limit is 33 messages: one bubble and 32 updates.
            if (messages.size() == kMaxUpdates + 1) {
                break;
            }
            add(value);
        }
    } else {
        add(json);
    }
    // front() and begin() + 1 below need at least one message.
    if (messages.empty()) {
        return 0;
    }
    wendloper::Message bubble = messages.front();
    // Local fields never travel: the choices set them as the store would.
    if (choices & 0x01) {
        bubble.sent = !bubble.sent;
    }
    if (choices & 0x02) {
        // The remainder keeps the index within 0 to 2, and bits above the second take part: 0x06
        // >> 2 is 1, while 0x0E >> 2 is 3 and wraps to 0.
        bubble.sosFinalStatus = wendl::authorUpdateStatuses[(choices >> 2) % 3];
        // Status and time are set together. The time is also the cut-off that the info entries are
        // checked against below.
        bubble.sosFinalAt = bubble.dateTime;
    }
    // The upper four bits give 0 to 15, folded onto 0 to 12: 0xC0 gives 12, 0xD0 wraps to 0.
    bubble.status = wendloper::MessageStatus((choices >> 4) % 13);
    std::vector<wendloper::Message> updates(messages.begin() + 1, messages.end());
    for (std::size_t i = 0; i < updates.size(); ++i) {
        // Either every update has a stored time, equal to its own date, or none has.
        updates[i].storedAt = (choices & 0x40) ? std::optional(updates[i].dateTime) : std::nullopt;
    }
    // The top bit alone is left after the shift, so the index is 0 or 1.
    const wendloper::AppLocalizations &catalogue = *texts[choices >> 7];

    // Both modes run on the same bubble, since ending an SOS may be offered in one of them only.
    for (const bool batch : {false, true}) {
        const std::vector<wendloper::OfferedAction> actions =
            wendloper::decideMessageActions(bubble, batch, catalogue, QStringLiteral("Copy"));
        // deleteMessage closes the list, with at least one action before it.
        require(actions.size() >= 2 && actions.back().action == wendloper::MessageAction::deleteMessage);
        // Strictly rising values also rule out a repeated neighbour. The pair that starts with
        // endSos is exempt, so endSos may stand ahead of an action with a lower value.
        for (std::size_t i = 1; i < actions.size(); ++i) {
            require(int(actions[i - 1].action) < int(actions[i].action)
                    || actions[i - 1].action == wendloper::MessageAction::endSos);
        }
        for (const wendloper::OfferedAction &action : actions) {
            require(!action.label.isEmpty());
            require(action.action != wendloper::MessageAction::report || !bubble.sent);
            require(action.action != wendloper::MessageAction::endSos || (batch && bubble.sent && !bubble.sosEnded()));
        }
    }
    const QString body = wendloper::bubbleBodyText(bubble, catalogue);
    const QString copy = wendloper::bubbleCopyText(bubble, catalogue);
    require(copy.startsWith(body));

    const wendloper::SosDecorations decorations = wendloper::decideSosDecorations(bubble, updates);
    for (const wendloper::SosUpdateEntry &entry : decorations.infos) {
        require(entry.status == wendl::AuthorUpdateStatus::info);
        // The comparison is strict: an info entry dated exactly at the final time must not be
        // listed.
        require(!bubble.sosFinalAt || entry.at < *bubble.sosFinalAt);
        require(!wendloper::authorUpdateLines(entry, catalogue, catalogue.localeName()).header.isEmpty());
    }
    require(!decorations.final || bubble.sosEnded());
    require(!decorations.mayBeDelayed || (bubble.sos && !bubble.sent));
    require(wendloper::keptSosUpdates(bubble, updates).size() <= updates.size());

    // This is the same bit that takes part in the status above, so a transfer comes with certain
    // statuses only.
    const std::optional<wendloper::MessageStatus> transfer =
        (choices & 0x20) ? std::optional(wendloper::MessageStatus::downloading) : std::nullopt;
    const wendloper::StatusLine line = wendloper::decideStatusLine(bubble, transfer, catalogue);
    require(!line.text.isEmpty() && !line.icon.isEmpty());
    // The line may be hidden for a received message, but not for a sent one.
    require(line.visible || !bubble.sent);
    require(!wendloper::retryOffered(bubble, true));
    // The available width runs from -100 (choice 0) to 1940 (choice 255), so negative, small and
    // very wide pages all occur. The result must stay within 0 to 580 for each.
    const double width = wendloper::bubbleMaxWidth(double(choices) * 8 - 100, bubble.messageType);
    require(width >= 0 && width <= 580);
    const QStringList info = wendloper::messageInfoLines(bubble, catalogue, catalogue.localeName());
    require(info.size() >= 4 && info.size() <= 6);
    if (bubble.location) {
        require(!wendloper::locationPointLines(*bubble.location, catalogue).isEmpty());
    }
    // Up to eight characters of the body stand in for the start of the file. Encoded as UTF-8 they
    // can take more than eight bytes. Whatever they are, a bubble without a file path must not be
    // opened.
    const QByteArray head = body.left(8).toUtf8();
    require(!wendloper::fileMayBeOpened(bubble, head) || (bubble.filePath && !bubble.filePath->isEmpty()));
    return 0;
}
