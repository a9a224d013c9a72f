import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtAnimatedSvg 1.0
import Pictures 1.0
import com.backend 1.0
import Style 1.0
import "Components"

// The manager's only window: its own title bar, the side menu of detected cards,
// the page stack (home page and card pages), the card-reading overlay and the one
// pop-up host.
Window {
    id: root
    width: 1026
    height: 622
    minimumWidth: 1026
    minimumHeight: 622
    visible: true
    flags: Qt.Window | Qt.WindowMinMaxButtonsHint | Qt.CustomizeWindowHint | Qt.FramelessWindowHint
    color: Theme.get.mainBackgroundColor
    title: backend.appName()

    // Without a session bus no monitor tells the readers: they are looked at again as the
    // user comes back to the window.
    onActiveChanged: if (active) backend.refreshReaders()

    readonly property alias backendObject: backend
    readonly property alias pageStack: stackView
    property string startAppView: typeof startView === "undefined" ? "" : startView
    property string stackPage: ""
    property string pageName: ""
    readonly property bool homeShown: stackView.currentItem !== null && stackView.currentItem.objectName === "pageHome"
    signal transisionFinished
    // The card went while the result of its operation was shown: told once that is left.
    property bool cardGoneUntold: false

    Backend {
        id: backend
        objectName: "backend"
        // Relays between the PIN and PUK buttons of a card page.
        signal activationError
        signal refreshPukStatus
        signal refreshPinStatus

        onResultInfo: {}
        onCertsChanged: root.showLoadedPage()
        onUpdateSystemInfo: {}
        onShowInfoCardNotActivated: root.raiseWindow()
        onCardDisconnected: {
            // The result of a card operation shown now is read first.
            if (popup.holdsResult)
                root.cardGoneUntold = true
            else
                root.cardGone()
        }
        onCardReadError: {
            if (loaderImg.visible && loaderImg.operationType === "cardReading") {
                root.hideOverlay()
                root.infoPopup(qsTr("Błąd komunikacji z kartą."), qsTr("Umieść ponownie kartę w czytniku."), "info")
                sideMenu.collapse()
                root.loadPageHome()
            }
        }
        onCanRequired: {
            if (loaderImg.visible && loaderImg.operationType === "cardReading") {
                root.hideOverlay()
                root.infoPopup(qsTr("Karta wymaga numeru CAN."),
                               qsTr("Wpisz numer CAN karty w oknie, które się otworzyło. Gdy karta zostanie odczytana, wybierz ją ponownie."),
                               "info")
                sideMenu.collapse()
                root.loadPageHome()
            }
        }
        onIntegrationResult: root.infoPopup(qsTr("Integracja z przeglądarkami"), text, "info")
        onShowWnd: root.raiseWindow()
        onShowSettingsPage: {
            root.raiseWindow()
            root.loadPageHome(false, "settingsView")
        }
    }

    Connections {
        target: Theme
        function onSetTheme(theme) { backend.setTheme(theme) }
    }

    Connections {
        target: popup
        function onResultLeft() {
            if (!root.cardGoneUntold)
                return
            root.cardGoneUntold = false
            root.cardGone()
        }
    }

    function cardGone() {
        if (!root.homeShown || loaderImg.visible) {
            root.hideOverlay()
            root.infoPopup(qsTr("Brak połączenia z kartą."),
                           qsTr("Sprawdź, czy karta znajduje się w podłączonym czytniku."), "info")
            sideMenu.collapse()
            root.loadPageHome()
        }
    }

    function raiseWindow() {
        root.flags = root.flags | Qt.WindowStaysOnTopHint
        root.showNormal()
        root.raise()
        root.requestActivate()
        root.flags = root.flags & ~Qt.WindowStaysOnTopHint
    }

    function infoPopup(title, description, type) {
        popup.load(476, 293, "Components/InfoPopup.qml",
                   {"title": title, "description": description, "msgType": type, "r_btnText": "OK"})
    }

    function hideOverlay() {
        loaderImg.operationType = ""
        loaderImg.visible = false
    }

    // The page file of a card type: "Page" + its first letter upper-cased + the rest up to "_".
    function pageFile(cardType) {
        var head = cardType.split("_")[0]
        return "Page" + head.charAt(0).toUpperCase() + head.slice(1) + ".qml"
    }

    function replacePage(file, properties) {
        var component = Qt.createComponent(file)
        if (component.status !== Component.Ready) {
            console.warn("loadPage: no page " + file + ": " + component.errorString())
            return false
        }
        stackView.replace(component, properties)
        return true
    }

    function loadPageHome(reload, showView) {
        if (reload === undefined)
            reload = true
        if (showView === undefined)
            showView = ""
        if (startAppView !== "") {
            showView = startAppView
            startAppView = ""
        }
        if (stackView.currentItem === null || !homeShown || reload)
            loadPage("PageHome.qml", "pageHome", "", showView)
        if (homeShown)
            stackView.currentItem.expandView(showView)
    }

    function loadPage(file, name, readerName, view) {
        if (readerName === undefined)
            readerName = ""
        if (view === undefined)
            view = "readersView"
        console.log("loadPage: " + file + " " + name + " " + readerName)
        if (name === "unknown") {
            infoPopup(qsTr("Karta nieznana"), qsTr("Nie można wczytać karty: karta nieznana"), "warning")
            return
        }
        if (name === "pageHome")
            sideMenu.startAnimation()
        else
            sideMenu.stopAnimation()
        if (readerName === "") {
            backend.selectedReader = ""
            replacePage(file, {"objectName": name, "flipView": view})
        } else if (readerName !== backend.selectedReader) {
            backend.selectedReader = readerName
            stackPage = file
            pageName = name
            loaderImg.operationType = "cardReading"
            loaderImg.visible = true
            backend.loadCerts()
        } else if (stackPage === "") {
            // The card already shown: read again, as the refresh action does.
            reloadCard(file, name)
        }
        // else: this card is being read; the read ends the overlays.
    }

    // The shown card read anew from the card (certificates written to it since show),
    // its page built again; the overlay ends with the read or its error.
    function reloadCard(file, name) {
        if (backend.selectedReader === "" || stackPage !== "")
            return
        stackPage = file
        pageName = name
        loaderImg.operationType = "cardReading"
        loaderImg.visible = true
        backend.reloadCard()
    }
    function reloadShownCard() {
        var page = stackView.currentItem
        if (page !== null && !homeShown)
            reloadCard(pageFile(page.objectName), page.objectName)
    }

    function showLoadedPage() {
        if (stackPage === "")
            return
        var file = stackPage
        stackPage = ""
        if (popup.loaderVisible)
            popup.closeAndClear()
        replacePage(file, {"objectName": pageName, "cardType": pageName})
        hideOverlay()
    }

    Item {
        id: mainView
        anchors.fill: parent

        // The window's colour inside the view too: a picture of the view (BlurredView) has it.
        Rectangle {
            anchors.fill: parent
            color: root.color
        }

        StackView {
            id: stackView
            objectName: "stackView"
            anchors.fill: parent
            anchors.topMargin: 50
            anchors.leftMargin: 130
            onBusyChanged: if (!busy) root.transisionFinished()
            Component.onCompleted: root.loadPageHome()
        }

        // The application name over the home page.
        Item {
            visible: root.homeShown
            x: 110
            y: 25
            width: parent.width - x - 66
            height: 30
            Text {
                id: homeName
                text: backend.appName()
                font.family: "Poppins Medium"
                font.pixelSize: 21
                font.letterSpacing: 1
                color: Theme.get.logoAppNameTextColor
                transformOrigin: Item.Left
                scale: parent.visible ? 1 : 0.5
                Behavior on scale { NumberAnimation { duration: 300 } }
            }
            Rectangle {
                anchors.top: homeName.bottom
                anchors.topMargin: 6
                width: parent.width
                height: 1
                color: Theme.get.pageKelvanorHBottomLineColor
            }
        }

        WindowHeader {
            id: header
            x: sideMenu.width
            width: parent.width - sideMenu.width
            window: root
        }

        // A click outside the expanded side menu collapses it.
        MouseArea {
            anchors.fill: parent
            visible: sideMenu.expanded
            onClicked: sideMenu.collapse()
        }

        SideMenu {
            id: sideMenu
            height: parent.height
        }
    }

    Rectangle {
        id: loaderImg
        objectName: "loaderImg"
        property string operationType: ""
        anchors.fill: parent
        visible: false
        color: Theme.get.mainLoaderBackgroundColor
        BlurredView {
            anchors.fill: parent
            source: mainView
            radius: 45
            opacity: 0.5
        }
        AnimatedSvg {
            anchors.centerIn: parent
            width: 100
            height: 100
            source: Theme.asset("loader_")
        }
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: wheel.accepted = true
        }
    }

    CustomPopup {
        id: popup
        objectName: "popup"
        parent: mainView
        blurSource: mainView
    }

    ContextHelpBubble {
        id: helpBubble
        parent: root.contentItem
    }
}
