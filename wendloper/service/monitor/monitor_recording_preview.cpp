/*
 * Drives the playback preview of one stored recording: it borrows a read from the store, attaches
 * a player output to it and gives both back before the recording is removed or another one opened.
 * Long steps are kept as shared futures, so that later callers can join them or wait for them.
 * generation_ is raised at each open and close, which makes listeners and resumed coroutines of an
 * older session drop out. Losing permission or erasing the chat clears the selection and closes
 * the session in the background.
 */
#include "service/monitor/monitor_recording_preview.h"

#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/messaging/message_history_guards.h"
#include "service/messaging/message_repository.h"
#include "service/monitor/monitor_recording_store.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// Waits for `future`, whatever its outcome.
QCoro::Task<> settled(std::optional<wendl::Future<void>> future)
{
    // The future is taken by value, so the member it came from may be reset while this waits.
    // Errors are dropped here, as the code that started the step deals with them.
    if (!future) {
        co_return;
    }
    try {
        co_await *future;
    } catch (...) {
    }
}

} // namespace

MonitorRecordingPreview::MonitorRecordingPreview(std::shared_ptr<MonitorRecordingStore> store,
                                                 MessageHistoryGuards *guards, Check permission, Check visible,
                                                 OutputFactory outputs)
    : store_(std::move(store)), guards_(guards), permission_(std::move(permission)), visible_(std::move(visible)),
      outputs_(std::move(outputs))
{
}

MonitorRecordingPreview::~MonitorRecordingPreview()
{
    QObject::disconnect(history_);
}

bool MonitorRecordingPreview::permitted() const
{
    return permission_ && permission_();
}

// True while work begun under this generation may still change the state. Called with generation_
// itself, it leaves only the closed, permission and visibility tests.
bool MonitorRecordingPreview::current(int generation) const
{
    return !closed_ && !closed() && generation == generation_ && permitted() && visible_ && visible_();
}

bool MonitorRecordingPreview::readCurrent() const
{
    return read_ && read_->current();
}

void MonitorRecordingPreview::onInit()
{
    if (initialised_ || closed_) {
        return;
    }
    initialised_ = true;
    if (guards_) {
        history_ = connect(guards_.data(), &MessageHistoryGuards::changes, this, [this] { historyChanged(); });
    }
    permittedProperty_.setBinding([this] { return permitted(); });
    permissionWatcher_ = permittedProperty_.addNotifier([this] {
        if (!permittedProperty_.value()) {
            selected_.reset();
            suspendInBackground();
        }
    });
    // The notifier reports changes only, so a permission that is missing from the start is handled
    // here.
    if (!permittedProperty_.value()) {
        selected_.reset();
        suspendInBackground();
    }
}

void MonitorRecordingPreview::historyChanged()
{
    if (!selected_ || !guards_) {
        return;
    }
    const MonitorRecording recording = *selected_;
    // Only an erasure without a messageId that covers this private chat counts; erasing a single
    // message leaves the preview alone.
    if (guards_->erasingWhere([&recording](const MessageHistoryScope &scope) {
            return !scope.messageId && scope.affectsPrivate(recording.account(), recording.peer());
        })) {
        selected_.reset();
        suspendInBackground();
        update();
    }
}

