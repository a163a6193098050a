/*
 * Gives the shared answers to a pairing: one task passes the decision on to the session, another
 * just fails, and a plain function turns one kind of close reason into a message in the
 * interface's language.
 */
#include "transport/local/pairing_answers.h"

#include "service/shell/app_ui.h"

#include "core/errors.h"
#include "l10n/app_locale.h"
#include "l10n/generated/app_localizations.h"
#include "session/secure_session.h"

namespace wendloper {

namespace {

std::shared_ptr<const AppLocalizations> localizationsFor(const AppUi &ui)
{
    if (const std::optional<QLocale> locale = ui.locale()) {
        try {
            return lookupAppLocalizations(AppLocale::fromQLocale(*locale));
        } catch (const wendl::ArgumentError &) {
            // A language without a catalogue reads the base texts.
        }
    }
    return lookupAppLocalizations(u"en");
}

} // namespace

QCoro::Task<> answerPairing(SessionPtr session, bool approve)
{
    if (!session) {
        wendl::raise<wendl::StateError>("Session closed");
    }
    QCoro::Task<> answering = approve ? session->approve() : session->consent();
    co_await answering;
}

QCoro::Task<> refusedAnswer(QString message)
{
    wendl::raise<wendl::StateError>(message);
    // This makes the function a coroutine, so the error reaches whoever awaits the task instead of
    // being thrown at the call.
    co_return;
}

void showUpdateRequired(AppUi *ui, const QString &closeReason)
{
    // Matched by prefix, so further text after "Update required" makes no difference; without a
    // `ui` nothing is shown.
    if (!ui || !closeReason.startsWith(QLatin1String("Update required"))) {
        return;
    }
    const std::shared_ptr<const AppLocalizations> texts = localizationsFor(*ui);
    ui->message(texts->connectionOptions(), texts->protocolUpdateRequired());
}

} // namespace wendloper
