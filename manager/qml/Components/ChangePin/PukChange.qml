import QtQuick 2.15
import com.backend 1.0

// Changing the card's PUK.
FormPin {
    property string cont: ""
    readonly property size pinLength: Qt.size(backend.getMinPINlen(cont), backend.getMaxPINlen(cont))
    title: qsTr("Zmiana PUK-u")
    button: qsTr("Zmień PUK")
    description: Descriptions.pukChange(cont)
    triesLeft: backend.getTriesLeft(cont)
    title1: qsTr("Aktualny PUK")
    placeHolder1: qsTr("Podaj aktualny PUK")
    length1: pinLength
    title2: qsTr("Nowy PUK")
    placeHolder2: qsTr("Podaj nowy PUK")
    title3: qsTr("Powtórz nowy PUK")
    placeHolder3: qsTr("Powtórz nowy PUK")
    length2: pinLength
    length3: pinLength
    submit: function (first, third) { backend.pinChange(cont, first, third) }
}
