/*
 * Holds the draft of a mutual-aid post while the user picks need or offer, a category and a ready
 * phrase, and sends it through the publisher it was given. The code of a phrase travels with the
 * post only while the text is still exactly that phrase, so the choices and edits decide when
 * preset_ and presetText_ are dropped. send() works on a fixed draft, and sending_ blocks choices
 * and edits until a failure reopens them; success asks the dialog to close.
 */
#include "view/widgets/common/aid_composer.h"

#include "view/widgets/popup_host.h"
#include "view/widgets/widgets_log.h"

#include "controller/locale_controller.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/mutual_aid_texts.h"

#include "core/async.h"
#include "core/errors.h"

#include <QPointer>
#include <QVariantMap>

namespace wendloper {

QString aidCategoryIcon(wendl::AidCategory category)
{
    switch (category) {
    case wendl::AidCategory::water:
        return QStringLiteral("water_drop");
    case wendl::AidCategory::food:
        return QStringLiteral("restaurant");
    case wendl::AidCategory::charging:
        return QStringLiteral("battery_charging_full");
    case wendl::AidCategory::care:
        return QStringLiteral("medical_services");
    case wendl::AidCategory::shelter:
        return QStringLiteral("home");
    case wendl::AidCategory::transport:
        return QStringLiteral("directions_car");
    case wendl::AidCategory::lostItem:
        return QStringLiteral("search");
    case wendl::AidCategory::foundItem:
        return QStringLiteral("inventory_2");
    case wendl::AidCategory::other:
        return QStringLiteral("handshake");
    }
    // Reached only by a value outside the listed categories, which gets an empty icon name.
    return {};
}

namespace {

bool isRateLimit(const std::exception_ptr &error)
{
    // Rethrown to find its type, so the pointer must not be null. The limit is recognised by its
    // exact message; a changed wording would show the generic error instead.
    try {
        std::rethrow_exception(error);
    } catch (const wendl::StateError &refused) {
        return refused.message() == QLatin1String("Public rate limit");
    } catch (...) {
        return false;
    }
}

} // namespace

qsizetype aidTextBytes(const QString &details)
{
    // Counted in UTF-8 bytes after trimming, not in characters: " é " counts as 2.
    return details.trimmed().toUtf8().size();
}

bool aidTextPublishable(const QString &details)
{
    const qsizetype bytes = aidTextBytes(details);
    return bytes > 0 && bytes <= AidDraft::kMaxTextBytes;
}

// English texts are in place from the start, so the getters can use texts_ before
// componentComplete() follows the user's locale.
AidComposerModel::AidComposerModel(QObject *parent)
    : QObject(parent), texts_(lookupAppLocalizations(AppLocale(u"en")))
{
}

AidComposerModel::~AidComposerModel() = default;

void AidComposerModel::componentComplete()
{
    LocaleController::followCatalogue(this, [this](auto texts) { setTexts(std::move(texts)); });
}

void AidComposerModel::setTexts(std::shared_ptr<const AppLocalizations> texts)
{
    texts_ = std::move(texts);
    Q_EMIT changed();
}

QString AidComposerModel::categoryLabel() const
{
    return aidCategoryLabel(*texts_, category_);
}

QVariantList AidComposerModel::categories() const
{
    QVariantList list;
    for (wendl::AidCategory category : wendl::aidCategories) {
        list.append(QVariantMap{{QStringLiteral("code"), wendl::code(category)},
                                {QStringLiteral("label"), aidCategoryLabel(*texts_, category)},
                                {QStringLiteral("icon"), aidCategoryIcon(category)},
                                {QStringLiteral("current"), category == category_}});
    }
    return list;
}

QVariantList AidComposerModel::presets() const
{
    QVariantList list;
    for (const AidPreset &preset : kAidPresets) {
        list.append(QVariantMap{{QStringLiteral("code"), wendl::code(preset.message)},
                                {QStringLiteral("text"), LocalizedExpressMessage::text(preset.message, *texts_)}});
    }
    return list;
}

QString AidComposerModel::detailsError() const
{
    // Blank text gives no error here, although aidTextPublishable() refuses it.
    return aidTextBytes(details_) > AidDraft::kMaxTextBytes ? texts_->areaTooLong() : QString();
}

QString AidComposerModel::publishLabel() const
{
    return sending_ ? texts_->messageSendingLabel() : texts_->expressSend();
}

AidDraft AidComposerModel::draft() const
{
    AidDraft draft{{type_, category_}, details_.trimmed(), std::nullopt};
    // The raw text is compared, so even an added space drops the code. The phrase is compared as
    // it was inserted, so a later change of language does not matter.
    if (type_ == wendl::AidType::need && preset_ && presetText_ && details_ == *presetText_) {
        draft.express = wendl::code(*preset_);
    }
    return draft;
}

void AidComposerModel::chooseType(bool offer)
{
    const wendl::AidType type = offer ? wendl::AidType::offer : wendl::AidType::need;
    // Choosing the current type again must return before the discard below, or it would wipe an
    // untouched phrase.
    if (sending_ || type == type_) {
        return;
    }
    discardUntouchedPreset();
    type_ = type;
    Q_EMIT changed();
}

void AidComposerModel::chooseCategory(int code)
{
    if (sending_) {
        return;
    }
    for (wendl::AidCategory category : wendl::aidCategories) {
        // An unknown code or the current category changes nothing and keeps the phrase.
        if (wendl::code(category) == code && category != category_) {
            discardUntouchedPreset();
            category_ = category;
            Q_EMIT changed();
        }
    }
}

void AidComposerModel::applyPreset(int code)
{
    if (sending_ || type_ != wendl::AidType::need) {
        return;
    }
    for (const AidPreset &preset : kAidPresets) {
        if (wendl::code(preset.message) == code) {
            // The phrase replaces whatever was typed and brings its own category. The text is
            // stored twice, so that later steps can tell whether details_ was touched.
            const QString phrase = LocalizedExpressMessage::text(preset.message, *texts_);
            category_ = preset.category;
            preset_ = preset.message;
            presetText_ = phrase;
            details_ = phrase;
            Q_EMIT changed();
        }
    }
}

void AidComposerModel::editDetails(const QString &details)
{
    // A field that reports back the text just set is no edit; without this test it would drop the
    // code of a fresh phrase.
    if (sending_ || details == details_) {
        return;
    }
    details_ = details;
    // An edit by the user makes the text theirs: the code no longer travels with it.
    preset_.reset();
    error_.clear();
    Q_EMIT changed();
}

void AidComposerModel::discardUntouchedPreset()
{
    // An untouched phrase goes away with the choice it belonged to, while text the user has
    // changed stays.
    if (preset_ && presetText_ && details_ == *presetText_) {
        details_.clear();
    }
    preset_.reset();
    presetText_.reset();
    error_.clear();
}

QCoro::Task<> AidComposerModel::send()
{
    if (sending_) {
        co_return;
    }
    const AidDraft draft = this->draft();
    if (!aidTextPublishable(draft.text)) {
        co_return;
    }
    sending_ = true;
    error_.clear();
    Q_EMIT changed();
    QPointer<AidComposerModel> self(this);
    // Copied into the coroutine, because the model and its publish_ may be destroyed while the
    // post is under way.
    const Publish publish = publish_;
    std::exception_ptr failure;
    try {
        // A missing publisher takes the same path as a failed post: it is logged and shown as the
        // generic error.
        if (!publish) {
            wendl::raise<wendl::StateError>("Public posting unavailable");
        }
        QCoro::Task<> publishing = publish(draft);
        co_await std::move(publishing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Tested before members are used, after success and failure alike, since the dialog may have
    // closed during the wait.
    if (!self) {
        co_return;
    }
    if (!failure) {
        // Sending stays on until the dialog has closed.
        Q_EMIT self->closeRequested();
        co_return;
    }
    qCWarning(lcWidgets).noquote() << "Mutual-aid post failed:" << wendl::describeException(failure);
    // details_ is left as it was, so the user can try again without retyping.
    self->sending_ = false;
    self->error_ = isRateLimit(failure) ? self->texts_->areaWait() : self->texts_->error_generic();
    Q_EMIT self->changed();
}

void AidComposerModel::startSend()
{
    wendl::runDetached(send(), QStringLiteral("mutual-aid post"));
}

QCoro::Task<> showAidComposer(QObject *context, AidComposerModel::Publish publish)
{
    auto prepare = [publish = std::move(publish)](QObject *popup) {
        // The model is created by the popup's QML, so it is looked up there to receive the
        // publisher.
        if (auto *model = popup->findChild<AidComposerModel *>()) {
            model->setPublish(publish);
        }
    };
    co_await showPopup(context, QUrl(QStringLiteral("qrc:/Wendloper/qml/widgets/common/AidComposer.qml")), {},
                       std::move(prepare));
}

} // namespace wendloper
