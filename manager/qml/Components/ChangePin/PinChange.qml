import QtQuick 2.15
import com.backend 1.0

// Changing a container's PIN.
FormPin {
    property string cont: ""
    readonly property size pinLength: Qt.size(backend.getMinPINlen(cont), backend.getMaxPINlen(cont))
    title: qsTr("Zmiana PIN-u")
    button: qsTr("Zmień PIN")
    description: Descriptions.change(cont)
    triesLeft: backend.getTriesLeft(cont)
    title1: qsTr("Aktualny PIN")
    placeHolder1: qsTr("Podaj aktualny PIN")
    length1: pinLength
    title2: qsTr("Nowy PIN")
    placeHolder2: qsTr("Podaj nowy PIN")
    title3: qsTr("Powtórz nowy PIN")
    placeHolder3: qsTr("Powtórz nowy PIN")
    length2: pinLength
    length3: pinLength
    submit: function (first, third) { backend.pinChange(cont, first, third) }
}
