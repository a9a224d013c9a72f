import QtQuick 2.15
import com.backend 1.0

// Activating a card by setting its PUK with the activation code.
FormPin {
    property string cont: ""
    property int pukState: Backend.UNDEFINED_STATE
    readonly property string codeName: pukState === Backend.NOT_ACTIVE ? qsTr("PIN aktywacyjny") : ""
    readonly property size pinLength: Qt.size(backend.getMinPINlen(cont), backend.getMaxPINlen(cont))
    title: qsTr("Aktywuj kartę poprzez nadanie kodu PUK")
    button: qsTr("Nadaj PUK")
    description: Descriptions.pukSet(cont)
    triesLeft: backend.getTriesLeft(cont)
    title1: qsTr("Wprowadź %1").arg(codeName)
    placeHolder1: qsTr("Podaj %1").arg(codeName)
    length1: Qt.size(backend.getMinPINlen(cont, true), backend.getMaxPINlen(cont, true))
    title2: qsTr("Nowy PUK")
    placeHolder2: qsTr("Podaj nowy PUK")
    title3: qsTr("Powtórz nowy PUK")
    placeHolder3: qsTr("Powtórz nowy PUK")
    length2: pinLength
    length3: pinLength
    submit: function (first, third) { backend.pinSet(cont, first, third) }
}
