import QtQuick 2.15
import Style 1.0

// The pages' footer: a fade into the footer colour and the copyright line.
Item {
    height: 81
    Rectangle {
        width: parent.width
        height: 41
        gradient: Gradient {
            GradientStop { position: 0.1; color: "transparent" }
            GradientStop { position: 1.0; color: Theme.get.bottomFooterBlurColor }
        }
    }
    Rectangle {
        y: 41
        width: parent.width
        height: 40
        color: Theme.get.bottomFooterColor
        Text {
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 16
            text: qsTr("Copyright © %1 Kelvanor").arg(backend.buildYear())
                  + qsTr(". Wersja aplikacji: %2").arg(backend.appVersion())
            font.family: "Poppins"
            font.pixelSize: 10
            font.letterSpacing: 0.03
            color: Theme.get.bottomFooterTextColor
        }
    }
}
