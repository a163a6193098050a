/*
 * Runs the dialog that starts a trip, from typed duration, note and recipients through a review to
 * the sender's create() call. showArrivalCreation() connects a model to the live services and
 * keeps it in its coroutine frame while the popup is open. In the model, preview() validates the
 * input and sets previewing_, and answerReview() either returns to editing or sets sending_ and
 * starts send(). While sending_ is set, edits and cancel() are ignored. Recipients are recomputed
 * from the services on each read, while the selection is held separately.
 */
#include "view/pages/safety/arrival_dialog.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/contact_access_service.h"
#include "service/core/app_services.h"
#include "service/safety/arrival_sender_service.h"
#include "view/pages/safety/safety_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/safety/arrival_text.h"
#include "view/widgets/popup_host.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"

#include <QPointer>

namespace wendloper {

namespace {

constexpr qint64 kMaxMinutes = 1440;
// Counted in UTF-8 bytes, not characters, so accented or non-Latin text uses it up sooner.
constexpr qsizetype kMaxText = 2048;
const QUrl kDialog(QStringLiteral("qrc:/Wendloper/qml/pages/safety/ArrivalCreationDialog.qml"));

// Each entry is the code of a digit zero that is followed directly by the digits one to nine, so
// subtracting it gives the digit's value.
constexpr char16_t kDigitZeros[] = {0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66, 0x0BE6, 0x0C66};

// The longest active text over every allowed duration, in bytes.
qsizetype longestActiveText(const AppLocalizations &l)
{
    // Tries all 1440 durations because the wording of a translation can vary with the number, so
    // the largest number need not give the longest text.
    qsizetype longest = 0;
    for (qint64 minutes = 1; minutes <= kMaxMinutes; ++minutes) {
        // The last argument is in seconds: minute 90 is passed as 5400.
        const wendl::ArrivalCheckIn sample(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA"), 0, wendl::ArrivalState::active,
                                           minutes * 60);
        longest = std::max(longest, arrivalMessage(l, sample).toUtf8().size());
    }
    return longest;
}

} // namespace

// Accepts ASCII digits and those of the scripts listed above, also mixed. U+0664 U+0665 becomes
// "45" and returns 45. Other characters are kept as they are, so letters, empty text and numbers
// too large for 64 bits fail the conversion and give nullopt. A minus sign does parse, so checking
// the range is left to the caller.
std::optional<qint64> arrivalDialogMinutes(const QString &text)
{
    QString ascii;
    for (const QChar c : text.trimmed()) {
        QChar out = c;
        for (const char16_t zero : kDigitZeros) {
            if (c.unicode() >= zero && c.unicode() < zero + 10) {
                out = QChar(u'0' + (c.unicode() - zero));
                break;
            }
        }
        ascii.append(out);
    }
    bool ok = false;
    const qint64 value = ascii.toLongLong(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

// Unreadable and out-of-range input share one message. 1 and 1440 are accepted, 0 and 1441 are
// not.
std::optional<QString> arrivalDurationError(const AppLocalizations &l, const QString &text)
{
    const std::optional<qint64> minutes = arrivalDialogMinutes(text);
    if (!minutes || *minutes < 1 || *minutes > kMaxMinutes) {
        return l.arrivalDurationLimit();
    }
    return std::nullopt;
}

// The note has to fit together with the longest text that any allowed duration can produce, since
// both count towards one limit. If that text takes 100 bytes, a note of 1946 bytes passes (100 +
// 1946 + 2 = 2048) and one of 1947 does not. An empty note adds nothing, not even the two extra
// bytes. Testing the note alone first skips the scan over all durations when it is already too
// long.
std::optional<QString> arrivalNoteError(const AppLocalizations &l, const QString &note)
{
    const qsizetype bytes = note.trimmed().toUtf8().size();
    const qsizetype extra = bytes == 0 ? 0 : bytes + 2;
    if (bytes > kMaxText || longestActiveText(l) + extra > kMaxText) {
        return l.arrivalNoteLimit();
    }
    return std::nullopt;
}

ArrivalCreationModel::ArrivalCreationModel(ArrivalDialogSources sources, std::shared_ptr<const AppLocalizations> texts,
                                           QObject *parent)
    : QObject(parent), s_(std::move(sources)), texts_(std::move(texts))
{
}

// Completes closed_ if nothing else has, so whoever waits on it is released even when the model
// goes away during a send.
ArrivalCreationModel::~ArrivalCreationModel()
{
    finish();
}

// Contacts come first, then groups, each only if the sender reports no issue with it. A contact
// has nullopt where a group carries its epoch. Groups are left out altogether while
// groupsAvailable() is false.
QList<PrivateTarget> ArrivalCreationModel::offered() const
{
    QList<PrivateTarget> out;
    for (const wendl::PeerProfile &contact : s_.contacts()) {
        PrivateTarget target{contact.id, contact.name, std::nullopt};
        if (!s_.sender->targetIssue(target)) {
            out.append(target);
        }
    }
    if (s_.groupsAvailable()) {
        for (const SafetyGroup &group : s_.groups()) {
            PrivateTarget target{group.id, group.name, group.epoch};
            if (!s_.sender->targetIssue(target)) {
                out.append(target);
            }
        }
    }
    return out;
}

QVariantList ArrivalCreationModel::recipients() const
{
    QVariantList rows;
    for (const PrivateTarget &target : offered()) {
        // Matching goes by key() because the offered targets are fresh objects on each call. A
        // selected target that is no longer offered gets no row here, yet stays in selection_.
        const bool checked = std::any_of(selection_.begin(), selection_.end(),
                                         [&](const PrivateTarget &t) { return t.key() == target.key(); });
        rows.append(QVariantMap{{QStringLiteral("key"), target.key()},
                                {QStringLiteral("name"), wendl::isolatedNickname(target.name)},
                                {QStringLiteral("group"), target.isGroup()},
                                {QStringLiteral("checked"), checked}});
    }
    return rows;
}

QString ArrivalCreationModel::emptyHint() const
{
    if (!offered().isEmpty()) {
        return QString();
    }
    // `restricted` may be unset, so it is tested before the call. The && binds tighter than the
    // ?:, so both conditions together choose the hint.
    return s_.restricted && s_.restricted() ? texts_->inPersonContactsOnlyHint() : texts_->arrivalNoRecipients();
}

// The selected chip is derived from the typed text, so entering a number by hand marks the
// matching chip too. Unreadable text parses to nullopt, which equals no number, and leaves them
// all unmarked.
QVariantList ArrivalCreationModel::chips() const
{
    const std::optional<qint64> typed = arrivalDialogMinutes(duration_);
    QVariantList out;
    for (const int minutes : kDurations) {
        out.append(QVariantMap{{QStringLiteral("minutes"), minutes},
                               {QStringLiteral("label"), texts_->arrivalMinutes(minutes)},
                               {QStringLiteral("selected"), typed == minutes}});
    }
    return out;
}

QString ArrivalCreationModel::durationHint() const
{
    return texts_->arrivalMinutes(60);
}

// Does not validate; error texts are computed in preview(). Equal text is ignored, so writing back
// the current value emits nothing.
void ArrivalCreationModel::setDuration(const QString &text)
{
    if (sending_ || text == duration_) {
        return;
    }
    duration_ = text;
    Q_EMIT changed();
}

void ArrivalCreationModel::setNote(const QString &text)
{
    if (sending_ || text == note_) {
        return;
    }
    note_ = text;
    Q_EMIT changed();
}

// Searches the selection first, so a target that is no longer offered can still be deselected.
// Adding goes through offered() and therefore admits only targets without an issue. A key found in
// neither place changes nothing and emits nothing.
void ArrivalCreationModel::toggle(const QString &key)
{
    if (sending_) {
        return;
    }
    for (qsizetype i = 0; i < selection_.size(); ++i) {
        if (selection_[i].key() == key) {
            selection_.removeAt(i);
            Q_EMIT changed();
            return;
        }
    }
    for (const PrivateTarget &target : offered()) {
        if (target.key() == key) {
            selection_.append(target);
            Q_EMIT changed();
            return;
        }
    }
}

void ArrivalCreationModel::chooseDuration(int minutes)
{
    setDuration(QString::number(minutes));
}

void ArrivalCreationModel::preview()
{
    const AppLocalizations &l = *texts_;
    // Both errors are computed before the early return so that they appear together. That return
    // still emits changed(), because errors from an earlier attempt may have been cleared.
    durationError_ = arrivalDurationError(l, duration_).value_or(QString());
    noteError_ = arrivalNoteError(l, note_).value_or(QString());
    if (!durationError_.isEmpty() || !noteError_.isEmpty() || selection_.isEmpty() || sending_ || previewing_) {
        Q_EMIT changed();
        return;
    }
    // A target can run into an issue after it was ticked. One such target stops the preview
    // instead of being dropped unnoticed from the trip.
    for (const PrivateTarget &target : selection_) {
        if (s_.sender->targetIssue(target)) {
            error_ = l.arrivalDeliveryIssue();
            Q_EMIT changed();
            return;
        }
    }
    // Can be dereferenced because the duration check above has already parsed the same text and
    // found it within 1 to 1440.
    const qint64 minutes = *arrivalDialogMinutes(duration_);
    bool consent = false;
    QVariantList targets;
    const QList<SafetyGroup> groups = s_.groups();
    for (const PrivateTarget &target : selection_) {
        QStringList members;
        if (target.isGroup()) {
            // A single group, or a single contact without a verified identity, brings up the
            // consent warning for the whole review. Two verified contacts show none; adding a
            // group to them does.
            consent = true;
            for (const SafetyGroup &group : groups) {
                if (group.id != target.id) {
                    continue;
                }
                for (const wendl::PeerProfile &member : group.members) {
                    // Only members listed in `joined` are named, so the review can show fewer
                    // names than the group has members.
                    if (group.joined.contains(member.id)) {
                        members.append(wendl::isolatedNickname(member.name));
                    }
                }
            }
        } else if (!s_.verified(target.id)) {
            consent = true;
        }
        targets.append(QVariantMap{{QStringLiteral("name"), wendl::isolatedNickname(target.name)},
                                   {QStringLiteral("members"), members.join(QStringLiteral(", "))}});
    }
    review_ = QVariantMap{
        {QStringLiteral("duration"), arrivalMinutes(l, std::chrono::minutes(minutes))},
        {QStringLiteral("note"), note_.trimmed()},
        {QStringLiteral("targets"), targets},
        {QStringLiteral("requirements"),
         QStringList{l.arrivalRequirements(), l.arrivalMayBeLate(), l.arrivalNoRescue()}},
        {QStringLiteral("consent"), consent ? l.arrivalConsentWarning() : QString()},
    };
    // Set after review_ is complete, since changed() lets QML read both.
    previewing_ = true;
    Q_EMIT changed();
}

// The first answer clears previewing_, so a second tap finds no open review and cannot start
// another send. sending_ is set before send() starts, which locks the inputs from the outset.
void ArrivalCreationModel::answerReview(bool sendIt)
{
    if (!previewing_) {
        return;
    }
    previewing_ = false;
    if (!sendIt) {
        Q_EMIT changed();
        return;
    }
    sending_ = true;
    error_.clear();
    Q_EMIT changed();
    wendl::runDetached(send(), QStringLiteral("Arrival creation"));
}

QCoro::Task<> ArrivalCreationModel::send()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // Shared ownership keeps the texts valid for the message builder even if the model is
    // destroyed during the await.
    const std::shared_ptr<const AppLocalizations> texts = texts_;
    const wendl::Micros duration = std::chrono::minutes(*arrivalDialogMinutes(duration_));
    bool sent = false;
    try {
        co_await s_.sender->create(duration, note_.trimmed(), selection_,
                                   [texts](const wendl::ArrivalCheckIn &c) { return arrivalMessage(*texts, c); });
        sent = true;
    } catch (...) {
        qCInfo(lcPages).noquote() << "The trip was not started:" << wendl::describeException(std::current_exception());
    }
    // The dialog may have closed while create() was running. Up to here only locals are used after
    // the await, and no member may be touched until this test has passed.
    if (!alive.alive()) {
        co_return;
    }
    if (sent) {
        Q_EMIT closeRequested();
        finish();
        co_return;
    }
    // After a failure the dialog stays open with its input unlocked. previewing_ is already false,
    // so another attempt goes through preview() again.
    sending_ = false;
    error_ = texts->error_generic();
    Q_EMIT changed();
}

// Ignored during a send; in that case closed_ is completed by a successful send() or by the
// destructor.
void ArrivalCreationModel::cancel()
{
    if (!sending_) {
        finish();
    }
}

// A successful send, cancel() and the destructor all end here, so the guard lets the first one
// complete closed_ and turns the rest into no-ops.
void ArrivalCreationModel::finish()
{
    if (!closed_.isCompleted()) {
        closed_.complete();
    }
}

// Finishes when the popup has closed, or at once without a dialog if the sender or the transport
// is not registered. Exceptions are logged and go no further, so callers can run it detached.
QCoro::Task<> showArrivalCreation(QObject *context)
{
    try {
        AppServices &services = AppServiceContext::services(context);
        if (!services.contains<ArrivalSenderService>() || !services.contains<SafetyPagesTransport>()) {
            co_return;
        }
        std::shared_ptr<const AppLocalizations> found = AppLocalizations::of(context);
        const std::shared_ptr<const AppLocalizations> texts = found ? found : lookupAppLocalizations(u"en");
        SafetyPagesTransport *transport = &services.read<SafetyPagesTransport>();
        ContactAccessService *access =
            services.contains<ContactAccessService>() ? &services.read<ContactAccessService>() : nullptr;
        ArrivalDialogSources sources;
        // The callbacks read the services anew on each call, so the model sees current contacts
        // and groups. They hold plain pointers, so the services must outlive the dialog.
        sources.contacts = [transport] { return transport->knownContacts(); };
        sources.groupsAvailable = [transport] { return transport->groupsAvailable(); };
        sources.groups = [transport] { return transport->safety().groups(); };
        sources.verified = [transport](const QString &id) { return transport->hasVerifiedIdentity(id); };
        // Without a ContactAccessService nothing counts as restricted.
        sources.restricted = [access] { return access && access->restricted(); };
        sources.sender = &services.read<ArrivalSenderService>();
        auto model = std::make_unique<ArrivalCreationModel>(std::move(sources), texts);
        ArrivalCreationModel *raw = model.get();
        // Declared after the model and therefore destroyed before it, so no notification can reach
        // a deleted model through `raw`.
        std::vector<QPropertyNotifier> observers;
        const auto refresh = [raw] { raw->refresh(); };
        observers.push_back(transport->bindableKnownIdentities().addNotifier(refresh));
        observers.push_back(transport->bindableGroups().addNotifier(refresh));
        observers.push_back(transport->bindableGroupsAvailable().addNotifier(refresh));
        observers.push_back(transport->bindablePairingRevision().addNotifier(refresh));
        // Once the popup is gone the model goes too, even while a send is under way: that send checks
        // the model is alive before it reports back.
        co_await showPopup(context, kDialog, {{QStringLiteral("model"), QVariant::fromValue<QObject *>(raw)}});
        model->cancel();
    } catch (...) {
        qCWarning(lcPages).noquote() << "The trip dialog did not open:"
                                      << wendl::describeException(std::current_exception());
    }
}

} // namespace wendloper
