#pragma once

#include "service/core/app_lifecycle.h"

#include <QProperty>

namespace wendloper {

// Whether the service graph is still being built: true at creation, set to false as the last
// step of the construction, which lets the root screen leave its spinner.
class LoadingController : public AppComponent {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading WRITE setLoading NOTIFY loadingChanged BINDABLE bindableLoading)

public:
    using AppComponent::AppComponent;

    bool loading() const { return loading_.value(); }
    void setLoading(bool loading) { loading_ = loading; }
    QBindable<bool> bindableLoading() { return &loading_; }

Q_SIGNALS:
    void loadingChanged();

private:
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(LoadingController, bool, loading_, true, &LoadingController::loadingChanged)
};

} // namespace wendloper
