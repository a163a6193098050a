/*
 * Holds the profile form's nickname and gender locally and copies them to the login controller
 * only on save, while the discoverable and share-gender switches write to the controller at once.
 * Initial values are taken until attach sets the controller; from then on edits go through the
 * formatter and refresh the check that enables saving. Controller values come back through bound
 * properties, whose notifiers emit controllerChanged.
 */
#include "view/pages/onboarding/login_page_model.h"

#include "controller/app_service_context.h"
#include "features/social/nickname_rules.h"
#include "service/core/app_services.h"
#include "service/account/login_controller.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

namespace wendloper {

// Judges the sanitized text, not the raw field. A short name is no error, yet cannot be saved: a
// sanitized "Al" gives an empty errorKey with canSave false, since 2 is not above 2, while "Ana"
// passes.
NicknameCheck checkNickname(const QString &fieldText)
{
    const QString sanitized = wendl::sanitizeNickname(fieldText, LoginPageModel::kNicknameBudget);
    NicknameCheck check;
    if (sanitized.isEmpty()) {
        check.errorKey = QStringLiteral("nickname_cannot_be_empty");
    } else if (sanitized.contains(QLatin1Char('|')) || sanitized.contains(QLatin1Char('@'))) {
        check.errorKey = QStringLiteral("character_not_allowed");
    }
    check.canSave = check.errorKey.isEmpty() && sanitized.trimmed().size() > 2;
    return check;
}

QVariantMap formatNicknameEdit(NicknameInputFormatter &formatter, const QString &oldText, int oldCursor,
                               const QString &newText, int newCursor)
{
    const TextEditingValue before{oldText, {oldCursor, oldCursor}, {}};
    const TextEditingValue after{newText, {newCursor, newCursor}, {}};
    const TextEditingValue result = formatter.formatEditUpdate(before, after);
    return {{QStringLiteral("text"), result.text}, {QStringLiteral("cursor"), int(result.selection.extentOffset)}};
}

LoginPageModel::LoginPageModel(QObject *parent)
    : QObject(parent), formatter_([this] {
          // The flag latches: the first adjustment emits changed, later ones do nothing, and it is
          // not reset here.
          if (!adjusted_) {
              adjusted_ = true;
              Q_EMIT changed();
          }
      })
{
}

LoginPageModel::~LoginPageModel() = default;

void LoginPageModel::componentComplete()
{
    // QML completes a component after assigning its initial properties, so the initial nickname
    // and gender arrive before attach closes them.
    PageModel::attach(this, lcPages, "Failed to attach the profile form to its services:",
                      [&](AppServices &services) { attach(services.readShared<LoginController>()); });
}

// Needs a non-null controller, as it is dereferenced at once. The bindings capture a raw pointer,
// which login_ keeps alive; login_ is declared before the bound properties, so it is destroyed
// after them.
void LoginPageModel::attach(std::shared_ptr<LoginController> login)
{
    login_ = std::move(login);
    communicationAllowed_ = login_->communicationAllowed();
    LoginController *controller = login_.get();
    restricted_.setBinding([controller] { return controller->restrictedContacts(); });
    discoverable_.setBinding([controller] { return controller->bindableDiscoverable().value(); });
    shareGender_.setBinding([controller] { return controller->bindableShareGender().value(); });
    const auto tell = [this] { Q_EMIT controllerChanged(); };
    restrictedNotifier_ = restricted_.addNotifier(tell);
    discoverableNotifier_ = discoverable_.addNotifier(tell);
    shareGenderNotifier_ = shareGender_.addNotifier(tell);
    Q_EMIT changed();
    Q_EMIT controllerChanged();
}

void LoginPageModel::setInitialNickname(const QString &nickname)
{
    if (login_) {
        return;
    }
    nickname_ = nickname;
    // No error is set here, so an empty form opens without a complaint but with saving disabled;
    // the message appears at the first check.
    check_ = NicknameCheck{QString(), nickname.trimmed().size() > 2};
    Q_EMIT changed();
}

QString LoginPageModel::buttonKey() const
{
    return hasCallback_ ? QStringLiteral("bleContinue") : QStringLiteral("finishProfile");
}

QVariantList LoginPageModel::genders()
{
    const std::pair<const char *, const char *> choices[] = {
        {"", "profileUnspecified"}, {"M", "gender_male"}, {"F", "gender_female"}, {"O", "gender_other"}};
    QVariantList list;
    for (const auto &[value, key] : choices) {
        list.append(QVariantMap{{QStringLiteral("value"), QString::fromLatin1(value)},
                                {QStringLiteral("key"), QString::fromLatin1(key)}});
    }
    return list;
}

QVariantMap LoginPageModel::editNickname(const QString &oldText, int oldCursor, const QString &newText,
                                         int newCursor)
{
    const QVariantMap result = formatNicknameEdit(formatter_, oldText, oldCursor, newText, newCursor);
    // Keeps the formatter's text rather than the typed one, so the model agrees with what the
    // field is given back.
    nickname_ = result.value(QStringLiteral("text")).toString();
    checkEnableStatus();
    return result;
}

void LoginPageModel::checkEnableStatus()
{
    check_ = checkNickname(nickname_);
    Q_EMIT changed();
}

void LoginPageModel::setInitialGender(const QString &gender)
{
    if (login_) {
        return;
    }
    gender_ = gender;
    Q_EMIT changed();
}

void LoginPageModel::setGender(const QVariant &gender)
{
    // Undefined and null are ignored, but an empty string is a real choice, the unspecified one in
    // genders().
    if (!gender.isValid() || gender.isNull()) {
        return;
    }
    gender_ = gender.toString();
    checkEnableStatus();
}

void LoginPageModel::setDiscoverable(bool discoverable)
{
    // While contacts are restricted the request is dropped and the stored value stays as it was;
    // visibleSwitchOn shows off meanwhile.
    if (login_ && !restricted()) {
        login_->bindableDiscoverable().setValue(discoverable);
    }
}

void LoginPageModel::setShareGender(bool share)
{
    if (login_) {
        login_->bindableShareGender().setValue(share);
    }
}

void LoginPageModel::save()
{
    // The task is not awaited; a QCoro task starts at once and runs on after its handle is
    // dropped.
    saveNow();
}

QCoro::Task<> LoginPageModel::saveNow()
{
    if (!login_ || saving_ || !check_.canSave) {
        co_return;
    }
    // The page may be destroyed during the await. The QPointer reveals that afterwards, and the
    // local shared pointer keeps the controller alive until the save ends.
    QPointer<LoginPageModel> self(this);
    std::shared_ptr<LoginController> login = login_;
    // Set before the await, so a second tap returns at the guard above instead of starting another
    // save.
    saving_ = true;
    storageFailure_ = false;
    Q_EMIT changed();
    login->bindableUsername().setValue(wendl::sanitizeNickname(nickname_, kNicknameBudget));
    login->bindableGender().setValue(gender_);
    bool failed = false;
    try {
        QCoro::Task<> saving = login->saveUserInfo();
        co_await saving;
    } catch (...) {
        qCWarning(lcPages).noquote() << "The profile could not be saved:"
                                     << wendl::describeException(std::current_exception());
        failed = true;
    }
    // Must come before any member is touched, on the failure path too.
    if (!self) {
        co_return;
    }
    if (failed) {
        // Clearing the flag enables the button again for another try; the values already written
        // to the controller are not rolled back.
        saving_ = false;
        storageFailure_ = true;
        Q_EMIT changed();
        co_return;
    }
    // The saving flag stays set: the page is about to be replaced.
    if (hasCallback_) {
        Q_EMIT completed();
    } else {
        Q_EMIT rootRequested();
    }
}

} // namespace wendloper
