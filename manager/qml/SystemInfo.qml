import QtQuick 2.15
import QtQuick.Controls 2.15
import Qt.labs.platform 1.1 as Platform
import Style 1.0
import "Components"

// The system information panel: the backend's report (rich text built from escaped
// card and reader texts), its links, saving and copying.
Item {
    id: panel
    state: "cramped"
    readonly property real boxTop: 67
    height: state === "cramped" ? boxTop + 88 + 189 : boxTop + 80 + report.implicitHeight + 43
    Behavior on height { NumberAnimation { duration: 200 } }

    function linkClicked(link) {
        console.log("System info button clicked: " + link)
        if (link === "open_folder")
            backend.openLogsFolder()
        else if (link === "create_folder")
            backend.createLogsFolder()
        else if (link === "clear_config")
            backend.clearConfig()
    }

    Rectangle {
        x: 8
        width: parent.width - 16
        height: 1
        color: Theme.get.sysinfoBoxBorderColor
    }
    Row {
        x: 10
        y: 28
        spacing: 15
        Text {
            text: qsTr("Informacje systemowe")
            font.family: "Poppins SemiBold"
            font.pixelSize: 14
            color: Theme.get.sysinfoHeaderTextColor
        }
        Text {
            objectName: "refreshLink"
            text: qsTr("[Odśwież]")
            font.family: "Poppins"
            font.pixelSize: 14
            color: Theme.get.sysinfoMoreButtonTextColor
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: backend.loadSysInfo(true)
            }
        }
        ContextHelp {
            helpText: qsTr("W tej sekcji znajdują się szczegółowe informacje o systemie.")
        }
    }

    Rectangle {
        id: box
        x: 22
        y: panel.boxTop
        width: parent.width - 22 - 22
        height: panel.height - panel.boxTop - buttons.height - 47
        color: Theme.get.sysinfoBoxColor
        border.color: Theme.get.sysinfoBoxBorderColor
        clip: true
        TextEdit {
            id: report
            objectName: "sysInfoText"
            x: 10
            y: 13
            width: parent.width - 20
            readOnly: true
            selectByMouse: true
            persistentSelection: true
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.WrapAnywhere
            text: backend.sysInfo
            font.family: "Poppins"
            font.pixelSize: 12
            color: Theme.get.sysinfoBoxTextColor
            selectionColor: Theme.get.icaoTextSelectionColor
            selectedTextColor: Theme.get.icaoTextSelectedColor
            onLinkActivated: panel.linkClicked(link)
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.RightButton
                cursorShape: report.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
                onClicked: if (report.selectedText !== "") copyMenu.popup()
            }
            Menu {
                id: copyMenu
                MenuItem {
                    text: qsTr("Kopiuj")
                    onTriggered: report.copy()
                }
            }
        }
    }
    Rectangle {
        objectName: "moreToggle"
        width: 92
        height: 17
        anchors.horizontalCenter: box.horizontalCenter
        anchors.verticalCenter: box.bottom
        color: Theme.get.sysinfoMoreButtonColor
        Text {
            anchors.centerIn: parent
            text: panel.state === "cramped" ? qsTr("pokaż więcej") : qsTr("pokaż mniej")
            font.family: "Poppins"
            font.pixelSize: 10
            font.underline: Theme.get.sysinfoMoreButtonTextUnderline
            color: Theme.get.sysinfoMoreButtonTextColor
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: panel.state = panel.state === "cramped" ? "expanded" : "cramped"
        }
    }
    Row {
        id: buttons
        x: 22
        anchors.top: box.bottom
        anchors.topMargin: 24
        spacing: 23
        height: 40
        PopupButtonActive {
            width: 133
            text: qsTr("Zapisz do pliku")
            onClicked: {
                borderLessHelper.enabled = false
                saveDialog.open()
            }
        }
        PopupButtonUnactive {
            width: 157
            text: qsTr("Kopiuj do schowka")
            onClicked: {
                plain.text = report.getText(0, report.length)
                plain.selectAll()
                plain.copy()
            }
        }
    }
    TextEdit {
        id: plain
        visible: false
    }

    Platform.FileDialog {
        id: saveDialog
        fileMode: Platform.FileDialog.SaveFile
        title: qsTr("Zapisywanie informacji systemowych")
        nameFilters: ["TXT files (*.txt)", "All files (*)"]
        folder: Platform.StandardPaths.writableLocation(Platform.StandardPaths.DesktopLocation)
        currentFile: folder + "/system_information.txt"
        onAccepted: {
            borderLessHelper.enabled = true
            backend.saveFile(file.toString(), report.getText(0, report.length))
        }
        onRejected: borderLessHelper.enabled = true
    }
}
