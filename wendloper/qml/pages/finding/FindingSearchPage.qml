import QtQuick
import QtQuick.Controls
import Wendloper

// The search page: its model's presenter laid out by the search view; the model retires what it
// runs once the route is no longer on top.
FindingSearchView {
    id: page
    objectName: "finding-search"
    required property FindingSearchPage model
    presenter: model.presenter
    Component.onCompleted: model.routeCurrent = Qt.binding(function () {
        return page.StackView.status === StackView.Active || page.StackView.index < 0
    })
}
