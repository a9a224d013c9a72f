import QtQuick 2.15
import QtTest 1.15
import "qrc:/qml/Components"
import "qrc:/qml"

// Texts from a card, a certificate or a reader are shown as plain text: markup in them
// (an image on a local listener, bold) is never rendered, so nothing is fetched.
Item {
    id: top
    width: 900
    height: 600

    Component { id: field; ElidedField { maxWidth: 120 } }
    Component { id: readerTile; PageReadersItem {} }
    Component { id: identityRow; IcaoRow {} }
    // The control: a text that is meant as markup fetches its image.
    Component { id: richText; Text { textFormat: Text.RichText } }

    TestCase {
        name: "CardTextsAsPlainText"
        when: windowShown

        function markup(tag) {
            return "<img src=\"http://127.0.0.1:" + markupListener.port + "/" + tag + "\"><b>Kowalski</b> " +
                   "CN=Jan Kowalski, O=Przykładowa Organizacja, C=PL"
        }

        function test_markupIsNeitherFetchedNorRendered() {
            const cases = [
                { name: "subject", make: function(t) { return field.createObject(top, { fullText: t }) }, shown: "text" },
                { name: "issuer", make: function(t) { return field.createObject(top, { fullText: t, y: 50 }) }, shown: "text" },
                { name: "reader", make: function(t) { return readerTile.createObject(top, { readerName: t, shownName: t, y: 100 }) } },
                { name: "identity", make: function(t) { return identityRow.createObject(top, { label: "Nazwisko", value: t, y: 300 }) } },
            ]
            const made = []
            for (let i = 0; i < cases.length; ++i) {
                const item = cases[i].make(markup(cases[i].name))
                verify(item, cases[i].name)
                made.push(item)
                if (cases[i].shown)
                    verify(item.text.indexOf("<img") === 0, cases[i].name + ": the text as written")
                mouseMove(item, 5, 5)
            }
            // Each tool tip's time to show passes while the control's image is fetched.
            wait(600)
            const control = richText.createObject(top, { text: markup("control"), y: 400 })
            tryVerify(function() { return markupListener.paths.indexOf("/control") >= 0 }, 10000,
                      "the control's image is fetched")
            compare(markupListener.paths.filter(function(p) { return p !== "/control" }), [],
                    "nothing but the control was fetched")
            control.destroy()
            for (let j = 0; j < made.length; ++j) made[j].destroy()
        }
    }
}
