import QtQuick 2.15
import QtTest 1.15
import QtAnimatedSvg 1.0
import com.backend 1.0
import "qrc:/qml/Components"
import "qrc:/qml/Components/Validity.js" as Validity
import "qrc:/qml"

// Wheel scrolling, the certificates' validity thresholds, the identity page's expiry
// warning, the animated picture's freeze token and a cut field's tool tip and copy menu.
Item {
    id: top
    width: 900
    height: 600

    // What the identity block asks of the backend.
    QtObject {
        id: backend
        property var icaoData: ({})
        signal photoLoaded(string data)
        function getPhoto() {}
    }

    ScrollHelper {
        id: scroller
        width: 300
        height: 200
        flickable: flick
        Flickable {
            id: flick
            anchors.fill: parent
            contentHeight: 2000
            Rectangle { width: 300; height: 2000; color: "#dddddd" }
        }
    }

    Component { id: icaoBlock; Icao {} }
    Component { id: bubble; ContextHelpBubble {} }

    TestCase {
        name: "ScrollHelper"
        when: windowShown

        function test_oneNotchIs120Pixels() {
            verify(!flick.interactive, "flicking is replaced by the wheel")
            flick.contentY = 0
            mouseWheel(scroller, 150, 100, 0, -120)
            compare(flick.contentY, 120)
            mouseWheel(scroller, 150, 100, 0, 120)
            compare(flick.contentY, 0)
            mouseWheel(scroller, 150, 100, 0, 120)
            compare(flick.contentY, 0, "kept at the top")
        }
        function test_steps() {
            compare(scroller.wheelStep(120, 0), 120)
            compare(scroller.wheelStep(-240, 0), -240)
            compare(scroller.wheelStep(0, -37), -37, "a trackpad scrolls by its pixel delta")
            compare(scroller.wheelStep(24, 0), 80, "a fine wheel step below 120")
        }
        function test_keptAtTheBottom() {
            flick.contentY = 1750
            mouseWheel(scroller, 150, 100, 0, -360)
            compare(flick.contentY, 1800)
        }
    }

    TestCase {
        name: "Validity"

        // A fixed "now" an hour after local midnight; dates are whole days from it.
        readonly property var now: new Date(2030, 0, 10, 1, 0)
        function day(offset) {
            var d = new Date(2030, 0, 10 + offset)
            return Qt.formatDate(d, "dd.MM.yyyy")
        }
        function test_thresholds_data() {
            return [
                {tag: "181 days", expire: 181, from: -10, state: Backend.VALID},
                {tag: "180 days", expire: 180, from: -10, state: Backend.EXP_SOON},
                {tag: "1 day", expire: 1, from: -10, state: Backend.EXP_SOON},
                {tag: "0 days", expire: 0, from: -10, state: Backend.EXPIRED},
                {tag: "yesterday", expire: -1, from: -10, state: Backend.EXPIRED},
                {tag: "from tomorrow", expire: 400, from: 1, state: Backend.VALID_FROM}
            ]
        }
        function test_thresholds(data) {
            compare(Validity.state(day(data.expire), day(data.from), now), data.state)
        }
        function test_missingAndMalformed() {
            compare(Validity.state("", "", now), Backend.EXPIRED, "no expiry date counts as expired")
            compare(Validity.state("xx.yy.zzzz", "", now), Backend.UNDEFINED_EXP)
            compare(Validity.shownDate(day(5), day(-3), now), day(5))
            compare(Validity.shownDate(day(5), day(3), now), day(3), "the start date until valid")
        }
    }

    TestCase {
        name: "ExpiryWarning"
        when: windowShown

        // A date with that many whole days left from now (today's rest not counted).
        function expiring(days) {
            var d = new Date()
            d.setDate(d.getDate() + days + 1)
            return Qt.formatDate(d, "dd.MM.yyyy")
        }
        function test_warning_data() {
            return [
                {tag: "181 days", days: 181, warn: false, text: ""},
                {tag: "30 days", days: 30, warn: true, text: "E-travik niedługo straci ważność"},
                {tag: "yesterday", days: -1, warn: true, text: "E-travik stracił ważność"},
                {tag: "none", days: null, warn: false, text: ""},
                {tag: "no such day", expire: "31.02.2031", warn: false, text: ""},
                {tag: "short MRZ", expire: "..20", warn: false, text: ""},
                {tag: "day only", expire: ".08.2031", warn: false, text: ""}
            ]
        }
        function test_warning(data) {
            var expire = data.expire !== undefined ? data.expire : data.days === null ? "" : expiring(data.days)
            var block = createTemporaryObject(icaoBlock, top, {icaoData: {"expireDate": expire, "fullName": "A B"}})
            compare(block.warn, data.warn)
            compare(block.warningText, data.text)
            if (data.warn)
                compare(block.daysLeft >= 1, data.days >= 1)
        }
    }

    Component {
        id: elided
        ElidedField { x: 20; y: 300; maxWidth: 80; fullText: "Piotr Zieliński uwierzytelnianie" }
    }
    TextInput { id: pasted; y: 400; width: 300 }

    TestCase {
        name: "ElidedField"
        when: windowShown

        // The tool tip and the menu are made when first wanted: both still show and work.
        function test_toolTipAndCopy() {
            var field = createTemporaryObject(elided, top)
            verify(field.text !== field.fullText, "cut: " + field.text)
            mouseMove(field, 10, 5)
            var tip = null
            tryVerify(function () { tip = findChild(field, "fullTextTip"); return tip !== null && tip.visible }, 3000)
            compare(tip.contentItem.text, field.fullText)
            mouseClick(field, 10, 5, Qt.RightButton)
            var menu = null
            tryVerify(function () { menu = findChild(field, "copyMenu"); return menu !== null && menu.opened })
            verify(!tip.visible, "no tool tip over the menu")
            compare(menu.itemAt(0).text, "Kopiuj")
            mouseClick(menu.itemAt(0))
            tryCompare(menu, "visible", false)
            pasted.text = ""
            pasted.paste()
            compare(pasted.text, field.fullText, "the full text copied")
        }
    }

    TestCase {
        name: "ContextHelpBubble"
        when: windowShown

        function test_defaultSentenceAndKeptInside() {
            var b = createTemporaryObject(bubble, top)
            b.showAt("", 10, 10)
            verify(b.shown)
            compare(b.shownText, "To miejsce nie zawiera jeszcze pomocy.")
            b.showAt("Pomoc", 5000, 5000)
            compare(b.shownText, "Pomoc")
            verify(b.x + b.width <= top.width && b.y + b.height <= top.height, "moved back into the window")
            b.hide()
            verify(!b.visible)
        }
    }

    TestCase {
        name: "AnimatedSvg"
        when: windowShown

        Component {
            id: svg
            AnimatedSvg { width: 100; height: 100; source: "qrc:/qml/assets/loader_light.svg" }
        }
        function test_onlyTheNewestFreezeCounts() {
            var item = createTemporaryObject(svg, top)
            verify(item.source === ":/qml/assets/loader_light.svg", "stored in the resource form: " + item.source)
            item.setDuration(600)
            verify(item.running)
            wait(300)
            item.setDuration(600)
            wait(450)
            verify(item.running, "the first freeze was superseded")
            tryCompare(item, "running", false, 2000)
        }
        function test_durationZeroResumes() {
            var item = createTemporaryObject(svg, top)
            item.stop()
            verify(!item.running)
            item.setDuration(0)
            verify(item.running)
            wait(300)
            verify(item.running, "never frozen again")
        }
        function test_stillPictureIgnoresStop() {
            var item = createTemporaryObject(svg, top, {source: "qrc:/qml/assets/error.svg"})
            item.stop()
            verify(!item.running)
            item.start()
            verify(!item.running, "a picture without animation never runs")
        }
    }
}
