import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Wendloper

// The statistics card: message counts, recorded errors and the build's security facts.
ColumnLayout {
    id: root
    objectName: "appStatistics"
    property alias model: stats
    spacing: 12

    AppStatisticsModel {
        id: stats
        objectName: "appStatisticsModel"
    }
    Component.onCompleted: stats.begin()

    function issueIcon(name) {
        switch (name) {
        case "wifi_off":
        case "bluetooth":
        case "security":
        case "storage":
        case "lock":
        case "visibility":
        case "computer":
            return name
        default: return "warning"
        }
    }
    function severityColor(severity) {
        if (severity === "low")
            return Theme.colors.primary
        if (severity === "medium")
            return Theme.palette.warning
        return Theme.colors.error
    }

    Label {
        text: Localization.texts.app_statistics
        font.pixelSize: Math.round(24 * Theme.textScale)
        font.bold: true
        color: Theme.textColor
    }

    BusyIndicator {
        objectName: "statistics-loading"
        visible: stats.loading
        running: visible
        Layout.alignment: Qt.AlignHCenter
    }
    Label {
        objectName: "statistics-failed"
        visible: stats.failed
        Layout.alignment: Qt.AlignHCenter
        text: Localization.texts.could_not_load_stats
        color: Theme.colors.onSurfaceVariant
    }
    ColumnLayout {
        objectName: "statistics-messages"
        visible: !stats.loading && !stats.failed
        Layout.fillWidth: true
        spacing: 8
        Label {
            text: Localization.texts.areaMessages
            font.pixelSize: Math.round(16 * Theme.textScale)
            font.weight: Font.DemiBold
            color: Theme.textColor
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            StatCard {
                objectName: "stat-total"
                icon: "chat"
                label: Localization.texts.total
                value: String(stats.counts.total || 0)
                tint: Theme.colors.primary
            }
            StatCard {
                objectName: "stat-sent"
                icon: "send"
                label: Localization.texts.sent
                value: String(stats.counts.sent || 0)
                tint: Theme.palette.success
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            StatCard {
                objectName: "stat-received"
                icon: "move_to_inbox"
                label: Localization.texts.received
                value: String(stats.counts.received || 0)
                tint: Theme.palette.warning
            }
            StatCard {
                objectName: "stat-failed"
                icon: "error"
                label: Localization.texts.failed
                value: String(stats.counts.failed || 0)
                tint: Theme.colors.error
            }
        }
    }

    Label {
        text: Localization.texts.system_health
        font.pixelSize: Math.round(16 * Theme.textScale)
        font.weight: Font.DemiBold
        color: Theme.textColor
    }
    StatCard {
        objectName: "stat-total-errors"
        icon: "warning"
        label: Localization.texts.total_errors
        value: String(stats.totalErrors)
        tint: Theme.palette.warning
    }
    Label {
        objectName: "statistics-recent-issues"
        visible: stats.recentIssues.length > 0
        text: Localization.texts.recent_issues
        font.pixelSize: Math.round(14 * Theme.textScale)
        font.weight: Font.Medium
        color: Theme.textColor
    }
    Repeater {
        objectName: "statistics-issues"
        model: stats.recentIssues
        delegate: RowLayout {
            required property var modelData
            required property int index
            objectName: "statistics-issue-" + index
            Layout.fillWidth: true
            spacing: 8
            Icon {
                name: root.issueIcon(modelData.icon)
                font.pixelSize: 16
                color: root.severityColor(modelData.severity)
                Accessible.ignored: true
            }
            Label {
                objectName: "statistics-issue-text"
                Layout.fillWidth: true
                text: modelData.message
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Math.round(12 * Theme.textScale)
                color: Theme.textColor
            }
        }
    }

    Label {
        text: Localization.texts.security
        font.pixelSize: Math.round(16 * Theme.textScale)
        font.weight: Font.DemiBold
        color: Theme.textColor
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        StatCard {
            objectName: "security-encryption"
            security: true
            icon: "lock"
            label: Localization.texts.encryption
            value: "ChaCha20-Poly1305"
            tint: Theme.palette.success
        }
        StatCard {
            objectName: "security-database"
            security: true
            icon: "storage"
            label: Localization.texts.database
            value: "SQLite"
            tint: Theme.colors.primary
        }
    }
}
