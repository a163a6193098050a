/*
 * Shows the application's local media use as a tray icon and lets the application move that one
 * presentation through its stages over a message channel. A call passes through a dispatcher whose
 * refusals all become one error reply; the first call is "present", then "capture" for a monitor,
 * then "active", and "release" ends it. Window messages take the other way in: a tray choice or a
 * window close asks the application to stop, and the close is held until the release arrives. Both
 * ways share a nesting counter, so a tear-down or a reposted close waits until the outermost call
 * has finished. A recording permission reads the same state and is granted only while the icon
 * discloses that very recording.
 */
#include "local_media_indicator.h"

#include "local_media_ownership.h"
#include "recording_permission.h"
#include "runner_text.h"

namespace wendloper::runner {

using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;
using Reply = host::HostMessenger::Reply;

namespace {

// Bounds the work before conversion. A text of 256 UTF-16 units needs at most 768 bytes of UTF-8,
// so nothing isMediaText would accept is turned away here.
constexpr std::size_t kTextBytes = 1024;

// A failed call: the one error reply.
struct Refused {};

// Leaves the whole channel method by exception, so it belongs only below call(), which turns the
// throw into the error reply. State changed before a failing require stays changed.
void require(bool condition)
{
    if (!condition) {
        throw Refused{};
    }
}

// The reference points into `arguments` and is good only as long as they are. A missing key
// refuses the call, so optional keys such as "rtl" are looked up with find instead.
const ChannelValue &entry(const ChannelValue &arguments, const char *key)
{
    const ChannelValue *value = arguments.find(key);
    require(value != nullptr);
    return *value;
}

const std::string &stringEntry(const ChannelValue &arguments, const char *key)
{
    const auto *text = entry(arguments, key).as<std::string>();
    require(text != nullptr);
    return *text;
}

// The size is checked in bytes first, then the converted text in UTF-16 units, so both limits
// apply.
std::u16string textEntry(const ChannelValue &arguments, const char *key)
{
    const std::string &bytes = stringEntry(arguments, key);
    require(!bytes.empty() && bytes.size() <= kTextBytes);
    auto text = strictUtf16(bytes);
    require(text && isMediaText(*text));
    return *text;
}

bool boolEntry(const ChannelValue &arguments, const char *key)
{
    const auto *flag = entry(arguments, key).as<bool>();
    require(flag != nullptr);
    return *flag;
}

} // namespace

// Exactly 24 characters of the URL-safe Base64 alphabet, without padding. The ranges are spelled
// out so that the result does not depend on the locale, as isalnum would.
bool isMediaToken(const std::string &token)
{
    if (token.size() != 24) {
        return false;
    }
    for (const char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Accepts 1 to 256 UTF-16 units, where a character outside the basic plane counts as two. A blank
// such as " \n" is refused because no unit lies above 0x20, while " a" passes.
bool isMediaText(const std::u16string &text)
{
    if (text.empty() || text.size() > 256) {
        return false;
    }
    bool visible = false;
    for (const char16_t unit : text) {
        if (unit == 0) {
            return false;
        }
        // No early exit once something visible is found: a zero unit further on must still refuse
        // the text.
        visible = visible || unit > 0x20;
    }
    return visible;
}

// Held by shared pointer because callbacks can arrive while the owner is going away: outside
// holders keep only weak pointers, and a running call keeps its own strong one. All state belongs
// to the thread that constructed it, and entry points on another thread do nothing or answer
// false.
class LocalMediaIndicator::Impl : public std::enable_shared_from_this<Impl> {
public:
    // The callbacks given to ownership_ read this object's live state. The second turns true with
    // the first present and false again during a held close or after close().
    Impl(RunnerMessenger *messenger, std::unique_ptr<LocalMediaIndicatorPlatform> platform, const void *registrar)
        : registrar_(registrar), platform_(std::move(platform)),
          ownership_([this] { return platform_->NowMilliseconds(); },
                     [this] { return armed_ && !closing_ && !closed_; },
                     [this] { return platform_->IsForegroundInteractive(); }),
          ownerThread_(currentThreadId()), messenger_(messenger)
    {
    }

    void start()
    {
        // weak_from_this is empty until a shared_ptr owns the object, which is why this is not
        // done in the constructor. Weak pointers keep the registered callbacks from prolonging the
        // object's life.
        const std::weak_ptr<Impl> weak = weak_from_this();
        if (registrar_) {
            permission_ = std::make_shared<WindowsRecordingPermission>();
            permission_->ownerThread = ownerThread_;
            permission_->check = [weak](const WindowsRecordingDisclosure &disclosure, bool presence) {
                const auto impl = weak.lock();
                return impl && impl->check(disclosure, presence);
            };
            // The answer is given before this returns, and it is false when the object is already
            // gone, so the asker is not left waiting.
            permission_->confirm = [weak](const WindowsRecordingDisclosure &disclosure, std::function<void(bool)> answer) {
                const auto impl = weak.lock();
                const bool result = impl && impl->confirm(disclosure);
                if (answer) {
                    answer(result);
                }
            };
            permission_->settled = [weak] {
                if (const auto impl = weak.lock()) {
                    impl->settled();
                }
            };
            registerRecordingPermission(registrar_, permission_);
        }
        messenger_->setNativeHandler(LocalMediaIndicator::kChannel,
                                     [weak](const std::string &method, const ChannelValue &arguments, const Reply &reply) {
                                         if (const auto impl = weak.lock()) {
                                             impl->call(method, arguments, reply);
                                         }
                                     });
        channelInstalled_ = true;
    }

    // --- the channel ---

    void call(const std::string &method, const ChannelValue &arguments, const Reply &reply)
    {
        // The reply is not called at all in this case, not even with an error.
        if (currentThreadId() != ownerThread_ || closed_) {
            return;
        }
        // The reply or a nested message may drop the last outside owner; this keeps the members
        // alive until followUp has run.
        const auto keep = shared_from_this();
        // While this is above zero, followUp does nothing, so a FinalRelease made from inside the
        // call is only noted and then carried out at the end.
        ++depth_;
        bool replied = false;
        ChannelReply answer;
        try {
            answer = dispatch(method, arguments);
        } catch (...) {
            answer = ChannelReply::error("UNAVAILABLE", LocalMediaIndicator::kUnavailable);
        }
        // The call itself may have led to close(), after which no answer is sent.
        if (!closed_) {
            reply(answer);
            replied = true;
        }
        (void)replied;
        --depth_;
        followUp();
    }

    ChannelReply dispatch(const std::string &method, const ChannelValue &arguments)
    {
        // Answered before the arguments are looked at, so it needs no map and no presentation.
        if (method == "recordingCapabilities") {
            return ChannelReply::success(2);
        }
        static const char *const known[] = {"present", "capture", "active", "state", "recording", "release"};
        bool isKnown = false;
        for (const char *name : known) {
            isKnown = isKnown || method == name;
        }
        // Tested before the arguments, so an unknown method is told apart from a refused one even
        // when its arguments are malformed.
        if (!isKnown) {
            return ChannelReply::notImplemented();
        }
        require(arguments.as<ChannelMap>() != nullptr);
        if (method == "present") {
            return present(arguments);
        }
        if (method == "release") {
            // A repeated release succeeds without its token being compared, as there is nothing
            // left to match.
            if (!ownership_.current()) {
                return ChannelReply::success({});
            }
            MediaPresentation &presentation = bound(arguments);
            require(release(presentation));
            return ChannelReply::success({});
        }
        MediaPresentation &presentation = bound(arguments);
        if (method == "state") {
            return ChannelReply::success(sound(presentation));
        }
        // Only a monitor passes through this stage, once and before "active": a second capture is
        // refused because `captured` is already set.
        if (method == "capture") {
            require(sound(presentation) && ownership_.valid(presentation) && presentation.shown &&
                    presentation.role == MediaRole::monitor && !presentation.captured && !presentation.confirmed);
            presentation.captured = true;
            return ChannelReply::success(true);
        }
        // A monitor must have captured first, a listener comes here straight from present.
        // `captured` is cleared and `confirmed` set, so neither "capture" nor "active" can follow
        // again for this presentation.
        if (method == "active") {
            require(sound(presentation) && ownership_.valid(presentation) && presentation.shown &&
                    !presentation.confirmed &&
                    (presentation.role == MediaRole::listener || presentation.captured));
            presentation.captured = false;
            presentation.confirmed = true;
            return ChannelReply::success(true);
        }
        return recording(presentation, arguments);
    }

    ChannelReply present(const ChannelValue &arguments)
    {
        // One presentation at a time, and none while a window close is held, since a new one would
        // hold the close again.
        require(!closing_ && !ownership_.current() && boolEntry(arguments, "normalMode"));
        IndicatorTexts texts;
        texts.title = textEntry(arguments, "title");
        texts.body = textEntry(arguments, "body");
        texts.stop = textEntry(arguments, "stop");
        texts.stopping = textEntry(arguments, "stopping");
        if (const ChannelValue *rtl = arguments.find("rtl")) {
            require(rtl->as<bool>() != nullptr);
            texts.rtl = *rtl->as<bool>();
        }
        const std::string &role = stringEntry(arguments, "role");
        require(role == "monitor" || role == "listener");
        const std::string &token = stringEntry(arguments, "token");
        const auto account = strictUtf16(stringEntry(arguments, "account"));
        require(account.has_value());
        // The state callback of ownership_ answers false until this is set, so it has to come
        // before begin. It is not cleared afterwards.
        armed_ = true;
        MediaPresentation *presentation =
            ownership_.begin(token, *account, role == "monitor" ? MediaRole::monitor : MediaRole::listener);
        require(presentation != nullptr);
        // The binding's generation doubles as the icon's id, so visibility checks and tray events
        // can be matched to this presentation.
        texts.id = presentation->binding.generation;
        texts_ = texts;
        // shownTexts reads texts_, so that is stored first. A refusal from here on leaves the
        // presentation current, and it must be released before another present can succeed.
        require(platform_->ShowIndicator(shownTexts(false)) && ownership_.valid(*presentation));
        presentation->shown = true;
        // `shown` is set just before because sound() demands it. If the icon turns out not to be
        // visible, this also asks the application to stop.
        require(sound(*presentation));
        return ChannelReply::success(true);
    }

    // Both token and account must match, so a late call meant for an earlier presentation cannot
    // act on the current one. The reference is dead once ownership_.forget() has run.
    MediaPresentation &bound(const ChannelValue &arguments)
    {
        MediaPresentation *presentation = ownership_.current();
        require(presentation != nullptr);
        require(stringEntry(arguments, "token") == presentation->binding.token);
        require(textEntry(arguments, "account") == presentation->binding.account);
        return *presentation;
    }

    ChannelReply recording(MediaPresentation &presentation, const ChannelValue &arguments)
    {
        const std::string &token = stringEntry(arguments, "recordingToken");
        require(isMediaToken(token));
        std::string kind = "audio";
        if (const ChannelValue *given = arguments.find("recordingKind")) {
            require(given->as<std::string>() != nullptr);
            kind = *given->as<std::string>();
        }
        require(kind == "audio" || kind == "audioVideo");
        // The kind is fixed while a recording token is set. Switching off must name it too: a
        // recording begun as "audioVideo" is not ended by a call that leaves the kind out, since
        // that means "audio".
        if (presentation.recordingToken) {
            require(recordingKind_ && *recordingKind_ == kind);
        }
        if (boolEntry(arguments, "on")) {
            const std::u16string body = textEntry(arguments, "body");
            // The token goes in before the icon is updated because shownTexts uses the recording
            // text only when token and body are both set. If the update then fails, the token
            // stays, and "on" false with the same token clears it.
            require(sound(presentation) && setRecording(presentation, token));
            recordingKind_ = kind;
            recordingBody_ = body;
            // Validity, and for a listener the user's presence, are asked again because they may
            // have changed during the update.
            require(platform_->UpdateIndicator(shownTexts(false)) && sound(presentation) &&
                    setRecording(presentation, token));
            // Set last: check() refuses the permission until the icon has shown the recording.
            recordingIndicated_ = true;
            notifyPermission();
            return ChannelReply::success(true);
        }
        if (!presentation.recordingToken) {
            return ChannelReply::success(true);
        }
        require(*presentation.recordingToken == token);
        clearRecording(presentation);
        return ChannelReply::success(true);
    }

    void clearRecording(MediaPresentation &presentation)
    {
        // The normal texts, or the stopping text once the presentation has ended.
        const auto saved = recordingBody_;
        // Dropping the body alone makes shownTexts fall back, while the token still marks the
        // recording as on. If the icon cannot be updated or is not visible, the body is put back
        // and the recording stays on record with its token and kind.
        recordingBody_.reset();
        const bool shown = texts_ && platform_->UpdateIndicator(shownTexts(false)) &&
                           platform_->IsIndicatorVisible(texts_->id);
        if (!shown) {
            recordingBody_ = saved;
            throw Refused{};
        }
        presentation.recordingToken.reset();
        recordingKind_.reset();
        recordingIndicated_ = false;
        notifyPermission();
    }

    // Repeating the call with the same token succeeds, a different token is refused until the
    // first is cleared.
    bool setRecording(MediaPresentation &presentation, const std::string &token)
    {
        if (!ownership_.valid(presentation) || !presentation.confirmed || !presentation.shown || !isMediaToken(token)) {
            return false;
        }
        if (presentation.recordingToken && *presentation.recordingToken != token) {
            return false;
        }
        // Validity is asked a second time, after the presence query, so the answer is fresh when
        // the token is stored.
        if (presentation.role == MediaRole::listener &&
            (!ownership_.userPresent() || !ownership_.valid(presentation))) {
            return false;
        }
        presentation.recordingToken = token;
        return true;
    }

    // Current, shown, valid, its icon visible and the indicator open; else a stop request.
    bool sound(MediaPresentation &presentation)
    {
        // Compares addresses only, before any field is read. A presentation that is no longer
        // current gives false without a stop request.
        if (ownership_.current() != &presentation || closed_) {
            return false;
        }
        const bool ok = presentation.shown && ownership_.valid(presentation) &&
                        platform_->IsIndicatorVisible(presentation.binding.generation);
        if (!ok) {
            stopRequest();
        }
        // closed_ is read again in case the calls above led to close().
        return ok && !closed_;
    }

    // Needs texts_ to be set. With recording text "R" and stopping text "S", a running recording
    // shows "R", an ended one "R — S", and an ended presentation without recording just "S".
    IndicatorTexts shownTexts(bool stoppingForm)
    {
        IndicatorTexts texts = *texts_;
        const MediaPresentation *presentation = ownership_.current();
        const bool ended = presentation && presentation->ended;
        const bool stopping = stoppingForm || ended;
        if (presentation && presentation->recordingToken && recordingBody_) {
            texts.body = stopping ? *recordingBody_ + u" \u2014 " + texts.stopping : *recordingBody_;
        } else if (stopping) {
            texts.body = texts.stopping;
        }
        return texts;
    }

    // The icon removed, then the presentation forgotten.
    bool release(MediaPresentation &presentation)
    {
        // A recording must be cleared first; the forced paths reset the token themselves before
        // they call this.
        if (presentation.recordingToken) {
            return false;
        }
        presentation.ended = true;
        const std::uint64_t id = presentation.binding.generation;
        bool gone = platform_->RemoveIndicator(id);
        // When removal fails, the icon is brought back in its stopping form and removed once more.
        // If that fails too, the presentation stays current and a later release can try again.
        if (!gone && texts_) {
            const IndicatorTexts texts = shownTexts(true);
            const bool back = platform_->ShowIndicator(texts) ||
                              (platform_->IsIndicatorVisible(id) && platform_->UpdateIndicator(texts));
            gone = back && platform_->RemoveIndicator(id);
        }
        if (!gone || ownership_.current() != &presentation) {
            return false;
        }
        // `presentation` must not be touched after this line. The per-presentation fields are
        // emptied before the permission is notified, so a check made from there is refused.
        ownership_.forget();
        texts_.reset();
        recordingBody_.reset();
        recordingKind_.reset();
        recordingIndicated_ = false;
        heldCloseSince_.reset();
        notifyPermission();
        return true;
    }

    // `chosen`: the user's own choice on the tray, sent however often it is made; other causes
    // send "stop" once per binding.
    void stopRequest(bool chosen = false)
    {
        MediaPresentation *presentation = ownership_.current();
        if (!presentation) {
            return;
        }
        // Marked even when a stop is already under way, so the texts take their stopping form.
        presentation->ended = true;
        if (stopping_ || closed_) {
            return;
        }
        notifyPermission();
        ++depth_;
        // Updating the icon or sending can lead back here through sound(); this flag ends such a
        // nested request early, and depth_ holds back any tear-down meanwhile.
        stopping_ = true;
        if (texts_) {
            platform_->UpdateIndicator(shownTexts(true));
        }
        // Looked up again because the icon update may have changed what is current. A failed check
        // sends one "stop", a later tray choice sends another, and further failed checks send
        // none.
        if (channelInstalled_ && !closed_ && ownership_.current() == presentation &&
            (chosen || !presentation->stopSent)) {
            presentation->stopSent = true;
            const auto account = strictUtf8(presentation->binding.account).value_or(std::string());
            messenger_->sendToApplication(LocalMediaIndicator::kChannel, "stop",
                                          ChannelMap{{"token", presentation->binding.token}, {"account", account}});
        }
        stopping_ = false;
        --depth_;
        followUp();
    }

    void followUp()
    {
        if (depth_ != 0) {
            return;
        }
        // Tear-down goes before a reposted close. While the permission is busy nothing happens
        // here; settled() calls again.
        if (teardownRequested_) {
            if (!permission_ || !permission_->busy()) {
                finishTeardown();
            }
            return;
        }
        // Posts the held close once the presentation is gone. If the request fails, the flag stays
        // false and the next followUp tries again.
        if (!closed_ && closing_ && !closeReposted_ && !ownership_.current()) {
            closeReposted_ = platform_->RequestHostClose();
        }
    }

    // --- window messages ---

    LocalMediaIndicator::Handled windowMessage(const HostMessage &message)
    {
        if (currentThreadId() != ownerThread_ || closed_ || !platform_->IsHostWindow(message.window)) {
            return {};
        }
        const auto keep = shared_from_this();
        try {
            if (message.message == kCloseMessage) {
                return closeMessage();
            }
            // Without an icon there are no tray events to read; only the close above matters then.
            if (!ownership_.current() || !texts_) {
                return {};
            }
            ++depth_;
            const std::optional<IndicatorEvent> event = platform_->HandleMessage(message, shownTexts(false));
            // An event carrying the id of an earlier icon has no effect on the current
            // presentation, though the message still counts as handled.
            if (event && ownership_.current() && event->id == ownership_.current()->binding.generation) {
                // A restarted shell has lost its tray icons, so the disclosure is gone; this is
                // treated like the user's own stop.
                if (event->kind == IndicatorEventKind::stop || event->kind == IndicatorEventKind::shellRestarted) {
                    stopRequest(true);
                } else if (event->kind == IndicatorEventKind::select && !closing_) {
                    platform_->BringHostToFront();
                }
            }
            --depth_;
            followUp();
            return event ? LocalMediaIndicator::Handled{true, 0} : LocalMediaIndicator::Handled{};
        } catch (...) {
            depth_ = 0;
            stopRequest();
            return {true, 0};
        }
    }

    // An unhandled result lets the window close, a handled one holds it back. This also receives
    // the close that followUp reposts, and by then nothing is current, so it goes through.
    LocalMediaIndicator::Handled closeMessage()
    {
        closeReposted_ = false;
        if (!ownership_.current() && depth_ == 0) {
            closing_ = false;
            return {};
        }
        // A presentation the application never releases keeps the window no longer than this.
        if (closing_ && heldCloseSince_ && platform_->NowMilliseconds() - *heldCloseSince_ >= kHeldCloseLimitMs) {
            // The limit is tested only when another close arrives, as no timer runs here. With the
            // first held close at 5000 ms, one at 24999 is still held and one at 25000 goes
            // through.
            forceRelease();
            closing_ = false;
            return {};
        }
        // Set before the stop request because the application may release during it, and followUp
        // reposts the close only while this is true.
        closing_ = true;
        platform_->DismissMenu();
        if (ownership_.current()) {
            // The time of the first held close is kept, so repeated closes do not extend the wait.
            if (!heldCloseSince_) {
                heldCloseSince_ = platform_->NowMilliseconds();
            }
            stopRequest();
        }
        followUp();
        return {true, 0};
    }

    // The permission is withdrawn first, so no recording can be confirmed while its disclosure
    // goes. The presentation is forgotten even when its icon cannot be removed.
    void forceRelease()
    {
        if (permission_) {
            unregisterRecordingPermission(registrar_, permission_);
        }
        if (MediaPresentation *presentation = ownership_.current()) {
            presentation->recordingToken.reset();
            if (!release(*presentation)) {
                ownership_.forget();
                texts_.reset();
            }
        }
    }

    // --- tear-down ---

    void close()
    {
        if (closed_ || currentThreadId() != ownerThread_) {
            return;
        }
        // Set first, so that calls arriving during the steps below turn back at once.
        closed_ = true;
        if (permission_) {
            unregisterRecordingPermission(registrar_, permission_);
        }
        platform_->DismissMenu();
        if (MediaPresentation *presentation = ownership_.current()) {
            presentation->ended = true;
        }
        if (channelInstalled_) {
            messenger_->setNativeHandler(LocalMediaIndicator::kChannel, {});
            channelInstalled_ = false;
        }
    }

    void finalRelease()
    {
        if (currentThreadId() != ownerThread_) {
            return;
        }
        teardownRequested_ = true;
        if (permission_ && permission_->busy()) {
            // The owner drops its pointer after this and the permission's callbacks hold weak
            // ones, so without this self-reference settled() would find nobody to remove the icon.
            // settled() breaks the cycle.
            selfWhileRecording_ = shared_from_this();
        }
        close();
        // Inside a running call this is skipped, and that call's followUp does it.
        if (depth_ == 0 && (!permission_ || !permission_->busy())) {
            finishTeardown();
        }
    }

    void finishTeardown()
    {
        if (MediaPresentation *presentation = ownership_.current()) {
            // release() refuses while a recording token is set, so it is dropped here; by now the
            // permission is absent or no longer busy.
            presentation->recordingToken.reset();
            release(*presentation);
        }
    }

    void settled()
    {
        // The icon is removed before the self-reference goes. The callback that led here holds its
        // own strong pointer, so the reset does not destroy the object under this method.
        followUp();
        if (permission_ && !permission_->busy()) {
            selfWhileRecording_.reset();
        }
    }

    // --- the permission ---

    void notifyPermission()
    {
        if (permission_) {
            permission_->notify();
        }
    }

    // Granted only to a confirmed listener whose token, account, recording token and kind all
    // equal those disclosed. It is more than a query: the closing sound() sends a stop request
    // when the icon is missing.
    bool check(const WindowsRecordingDisclosure &disclosure, bool presence)
    {
        if (currentThreadId() != ownerThread_ || closed_ || !armed_ || closing_ || !recordingIndicated_) {
            return false;
        }
        if (!recordingKind_ || *recordingKind_ != disclosure.recordingKind) {
            return false;
        }
        if (presence && !ownership_.userPresent()) {
            return false;
        }
        MediaPresentation *presentation = ownership_.current();
        if (!presentation || presentation->role != MediaRole::listener || !presentation->confirmed ||
            presentation->binding.token != disclosure.localMediaToken ||
            strictUtf8(presentation->binding.account) != disclosure.localMediaAccount ||
            presentation->recordingToken != disclosure.recordingToken) {
            return false;
        }
        return sound(*presentation);
    }

    bool confirm(const WindowsRecordingDisclosure &disclosure)
    {
        try {
            if (!check(disclosure, true) || !ownership_.current() || !texts_) {
                return false;
            }
            // The icon is redrawn and everything is checked again, so the yes rests on the state
            // after the update. An exception counts as no.
            return platform_->UpdateIndicator(shownTexts(false)) && check(disclosure, true);
        } catch (...) {
            return false;
        }
    }

    ~Impl()
    {
        // close() has normally removed the handler already and cleared the flag. messenger_ is a
        // plain pointer, so the messenger has to outlive this object.
        if (channelInstalled_) {
            messenger_->setNativeHandler(LocalMediaIndicator::kChannel, {});
        }
    }

private:
    const void *registrar_;
    std::shared_ptr<WindowsRecordingPermission> permission_;
    // Set only between a FinalRelease made during a recording and the moment that recording
    // settles.
    std::shared_ptr<Impl> selfWhileRecording_;
    std::optional<std::string> recordingKind_;
    bool recordingIndicated_ = false;
    std::unique_ptr<LocalMediaIndicatorPlatform> platform_;
    LocalMediaOwnership<std::uint16_t> ownership_;
    std::uint32_t ownerThread_;
    RunnerMessenger *messenger_;
    bool channelInstalled_ = false;
    std::optional<IndicatorTexts> texts_;
    std::optional<std::u16string> recordingBody_;
    // Number of calls and messages now running inside one another; followUp acts only at zero.
    std::int32_t depth_ = 0;
    bool armed_ = false;
    bool closing_ = false;
    bool closeReposted_ = false;
    bool stopping_ = false;
    bool closed_ = false;
    bool teardownRequested_ = false;
    // Set by the first held close and emptied by a successful release, so each presentation gets
    // the full limit.
    std::optional<std::uint64_t> heldCloseSince_;
};

std::unique_ptr<LocalMediaIndicator> LocalMediaIndicator::create(RunnerMessenger *messenger,
                                                                 std::unique_ptr<LocalMediaIndicatorPlatform> platform,
                                                                 const void *registrar)
{
    if (!messenger || !platform) {
        return nullptr;
    }
    // start() comes after make_shared because it needs the weak pointer that only an owned object
    // can give.
    auto impl = std::make_shared<Impl>(messenger, std::move(platform), registrar);
    impl->start();
    return std::unique_ptr<LocalMediaIndicator>(new LocalMediaIndicator(std::move(impl)));
}

LocalMediaIndicator::LocalMediaIndicator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalMediaIndicator::~LocalMediaIndicator()
{
    // Also closes if Close was not called. It must run on the owner thread; on another one it does
    // nothing and the icon is not removed.
    FinalRelease();
}

LocalMediaIndicator::Handled LocalMediaIndicator::HandleWindowMessage(const HostMessage &message)
{
    return impl_->windowMessage(message);
}

void LocalMediaIndicator::Close()
{
    impl_->close();
}

void LocalMediaIndicator::FinalRelease()
{
    impl_->finalRelease();
}

} // namespace wendloper::runner
