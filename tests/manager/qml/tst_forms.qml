import QtQuick 2.15
import QtTest 1.15
import "qrc:/qml/Components/ChangePin"

// The PIN fields' length hints and digit filter, and the form's checks on accept.
Item {
    id: top
    width: 600
    height: 500

    // What the forms ask of the pop-up host.
    QtObject {
        id: popup
        property string popupTitle: ""
        property real titleRight: 100
        property int loaders: 0
        function showLoader() { loaders++ }
        function closeAndClear() {}
    }

    Component { id: inputPin; InputPin {} }
    Component { id: formPin; FormPin {} }

    TestCase {
        name: "InputPin"
        when: windowShown

        function test_hints_data() {
            return [
                {tag: "6 digits", length: Qt.size(6, 6), hint: "Podaj 6 cyfr"},
                {tag: "4 to 8", length: Qt.size(4, 8), hint: "Podaj od 4 do 8 cyfr."},
                {tag: "4 digits", length: Qt.size(4, 4), hint: "Podaj 4 cyfry"},
                {tag: "5 digits", length: Qt.size(5, 5), hint: "Podaj 5 cyfr"}
            ]
        }
        function test_hints(data) {
            var field = createTemporaryObject(inputPin, top, {length: data.length})
            compare(field.tips, data.hint)
            field.pass = "12"
            verify(!field.isValid)
            compare(field.tips, data.hint)
            verify(field.wasEdit)
            field.pass = "1234567890".slice(0, data.length.width)
            verify(field.isValid)
            compare(field.tips, "")
        }

        function test_digitsOnly() {
            var field = createTemporaryObject(inputPin, top, {length: Qt.size(4, 8)})
            field.forceActiveFocus()
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_1)
            keyClick(Qt.Key_Minus)
            keyClick(Qt.Key_2)
            compare(field.pass, "12")
            for (var i = 0; i < 10; ++i)
                keyClick(Qt.Key_9)
            compare(field.pass.length, 8, "at most the maximum length")
        }
    }

    TestCase {
        name: "FormPin"
        when: windowShown

        function test_validate_data() {
            return [
                {tag: "all valid", first: "1234", second: "5678", third: "5678", ok: true, focus: ""},
                {tag: "first empty", first: "", second: "5678", third: "5678", ok: false, focus: "field1"},
                {tag: "first short", first: "12", second: "5678", third: "5678", ok: false, focus: "field1"},
                {tag: "new short", first: "1234", second: "56", third: "56", ok: false, focus: "field2"},
                {tag: "repeat empty", first: "1234", second: "5678", third: "", ok: false, focus: "field3"},
                {tag: "new differ", first: "1234", second: "5678", third: "5679", ok: false, focus: "field2"},
                {tag: "longest", first: "12345678", second: "87654321", third: "87654321", ok: true, focus: ""}
            ]
        }
        function test_validate(data) {
            var sent = []
            popup.loaders = 0
            var form = createTemporaryObject(formPin, top, {
                length1: Qt.size(4, 8), length2: Qt.size(4, 8), length3: Qt.size(4, 8),
                submit: function (a, b) { sent.push(a, b) }
            })
            form.field1.pass = data.first
            form.field2.pass = data.second
            form.field3.pass = data.third
            compare(form.validate(), data.ok)
            compare(form.warningVisible, !data.ok)
            if (data.ok) {
                compare(sent, [data.first, data.third])
                compare(popup.loaders, 1, "the spinner replaces the form")
            } else {
                compare(sent.length, 0)
                verify(form[data.focus].activeFocus, data.focus + " has the focus")
            }
        }

        function test_mismatchShownWhileTyping() {
            var form = createTemporaryObject(formPin, top, {length2: Qt.size(4, 8), length3: Qt.size(4, 8)})
            form.field2.pass = "1111"
            form.field3.pass = "2222"
            compare(form.field2.tips, "Podane kody różnią się")
            compare(form.field3.tips, "Podane kody różnią się")
            form.field3.pass = "1111"
            compare(form.field2.tips, "")
            compare(form.field3.tips, "")
        }
    }
}
