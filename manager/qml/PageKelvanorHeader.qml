import QtQuick 2.15
import QtQuick.Window 2.15
import Style 1.0
import "Components"

// The own-card page's header: the card picture, serial number, number of
// containers and the PUK button.
Item {
    id: header
    property string serialNo: "--"
    property string contQty: "--"
    property string imgSource: ""
    property string containerPUK: "card puk"
    readonly property alias pukButton: pukButton
    height: 170
    clip: true

    Image {
        width: 206
        height: 130
        // Decoded at the size it is drawn, in the screen's pixels.
        sourceSize: Qt.size(206 * Screen.devicePixelRatio, 130 * Screen.devicePixelRatio)
        source: header.imgSource + ".png"
    }
    Text {
        x: 256
        text: qsTr("Karta kryptograficzna Kelvanor")
        font.family: "Poppins SemiBold"
        font.pixelSize: 16
        color: Theme.get.pageKelvanorTextColor
    }
    Column {
        x: 256
        y: 44
        Text {
            text: qsTr("Numer seryjny karty")
            font.family: "Poppins"
            font.pixelSize: 10
            color: Theme.get.pageKelvanorHeaderTextLabelColor
        }
        ElidedField {
            objectName: "serialNo"
            fullText: header.serialNo
            maxWidth: 150
            font.pixelSize: 14
            color: Theme.get.pageKelvanorHeaderTextValueColor
        }
    }
    Column {
        id: quantity
        x: 256
        y: 99
        Text {
            text: qsTr("Liczba kontenerów")
            font.family: "Poppins"
            font.pixelSize: 10
            color: Theme.get.pageKelvanorHeaderTextLabelColor
        }
        Text {
            objectName: "contQty"
            text: header.contQty
            textFormat: Text.PlainText
            font.family: "Poppins"
            font.pixelSize: 14
            color: Theme.get.pageKelvanorHeaderTextPinsColor
        }
    }
    PukButton {
        id: pukButton
        objectName: "pukButton"
        cont: header.containerPUK
        anchors.right: parent.right
        anchors.rightMargin: 17
        y: quantity.y + 14
    }
    Rectangle {
        y: 154
        width: parent.width
        height: 1
        color: Theme.get.pageKelvanorHTopLineColor
        opacity: 0.5
    }
}
