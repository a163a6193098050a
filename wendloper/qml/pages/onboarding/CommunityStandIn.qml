import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The community step until its own page exists: the rules and "Accept and continue".
Item {
    id: page
    objectName: "communityPage"

    CommunityStandInModel {
        id: standIn
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 48

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 48, 560)
            x: (scroller.width - width) / 2
            y: 24
            spacing: 16

            OnboardingProgress {
                visible: standIn.profileIncomplete
                Layout.fillWidth: true
                step: 2
            }
            Label {
                objectName: "communityRules"
                Layout.fillWidth: true
                text: Localization.texts.communityRules
                wrapMode: Text.Wrap
                color: Theme.textColor
            }
            FilledButton {
                objectName: "community-agree"
                Layout.fillWidth: true
                text: Localization.texts.communityAgree
                enabled: !standIn.busy
                onClicked: standIn.agree()
            }
        }
    }
}
