import QtQuick 2.15
import QtAnimatedSvg 1.0
import Style 1.0

// The collapsible side menu: the animated logo and the application name, the
// detected cards and the theme, settings and help buttons.
Item {
    id: menu
    objectName: "sideMenu"
    readonly property bool expanded: state === "menuExpanded"
    state: "menuCramped"
    width: 80

    states: [
        State { name: "menuCramped"; PropertyChanges { target: menu; width: 80 } },
        State { name: "menuExpanded"; PropertyChanges { target: menu; width: 348 } }
    ]
    transitions: Transition { NumberAnimation { property: "width"; duration: 200 } }

    function expand() { state = "menuExpanded" }
    function collapse() { if (expanded) state = "menuCramped" }
    function toggle() { state = expanded ? "menuCramped" : "menuExpanded" }
    function startAnimation() {
        logo.duration = 3000
        logo.big = true
    }
    function stopAnimation() {
        logo.big = false
        logo.stop()
    }
    function goHome() {
        startAnimation()
        root.loadPageHome()
        collapse()
    }

    Shadow {
        target: panel
        blur: 10
        color: Theme.get.sideMenuShadowColor
        opacity: 0.1
    }
    Rectangle {
        id: panel
        anchors.fill: parent
        color: Theme.get.sideMenuColor
    }

    AnimatedSvg {
        id: logo
        objectName: "sideMenuLogo"
        property bool big: false
        x: big ? 19 : 24
        y: big ? 19 : 24
        width: big ? 44 : 34
        height: width
        duration: 3000
        source: Theme.name === "highContrast" ? "qrc:/qml/assets/logo_highContrast.svg" : Theme.asset("loader_")
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: menu.goHome()
        }
    }
    Item {
        x: 24 + 34 + 15
        y: 24
        height: 34
        width: menu.expanded ? 270 : 0
        clip: true
        Behavior on width { NumberAnimation { duration: 200 } }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: backend.appName()
            font.family: "Poppins Medium"
            font.pixelSize: 21
            font.letterSpacing: 1
            color: Theme.get.logoAppNameTextColor
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: menu.goHome()
        }
    }

    SideMenuCards {
        id: cards
        x: 8
        anchors.top: logo.bottom
        anchors.topMargin: 25
        anchors.bottom: buttons.top
        anchors.bottomMargin: 30
        width: menu.expanded ? 332 : 92
        Behavior on width { NumberAnimation { duration: 200 } }
        menuExpanded: menu.expanded
    }

    SideMenuButtons {
        id: buttons
        anchors.bottom: parent.bottom
        width: parent.width
        menu: menu
    }
}
