/*
 * Keeps typed preferences as text with a two-character tag in front. write encodes and value
 * decodes, so encode and decode must know the same tags. Each change goes through commit, which
 * syncs the file and turns the QSettings status into the returned bool.
 */
#include "platform/settings_preference_store.h"

#include "platform/private_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <cmath>

namespace wendloper {

SettingsPreferenceStore::SettingsPreferenceStore(const QString &filePath)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
    // Constructing QSettings writes no file, so making the folder here is early enough for the
    // first sync.
    makePrivateFolder(QFileInfo(filePath).absolutePath());
}

SettingsPreferenceStore::~SettingsPreferenceStore() = default;

QString SettingsPreferenceStore::defaultFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("preferences.ini"));
}

QString SettingsPreferenceStore::encode(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("b:true") : QStringLiteral("b:false");
    // A whole number must arrive as a qint64 to get this tag; a plain int takes the default branch
    // and reads back as text.
    case QMetaType::LongLong:
        return QStringLiteral("i:") + QString::number(value.toLongLong());
    case QMetaType::Double:
        // 17 significant digits bring every finite double back exactly: 0.1 is stored as
        // d:0.10000000000000001.
        return QStringLiteral("d:") + QString::number(value.toDouble(), 'g', 17);
    case QMetaType::QStringList:
        return QStringLiteral("l:")
            + QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(value.toStringList()))
                                    .toJson(QJsonDocument::Compact));
    default:
        return QStringLiteral("s:") + value.toString();
    }
}

QVariant SettingsPreferenceStore::decode(const QString &text)
{
    // For i:42 the tag is i: and the body 42. A text shorter than two characters matches no tag
    // and ends as an invalid variant.
    const QStringView tag = QStringView(text).left(2);
    const QString body = text.mid(2);
    if (tag == u"s:") {
        return body;
    }
    if (tag == u"b:") {
        if (body == u"true" || body == u"false") {
            return body == u"true";
        }
        return {};
    }
    if (tag == u"i:") {
        bool ok = false;
        const qint64 number = body.toLongLong(&ok);
        return ok ? QVariant(number) : QVariant();
    }
    if (tag == u"d:") {
        bool ok = false;
        const double number = body.toDouble(&ok);
        return ok ? QVariant(number) : QVariant();
    }
    if (tag == u"l:") {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isArray()) {
            return {};
        }
        QStringList list;
        for (const QJsonValue &item : document.array()) {
            if (!item.isString()) {
                // One item that is not a string rejects the whole list, so a caller never gets
                // part of it.
                return {};
            }
            list.append(item.toString());
        }
        return list;
    }
    return {};
}

QVariant SettingsPreferenceStore::value(const QString &key) const
{
    const QVariant stored = settings_->value(key);
    // The INI reader turns an unquoted comma, as in a hand-edited s:a,b, into a string list; such
    // a value counts as absent.
    if (stored.typeId() != QMetaType::QString) {
        return {};
    }
    return decode(stored.toString());
}

QStringList SettingsPreferenceStore::keys() const
{
    return settings_->allKeys();
}

bool SettingsPreferenceStore::commit()
{
    // sync writes pending changes and also reads in what other processes changed, which is why
    // reload needs nothing more than commit.
    settings_->sync();
    return settings_->status() == QSettings::NoError;
}

QCoro::Task<bool> SettingsPreferenceStore::write(QString key, QVariant value)
{
    if (key.isEmpty()) {
        co_return false;
    }
    settings_->setValue(key, encode(value));
    co_return commit();
}

QCoro::Task<bool> SettingsPreferenceStore::remove(QString key)
{
    // QSettings takes an empty key to mean the whole current group, so passing it on would erase
    // every preference.
    if (key.isEmpty()) {
        co_return false;
    }
    settings_->remove(key);
    co_return commit();
}

QCoro::Task<bool> SettingsPreferenceStore::reload()
{
    co_return commit();
}

} // namespace wendloper
