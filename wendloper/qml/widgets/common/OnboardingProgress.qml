import QtQuick
import QtQuick.Controls
import Wendloper

// Which of the onboarding steps a screen is, as a centred heading with a gap below it.
Label {
    id: progress
    objectName: "onboarding-progress"
    property alias step: model.step
    property alias model: model

    OnboardingProgressModel {
        id: model
    }

    text: model.text
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
    bottomPadding: 24
    font.pixelSize: 14
    font.weight: Theme.labelLargeWeight
    color: Theme.textColor
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
