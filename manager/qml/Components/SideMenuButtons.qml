import QtQuick 2.15
import Style 1.0

// The side menu's bottom: theme chooser, settings and help, and the arrow that
// opens and closes the menu.
Item {
    id: buttons
    property Item menu: null
    // In a row while the menu is open, one above the other while it is narrow.
    readonly property bool wide: menu !== null && menu.expanded
    height: wide ? 120 : 30 * 3 + 12 * 2 + 90

    Grid {
        x: 21
        y: 0
        columns: buttons.wide ? 3 : 1
        columnSpacing: 30
        rowSpacing: 12
        RoundButton {
            objectName: "contrastButton"
            width: 30
            height: 30
            icon: "iconContrast"
            iconWidth: 20
            iconHeight: 20
            buttonType: "sideBtn"
            onClicked: popup.load(476, 283, "Components/SetContrast/SetContrast.qml")
        }
        RoundButton {
            objectName: "settingsButton"
            width: 30
            height: 30
            icon: "iconSettings"
            iconWidth: 20
            iconHeight: 20
            buttonType: "sideBtn"
            onClicked: {
                root.loadPageHome(false, "settingsView")
                buttons.menu.collapse()
            }
        }
        RoundButton {
            objectName: "helpButton"
            width: 30
            height: 30
            icon: "iconHelp"
            iconWidth: 20
            iconHeight: 20
            buttonType: "sideBtn"
            onClicked: {
                root.loadPageHome(false, "helpView")
                buttons.menu.collapse()
            }
        }
    }
    Image {
        id: arrow
        objectName: "menuArrow"
        x: 35
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40
        width: 9
        height: 20
        sourceSize: Qt.size(18, 40)
        source: Theme.asset("arrow_left_")
        rotation: buttons.menu && buttons.menu.expanded ? 360 : 180
        Behavior on rotation { NumberAnimation { duration: 200 } }
        MouseArea {
            anchors.fill: parent
            anchors.margins: -8
            cursorShape: Qt.PointingHandCursor
            onClicked: buttons.menu.toggle()
        }
    }
}
