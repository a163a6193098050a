#pragma once

// Which presentation may capture, be active and record: at most one at a time, each with a
// generation of its own (a process presents at most as many times as the generation type counts).

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace wendloper::runner {

enum class MediaRole { monitor = 0, listener = 1 };

inline constexpr std::uint64_t kConfirmWithinMs = 20000;

struct MediaScope {};

struct MediaBinding {
    std::shared_ptr<MediaScope> scope;
    std::string token;
    std::u16string account;
    std::uint16_t generation = 0;
};

struct MediaPresentation {
    MediaBinding binding;
    MediaRole role = MediaRole::monitor;
    std::uint64_t start = 0;
    bool shown = false;
    bool captured = false;
    bool confirmed = false;
    bool ended = false;
    // "stop" goes to the application once per binding.
    bool stopSent = false;
    std::optional<std::string> recordingToken;
};

// 24 characters of A-Z, a-z, 0-9, "_" and "-".
bool isMediaToken(const std::string &token);
// 1 to 256 units, no NUL, at least one unit above U+0020.
bool isMediaText(const std::u16string &text);

template <typename Generation> class LocalMediaOwnership {
public:
    LocalMediaOwnership(std::function<std::uint64_t()> now, std::function<bool()> usable,
                        std::function<bool()> userPresent, std::uint64_t firstGeneration = 1)
        : now_(std::move(now)), usable_(std::move(usable)), userPresent_(std::move(userPresent)),
          scope_(std::make_shared<MediaScope>()), next_(firstGeneration)
    {
        if (!now_ || !usable_ || !userPresent_ || next_ == 0) {
            throw std::invalid_argument("Local media ownership requires its scope");
        }
    }

    MediaPresentation *current() { return current_ ? &*current_ : nullptr; }
    bool userPresent() const { return userPresent_(); }

    // A new presentation, when none is current, a generation is left, the binding is sound and the
    // user looks at the program.
    MediaPresentation *begin(const std::string &token, const std::u16string &account, MediaRole role)
    {
        const auto admissible = [&] {
            return !current_ && next_ <= std::numeric_limits<Generation>::max() && isMediaToken(token) &&
                   isMediaText(account) && usable_() && userPresent_();
        };
        if (!admissible()) {
            return nullptr;
        }
        const std::uint64_t start = now_();
        if (!admissible()) {
            return nullptr;
        }
        MediaPresentation presentation;
        presentation.binding = {scope_, token, account, static_cast<Generation>(next_)};
        presentation.role = role;
        presentation.start = start;
        current_ = std::move(presentation);
        ++next_;
        return &*current_;
    }

    // Current, not ended, usable, and confirmed or within its first 20 s while the user looks;
    // a presentation that fails is ended for good.
    bool valid(MediaPresentation &presentation)
    {
        if (current() != &presentation || presentation.ended) {
            return false;
        }
        bool ok = usable_();
        if (ok && !presentation.confirmed) {
            const std::uint64_t now = now_();
            ok = userPresent_() && now >= presentation.start && now - presentation.start < kConfirmWithinMs;
        }
        if (!ok) {
            presentation.ended = true;
        }
        return ok;
    }

    void forget() { current_.reset(); }

private:
    std::function<std::uint64_t()> now_;
    std::function<bool()> usable_;
    std::function<bool()> userPresent_;
    std::shared_ptr<MediaScope> scope_;
    std::uint64_t next_;
    std::optional<MediaPresentation> current_;
};

} // namespace wendloper::runner
