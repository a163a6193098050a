#pragma once

// The sort-and-filter sheet of the nearby people list: every choice goes straight into the devices
// controller, and each group follows the controller's own value.

#include <QObject>
#include <QProperty>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace wendloper {

class AppServices;
class DevicesController;

class FilterModalModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // SortCriteria, DeviceStatus and DeviceType as numbers; genders as their names.
    Q_PROPERTY(int sortCriteria READ sortCriteria NOTIFY sortChanged)
    Q_PROPERTY(int statusFilter READ statusFilter NOTIFY statusChanged)
    Q_PROPERTY(int typeFilter READ typeFilter NOTIFY typeChanged)
    Q_PROPERTY(QStringList genderFilter READ genderFilter NOTIFY gendersChanged)

public:
    explicit FilterModalModel(QObject *parent = nullptr);
    ~FilterModalModel() override;

    void attach(AppServices &services);

    int sortCriteria() const;
    int statusFilter() const;
    int typeFilter() const;
    QStringList genderFilter() const;

    Q_INVOKABLE void begin();
    Q_INVOKABLE void applySort(int criteria);
    // A status chip (online or nearby) tapped into `selected`.
    Q_INVOKABLE void statusChip(int status, bool selected);
    Q_INVOKABLE void typeChip(int type, bool selected);
    Q_INVOKABLE void toggleGender(const QString &gender);
    // Empties the genders, then status all, type all and no sort.
    Q_INVOKABLE void reset();

Q_SIGNALS:
    void sortChanged();
    void statusChanged();
    void typeChanged();
    void gendersChanged();

private:
    DevicesController *devices_ = nullptr;
    std::vector<QPropertyNotifier> observers_;
};

} // namespace wendloper
