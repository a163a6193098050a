#pragma once

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace wendloper {

class AssetBundle;

// One licence notice as the licence page shows it: the packages it covers and its text, shown
// with its line breaks.
struct LicenseEntry {
    QStringList packages;
    QString text;

    bool operator==(const LicenseEntry &other) const = default;
};

using LicenseSink = std::function<void(LicenseEntry)>;
// Produces its entries into the sink, in order; an error ends the stream after the entries
// already produced.
using LicenseCollector = std::function<QCoro::Task<>(LicenseSink)>;

// The application's licence registry: collectors added once, run when a licence page asks.
class LicenseRegistry {
public:
    static LicenseRegistry &instance();

    void addCollector(LicenseCollector collector) { collectors_.append(std::move(collector)); }
    int collectorCount() const { return static_cast<int>(collectors_.size()); }
    // Runs every collector in order into `sink`; the first error ends the run.
    QCoro::Task<> collect(LicenseSink sink) const;

private:
    QList<LicenseCollector> collectors_;
};

inline constexpr const char *kSoftwareNoticesAsset = "assets/licenses/third_party_notices.json";

// "source:name:version / remark" becomes "name version / remark"; any other name stays as it is.
QString packageLabel(const QString &packageName);

// Reads the bundled notices and produces one entry per notice. A file that is not a format-1
// object with an entry list fails with FormatError "Invalid bundled software notices"; an entry
// without packages or text fails with "Invalid bundled software notice" after the entries before
// it were produced.
QCoro::Task<> loadBundledSoftwareNotices(AssetBundle &assets, LicenseSink sink);

// The first call in the process adds a collector of the bundled notices (over `assets`, which
// must live as long as the process) to the registry; later calls do nothing.
void registerBundledSoftwareNotices(AssetBundle &assets, LicenseRegistry &registry = LicenseRegistry::instance());

// The licence list a page shows: one row per entry, with the packages and the text.
class SoftwareNoticesModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY loadingChanged)

public:
    enum Role { packagesRole = Qt::UserRole + 1, textRole };

    explicit SoftwareNoticesModel(QObject *parent = nullptr);

    // Fills the list from the registry; rows produced before an error stay.
    QCoro::Task<> load(const LicenseRegistry &registry = LicenseRegistry::instance());

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool loading() const { return loading_; }
    bool failed() const { return failed_; }
    const QList<LicenseEntry> &entries() const { return entries_; }

Q_SIGNALS:
    void loadingChanged();

private:
    QList<LicenseEntry> entries_;
    bool loading_ = false;
    bool failed_ = false;
};

} // namespace wendloper
