import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// Two people compare the code of their session. The actions stay below the content while the
// page is tall enough; otherwise the whole page scrolls with the actions stacked at its end.
Page {
    id: page
    objectName: "verification-page"
    property alias model: pageModel
    property alias cardModel: card.model
    property var result
    readonly property bool onStack: StackView.index >= 0
    LayoutMirroring.enabled: Localization.rightToLeft
    LayoutMirroring.childrenInherit: true

    // Leaves the navigator, with anything pushed above the page.
    function leave() {
        const view = StackView.view
        const index = StackView.index
        if (view && index > 0) {
            view.pop(view.get(index - 1))
        }
    }

    VerificationPageModel {
        id: pageModel
        objectName: "verificationPageModel"
        pageWidth: page.width
        pageHeight: page.height
        labelFont: labelProbe.font
        codeFont: codeProbe.font
        rightToLeft: Localization.rightToLeft
        codeWidth: content.width
    }
    Label {
        id: labelProbe
        visible: false
        font.pixelSize: Math.round(14 * Theme.textScale)
        font.weight: Theme.labelLargeWeight
    }
    Label {
        id: codeProbe
        visible: false
        font.pixelSize: Math.round(45 * Theme.textScale)
        font.weight: Font.DemiBold
        font.letterSpacing: 4
    }

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            spacing: 8
            ToolButton {
                objectName: "verification-back"
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.leave()
            }
            Label {
                objectName: "verification-title"
                Layout.fillWidth: true
                text: pageModel.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: Math.round(20 * Theme.textScale)
                color: Theme.textColor
            }
        }
    }

    Flickable {
        id: scroll
        objectName: pageModel.fixedActions ? "verification-page-content" : "verification-page-scroll"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: pageModel.fixedActions ? fixedBar.top : parent.bottom
        contentWidth: width
        contentHeight: scrollColumn.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: scrollColumn
            x: 16
            y: 16
            width: scroll.width - 32
            spacing: 0

            ColumnLayout {
                id: content
                Layout.fillWidth: true
                Layout.maximumWidth: 640
                Layout.alignment: Qt.AlignHCenter
                spacing: 0
                PairingCard {
                    id: card
                    Layout.fillWidth: true
                    Material.elevation: 0
                    Material.background: "transparent"
                    padding: 0
                }
                Item {
                    Layout.preferredHeight: 24
                }
                // The code, left to right whatever the locale, read digit by digit.
                Column {
                    objectName: "verification-code"
                    Layout.fillWidth: true
                    LayoutMirroring.enabled: false
                    Accessible.role: Accessible.StaticText
                    Accessible.name: pageModel.spokenCode
                    Repeater {
                        model: pageModel.codeLines
                        delegate: Label {
                            required property string modelData
                            required property int index
                            objectName: "verification-code-line-" + index
                            width: parent.width
                            text: "\u200e" + modelData
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignHCenter
                            font: codeProbe.font
                            color: Theme.textColor
                            Accessible.ignored: true
                        }
                    }
                }
            }
            Item {
                id: scrollActionsSlot
                visible: !pageModel.fixedActions
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.preferredHeight: visible ? actions.implicitHeight : 0
            }
        }
    }

    Item {
        id: fixedBar
        visible: pageModel.fixedActions
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        height: visible ? actions.implicitHeight : 0
    }

    // "Codes match" and "Codes differ": stacked (match first) or side by side (match at the end).
    GridLayout {
        id: actions
        objectName: "verification-actions"
        readonly property bool side: pageModel.fixedActions && pageModel.sideBySide
        parent: pageModel.fixedActions ? fixedBar : scrollActionsSlot
        width: parent ? parent.width : 0
        columns: side ? 2 : 1
        rowSpacing: 8
        columnSpacing: 8

        FilledButton {
            objectName: "verification-match"
            Layout.row: 0
            Layout.column: actions.side ? 1 : 0
            Layout.fillWidth: true
            Layout.minimumWidth: 48
            Layout.minimumHeight: 56
            Layout.preferredHeight: actions.side ? pageModel.actionsHeight : Math.max(56, implicitHeight)
            leftPadding: 16
            rightPadding: 16
            topPadding: 12
            bottomPadding: 12
            enabled: !pageModel.working
            font: labelProbe.font
            text: Localization.texts.verificationMatch
            onClicked: pageModel.confirm()
        }
        Button {
            objectName: "verification-mismatch"
            Layout.row: actions.side ? 0 : 1
            Layout.column: 0
            Layout.fillWidth: true
            Layout.minimumWidth: 48
            Layout.minimumHeight: 56
            Layout.preferredHeight: actions.side ? pageModel.actionsHeight : Math.max(56, implicitHeight)
            leftPadding: 16
            rightPadding: 16
            topPadding: 12
            bottomPadding: 12
            flat: true
            enabled: !pageModel.working
            font: labelProbe.font
            text: Localization.texts.verificationMismatch
            onClicked: pageModel.mismatch()
        }
    }
}
