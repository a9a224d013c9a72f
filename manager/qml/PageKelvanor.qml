import QtQuick 2.15
import QtQuick.Controls 2.15
import com.backend 1.0
import Style 1.0
import "Components"

// The page of the maker's own signature cards: the header with the PUK button and
// one tile per PIN container with its certificates and PIN button.
Item {
    id: page
    property string cardType: "unknown"
    property string flipView: ""
    readonly property bool isNewCardType: ["kelvanor_tovu", "kelvanor_tovu_cl", "kelvanor_sarv_ii"].indexOf(cardType) >= 0
    property bool activationErrorFlag: false
    readonly property var certs: backend.getCerts()
    readonly property var containers: ({
        "card pin": {"title": qsTr("Twoje certyfikaty"), "img": "cert_qualified"},
        "card puk": {"title": qsTr("Twoje certyfikaty"), "img": "cert_qualified"},
        "pin auth": {"title": qsTr("Kontener na certyfikaty do uwierzytelniania"), "img": "cert_authentication"},
        "pin non-qualified": {"title": qsTr("Kontener na certyfikaty niekwalifikowane"), "img": "cert_authorization"},
        "pin qualified": {"title": qsTr("Kontener na certyfikaty kwalifikowane"), "img": "cert_qualified"}
    })
    readonly property alias header: header

    Rectangle {
        anchors.fill: parent
        color: Theme.get.pageKelvanorColor
    }

    // Once every tile and button exists: a button that found the card activated in
    // the wrong order tells all of them.
    Component.onCompleted: Qt.callLater(function () {
        if (page.activationErrorFlag)
            backend.activationError()
    })

    ScrollHelper {
        anchors.fill: parent
        anchors.rightMargin: 24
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
                width: flick.width - 38
                spacing: 8

                PageKelvanorHeader {
                    id: header
                    width: parent.width
                    imgSource: "qrc:/qml/assets/card_" + page.cardType
                    containerPUK: page.isNewCardType ? "puk" : "card puk"
                }

                Repeater {
                    model: page.certs
                    delegate: Item {
                        readonly property var group: modelData
                        readonly property var known: page.containers[group.type]
                        width: column.width
                        height: known ? tile.height : 0
                        visible: known !== undefined
                        Component.onCompleted: {
                            header.serialNo = group.cardSerialNo
                            header.contQty = String(group.contQty)
                        }
                        Cert {
                            id: tile
                            objectName: "certTile_" + group.type
                            width: parent.width
                            visible: parent.known !== undefined
                            imgType: parent.known ? parent.known.img : "cert_qualified"
                            cerTitle: parent.known ? parent.known.title : ""
                            cerDescription: ""
                            expire: group.expire || ""
                            subItems: group.subItems
                            PinButton {
                                objectName: "pinButton_" + group.type
                                anchors.top: parent.top
                                anchors.topMargin: 16
                                anchors.right: parent.right
                                anchors.rightMargin: 16
                                cont: tile.visible ? group.type : "null"
                                activationRequired: page.isNewCardType
                                onActivationErrorFlagChanged: if (activationErrorFlag) page.activationErrorFlag = true
                                onRefreshPukStatus: backend.refreshPukStatus()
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
            width: column.width + 8
        }
    }
}
