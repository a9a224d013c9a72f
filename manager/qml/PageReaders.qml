import QtQuick 2.15
import Style 1.0
import "Components"

// The home page's readers block: a heading and one tile per detected card.
Item {
    id: block
    readonly property var readers: backend.readers
    readonly property var debugTexts: ({
        "NO_READER": qsTr("Brak czytnika"),
        "NO_CARD": qsTr("Brak karty na czytniku"),
        "NO_SUPPORTED_CARD": qsTr("Brak obsługiwanej karty na czytniku"),
        "NO_CARD_WITH_SECURE_CONNECTION": qsTr("Brak kart z nawiązanym bezpiecznym połączeniem")
    })
    height: content.height + 8

    Rectangle {
        anchors.fill: parent
        anchors.margins: 4
        color: Theme.get.pageReadersItemColor
    }
    Column {
        id: content
        x: 4
        y: 4
        width: parent.width - 8
        Text {
            objectName: "readersHeading"
            x: 10
            text: block.readers.length > 0 ? qsTr("Twoje czytniki (%1)").arg(block.readers.length)
                                           : (block.debugTexts[backend.readersDebugMsg] || "")
            font.family: "Poppins SemiBold"
            font.pixelSize: 14
            color: Theme.get.pageReadersText1Color
        }
        Item { width: 1; height: 15 }
        Grid {
            anchors.horizontalCenter: parent.horizontalCenter
            columns: Math.max(1, Math.floor(content.width / 200))
            columnSpacing: 45
            rowSpacing: 20
            Repeater {
                model: block.readers
                delegate: PageReadersItem {
                    readerName: modelData.readerName
                    shownName: modelData.shownName
                    cardType: modelData.cardType
                }
            }
        }
        Item { width: 1; height: block.readers.length > 0 ? 20 : 2 }
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.get.pageKelvanorHTopLineColor
        }
    }
}
