#include "view/pages/settings/legal_documents.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/asset_bundle.h"
#include "platform/url_launcher.h"
#include "service/core/app_services.h"
#include "view/pages/contacts/contact_actions.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

namespace wendloper {

namespace {

[[noreturn]] void invalid(const QString &path)
{
    wendl::raise<wendl::FormatError>(QStringLiteral("Invalid legal documents: ") + path);
}

QJsonObject objectAt(const QJsonObject &parent, const QString &member, const QString &path)
{
    const QJsonValue value = parent.value(member);
    if (!value.isObject()) {
        invalid(path + QLatin1Char('.') + member);
    }
    return value.toObject();
}

QJsonArray arrayAt(const QJsonObject &parent, const QString &member, const QString &path)
{
    const QJsonValue value = parent.value(member);
    if (!value.isArray()) {
        invalid(path + QLatin1Char('.') + member);
    }
    return value.toArray();
}

void requireString(const QJsonObject &parent, const QString &member, const QString &path)
{
    if (!parent.value(member).isString()) {
        invalid(path + QLatin1Char('.') + member);
    }
}

void checkDocument(const QJsonObject &document, const QString &path)
{
    requireString(document, QStringLiteral("title"), path);
    requireString(document, QStringLiteral("intro"), path);
    const QJsonArray sections = arrayAt(document, QStringLiteral("sections"), path);
    for (qsizetype i = 0; i < sections.size(); ++i) {
        const QString at = QStringLiteral("%1.sections[%2]").arg(path).arg(i);
        if (!sections.at(i).isObject()) {
            invalid(at);
        }
        const QJsonObject section = sections.at(i).toObject();
        requireString(section, QStringLiteral("title"), at);
        const QJsonArray paragraphs = arrayAt(section, QStringLiteral("paragraphs"), at);
        for (qsizetype p = 0; p < paragraphs.size(); ++p) {
            if (!paragraphs.at(p).isString()) {
                invalid(QStringLiteral("%1.paragraphs[%2]").arg(at).arg(p));
            }
        }
        const QJsonArray links = arrayAt(section, QStringLiteral("links"), at);
        for (qsizetype l = 0; l < links.size(); ++l) {
            const QString linkAt = QStringLiteral("%1.links[%2]").arg(at).arg(l);
            if (!links.at(l).isObject()) {
                invalid(linkAt);
            }
            requireString(links.at(l).toObject(), QStringLiteral("label"), linkAt);
            requireString(links.at(l).toObject(), QStringLiteral("url"), linkAt);
        }
    }
}

QString plain(const QJsonValue &value)
{
    return value.toString();
}

} // namespace

LegalDocuments LegalDocuments::parse(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !json.isObject()) {
        invalid(QStringLiteral("$"));
    }
    LegalDocuments documents;
    documents.root_ = json.object();
    for (const QString &language : kLegalLanguages) {
        const QJsonObject byKey = objectAt(documents.root_, language, QStringLiteral("$"));
        for (const QString &key : kLegalDocumentKeys) {
            checkDocument(objectAt(byKey, key, QStringLiteral("$.") + language),
                          QStringLiteral("$.%1.%2").arg(language, key));
        }
    }
    return documents;
}

QJsonObject LegalDocuments::document(const QString &language, const QString &key) const
{
    return root_.value(language).toObject().value(key).toObject();
}

std::optional<QString> legalDocumentLink(const QString &url)
{
    static const QRegularExpression pattern(QStringLiteral("^/(terms|privacy|legal)/$"));
    const QRegularExpressionMatch match = pattern.match(url);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1);
}

QString legalLanguageFor(const QString &localeName)
{
    return localeName.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0) == QLatin1String("fr")
               ? QStringLiteral("fr")
               : QStringLiteral("en");
}

QUrl legalWebsiteUrl(const QString &language, const QString &key)
{
    QString base = QStringLiteral(WENDL_PROJECT_WEBSITE);
    if (!base.endsWith(QLatin1Char('/'))) {
        base += QLatin1Char('/');
    }
    return QUrl(base + language + QLatin1Char('/') + key + QLatin1Char('/'));
}

LegalDocumentsPageModel::LegalDocumentsPageModel(QObject *parent) : QObject(parent) {}

LegalDocumentsPageModel::~LegalDocumentsPageModel() = default;

void LegalDocumentsPageModel::attach(AppServices &services)
{
    QString localeName = QStringLiteral("en");
    if (LocaleController *locale = LocaleController::of(this)) {
        localeName = locale->locale().name();
    }
    attach(services.contains<AssetBundle>() ? services.readShared<AssetBundle>() : nullptr,
           services.contains<UrlLauncher>() ? services.readShared<UrlLauncher>() : nullptr,
           services.contains<AppUi>() ? services.readShared<AppUi>() : nullptr, localeName);
}

void LegalDocumentsPageModel::attach(std::shared_ptr<AssetBundle> assets, std::shared_ptr<UrlLauncher> launcher,
                                     std::shared_ptr<AppUi> ui, QString localeName)
{
    assets_ = std::move(assets);
    launcher_ = std::move(launcher);
    ui_ = std::move(ui);
    localeName_ = std::move(localeName);
    Q_EMIT changed();
}

