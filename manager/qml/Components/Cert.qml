import QtQuick 2.15
import Style 1.0
import "Validity.js" as Validity

// A container tile: its picture, title, description and one line per certificate.
Rectangle {
    id: tile
    property string imgType: "cert_qualified"
    property string cerTitle: ""
    property string cerDescription: ""
    property string expire: ""
    property var subItems: []
    property int certId: -1
    property string emptyText: qsTr("Kontener obecnie nie zawiera certyfikatów")
    readonly property int count: subItems ? subItems.length : 0
    default property alias extra: overlay.data

    color: Theme.get.certColor
    height: count === 0 ? 88 : lines.y + lines.height + 20

    Image {
        x: 16
        y: 16
        width: 38
        height: 38
        sourceSize: Qt.size(76, 76)
        source: "qrc:/qml/assets/" + tile.imgType + "_" + Theme.name + ".svg"
    }
    Text {
        id: title
        objectName: "certTitle"
        x: 66
        y: 16
        width: tile.width - 66 - 200
        text: tile.cerTitle + (tile.count > 0 ? " (" + tile.count + ")" : "")
        wrapMode: Text.WordWrap
        font.family: "Poppins SemiBold"
        font.pixelSize: 14
        color: Theme.get.certText1Color
    }
    Text {
        id: description
        objectName: "certDescription"
        x: 66
        y: Math.max(41, title.y + title.height + 6)
        width: tile.width - 66 - 190
        text: tile.count > 0 ? tile.cerDescription : tile.emptyText
        textFormat: Text.StyledText
        wrapMode: Text.WordWrap
        font.family: "Poppins"
        font.pixelSize: 12
        color: Theme.get.certText2Color
    }
    Column {
        id: lines
        x: 66
        y: Math.max(74, description.y + description.height + 8)
        width: tile.width - 66
        spacing: -1
        Repeater {
            model: tile.subItems
            delegate: SubCert {
                width: lines.width
                cert: modelData
                expStatus: Validity.state(modelData.expire || "", modelData.validFrom || "")
            }
        }
    }
    Item {
        id: overlay
        anchors.fill: parent
    }
}
