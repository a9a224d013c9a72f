import QtQuick 2.15
import com.backend 1.0
import Style 1.0

// A container's PIN action: its state from the backend decides the text ("Zmień
// PIN", "Nadaj PIN", "Odblokuj PIN"), the form a click opens and the pop-up that
// shows the end of the operation. On newer own cards it also guides the activation.
Item {
    id: button
    property string cont: "null"
    property int pinStatus: Backend.UNDEFINED_STATE
    property bool activationErrorFlag: false
    property bool activationRequired: false
    property bool shown: false
    signal refreshPukStatus

    readonly property string linkText: {
        switch (pinStatus) {
        case Backend.NOT_ACTIVE:
        case Backend.NOT_ACTIVE_PUK:
        case Backend.BLOCKED_INIT_PIN:
        case Backend.ACTIVATION_ERROR:
            return qsTr("Nadaj PIN")
        case Backend.ACTIVE:
            return qsTr("Zmień PIN")
        case Backend.BLOCKED:
        case Backend.BLOCKED_PIN_PUK:
            return qsTr("Odblokuj PIN")
        }
        return ""
    }
    readonly property bool greyed: pinStatus === Backend.BLOCKED_PIN_PUK
        || (activationRequired && (pinStatus === Backend.NOT_ACTIVE_PUK || pinStatus === Backend.BLOCKED_INIT_PIN
                                   || pinStatus === Backend.ACTIVATION_ERROR))
    readonly property bool badgeShown: linkText === qsTr("Nadaj PIN") && !greyed && visible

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
        pinStatus = cont === "null" ? Backend.UNDEFINED_STATE : backend.getPinStatus(cont)
        return activationRequired ? activationCheck() : true
    }

    function activationCheck() {
        if (activationErrorFlag || pinStatus === Backend.ACTIVATION_ERROR) {
            activationErrorFlag = true
            info("warning", qsTr("Karta aktywowana nieprawidłowo."),
                 qsTr("Karta nie została prawidłowo aktywowana. Jeden z kodów PIN został nadany przed kodem PUK.<br>Skontaktuj się z wystawcą karty."))
            return false
        }
        if (pinStatus === Backend.NOT_ACTIVE_PUK) {
            info("info", qsTr("Karta nie została aktywowana."),
                 qsTr("Karta nie została jeszcze aktywowana i nie nadano jej kodu PUK.<br>W tym celu użyj przycisku \"Aktywuj kartę\"."))
            return false
        }
        return true
    }

    function missingPinHint() {
        if (pinStatus === Backend.NOT_ACTIVE && activationRequired && visible)
            info("info", qsTr("Karta nie została w pełni aktywowana."),
                 qsTr("Nadaj brakujące kody PIN za pomocą poszczególnych przycisków<br>\"Nadaj PIN\"."))
    }

    function click() {
        sideMenu.collapse()
        popup.showLoader(476, 399)
        if (!refresh())
            return
        if (pinStatus === Backend.BLOCKED_INIT_PIN) {
            info("error", qsTr("Nie można wykonać operacji nadania PIN."),
                 qsTr("Kod aktywacyjny karty został zablokowany i nie można go użyć do nadania PIN. Funkcjonalność karty została ograniczona – rozważ jej wymianę."))
        } else if (pinStatus === Backend.BLOCKED_PIN_PUK) {
            info("warning", qsTr("PIN jest zablokowany."),
                 qsTr("Nie można wykonać operacji odblokowania PIN, kod PUK jest zablokowany."))
        } else if (pinStatus === Backend.NOT_ACTIVE) {
            popup.load(476, 399, "Components/ChangePin/PinSet.qml", {"cont": cont, "pinState": pinStatus})
        } else if (pinStatus === Backend.BLOCKED) {
            popup.load(476, 399, "Components/ChangePin/PinUnblock.qml", {"cont": cont})
        } else {
            popup.load(476, 399, "Components/ChangePin/PinChange.qml", {"cont": cont})
        }
    }

    function showResult(operation, result) {
        var generic = function () {
            resultPopup("error", qsTr("Błąd komunikacji z kartą."),
                        qsTr("Spróbuj ponowić operację. Jeśli problem się powtórzy, wczytaj kartę jeszcze raz lub zrestartuj aplikację."))
        }
        var wrong = result === Backend.WRONG_PIN || result === Backend.WRONG_PIN_LENGTH
        var reused = result === Backend.PIN_ALREADY_USED_BEFORE
        var s = pinStatus
        if (operation === Backend.CHANGE_PIN) {
            if (result === Backend.SUCCESS)
                resultPopup("success", qsTr("PIN został zmieniony."))
            else if (s === Backend.BLOCKED_PIN_PUK)
                resultPopup("error", qsTr("PIN został zablokowany."),
                            qsTr("Nie można wykonać operacji odblokowania PIN, kod PUK jest zablokowany."))
            else if (s === Backend.BLOCKED)
                resultPopup("error", qsTr("PIN został zablokowany."), qsTr("Użyj kodu PUK do odblokowania PIN."),
                            {"l_btnText": qsTr("Odblokuj PIN"), "l_btnPath": "Components/ChangePin/PinUnblock.qml",
                             "params": {"cont": cont}, "r_btnText": qsTr("Zamknij")})
            else if (s === Backend.ACTIVE && wrong)
                resultPopup("warning", qsTr("Nieudana zmiana PIN."),
                            qsTr("Błędnie podano <b>Aktualny PIN</b>.<br>Pozostało prób: %1").arg(backend.getTriesLeft(cont)),
                            back("Components/ChangePin/PinChange.qml", {"cont": cont}))
            else if (s === Backend.ACTIVE && reused)
                resultPopup("info", qsTr("Nieudana zmiana PIN."), qsTr("Nowy PIN musi się różnić od poprzedniego."),
                            back("Components/ChangePin/PinChange.qml", {"cont": cont}))
            else
                generic()
        } else if (operation === Backend.UNBLOCK_PIN) {
            if (result === Backend.SUCCESS)
                resultPopup("success", qsTr("PIN został odblokowany."), qsTr("Po odblokowaniu została nadana nowa wartość PIN."))
            else if (s === Backend.BLOCKED_PIN_PUK) {
                resultPopup("error", qsTr("Nieudane odblokowanie PIN. Zablokowano kod PUK."),
                            qsTr("Kod PUK został zablokowany i nie można go użyć do odblokowania PIN. Funkcjonalność karty została ograniczona – rozważ jej wymianę."))
                refreshPukStatus()
            } else if (s === Backend.BLOCKED && wrong)
                resultPopup("warning", qsTr("Nieudane odblokowanie PIN."),
                            qsTr("Podano błędny kod PUK.<br>Pozostało prób: ") + backend.getTriesLeft(cont, Backend.PARENT_PIN),
                            back("Components/ChangePin/PinUnblock.qml", {"cont": cont}))
            else if (s === Backend.BLOCKED && reused)
                resultPopup("info", qsTr("Nieudane odblokowanie PIN."), qsTr("Nowy PIN musi się różnić od poprzedniego."),
                            back("Components/ChangePin/PinUnblock.qml", {"cont": cont}))
            else
                generic()
        } else if (operation === Backend.SET_PIN) {
            var setForm = back("Components/ChangePin/PinSet.qml", {"cont": cont, "pinState": s})
            if (result === Backend.SUCCESS)
                resultPopup("success", qsTr("PIN został nadany."), qsTr("Została nadana nowa wartość PIN."))
            else if (s === Backend.BLOCKED_INIT_PIN) {
                resultPopup("error", qsTr("Nieudane nadanie PIN. Zablokowano kod aktywacyjny."),
                            qsTr("Kod aktywacyjny karty został zablokowany i nie można go użyć do nadania PIN. Funkcjonalność karty została ograniczona – rozważ jej wymianę."))
                backend.refreshPinStatus()
            } else if (wrong) {
                var tries = s === Backend.NOT_ACTIVE || activationRequired ? backend.getTriesLeft(cont, Backend.USER_PIN)
                                                                           : backend.getTriesLeft(cont, Backend.PARENT_PIN)
                resultPopup("warning", qsTr("Nieudane nadanie PIN."),
                            qsTr("Podano błedny <b>kod aktywacyjny</b>.<br>Pozostało prób: %1").arg(tries), setForm)
            } else if (reused)
                resultPopup("info", qsTr("Nieudane nadanie PIN."), qsTr("Nowy PIN musi się różnić od poprzedniego."), setForm)
            else
                generic()
        } else {
            generic()
        }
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
        function onRefreshPinStatus() {
            button.refresh()
            button.missingPinHint()
        }
    }

    Component.onCompleted: {
        refresh()
        shown = pinStatus !== Backend.NO_PASS && pinStatus !== Backend.UNDEFINED_STATE
        missingPinHint()
    }

    Row {
        id: row
        spacing: 10
        Rectangle {
            objectName: "pinInactiveBadge"
            visible: button.badgeShown
            anchors.verticalCenter: parent.verticalCenter
            height: 24
            radius: 14
            width: badgeText.implicitWidth + 20
            color: Theme.get.unactiveatedCardInfo
            Text {
                id: badgeText
                anchors.centerIn: parent
                text: qsTr("PIN nieaktywny")
                font.family: "Poppins"
                font.pixelSize: 11
                color: Theme.get.unactiveatedCardInfoTxt
            }
        }
        Text {
            objectName: "pinLink"
            anchors.verticalCenter: parent.verticalCenter
            text: button.linkText
            font.family: "Poppins SemiBold"
            font.pixelSize: 17
            color: button.greyed ? Theme.get.pinButtonBlockedColor : Theme.get.pinButtonActiveColor
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: button.click()
            }
        }
    }
}
