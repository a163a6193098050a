/*
 * Gathers licence notices from registered collectors and feeds them, one entry at a time, to a
 * list model. The bundled JSON is one such collector: it is parsed when collected, each entry is
 * checked and relabelled, then handed to the sink. The model's sink appends a row per entry, so
 * rows appear while loading continues. Loading is asynchronous, and the model may be destroyed
 * before it ends.
 */
#include "app/shell/software_notices.h"

#include "platform/asset_bundle.h"

#include "core/errors.h"
#include "core/json.h"

#include <QPointer>

namespace wendloper {

LicenseRegistry &LicenseRegistry::instance()
{
    static LicenseRegistry registry;
    return registry;
}

QCoro::Task<> LicenseRegistry::collect(LicenseSink sink) const
{
    // Iterates over a copy, so a collector added while one is suspended neither disturbs the loop
    // nor runs in this pass.
    const QList<LicenseCollector> collectors = collectors_;
    for (const LicenseCollector &collector : collectors) {
        co_await collector(sink);
    }
}

QString packageLabel(const QString &packageName)
{
    // The split at " / " comes first so that colons in the remark are not counted. For
    // "src:foo:1.2 / patched" the head gives three parts and the result is "foo 1.2 / patched";
    // "src::1.2" has an empty part and is returned unchanged.
    const qsizetype remark = packageName.indexOf(QStringLiteral(" / "));
    const QString head = remark < 0 ? packageName : packageName.left(remark);
    const QStringList parts = head.split(u':');
    if (parts.size() != 3 || std::any_of(parts.cbegin(), parts.cend(), [](const QString &p) { return p.isEmpty(); })) {
        return packageName;
    }
    return parts[1] + u' ' + parts[2] + (remark < 0 ? QString() : packageName.mid(remark));
}

namespace {

LicenseEntry readEntry(const wendl::Json &entry)
{
    const auto invalid = [] { return wendl::FormatError(QStringLiteral("Invalid bundled software notice")); };
    if (!entry.is_object()) {
        throw invalid();
    }
    const auto packages = entry.find("packages");
    const auto text = entry.find("text");
    if (packages == entry.end() || !packages->is_array() || packages->empty() || text == entry.end()
        || !text->is_string()) {
        throw invalid();
    }
    QStringList names;
    for (const wendl::Json &name : *packages) {
        if (!name.is_string() || name.get_ref<const std::string &>().empty()) {
            throw invalid();
        }
        names.append(wendl::json::toQString(name));
    }
    const QString notice = wendl::json::toQString(*text);
    if (notice.trimmed().isEmpty()) {
        throw invalid();
    }
    // Different names can shorten to one label: "a:foo:1" and "b:foo:1" both become "foo 1", which
    // is listed once.
    QStringList labels;
    for (const QString &name : names) {
        const QString label = packageLabel(name);
        if (!labels.contains(label)) {
            labels.append(label);
        }
    }
    // Equal lists mean nothing was shortened or merged. Otherwise the full names go above the
    // notice text, so the source part dropped from the labels can still be read.
    if (labels == names) {
        return LicenseEntry{labels, notice};
    }
    return LicenseEntry{labels, names.join(u'\n') + QStringLiteral("\n\n") + notice};
}

} // namespace

QCoro::Task<> loadBundledSoftwareNotices(AssetBundle &assets, LicenseSink sink)
{
    const QByteArray bytes = co_await assets.load(QLatin1String(kSoftwareNoticesAsset));
    const QString invalidFile = QStringLiteral("Invalid bundled software notices");
    const wendl::Json document = wendl::json::parse(bytes, invalidFile);
    const auto format = document.is_object() ? document.find("format") : document.end();
    const auto entries = document.is_object() ? document.find("entries") : document.end();
    // The object test comes first, so the iterators are only dereferenced once they are known to
    // point at members.
    if (!document.is_object() || format == document.end() || !format->is_number_integer() || *format != 1
        || entries == document.end() || !entries->is_array()) {
        throw wendl::FormatError(invalidFile);
    }
    // Entries are checked as they are reached, so a bad third entry throws after two have gone to
    // the sink.
    for (const wendl::Json &entry : *entries) {
        sink(readEntry(entry));
    }
}

void registerBundledSoftwareNotices(AssetBundle &assets, LicenseRegistry &registry)
{
    // The flag belongs to the process, not to a registry: a later call with another registry adds
    // nothing to it.
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    AssetBundle *bundle = &assets;
    registry.addCollector([bundle](LicenseSink sink) { return loadBundledSoftwareNotices(*bundle, std::move(sink)); });
}

SoftwareNoticesModel::SoftwareNoticesModel(QObject *parent) : QAbstractListModel(parent) {}

QCoro::Task<> SoftwareNoticesModel::load(const LicenseRegistry &registry)
{
    // The weak pointer is what the sink and the code after the await test before touching members,
    // as the model may be gone by then.
    QPointer<SoftwareNoticesModel> self(this);
    beginResetModel();
    entries_.clear();
    endResetModel();
    loading_ = true;
    failed_ = false;
    Q_EMIT loadingChanged();
    // A local, because the catch block runs before the model is known to be still alive.
    bool failed = false;
    try {
        co_await registry.collect([self](LicenseEntry entry) {
            if (!self) {
                return;
            }
            const int row = static_cast<int>(self->entries_.size());
            self->beginInsertRows({}, row, row);
            self->entries_.append(std::move(entry));
            self->endInsertRows();
        });
    } catch (...) {
        failed = true;
    }
    if (!self) {
        co_return;
    }
    // Both members are set before the signal, which notifies for loading and failed alike.
    loading_ = false;
    failed_ = failed;
    Q_EMIT loadingChanged();
}

int SoftwareNoticesModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children, so a valid parent yields 0.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant SoftwareNoticesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= entries_.size()) {
        return {};
    }
    const LicenseEntry &entry = entries_[index.row()];
    switch (role) {
    case packagesRole:
        return entry.packages;
    case textRole:
        return entry.text;
    default:
        return {};
    }
}

QHash<int, QByteArray> SoftwareNoticesModel::roleNames() const
{
    return {{packagesRole, "packages"}, {textRole, "text"}};
}

} // namespace wendloper
