import QtQuick 2.15
import QtQuick.Window 2.15
import Style 1.0

// One detected card: its picture in a frame that lights up for the shown card,
// the reader's name and what was found in it. readerName is the name as PC/SC gives it
// (the key of the selection), shownName the same name as it is shown (the backend's
// "shownName").
Item {
    id: entry
    objectName: "sideMenuCard_" + readerName
    property string readerName: ""
    property string shownName: ""
    property string cardType: ""
    property bool menuExpanded: false
    readonly property bool hovered: mouse.containsMouse
    readonly property string cardName: {
        var kind = cardType.split("_")[0]
        if (kind === "travik")
            return qsTr("polski e-travik")
        if (kind === "kelvanor")
            return qsTr("kartę Kelvanor")
        return qsTr("nieznaną kartę")
    }
    width: 332
    height: 67

    function open() {
        popup.showLoader(476, 399)
        sideMenu.collapse()
        root.loadPage(root.pageFile(cardType), cardType, readerName)
    }

    Connections {
        target: backend
        function onShowInfoCardNotActivated(reader) { if (reader === entry.readerName) entry.open() }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.get.sideMenuCardColor
        opacity: entry.menuExpanded && entry.hovered ? 0.5 : 0
        radius: 5
    }
    Item {
        x: 8
        y: 7
        width: 84
        height: 54
        Rectangle {
            anchors.fill: parent
            radius: 5
            color: Theme.get.sdeMenuCardBorderColor
            opacity: backend.selectedReader === entry.readerName || entry.hovered ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 500 } }
        }
        Image {
            anchors.centerIn: parent
            width: 80
            height: 50
            // Decoded at the size it is drawn, in the screen's pixels.
            sourceSize: Qt.size(80 * Screen.devicePixelRatio, 50 * Screen.devicePixelRatio)
            source: "qrc:/qml/assets/card_" + entry.cardType + ".png"
        }
    }
    Column {
        x: 8 + 84 + 10
        y: 15
        width: 222
        Text {
            width: parent.width
            objectName: "sideMenuReaderName"
            text: entry.shownName
            textFormat: Text.PlainText
            font.family: "Poppins Medium"
            font.pixelSize: 12
            color: Theme.get.sdeMenuCardText1Color
            // Hovered in the open menu it wraps to two lines; a longer name ends in "…" there too.
            elide: Text.ElideRight
            wrapMode: entry.menuExpanded && entry.hovered ? Text.WrapAnywhere : Text.NoWrap
            maximumLineCount: 2
        }
        Text {
            width: parent.width
            text: qsTr("Wykryto %1").arg(entry.cardName)
            textFormat: Text.PlainText
            font.family: "Poppins Medium"
            font.pixelSize: 12
            color: Theme.get.sdeMenuCardText2Color
            elide: Text.ElideRight
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: entry.open()
    }
}