void LegalDocumentsPageModel::begin()
{
    PageModel::attach(this, lcPages, "Failed to attach the legal documents page to its services:",
                      [&](AppServices &services) { attach(services); });
    wendl::runDetached(load(), QStringLiteral("load the legal documents"));
}

void LegalDocumentsPageModel::setDocument(const QString &document)
{
    if (kLegalDocumentKeys.contains(document) && document != document_) {
        document_ = document;
        Q_EMIT changed();
    }
}

void LegalDocumentsPageModel::selectLanguage(const QString &language)
{
    if (kLegalLanguages.contains(language)) {
        override_ = language;
        Q_EMIT changed();
    }
}

QString LegalDocumentsPageModel::listKey() const
{
    return QStringLiteral("legal-%1-%2").arg(document_, language());
}

QJsonObject LegalDocumentsPageModel::shown() const
{
    return documents_ ? documents_->document(language(), document_) : QJsonObject();
}

QString LegalDocumentsPageModel::title() const
{
    return plain(shown().value(QStringLiteral("title")));
}

QString LegalDocumentsPageModel::intro() const
{
    return plain(shown().value(QStringLiteral("intro")));
}

QVariantList LegalDocumentsPageModel::sections() const
{
    QVariantList out;
    for (const QJsonValue &value : shown().value(QStringLiteral("sections")).toArray()) {
        const QJsonObject section = value.toObject();
        QVariantList links;
        for (const QJsonValue &link : section.value(QStringLiteral("links")).toArray()) {
            links.append(QVariantMap{{QStringLiteral("label"), plain(link.toObject().value(QStringLiteral("label")))},
                                     {QStringLiteral("url"), plain(link.toObject().value(QStringLiteral("url")))}});
        }
        out.append(QVariantMap{{QStringLiteral("title"), plain(section.value(QStringLiteral("title")))},
                               {QStringLiteral("paragraphs"), section.value(QStringLiteral("paragraphs")).toVariant()},
                               {QStringLiteral("links"), links}});
    }
    return out;
}

QVariantList LegalDocumentsPageModel::documentChoices()
{
    const char *keys[] = {"communityDetailsTitle", "privacy_policy", "legalPublisher"};
    QVariantList out;
    for (qsizetype i = 0; i < kLegalDocumentKeys.size(); ++i) {
        out.append(QVariantMap{{QStringLiteral("key"), kLegalDocumentKeys.at(i)},
                               {QStringLiteral("textKey"), QString::fromLatin1(keys[i])}});
    }
    return out;
}

QVariantList LegalDocumentsPageModel::languageChoices()
{
    return {QVariantMap{{QStringLiteral("key"), QStringLiteral("fr")}, {QStringLiteral("label"), QStringLiteral("Français")}},
            QVariantMap{{QStringLiteral("key"), QStringLiteral("en")}, {QStringLiteral("label"), QStringLiteral("English")}}};
}

QCoro::Task<> LegalDocumentsPageModel::load()
{
    if (loadStarted_) {
        co_return;
    }
    loadStarted_ = true;
    QPointer<LegalDocumentsPageModel> self(this);
    std::optional<LegalDocuments> documents;
    try {
        if (!assets_) {
            wendl::raise<wendl::StateError>("No asset bundle");
        }
        const QByteArray bytes = co_await assets_->load(QString::fromLatin1(kLegalDocumentsAsset));
        documents = LegalDocuments::parse(bytes);
    } catch (...) {
        qCWarning(lcPages).noquote() << "The legal documents cannot be shown:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    self->documents_ = std::move(documents);
    self->failed_ = !self->documents_;
    Q_EMIT self->changed();
}

QCoro::Task<> LegalDocumentsPageModel::openLink(QString url)
{
    if (const std::optional<QString> key = legalDocumentLink(url)) {
        setDocument(*key);
        co_return;
    }
    QPointer<LegalDocumentsPageModel> self(this);
    bool opened = false;
    try {
        const QUrl address(url, QUrl::StrictMode);
        if (!address.isValid() || address.scheme().isEmpty() || !launcher_) {
            wendl::raise<wendl::FormatError>("Invalid legal link");
        }
        opened = co_await launcher_->launch(address);
        if (!opened) {
            wendl::raise<wendl::StateError>("No handler for legal link");
        }
    } catch (...) {
        qCWarning(lcPages).noquote() << "A legal link was not opened:"
                                     << wendl::describeException(std::current_exception());
    }
    if (self && !opened && self->ui_) {
        self->ui_->message(QString(), contactTexts(self.data())->text(u"error_generic"));
    }
}

void LegalDocumentsPageModel::startOpenLink(const QString &url)
{
    wendl::runDetached(openLink(url), QStringLiteral("open a legal link"));
}

void LegalDocumentsPageModel::openWebsite()
{
    startOpenLink(legalWebsiteUrl(language(), document_).toString());
}

wendl::Future<QVariant> openLegalDocuments(AppUi &ui, const QString &document)
{
    return ui.open(qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/settings/LegalDocumentsPage.qml"),
                                  QStringLiteral("The legal documents page"),
                                  {{QStringLiteral("initialDocument"), document}}));
}

} // namespace wendloper