QCoro::Task<> MonitorRecordingPreview::open(MonitorRecording recording)
{
    if (opening_) {
        if (loadingId_ == recording.id()) {
            const wendl::Future<void> pending = *opening_;
            co_return co_await pending;
        }
        wendl::raise<wendl::StateError>("Another recording is loading");
    }
    if (!current(generation_)) {
        wendl::raise<wendl::StateError>("Visible recording preview unavailable");
    }
    // A session that was not given back blocks a new one, also after a failed close; closeRead has
    // to succeed first.
    if (read_ || output_ || closing_) {
        wendl::raise<wendl::StateError>("Recording preview remains owned");
    }
    selected_.reset();
    loadingId_ = recording.id();
    error_ = nullptr;
    loadedDuration_.reset();
    position_ = wendl::Micros(0);
    completed_ = false;
    playing_ = false;
    const int generation = ++generation_;
    // The token is compared by pointer and stays in place when closeRead raises generation_, until
    // the read is closed. The store's retire callback and the player's errors can thus still be
    // matched with their session while it is closing.
    const Token token = std::make_shared<int>(generation);
    token_ = token;
    const int serial = ++openingSerial_;
    // The opening clears itself before its result is given, so that its callers see it ended.
    auto whole = [](MonitorRecordingPreview *self, QCoro::Task<> opening, int serial) -> QCoro::Task<> {
        std::exception_ptr failure;
        try {
            co_await std::move(opening);
        } catch (...) {
            failure = std::current_exception();
        }
        if (serial == self->openingSerial_) {
            self->opening_.reset();
            self->loadingId_.reset();
        }
        self->update();
        if (failure) {
            std::rethrow_exception(failure);
        }
    };
    const wendl::Future<void> opening =
        wendl::share(whole(this, runOpen(std::move(recording), generation, token), serial));
    // An opening that ended without suspending has already cleared opening_; storing it now would
    // leave it set, and loaded would stay false.
    if (!opening.isReady()) {
        opening_ = opening;
    }
    co_await opening;
}

