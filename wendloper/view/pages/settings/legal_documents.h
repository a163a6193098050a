#pragma once

// The legal documents page: the terms of use, the privacy policy and the legal notice in French or
// English from the shipped data file, with their links and the web version of each.

#include "service/shell/app_ui.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace wendloper {

class AppServices;
class AssetBundle;
class UrlLauncher;

inline constexpr const char *kLegalDocumentsAsset = "assets/legal/documents.json";
// The document keys and the languages, in the page's order.
inline const QStringList kLegalDocumentKeys{QStringLiteral("terms"), QStringLiteral("privacy"),
                                            QStringLiteral("legal")};
inline const QStringList kLegalLanguages{QStringLiteral("fr"), QStringLiteral("en")};

// The decoded data file. `parse` checks the whole shape: every language, document and field with
// its type; FormatError "Invalid legal documents: " and the path of the first fault otherwise.
class LegalDocuments {
public:
    static LegalDocuments parse(const QByteArray &bytes);
    // The document of a language, as the data file holds it.
    QJsonObject document(const QString &language, const QString &key) const;

private:
    QJsonObject root_;
};

// The key of a link to a document of the page ("/terms/", "/privacy/", "/legal/"); none otherwise.
std::optional<QString> legalDocumentLink(const QString &url);
// "fr" for a French locale, else "en".
QString legalLanguageFor(const QString &localeName);
// The web version of a document: the publisher's address, the language, "/", the key and "/".
QUrl legalWebsiteUrl(const QString &language, const QString &key);

class LegalDocumentsPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString document READ document WRITE setDocument NOTIFY changed)
    Q_PROPERTY(QString language READ language NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    // "legal-<document>-<language>".
    Q_PROPERTY(QString listKey READ listKey NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString intro READ intro NOTIFY changed)
    // Each: title, paragraphs (texts), links (maps of label and url).
    Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
    // Each: key and catalogue key (documents) or key and label (languages).
    Q_PROPERTY(QVariantList documentChoices READ documentChoices CONSTANT)
    Q_PROPERTY(QVariantList languageChoices READ languageChoices CONSTANT)

public:
    explicit LegalDocumentsPageModel(QObject *parent = nullptr);
    ~LegalDocumentsPageModel() override;

    // The registry's asset bundle, launcher and UI, and the locale the language starts from.
    void attach(AppServices &services);
    void attach(std::shared_ptr<AssetBundle> assets, std::shared_ptr<UrlLauncher> launcher,
                std::shared_ptr<AppUi> ui, QString localeName);

    QString document() const { return document_; }
    void setDocument(const QString &document);
    QString language() const { return override_ ? *override_ : legalLanguageFor(localeName_); }
    bool loading() const { return !documents_ && !failed_; }
    bool failed() const { return failed_; }
    QString listKey() const;
    QString title() const;
    QString intro() const;
    QVariantList sections() const;
    static QVariantList documentChoices();
    static QVariantList languageChoices();

    // Reads the data file once; later calls wait for nothing.
    QCoro::Task<> load();
    Q_INVOKABLE void begin();
    Q_INVOKABLE void selectLanguage(const QString &language);
    // A document link switches in place; any other address goes to the launcher.
    QCoro::Task<> openLink(QString url);
    Q_INVOKABLE void startOpenLink(const QString &url);
    Q_INVOKABLE void openWebsite();

Q_SIGNALS:
    void changed();

private:
    QJsonObject shown() const;

    std::shared_ptr<AssetBundle> assets_;
    std::shared_ptr<UrlLauncher> launcher_;
    std::shared_ptr<AppUi> ui_;
    QString localeName_;
    QString document_ = QStringLiteral("terms");
    std::optional<QString> override_;
    std::optional<LegalDocuments> documents_;
    bool loadStarted_ = false;
    bool failed_ = false;
};

// Pushes the page on `document`; completes when it is popped.
wendl::Future<QVariant> openLegalDocuments(AppUi &ui, const QString &document);

} // namespace wendloper
