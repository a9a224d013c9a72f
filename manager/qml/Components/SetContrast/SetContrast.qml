import QtQuick 2.15
import Style 1.0
import ".."

// The theme chooser pop-up: three themes; a click on another one switches at once.
Item {
    id: chooser
    property string cancelText: qsTr("Anuluj")
    readonly property var themes: [
        {"icon": "iconDefault", "label": qsTr("Widok domyślny"), "theme": "light"},
        {"icon": "iconHContrast", "label": qsTr("Wysoki kontrast"), "theme": "highContrast"},
        {"icon": "iconDark", "label": qsTr("Wersja ciemna"), "theme": "dark"}
    ]
    Component.onCompleted: popup.popupTitle = qsTr("Zmiana opcji wyświetlania")

    function choose(themeName) {
        cancelText = "Ok"
        if (themeName !== Theme.name) {
            Theme.change(themeName)
            backend.updateCANwindowTheme()
        }
    }

    Row {
        x: Math.round((parent.width - width) / 2)
        y: 80
        spacing: 64
        Repeater {
            model: chooser.themes
            delegate: Item {
                objectName: "themeColumn_" + modelData.theme
                width: 100
                height: 85
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: chooser.choose(modelData.theme)
                }
                RoundButton {
                    id: themeButton
                    anchors.horizontalCenter: parent.horizontalCenter
                    icon: modelData.icon
                    isSelected: Theme.name === modelData.theme
                    onClicked: {
                        chooser.choose(modelData.theme)
                        popup.closeAndClear()
                    }
                }
                Text {
                    anchors.top: themeButton.bottom
                    anchors.topMargin: 25
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: modelData.label
                    font.family: "Poppins"
                    font.pixelSize: 12
                    color: Theme.get.popupTitleColor
                }
            }
        }
    }
    PopupButtonUnactive {
        objectName: "themeCancel"
        width: 118
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 30
        text: chooser.cancelText
        onClicked: popup.closeAndClear()
    }
}
