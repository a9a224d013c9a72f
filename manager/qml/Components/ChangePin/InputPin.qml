import QtQuick 2.15
import Style 1.0

// One PIN field: digits only, at most the maximum length, no paste, copy, undo or
// redo; a hint with the allowed length while the entry is not valid.
FocusScope {
    id: field
    property string title: ""
    property string placeholderText: ""
    property string tips: ""
    property size length: Qt.size(0, 8)
    property bool isValid: false
    property bool wasEdit: false
    property alias pass: input.text
    readonly property alias input: input
    signal textChanged

    width: 428
    height: 46

    function lengthHint() {
        var min = length.width, max = length.height
        if (min !== max)
            return qsTr("Podaj od %1 do %2 cyfr.").arg(min).arg(max)
        if (min < 5)
            return qsTr("Podaj %1 cyfry").arg(min)
        return qsTr("Podaj %1 cyfr").arg(min)
    }
    function checkValid() {
        return input.length >= length.width && input.length <= length.height
    }
    function setError(text) {
        tips = text
        isValid = text === ""
    }

    readonly property color stateColor: input.activeFocus ? Theme.get.inputPinText1Color
        : (isValid || !wasEdit ? Theme.get.inputPinTextNotEditedColor : Theme.get.inputPinTextEditedColor)

    Component.onCompleted: tips = lengthHint()

    Text {
        id: titleText
        height: 17
        text: field.title
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font.family: "Poppins"
        font.pixelSize: 12
        color: Theme.get.inputPinText1Color
    }
    TextInput {
        id: input
        objectName: "pinInput"
        y: 19
        width: parent.width - 150
        height: 24
        focus: true
        // No Accessible properties: an accessible password field of Qt 5.15 gives its text
        // in the clear to every reader of the session's accessibility bus. The title above
        // names the field there.
        echoMode: TextInput.Password
        passwordCharacter: "\u2022"
        maximumLength: field.length.height > 0 ? field.length.height : 32767
        validator: RegularExpressionValidator { regularExpression: /[0-9]+/ }
        font.family: "Poppins"
        font.pixelSize: 14
        color: field.stateColor
        selectByMouse: false
        verticalAlignment: TextInput.AlignVCenter
        Keys.onPressed: {
            if (event.matches(StandardKey.Paste) || event.matches(StandardKey.Copy) || event.matches(StandardKey.Cut)
                    || event.matches(StandardKey.Undo) || event.matches(StandardKey.Redo)
                    || (event.key === Qt.Key_Insert && (event.modifiers & Qt.ShiftModifier)))
                event.accepted = true
        }
        onTextChanged: {
            field.isValid = field.checkValid()
            field.tips = field.isValid ? "" : field.lengthHint()
            field.wasEdit = true
            field.textChanged()
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: input.length === 0
            text: field.placeholderText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            font.family: "Poppins"
            font.pixelSize: 12
            color: Theme.get.inputPinTextPlaceholderColor
        }
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.RightButton | Qt.MiddleButton
        }
    }
    Text {
        id: hint
        objectName: "pinHint"
        anchors.right: parent.right
        y: 26
        text: field.tips
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font.family: "Poppins"
        font.pixelSize: 10
        color: field.stateColor
    }
    Rectangle {
        y: 47
        width: parent.width
        height: 1
        color: input.activeFocus ? Theme.get.inputPinText2Color : field.stateColor
    }
}
