import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import "Components"

// The start page: the detected readers, the information and help section with the
// system report, and the settings (theme, browser integration, remembered CAN).
Item {
    id: page
    objectName: "pageHome"
    property string flipView: "readersView"
    readonly property alias helpSection: helpSection
    readonly property alias settingsSection: settingsSection
    readonly property alias flickable: flick

    Component.onCompleted: backend.selectedReader = ""

    Connections {
        target: root
        function onTransisionFinished() { page.expandView(page.flipView) }
    }

    function expandView(view) {
        if (view === undefined)
            view = flipView
        var section = view === "helpView" ? helpSection : (view === "settingsView" ? settingsSection : null)
        if (section === null)
            return
        section.open()
        scrollAnimation.to = Math.max(0, Math.min(section.y, flick.contentHeight - flick.height + section.openHeight))
        scrollAnimation.restart()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.get.mainBackgroundColor
    }

    ScrollHelper {
        id: scroller
        anchors.fill: parent
        anchors.rightMargin: 24
        anchors.topMargin: 26
        flickable: flick

        Flickable {
            id: flick
            anchors.fill: parent
            contentHeight: footer.y + footer.height
            clip: true
            ScrollBar.vertical: ScrollBarCustom {
                makeVisible: column.height + footer.height > flick.height
            }
            NumberAnimation {
                id: scrollAnimation
                target: flick
                property: "contentY"
                duration: 200
            }

            Column {
                id: column
                width: flick.width - 38
                spacing: 20

                PageReaders {
                    width: parent.width
                }

                HomeSection {
                    id: helpSection
                    objectName: "helpSection"
                    width: parent.width - 8
                    title: qsTr("Informacje i pomoc")
                    helpText: qsTr("W tej sekcji znajdują się informacje o aplikacji oraz pomoc.")
                    openHeight: 150 + (content ? content.reportHeight : 0)
                    onAboutToOpen: backend.loadSysInfo()

                    body: Component {
                        Item {
                            readonly property real reportHeight: sysInfo.height
                            Text {
                                x: 24
                                y: 60
                                text: qsTr("Umowa licencyjna")
                                font.family: "Poppins"
                                font.pixelSize: 14
                                font.underline: true
                                color: Theme.get.pageHelpText2Color
                                MouseArea {
                                    anchors.fill: parent
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: Qt.openUrlExternally(backend.licensePath())
                                }
                            }
                            Text {
                                x: 24
                                y: 93
                                text: qsTr("Historia zmian")
                                font.family: "Poppins"
                                font.pixelSize: 14
                                font.underline: true
                                color: Theme.get.pageHelpText2Color
                                MouseArea {
                                    anchors.fill: parent
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: Qt.openUrlExternally(backend.changelogPath())
                                }
                            }
                            SystemInfo {
                                id: sysInfo
                                y: 150
                                width: parent.width
                            }

                        }
                    }
                }

                HomeSection {
                    id: settingsSection
                    objectName: "settingsSection"
                    width: parent.width - 8
                    title: qsTr("Ustawienia")
                    helpText: qsTr("W tej sekcji znajdują się ustawienia aplikacji.")
                    openHeight: 385 + 35 * Math.max(1, backend.appsToIntegrate.length) + (backend.settingsKept ? 0 : 45)
                    onAboutToOpen: backend.loadSettingsBox()

                    body: Component {
                        Item {
                            Column {
                                y: 52 + 25
                                width: parent.width
                                spacing: 0

                                // Settings kept in memory only (no home, or no settings file to be had): said where
                                // they are set.
                                Text {
                                    objectName: "settingsNotKept"
                                    visible: !backend.settingsKept
                                    x: 10
                                    width: parent.width - 20
                                    height: visible ? implicitHeight + 25 : 0
                                    wrapMode: Text.WordWrap
                                    text: backend.settingsShared
                                          ? qsTr("Ustawienia nie są zapisywane na dysku: obowiązują do końca tej sesji.")
                                          : qsTr("Ustawienia nie są zapisywane na dysku: obowiązują do zamknięcia programu.")
                                    font.family: "Poppins SemiBold"
                                    font.pixelSize: 12
                                    color: Theme.get.pageSettingsTextColor
                                }

                                // Colour theme.
                                Item {
                                    width: parent.width
                                    height: 160
                                    Row {
                                        x: 10
                                        spacing: 10
                                        Text {
                                            text: qsTr("Zmiana opcji wyświetlania")
                                            font.family: "Poppins SemiBold"
                                            font.pixelSize: 12
                                            color: Theme.get.pageSettingsTextColor
                                        }
                                        ContextHelp {
                                            helpText: qsTr("W tej sekcji znajduje się zmiana motywu aplikacji.")
                                        }
                                    }
                                    Row {
                                        x: 22
                                        y: 40
                                        spacing: 64
                                        Repeater {
                                            model: [
                                                {"icon": "iconDefault", "label": qsTr("Widok domyślny"), "theme": "light"},
                                                {"icon": "iconHContrast", "label": qsTr("Wysoki kontrast"), "theme": "highContrast"},
                                                {"icon": "iconDark", "label": qsTr("Wersja ciemna"), "theme": "dark"}
                                            ]
                                            delegate: Item {
                                                objectName: "homeTheme_" + modelData.theme
                                                width: 100
                                                height: 85
                                                function choose() {
                                                    if (modelData.theme === Theme.name)
                                                        return
                                                    Theme.change(modelData.theme)
                                                    backend.updateCANwindowTheme()
                                                }
                                                MouseArea {
                                                    anchors.fill: parent
                                                    cursorShape: Qt.PointingHandCursor
                                                    onClicked: parent.choose()
                                                }
                                                RoundButton {
                                                    id: themeButton
                                                    anchors.horizontalCenter: parent.horizontalCenter
                                                    icon: modelData.icon
                                                    buttonType: "homePageBtn"
                                                    isSelected: Theme.name === modelData.theme
                                                    onClicked: parent.choose()
                                                }
                                                Text {
                                                    anchors.top: themeButton.bottom
                                                    anchors.topMargin: 20
                                                    anchors.horizontalCenter: parent.horizontalCenter
                                                    text: modelData.label
                                                    font.family: "Poppins"
                                                    font.pixelSize: 12
                                                    color: Theme.get.pageSettingsTextColor
                                                }
                                            }
                                        }
                                    }
                                    Rectangle {
                                        anchors.bottom: parent.bottom
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        width: parent.width - 20
                                        height: 1
                                        color: Theme.get.pageKelvanorHTopLineColor
                                    }
                                }

                                // Browser integration.
                                Item {
                                    width: parent.width
                                    height: 60 + browsers.height
                                    Row {
                                        x: 10
                                        y: 20
                                        spacing: 10
                                        Text {
                                            text: qsTr("Integracja z przeglądarkami")
                                            font.family: "Poppins SemiBold"
                                            font.pixelSize: 12
                                            color: Theme.get.pageSettingsTextColor
                                        }
                                        ContextHelp {
                                            helpText: qsTr("W tej sekcji znajdują się ustawienia integracji aplikacji z przeglądarkami.")
                                        }
                                    }
                                    Column {
                                        id: browsers
                                        x: 22
                                        y: 50
                                        spacing: 15
                                        Text {
                                            visible: backend.appsToIntegrate.length === 0
                                            text: qsTr("Brak przeglądarek do zintegrowania")
                                            font.family: "Poppins"
                                            font.pixelSize: 12
                                            color: Theme.get.pageSettingsTextColor
                                        }
                                        Repeater {
                                            model: backend.appsToIntegrate
                                            delegate: MyCheckBox {
                                                id: browserBox
                                                objectName: "browserBox_" + modelData.browser
                                                desc: qsTr("Przeglądarka %1").arg(modelData.browser)
                                                checked: modelData.checked
                                                onClicked: backend.browserIntegration(modelData.browser, checked)
                                                // What the browser's profiles hold after an attempt, not the click.
                                                Connections {
                                                    target: backend
                                                    function onAppsToIntegrateChanged() {
                                                        var apps = backend.appsToIntegrate
                                                        for (var i = 0; i < apps.length; ++i)
                                                            if (apps[i].browser === modelData.browser)
                                                                browserBox.checked = apps[i].checked
                                                    }
                                                }
                                            }
                                        }
                                    }
                                    Rectangle {
                                        anchors.bottom: parent.bottom
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        width: parent.width - 20
                                        height: 1
                                        color: Theme.get.pageKelvanorHTopLineColor
                                    }
                                }

                                // The remembered CAN.
                                Row {
                                    x: 22
                                    topPadding: 20
                                    spacing: 10
                                    MyCheckBox {
                                        objectName: "saveCanBox"
                                        desc: qsTr("Zapamiętaj numer CAN na tym komputerze")
                                        checked: backend.saveCan
                                        onClicked: backend.changeSaveCan(checked)
                                    }
                                    ContextHelp {
                                        helpText: qsTr("Zaznaczenie tej opcji sprawi zapamiętanie numeru CAN i automatyczne uzupełnianie przy kolejnym połączeniu karty.")
                                    }
                                }
                            }

                        }
                    }
                }

                Item {
                    width: 1
                    height: 20
                }
            }
            BottomFooter {
                id: footer
                y: Math.max(column.height, flick.height - height)
                width: column.width + 8
            }
        }
    }
}