QCoro::Task<> MonitorRecordingPreview::runOpen(MonitorRecording recording, int generation, Token token)
{
    std::shared_ptr<MonitorRecordingRead> read;
    std::exception_ptr failure;
    try {
        read = co_await store_->openRead(recording, [this, token]() -> QCoro::Task<> { co_await retireOutput(token); });
        read_ = read;
        const auto stillCurrent = [&] { return current(generation) && read->current(); };
        if (!stillCurrent()) {
            co_await read->close();
            co_return;
        }
        selected_ = read->recording();
        // This platform has no audio focus to ask for and no interruptions to follow.
        std::shared_ptr<RecordingPreviewOutput> output = outputs_();
        // Stored before the recording is attached, so that a close during the attachment finds an
        // output to dispose of.
        output_ = output;
        output->playerStateStream().listen([this, generation](const RecordingPreviewPlayerState &state) {
            if (current(generation) && readCurrent()) {
                completed_ = state.processing == RecordingPreviewProcessing::completed;
                playing_ = state.playing && !completed_;
                update();
            }
        });
        output->positionStream().listen([this, generation](const wendl::Micros &position) {
            if (current(generation) && readCurrent()) {
                position_ = position;
                update();
            }
        });
        output->playbackEventStream().listen([this, token](const std::exception_ptr &error) {
            // Errors are matched by token and not by generation, so one that arrives during a
            // close is still recorded.
            if (error && token_ == token) {
                failed(error);
            }
        });
        if (!stillCurrent()) {
            co_await read->close();
            co_return;
        }
        auto attach = [](MonitorRecordingPreview *self, std::shared_ptr<RecordingPreviewOutput> output,
                         std::shared_ptr<MonitorRecordingRead> read, int generation, Token token) -> QCoro::Task<> {
            const std::optional<wendl::Micros> length = co_await output->setRecording(read);
            // A session that went stale during the load leaves the duration unset without an
            // error. A length of 0 is refused and 1 microsecond is the least accepted; with no
            // length at all, effectiveDuration falls back on the catalogue value.
            if (self->current(generation) && self->token_ == token && read->current() && length) {
                if (*length < wendl::Micros(1)) {
                    wendl::raise<wendl::FormatError>("Invalid recording playback duration");
                }
                self->loadedDuration_ = *length;
            }
        };
        const wendl::Future<void> attaching = wendl::share(attach(this, output, read, generation, token));
        attaching_ = attaching;
        co_await attaching;
        if (stillCurrent()) {
            loadedGeneration_ = generation;
        } else {
            co_await read->close();
        }
        update();
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled after the catch block, because co_await is not allowed inside a handler. error_ is
    // set first, so the cause is kept even if closing the read throws.
    if (failure) {
        error_ = failure;
        if (read) {
            co_await read->close();
        }
        update();
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> MonitorRecordingPreview::closeRead()
{
    // Raised before joining or starting a close, so the old session's state and position listeners
    // stop writing at once.
    ++generation_;
    loadedGeneration_.reset();
    loadedDuration_.reset();
    playing_ = false;
    if (closing_) {
        const wendl::Future<void> pending = *closing_;
        co_return co_await pending;
    }
    const wendl::Future<void> closing = wendl::share(runClose());
    // A close that ended at once has already cleared itself.
    if (!closing.isReady()) {
        closing_ = closing;
    }
    update();
    co_await closing;
}

QCoro::Task<> MonitorRecordingPreview::runClose()
{
    const std::shared_ptr<MonitorRecordingRead> read = read_;
    std::exception_ptr failure;
    try {
        // The order matters: the output was given the read, so it is disposed of first; an opening
        // still under way is then waited for, since it closes its own read once it finds itself
        // stale; the read goes last. If a step throws, read_ and token_ stay set, and open refuses
        // until a later closeRead succeeds.
        co_await disposeNative();
        co_await settled(opening_);
        if (read) {
            co_await read->close();
        }
        read_.reset();
        token_.reset();
    } catch (...) {
        failure = std::current_exception();
    }
    closing_.reset();
    if (failure) {
        error_ = failure;
        update();
        std::rethrow_exception(failure);
    }
    update();
}

wendl::Future<void> MonitorRecordingPreview::disposeNative()
{
    if (disposing_) {
        return *disposing_;
    }
    const wendl::Future<void> disposing = wendl::share(runDispose());
    if (!disposing.isReady()) {
        disposing_ = disposing;
    }
    return disposing;
}

QCoro::Task<> MonitorRecordingPreview::runDispose()
{
    std::exception_ptr failure;
    try {
        if (const std::shared_ptr<RecordingPreviewOutput> output = output_) {
            co_await output->dispose();
            if (output_ == output) {
                output_.reset();
            }
        }
        // An attach or seek already running still uses the output, so both must end before the
        // disposal counts as done. If dispose throws, output_ stays set for the next attempt.
        co_await settled(attaching_);
        attaching_.reset();
        co_await settled(seeking_);
    } catch (...) {
        failure = std::current_exception();
    }
    disposing_.reset();
    if (failure) {
        error_ = failure;
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> MonitorRecordingPreview::retireOutput(Token token)
{
    if (token && token == token_) {
        ++generation_;
        loadedGeneration_.reset();
        loadedDuration_.reset();
        playing_ = false;
        update();
    }
    co_await disposeNative();
    if (token && token == token_) {
        read_.reset();
    }
    update();
}

void MonitorRecordingPreview::failed(std::exception_ptr error)
{
    // Closing does not clear error_, so it stays readable after the close started below, unless
    // that close fails and puts its own error here. The next open clears it.
    error_ = std::move(error);
    playing_ = false;
    update();
    suspendInBackground();
}

void MonitorRecordingPreview::suspendInBackground()
{
    // self is a parameter and not a capture: the closure is gone when this function returns, while
    // the coroutine may still be suspended, and parameters are kept in its frame. The catch is
    // needed because nothing awaits the shared future.
    auto run = [](MonitorRecordingPreview *self) -> QCoro::Task<> {
        try {
            co_await self->closeRead();
        } catch (...) {
            self->error_ = std::current_exception();
            self->update();
        }
    };
    wendl::share(run(this));
}

bool MonitorRecordingPreview::loaded() const
{
    // Turns false as soon as a close begins, since closeRead moves generation_ away from
    // loadedGeneration_. Visibility is not tested, which is why image, seek and runToggle pair
    // this with current.
    return !closed_ && !closed() && permitted() && loadedGeneration_ == generation_ && readCurrent() && output_ &&
           !opening_ && !closing_ && !disposing_;
}

std::optional<RecordingPreviewImage> MonitorRecordingPreview::image() const
{
    if (!current(generation_) || !readCurrent() || !loaded() || output_->disposed()) {
        return std::nullopt;
    }
    return output_->image();
}

std::optional<wendl::Micros> MonitorRecordingPreview::effectiveDuration() const
{
    // The shorter length wins: a catalogue of 5000 ms with a loaded 4980000 µs gives 4980000, and
    // a loaded 5010000 gives 5000000. Without a catalogue length the result is empty even when the
    // player knows one.
    if (!selected_ || !selected_->durationMs()) {
        return std::nullopt;
    }
    const wendl::Micros catalogue = std::chrono::milliseconds(*selected_->durationMs());
    if (loadedDuration_ && *loadedDuration_ < catalogue) {
        return *loadedDuration_;
    }
    return catalogue;
}

QCoro::Task<> MonitorRecordingPreview::toggle()
{
    if (toggling_) {
        const wendl::Future<void> pending = *toggling_;
        co_return co_await pending;
    }
    const wendl::Future<void> toggling = wendl::share(runToggle());
    if (!toggling.isReady()) {
        toggling_ = toggling;
        toggling.whenSettled([this](const wendl::Future<void> &) {
            toggling_.reset();
            update();
        });
    }
    co_await toggling;
}

QCoro::Task<> MonitorRecordingPreview::runToggle()
{
    try {
        if (!current(generation_) || opening_ || closing_ || seeking_) {
            co_return;
        }
        if (!loaded()) {
            if (!selected_) {
                co_return;
            }
            // Copied because open resets selected_. closeRead comes first because open refuses
            // while a read or an output is left from before.
            const MonitorRecording selection = *selected_;
            co_await closeRead();
            if (!current(generation_)) {
                co_return;
            }
            co_await open(selection);
        }
        const int generation = generation_;
        const std::shared_ptr<RecordingPreviewOutput> output = output_;
        if (!loaded() || !current(generation) || !output) {
            co_return;
        }
        if (playing_) {
            co_await output->pause();
            co_return;
        }
        if (completed_) {
            co_await output->seek(wendl::Micros(0));
            if (!current(generation) || !loaded()) {
                co_return;
            }
        }
        // Audio focus is always granted on this platform.
        if (current(generation) && loaded() && output == output_) {
            // play is not awaited, so the toggle ends without waiting for that future to settle. A
            // late error counts only for the same output and generation.
            output->play().whenSettled([this, output, generation](const wendl::Future<void> &played) {
                if (played.hasError() && output == output_ && current(generation)) {
                    failed(played.error());
                }
            });
        }
    } catch (...) {
        failed(std::current_exception());
    }
}

QCoro::Task<> MonitorRecordingPreview::seek(wendl::Micros position)
{
    // A seek that comes during another one is dropped, not queued.
    if (!loaded() || !current(generation_) || seeking_) {
        co_return;
    }
    // With a duration of 5000000 µs, -200 becomes 0 and 6000000 becomes 5000000. When the duration
    // is unknown, no upper limit is applied here.
    wendl::Micros target = std::max(position, wendl::Micros(0));
    if (const std::optional<wendl::Micros> duration = effectiveDuration(); duration && target > *duration) {
        target = *duration;
    }
    const wendl::Future<void> seeking = wendl::share(runSeek(target, output_, generation_));
    if (!seeking.isReady()) {
        seeking_ = seeking;
    }
    co_await seeking;
}

QCoro::Task<> MonitorRecordingPreview::runSeek(wendl::Micros target, std::shared_ptr<RecordingPreviewOutput> output,
                                               int generation)
{
    try {
        co_await output->seek(target);
    } catch (...) {
        // failed only starts the close in the background. Waiting for that close here could hang,
        // since it waits for seeking_, which is this very seek.
        if (output == output_ && current(generation)) {
            failed(std::current_exception());
        }
    }
    seeking_.reset();
    update();
}

QCoro::Task<> MonitorRecordingPreview::keepSelected()
{
    if (!selected_ || !permitted() || !visible_ || !visible_()) {
        wendl::raise<wendl::StateError>("Recording selection retired");
    }
    const QString id = selected_->id();
    const std::shared_ptr<MonitorRecordingStore> store = store_;
    const MonitorRecording kept = co_await store->keep(*selected_);
    // The selection may have changed during the wait; the store's result is then not shown.
    if (!closed_ && permitted() && selected_ && selected_->id() == id) {
        selected_ = kept;
        update();
    }
}

QCoro::Task<> MonitorRecordingPreview::removeSelected()
{
    if (!selected_ || !permitted() || !visible_ || !visible_()) {
        wendl::raise<wendl::StateError>("Recording selection retired");
    }
    // The copy keeps the original state for the store, while selected_ shows the deletion at once.
    // The read is closed before remove, so the preview has let go of the recording by then; if the
    // close throws, remove is not reached.
    const MonitorRecording recording = *selected_;
    selected_ = recording.withState(MonitorRecordingState::deleting);
    co_await closeRead();
    const std::shared_ptr<MonitorRecordingStore> store = store_;
    co_await store->remove(recording);
    if (selected_ && selected_->id() == recording.id()) {
        selected_.reset();
    }
    update();
}

QCoro::Task<> MonitorRecordingPreview::onClose()
{
    closed_ = true;
    try {
        co_await closeRead();
    } catch (...) {
        // The error stays on the controller; closing goes on.
    }
    QObject::disconnect(history_);
    permissionWatcher_.reset();
    co_await AppLifecycle::onClose();
}

MonitorRecordingPreview::Check monitorRecordingsPermission(AppServices &services)
{
    const std::shared_ptr<LoginController> login = services.readShared<LoginController>();
    const QString account = login->deviceId();
    const std::shared_ptr<ContactAccessService> access =
        services.contains<ContactAccessService>() ? services.readShared<ContactAccessService>() : nullptr;
    const QPointer<LoginController> watched(login.get());
    // The login controller is held weakly, so the check does not keep it alive and answers false
    // once it is gone. The account was read when the check was made, so a switch to another one
    // also turns it false.
    return [watched, account, access] {
        // Read every value, so that a binding over this check follows all of them.
        const bool restricted = access && access->restricted();
        return watched && !watched->closed() && watched->bindableDeviceId().value() == account &&
               watched->communicationAllowed() && !restricted;
    };
}

QCoro::Task<std::shared_ptr<MonitorRecordingPreview>>
installMonitorRecordingPreview(AppServices &services, MonitorRecordingPreview::Check visible,
                               std::shared_ptr<MonitorRecordingStore> store,
                               MonitorRecordingPreview::OutputFactory outputs)
{
    if (!services.contains<MonitorRecordingStore>() || services.readShared<MonitorRecordingStore>() != store) {
        wendl::raise<wendl::StateError>("Recording store belongs to another graph");
    }
    // The earlier preview is removed before the checks below, so an installation refused there
    // leaves no preview registered.
    if (services.contains<MonitorRecordingPreview>()) {
        co_await services.remove<MonitorRecordingPreview>();
    }
    MonitorRecordingPreview::Check permission = monitorRecordingsPermission(services);
    MessageHistoryGuards *guards =
        services.contains<MessageRepository>() ? &services.read<MessageRepository>().historyGuards() : nullptr;
    if (!permission() || !visible || !visible()) {
        wendl::raise<wendl::StateError>("Visible preview unavailable");
    }
    auto preview = std::make_shared<MonitorRecordingPreview>(std::move(store), guards, std::move(permission),
                                                             std::move(visible), std::move(outputs));
    services.add(preview);
    co_return preview;
}

} // namespace wendloper
