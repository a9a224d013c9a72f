import QtQuick 2.15
import com.backend 1.0
import Style 1.0

// The own-card page's PUK action: "Zmień PUK", or "Aktywuj kartę" on a card whose
// PUK is still to be set with the activation code.
Item {
    id: button
    property string cont: "null"
    property int pukStatus: Backend.UNDEFINED_STATE
    property bool activationErrorFlag: false
    property bool shown: false

    readonly property bool notActivated: pukStatus === Backend.NOT_ACTIVE || pukStatus === Backend.BLOCKED_INIT_PIN
    visible: shown
    width: row.width
    height: 28

    function popupParams(type, title, description, extra) {
        var params = {"msgType": type, "title": title, "description": description || "", "r_btnText": "OK"}
        for (var key in extra)
            params[key] = extra[key]
        return params
    }
    function info(type, title, description, extra) {
        popup.load(476, 293, "Components/InfoPopup.qml", popupParams(type, title, description, extra))
    }
    // The pop-up of an operation's end: a card taken out meanwhile is told after it.
    function resultPopup(type, title, description, extra) {
        popup.showResult(popupParams(type, title, description, extra))
    }
    function back(form, params) {
        return {"r_btnText": qsTr("Wróć"), "r_btnPath": form, "params": params}
    }

    function refresh() {
        pukStatus = cont === "null" ? Backend.UNDEFINED_STATE : backend.getPinStatus(cont)
    }

    function click() {
        sideMenu.collapse()
        popup.showLoader(476, 399)
        if (activationErrorFlag) {
            info("warning", qsTr("Karta nie została prawidłowo aktywowana.<br>Jeden z kodów PIN został nadany przed kodem PUK.<br>Skontaktuj się z wystawcą karty."))
            return
        }
        refresh()
        if (pukStatus === Backend.BLOCKED)
            info("warning", qsTr("Kod PUK jest zablokowany."), qsTr("Funkcjonalność karty jest ograniczona – rozważ jej wymianę."))
        else if (pukStatus === Backend.BLOCKED_INIT_PIN)
            info("error", qsTr("Nie można wykonać operacji nadania PUK."),
                 qsTr("Kod aktywacyjny karty został zablokowany i nie można go użyć do nadania PUK. Funkcjonalność karty została ograniczona – rozważ jej wymianę."))
        else if (pukStatus === Backend.NOT_ACTIVE)
            popup.load(476, 399, "Components/ChangePin/PukSet.qml", {"cont": cont, "pukState": pukStatus})
        else if (pukStatus === Backend.ACTIVE)
            popup.load(476, 399, "Components/ChangePin/PukChange.qml", {"cont": cont})
        else
            console.log("PUK status: " + pukStatus + " | unknown status")
    }

    function showResult(operation, result) {
        var s = pukStatus
        var wrong = result === Backend.WRONG_PIN || result === Backend.WRONG_PIN_LENGTH
        var canceled = result === Backend.OPERATION_CANCELED || result === Backend.OPERATION_CORRUPTED
        var blockedText = qsTr("Funkcjonalność karty została ograniczona – rozważ jej wymianę.")
        if (operation === Backend.CHANGE_PIN) {
            var changeForm = back("Components/ChangePin/PukChange.qml", {"cont": cont})
            if (result === Backend.SUCCESS)
                resultPopup("success", qsTr("PUK został zmieniony."))
            else if (s === Backend.BLOCKED) {
                resultPopup("error", qsTr("Kod PUK został zablokowany."), blockedText)
                backend.refreshPinStatus()
            } else if (s === Backend.ACTIVE && canceled)
                resultPopup("info", qsTr("Zmiana kodu PUK anulowana."), "", changeForm)
            else if (s === Backend.ACTIVE && wrong)
                resultPopup("warning", qsTr("Nieudana zmiana kodu PUK."),
                            qsTr("Błędnie podano <b>Aktualny PUK</b>.<br>Pozostało prób: %1").arg(backend.getTriesLeft(cont)),
                            changeForm)
            else if (s === Backend.ACTIVE && result === Backend.PIN_ALREADY_USED_BEFORE)
                resultPopup("info", qsTr("Nieudana zmiana kodu PUK."), qsTr("Nowy PUK musi się różnić od poprzedniego."), changeForm)
            else
                generic()
        } else if (operation === Backend.SET_PIN) {
            var setForm = back("Components/ChangePin/PukSet.qml", {"cont": cont, "pukState": s})
            if (result === Backend.SUCCESS) {
                resultPopup("success", qsTr("PUK został nadany."),
                            qsTr("Od teraz masz możliwość nadania pinów do każdego z kontenerów na karcie."))
                backend.refreshPinStatus()
            } else if (s === Backend.BLOCKED) {
                resultPopup("error", qsTr("Kod PUK został zablokowany."), blockedText)
                backend.refreshPinStatus()
            } else if (s === Backend.BLOCKED_INIT_PIN) {
                resultPopup("error", qsTr("Nieudane nadanie PUK. Zablokowano kod aktywacyjny."),
                            qsTr("Kod aktywacyjny karty został zablokowany i nie można go użyć do nadania PUK. Funkcjonalność karty została ograniczona – rozważ jej wymianę."))
                backend.refreshPinStatus()
            } else if (canceled)
                resultPopup("info", qsTr("Nadanie kodu PUK anulowane."), "", setForm)
            else if (wrong)
                resultPopup("warning", qsTr("Nieudane nadanie kodu PUK."),
                            qsTr("Błędnie podano <b>kod aktywacyjny</b>.<br>Pozostało prób: %1").arg(backend.getTriesLeft(cont)),
                            setForm)
            else
                generic()
        } else {
            generic()
        }
    }
    function generic() {
        resultPopup("error", qsTr("Błąd komunikacji z kartą."),
                    qsTr("Spróbuj ponowić operację. Jeśli problem się powtórzy, wczytaj kartę jeszcze raz lub zrestartuj aplikację."))
    }

    Connections {
        target: backend
        function onResultInfo(container, operation, result) {
            if (container !== button.cont)
                return
            console.log("received signal onResultInfo, container: " + container + " " + operation + " " + result)
            button.refresh()
            button.showResult(operation, result)
        }
        function onActivationError() { button.activationErrorFlag = true }
        function onRefreshPukStatus() { button.refresh() }
    }

    Component.onCompleted: {
        refresh()
        shown = pukStatus !== Backend.NO_PASS && pukStatus !== Backend.UNDEFINED_STATE
    }

    Row {
        id: row
        spacing: 10
        Rectangle {
            objectName: "cardNotActivatedBadge"
            visible: button.notActivated
            anchors.verticalCenter: parent.verticalCenter
            height: 20
            radius: 14
            width: badgeText.implicitWidth + 20
            color: Theme.get.unactiveatedCardInfo
            Text {
                id: badgeText
                anchors.centerIn: parent
                text: qsTr("Karta niaktywowana")
                font.family: "Poppins"
                font.pixelSize: 11
                color: Theme.get.unactiveatedCardInfoTxt
            }
        }
        Text {
            objectName: "pukLink"
            anchors.verticalCenter: parent.verticalCenter
            text: button.notActivated ? qsTr("Aktywuj kartę") : qsTr("Zmień PUK")
            font.family: "Poppins SemiBold"
            font.pixelSize: 17
            color: button.pukStatus === Backend.BLOCKED || button.pukStatus === Backend.BLOCKED_INIT_PIN
                   ? Theme.get.pukButtonInactive : Theme.get.pukButtonActive
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: button.click()
            }
        }
    }
}
