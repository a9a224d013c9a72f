import QtQuick 2.15
import Style 1.0
import ".."

// The three-field PIN form all five forms are made of: the current value (or the
// activation code or PUK), the new value and its repetition, checked as the user
// types and again on accept.
FocusScope {
    id: form
    property string title: ""
    property string button: ""
    property string description: ""
    property string triesLeft: ""
    property string title1: ""
    property string title2: ""
    property string title3: ""
    property string placeHolder1: ""
    property string placeHolder2: ""
    property string placeHolder3: ""
    property size length1: Qt.size(0, 8)
    property size length2: Qt.size(0, 8)
    property size length3: Qt.size(0, 8)
    property var submit: function (first, third) {}
    readonly property alias field1: field1
    readonly property alias field2: field2
    readonly property alias field3: field3
    readonly property alias warningVisible: warning.visible
    readonly property string mismatchText: qsTr("Podane kody różnią się")

    width: 476
    height: 399
    focus: true

    Component.onCompleted: popup.popupTitle = title
    onTitleChanged: popup.popupTitle = title

    // Whether the new value and its repetition agree. The texts are read only when their
    // lengths agree: each string read of a field keeps its text as it was, and the field's
    // next key then copies it.
    function sameNew() {
        return field2.input.length === field3.input.length && field2.pass === field3.pass
    }

    function bothNew() {
        if (!field2.checkValid() || !field3.checkValid())
            return
        if (sameNew()) {
            field2.setError("")
            field3.setError("")
            if (field1.isValid)
                warning.visible = false
        } else {
            field2.setError(mismatchText)
            field3.setError(mismatchText)
        }
    }

    function validate() {
        var fields = [field1, field2, field3]
        for (var i = 0; i < fields.length; ++i) {
            if (!fields[i].checkValid()) {
                fields[i].isValid = false
                fields[i].wasEdit = true
                fields[i].tips = fields[i].lengthHint()
                fields[i].forceActiveFocus()
                warning.visible = true
                return false
            }
        }
        if (!sameNew()) {
            field2.forceActiveFocus()
            warning.visible = true
            return false
        }
        warning.visible = false
        accept.enabled = false
        cancel.enabled = false
        // Handed over before the loader replaces the form: its end overwrites the fields'
        // texts, which these strings share.
        var run = submit, first = field1.pass, third = field3.pass
        run(first, third)
        popup.showLoader()
        first = ""
        third = ""
        clearSecrets()
        return true
    }

    // The values typed leave the fields once they went to the card and when the form
    // closes; the engine's copies go with its next collection, asked for here.
    function clearSecrets() {
        var fields = [field1, field2, field3]
        for (var i = 0; i < fields.length; ++i) {
            // Overwritten where they lie (the field's text and every engine string that
            // shares it), then emptied; a form shown without the backend only empties them.
            if (typeof backend !== "undefined" && backend)
                backend.clearSecretField(fields[i].input)
            else
                fields[i].pass = ""
        }
        gc()
    }
    Component.onDestruction: clearSecrets()

    // Beside the title, or under it when a long title leaves no room before the close cross.
    Text {
        objectName: "triesLeft"
        readonly property bool beside: popup.titleRight + 8 + implicitWidth <= form.width - 52
        x: beside ? popup.titleRight + 8 : 24
        y: beside ? 29 : 42
        visible: form.triesLeft !== ""
        text: qsTr("Pozostało prób: ") + form.triesLeft
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font.family: "Poppins"
        font.pixelSize: 10
        color: Theme.get.formPinTextColor
    }
    Text {
        x: 24
        y: 56
        width: 321
        text: form.description
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        wrapMode: Text.WordWrap
        font.family: "Poppins"
        font.pixelSize: 12
        color: Theme.get.formPinTextColor
    }
    InputPin {
        id: field1
        objectName: "field1"
        x: 25
        y: 97
        focus: true
        title: form.title1
        placeholderText: form.placeHolder1
        length: form.length1
        KeyNavigation.tab: field2
        onTextChanged: if (field1.isValid && field2.isValid && field3.isValid && form.sameNew()) warning.visible = false
    }
    InputPin {
        id: field2
        objectName: "field2"
        x: 24
        y: 170
        title: form.title2
        placeholderText: form.placeHolder2
        length: form.length2
        KeyNavigation.tab: field3
        onTextChanged: form.bothNew()
    }
    InputPin {
        id: field3
        objectName: "field3"
        x: 24
        y: 240
        title: form.title3
        placeholderText: form.placeHolder3
        length: form.length3
        KeyNavigation.tab: accept
        onTextChanged: form.bothNew()
    }
    Text {
        id: warning
        objectName: "missingData"
        x: 24
        y: 300
        visible: false
        text: qsTr("Brak wymaganych danych")
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font.family: "Poppins"
        font.pixelSize: 12
        color: "#e5104a"
    }
    PopupButtonActive {
        id: accept
        objectName: "acceptButton"
        x: 108
        y: 335
        width: 118
        text: form.button
        KeyNavigation.tab: cancel
        onClicked: form.validate()
    }
    PopupButtonUnactive {
        id: cancel
        objectName: "cancelButton"
        x: 250
        y: 335
        width: 118
        text: qsTr("Anuluj")
        KeyNavigation.tab: field1
        onClicked: popup.closeAndClear()
    }
}
