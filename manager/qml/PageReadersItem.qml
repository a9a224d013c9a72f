import QtQuick 2.15
import QtQuick.Window 2.15
import Style 1.0
import "Components"

// A reader tile: the reader's name over the picture of its card; a click opens the card's page.
// readerName is the name as PC/SC gives it (the key of the card's page), shownName the same
// name as it is shown (the backend's "shownName": its controls as their codes).
Item {
    id: tile
    objectName: "readerTile_" + readerName
    property string readerName: ""
    property string shownName: ""
    property string cardType: ""
    width: 165
    height: 127

    function open() {
        sideMenu.collapse()
        root.loadPage(root.pageFile(cardType), cardType, readerName)
    }

    TextInput {
        id: name
        objectName: "readerTileName"
        width: 165
        readOnly: true
        selectByMouse: false
        text: metrics.elidedText
        font.family: "Poppins"
        font.pixelSize: 12
        color: Theme.get.pageReadersItemTextColor
        TextMetrics {
            id: metrics
            font: name.font
            text: tile.shownName
            elide: Text.ElideRight
            elideWidth: 165
        }
        ContextMenu {
            textEdit: name
            fullTextTip: tile.shownName
            toolTipVisible: metrics.elidedText !== tile.shownName
        }
    }
    Item {
        anchors.top: name.bottom
        anchors.topMargin: 5
        width: 165
        height: 105
        Image {
            anchors.centerIn: parent
            width: mouse.containsMouse ? 173 : 165
            height: mouse.containsMouse ? 110 : 105
            // Decoded at the size it is drawn at most, in the screen's pixels.
            sourceSize: Qt.size(173 * Screen.devicePixelRatio, 110 * Screen.devicePixelRatio)
            source: "qrc:/qml/assets/card_" + tile.cardType + ".png"
        }
        MouseArea {
            id: mouse
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: tile.open()
        }
    }
}
