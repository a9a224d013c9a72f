import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import "Components"

// The identity card's page: the identity block, then its certificate containers.
Item {
    id: page
    property string cardType: "travik"
    property string flipView: ""
    readonly property var certs: backend.getCerts()
    readonly property var containers: ({
        "authentication": {
            "title": qsTr("Certyfikat do identyfikacji i uwierzytelniania"),
            "description": qsTr("Możesz potwierdzać swoją tożsamość w intrenecie (na przykład korzystać z e-usług). To ten, który ma <b>4-cyfrowy PIN.</b>"),
            "img": "cert_authentication"},
        "authorization": {
            "title": qsTr("Certyfikat do podpisu zaawansowanego"),
            "description": qsTr("Możesz podpisywać dokumenty (służy jako elektroniczny podpis). To ten, który ma <b>6-cyfrowy PIN.</b>"),
            "img": "cert_authorization"},
        "presence": {
            "title": qsTr("Certyfikat do potwierdzania obecności"),
            "description": qsTr("Możesz potwierdzać swoją obecność (na przykład w placówce medycznej)."),
            "img": "cert_presence"},
        "qualified": {
            "title": qsTr("Certyfikaty kwalifikowane"),
            "description": qsTr("Możesz dodawać certyfikaty kwalifikowane (e-podpisy)."),
            "img": "cert_qualified"}
    })

    Rectangle {
        anchors.fill: parent
        color: Theme.get.pageTravikColor
    }

    ScrollHelper {
        x: 0
        width: 868
        height: parent.height
        flickable: flick
        enabled: column.height - spacer.height > flick.height - footer.height

        Flickable {
            id: flick
            anchors.fill: parent
            clip: true
            contentHeight: column.y + column.height
            ScrollBar.vertical: ScrollBarCustom {
                makeVisible: column.height - spacer.height > flick.height - footer.height
            }
            Column {
                id: column
                y: 16
                width: 832
                spacing: 8
                Icao {
                    objectName: "icao"
                }
                Text {
                    height: 20
                    text: qsTr("Szczegóły warstwy elektronicznej Twojego e-dokumentu")
                    font.family: "Poppins SemiBold"
                    font.pixelSize: 14
                    color: Theme.get.pageTravikTextColor
                }
                Repeater {
                    model: page.certs
                    delegate: Item {
                        readonly property var group: modelData
                        readonly property string key: String(group.type).split(" ")[0]
                        readonly property var known: page.containers[key]
                        width: column.width
                        height: known ? tile.height : 0
                        visible: known !== undefined
                        Cert {
                            id: tile
                            objectName: "certTile_" + parent.key
                            width: parent.width
                            visible: parent.known !== undefined
                            imgType: parent.known ? parent.known.img : "cert_qualified"
                            cerTitle: parent.known ? parent.known.title : ""
                            cerDescription: parent.known ? parent.known.description : ""
                            emptyText: qsTr("Kontener obecnie nie zawiera certyfikatów.")
                            subItems: group.subItems
                            PinButton {
                                anchors.top: parent.top
                                anchors.topMargin: 16
                                anchors.right: parent.right
                                anchors.rightMargin: 16
                                cont: tile.visible ? tile.parent.key : "null"
                            }
                        }
                    }
                }
                Item {
                    id: spacer
                    width: 1
                    height: 75
                }
            }
        }
        BottomFooter {
            id: footer
            anchors.bottom: parent.bottom
            width: 840
        }
    }
}
