import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Wendloper

// The terms of use, the privacy policy and the legal notice in French or English. The document
// reads left to right whatever the application's direction, and its text can be selected.
Page {
    id: page
    objectName: "legalDocumentsPage"
    property string initialDocument: "terms"
    property alias model: legal
    property var result
    title: Localization.texts.legalDocumentsTitle

    LegalDocumentsPageModel {
        id: legal
        objectName: "legalDocumentsModel"
    }
    Component.onCompleted: {
        legal.document = page.initialDocument
        legal.begin()
    }

    background: Rectangle { color: Theme.background }

    header: ToolBar {
        Material.background: Theme.colors.surface
        Material.foreground: Theme.textColor
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "legalDocumentsBack"
                contentItem: Icon { name: "arrow_back"; directional: true }
                Accessible.name: Localization.texts.close
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                Layout.fillWidth: true
                text: page.title
                font.pixelSize: Math.round(20 * Theme.textScale)
                elide: Text.ElideRight
            }
        }
    }

    BusyIndicator {
        objectName: "legal-loading"
        anchors.centerIn: parent
        visible: legal.loading
        running: visible
    }
    Label {
        objectName: "legal-error"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 800)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: legal.failed
        text: Localization.texts.error_generic
        color: Theme.textColor
    }

    Flickable {
        id: scroller
        objectName: legal.listKey
        visible: !legal.loading && !legal.failed
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 800)
        contentWidth: width
        contentHeight: body.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        // A new document or language starts from its top.
        Connections {
            target: legal
            function onChanged() { scroller.contentY = 0 }
        }

        ColumnLayout {
            id: body
            x: 24
            y: 24
            width: scroller.width - 48
            spacing: 0

            Flow {
                objectName: "legal-document-choices"
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: legal.documentChoices
                    delegate: SettingsChip {
                        required property var modelData
                        objectName: "legal-chip-" + modelData.key
                        selected: legal.document === modelData.key
                        label: Localization.texts[modelData.textKey] || ""
                        onClicked: legal.document = modelData.key
                    }
                }
            }
            Label {
                Layout.topMargin: 16
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: Localization.texts.legalDocumentsAvailable
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                Layout.topMargin: 12
                text: Localization.texts.legalDocumentLanguage
                color: Theme.textColor
                font.weight: Font.Medium
            }
            Row {
                objectName: "legal-language-choices"
                spacing: 12
                Repeater {
                    model: legal.languageChoices
                    delegate: SettingsChip {
                        required property var modelData
                        objectName: "legal-language-" + modelData.key
                        selected: legal.language === modelData.key
                        label: modelData.label
                        onClicked: legal.selectLanguage(modelData.key)
                    }
                }
            }

            ColumnLayout {
                objectName: "legal-document"
                Layout.topMargin: 24
                Layout.fillWidth: true
                spacing: 0
                LayoutMirroring.enabled: false
                LayoutMirroring.childrenInherit: true

                TextEdit {
                    objectName: "legal-document-title"
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    horizontalAlignment: TextEdit.AlignLeft
                    text: legal.title
                    font.pixelSize: Math.round(28 * Theme.textScale)
                    color: Theme.textColor
                    Accessible.role: Accessible.Heading
                }
                TextEdit {
                    objectName: "legal-document-intro"
                    Layout.topMargin: 12
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    horizontalAlignment: TextEdit.AlignLeft
                    text: legal.intro
                    color: Theme.textColor
                }
                Repeater {
                    model: legal.sections
                    delegate: ColumnLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        Layout.topMargin: 24
                        spacing: 0
                        TextEdit {
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.Wrap
                            horizontalAlignment: TextEdit.AlignLeft
                            text: modelData.title
                            font.pixelSize: Math.round(20 * Theme.textScale)
                            font.weight: Font.Medium
                            color: Theme.textColor
                            Accessible.role: Accessible.Heading
                        }
                        Repeater {
                            model: modelData.paragraphs
                            delegate: TextEdit {
                                required property string modelData
                                Layout.topMargin: 12
                                Layout.fillWidth: true
                                readOnly: true
                                selectByMouse: true
                                textFormat: TextEdit.PlainText
                                wrapMode: TextEdit.Wrap
                                horizontalAlignment: TextEdit.AlignLeft
                                text: modelData
                                color: Theme.textColor
                            }
                        }
                        Repeater {
                            model: modelData.links
                            delegate: Button {
                                required property var modelData
                                objectName: "legal-link"
                                Layout.alignment: Qt.AlignLeft
                                Layout.minimumWidth: 48
                                Layout.minimumHeight: 48
                                flat: true
                                text: modelData.label
                                onClicked: legal.startOpenLink(modelData.url)
                            }
                        }
                    }
                }
            }

            Button {
                objectName: "legal-website"
                Layout.topMargin: 24
                flat: true
                text: Localization.texts.legalWebsite
                contentItem: IconTextContent { iconName: "open_in_new" }
                onClicked: legal.openWebsite()
            }
        }
    }
}
