import QtQuick 2.15
import com.backend 1.0

// Setting a container's first PIN with the card's activation code.
FormPin {
    property string cont: ""
    property int pinState: Backend.UNDEFINED_STATE
    readonly property string codeName: pinState === Backend.NOT_ACTIVE ? qsTr("PIN aktywacyjny") : ""
    readonly property size pinLength: Qt.size(backend.getMinPINlen(cont), backend.getMaxPINlen(cont))
    title: qsTr("Nadanie PIN-u")
    button: qsTr("Nadaj PIN")
    description: Descriptions.set(cont)
    triesLeft: backend.getTriesLeft(cont)
    title1: qsTr("Wprowadź %1").arg(codeName)
    placeHolder1: qsTr("Podaj %1").arg(codeName)
    length1: Qt.size(backend.getMinPINlen(cont, true), backend.getMaxPINlen(cont, true))
    title2: qsTr("Nowy PIN")
    placeHolder2: qsTr("Podaj nowy PIN")
    title3: qsTr("Powtórz nowy PIN")
    placeHolder3: qsTr("Powtórz nowy PIN")
    length2: pinLength
    length3: pinLength
    submit: function (first, third) { backend.pinSet(cont, first, third) }
}
