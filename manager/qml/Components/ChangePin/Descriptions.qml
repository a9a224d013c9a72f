pragma Singleton
import QtQuick 2.15

// The forms' descriptions by container.
QtObject {
    function change(cont) {
        switch (cont) {
        case "authentication": case "authentication pin":
            return qsTr("Zmieniasz PIN do certyfikatu identyfikacji i uwierzytelniania.")
        case "authorization": case "authorization pin":
            return qsTr("Zmieniasz PIN do certyfikatu podpisu zaawansowanego.")
        case "qualified": case "qualified pin":
            return qsTr("Zmieniasz PIN do certyfikatu kwalifikowanego.")
        case "card pin": return qsTr("Zmieniasz PIN do karty Kelvanor Sarv.")
        case "pin auth": return qsTr("Zmieniasz PIN do kontenera autoryzacji.")
        case "pin non-qualified": return qsTr("Zmieniasz PIN do kontenera niekwalifikowanego.")
        case "pin qualified": return qsTr("Zmieniasz PIN do kontenera kwalifikowanego.")
        }
        return ""
    }
    function set(cont) {
        switch (cont) {
        case "authentication": case "authentication pin":
            return qsTr("Nadajesz PIN do certyfikatu identyfikacji i uwierzytelniania.")
        case "authorization": case "authorization pin":
            return qsTr("Nadajesz PIN do certyfikatu podpisu zaawansowanego.")
        case "qualified": case "qualified pin":
            return qsTr("Nadajesz PIN do certyfikatu kwalifikowanego.")
        case "card pin": return qsTr("Nadajesz PIN do karty Kelvanor Sarv.")
        case "pin auth": return qsTr("Nadajesz PIN do kontenera uwierzytelniania.")
        case "pin non-qualified": return qsTr("Nadajesz PIN do kontenera niekwalifikowanego.")
        case "pin qualified": return qsTr("Nadajesz PIN do kontenera kwalifikowanego.")
        }
        return ""
    }
    function pukChange(cont) {
        if (cont === "card puk")
            return qsTr("Zmieniasz PUK do karty Kelvanor Sarv.")
        return cont === "puk" ? qsTr("Zmieniasz PUK do karty Kelvanor.") : ""
    }
    function pukSet(cont) {
        if (cont === "card puk")
            return qsTr("Nadajesz PUK do karty Kelvanor Sarv.")
        return cont === "puk" ? qsTr("Nadajesz PUK do karty Kelvanor.") : ""
    }
}
