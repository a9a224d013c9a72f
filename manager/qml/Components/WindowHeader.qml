import QtQuick 2.15
import QtQuick.Window 2.15
import Style 1.0

// The title bar: a drag strip and the minimise, maximise and close buttons.
Item {
    id: header
    property Window window: null
    readonly property bool maximized: window !== null && window.visibility === Window.Maximized
    height: 46

    Row {
        anchors.fill: parent
        spacing: 20
        MouseArea {
            id: drag
            width: parent.width - 110 - (refresh.visible ? refresh.width + 20 : 0)
            height: parent.height
            enabled: !header.maximized
            cursorShape: header.maximized ? Qt.ArrowCursor : Qt.OpenHandCursor
            property point pressedAt
            onPressed: pressedAt = Qt.point(mouse.x, mouse.y)
            onPositionChanged: {
                if (!pressed)
                    return
                header.window.x += mouse.x - pressedAt.x
                header.window.y += mouse.y - pressedAt.y
            }
        }
        // Reads the shown card again (shown on a card's page).
        Text {
            id: refresh
            objectName: "refreshButton"
            visible: !root.homeShown && backend.selectedReader !== ""
            height: parent.height
            verticalAlignment: Text.AlignVCenter
            text: qsTr("Odśwież")
            font.family: "Poppins SemiBold"
            font.pixelSize: 13
            font.underline: refreshMouse.containsMouse
            color: Theme.get.pinButtonActiveColor
            MouseArea {
                id: refreshMouse
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: root.reloadShownCard()
            }
        }
        HeaderButton {
            base: "button_minimalize_"
            normal: Qt.size(10, 2)
            hovered: Qt.size(12, 2)
            onClicked: header.window.showMinimized()
        }
        HeaderButton {
            base: "button_maximalize_"
            onClicked: header.maximized ? header.window.showNormal() : header.window.showMaximized()
        }
        HeaderButton {
            objectName: "closeButton"
            base: "button_close_"
            onClicked: Qt.quit()
        }
    }

    component HeaderButton: Item {
        id: button
        property string base: ""
        property size normal: Qt.size(11, 11)
        property size hovered: Qt.size(14, 14)
        signal clicked
        width: 14
        height: parent.height
        Image {
            anchors.centerIn: parent
            width: mouse.containsMouse ? button.hovered.width : button.normal.width
            height: mouse.containsMouse ? button.hovered.height : button.normal.height
            sourceSize: Qt.size(28, 28)
            source: Theme.asset(button.base)
        }
        MouseArea {
            id: mouse
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: button.clicked()
        }
    }
}
