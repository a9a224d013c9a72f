import QtQuick 2.15
import com.backend 1.0

// Unblocking a container's PIN with its PUK and setting a new PIN.
FormPin {
    property string cont: ""
    readonly property size pinLength: Qt.size(backend.getMinPINlen(cont), backend.getMaxPINlen(cont))
    title: qsTr("Odblokowanie PIN-u")
    button: qsTr("Odblokuj PIN")
    description: qsTr("PIN jest zablokowany. Użyj numeru PUK do nadania nowego PIN-u.")
    triesLeft: backend.getTriesLeft(cont, Backend.PARENT_PIN)
    title1: qsTr("PUK")
    placeHolder1: qsTr("Podaj PUK")
    length1: Qt.size(backend.getMinPINlen(cont, false, Backend.PARENT_PIN),
                     backend.getMaxPINlen(cont, false, Backend.PARENT_PIN))
    title2: qsTr("Nowy PIN")
    placeHolder2: qsTr("Podaj nowy PIN")
    title3: qsTr("Powtórz nowy PIN")
    placeHolder3: qsTr("Powtórz nowy PIN")
    length2: pinLength
    length3: pinLength
    submit: function (first, third) { backend.pinUnblock(cont, first, third) }
}
