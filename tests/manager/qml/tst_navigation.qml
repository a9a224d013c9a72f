import QtQuick 2.15
import QtTest 1.15
import Style 1.0

// The window's page navigation on scripted cards: the home page at start, a card
// page after its certificates are read, home again, the settings view, an unknown card.
Item {
    id: top

    TestCase {
        name: "Navigation"
        when: windowShown
        property var win: null

        function initTestCase() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            win = component.createObject(null)
            verify(win)
            tryCompare(win.pageStack, "busy", false)
            compare(win.pageStack.currentItem.objectName, "pageHome")
            uiRig.report(win.backendObject, uiRig.readers(["KELVANOR_TOVU", "TRAVIK"]))
            tryCompare(win.backendObject.readers, "length", 2)
        }
        function cleanupTestCase() {
            win.destroy()
        }

        function test_1_cardPageAndBack() {
            win.loadPage(win.pageFile("kelvanor_tovu"), "kelvanor_tovu", "KELVANOR_TOVU reader")
            compare(win.backendObject.selectedReader, "KELVANOR_TOVU reader")
            tryCompare(win.pageStack, "busy", false)
            tryVerify(function () { return win.pageStack.currentItem.objectName === "kelvanor_tovu" }, 10000)
            compare(win.pageStack.currentItem.cardType, "kelvanor_tovu")
            win.loadPage(win.pageFile("kelvanor_tovu"), "kelvanor_tovu", "KELVANOR_TOVU reader")
            compare(win.pageStack.currentItem.objectName, "kelvanor_tovu", "the open card again does nothing")
            win.loadPageHome()
            tryVerify(function () { return win.pageStack.currentItem.objectName === "pageHome" })
            compare(win.backendObject.selectedReader, "")
        }
        function test_2_identityPage() {
            compare(win.pageFile("travik"), "PageTravik.qml")
            compare(win.pageFile("kelvanor_sarv_ii"), "PageKelvanor.qml")
            win.loadPage("PageTravik.qml", "travik", "TRAVIK reader")
            tryVerify(function () { return win.pageStack.currentItem.objectName === "travik" }, 10000)
            win.loadPageHome()
            tryVerify(function () { return win.pageStack.currentItem.objectName === "pageHome" })
        }
        function test_3_settingsView() {
            tryCompare(win.pageStack, "busy", false)
            win.loadPageHome(false, "settingsView")
            var home = win.pageStack.currentItem
            tryCompare(home.settingsSection, "opened", true)
            compare(home.helpSection.opened, false)
        }
        function test_5_themeStoredAndUnknownNames() {
            Theme.change("dark")
            compare(Theme.name, "dark")
            compare(String(Theme.get.mainBackgroundColor), "#222222")
            compare(win.backendObject.getTheme(), "dark", "the choice is stored through the backend")
            Theme.load("sepia")
            compare(Theme.name, "light", "an unknown theme loads the light one")
            compare(String(Theme.get.mainBackgroundColor), "#f6f6f6")
            compare(win.backendObject.getTheme(), "light")
        }
        function test_4_unknownCard() {
            var before = win.pageStack.currentItem
            win.loadPage("PageUnknown.qml", "unknown", "X")
            compare(win.pageStack.currentItem, before)
            compare(win.backendObject.selectedReader, "")
        }
    }
}
