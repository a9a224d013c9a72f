#pragma once
// The language of the widget texts. Texts are Polish in the code; the translations
// in ":/i18n/" (Shared::loadResources) are named "<part>_<language>.qm": the
// English ones carry every user text of the kit, the Polish ones the texts Qt itself
// shows in English (the standard buttons). The setting "language" ("pl" or "en",
// written by the manager, a language code or a locale tag such as "en-GB") picks
// them; with no setting the system's language does, as the manager chooses it on its
// first start; a language without translations is Polish.
//
// GUI thread only; the translators live until the next apply() or the process end.
#include <QString>
#include <QStringList>

class Settings;

class GuiLanguage {
public:
    static constexpr const char* kDefault = "pl";

    // The language of the setting "language" of the store (else of the system's
    // locale) when it has translations; otherwise the default.
    static QString language(Settings* settings);
    // The language part of a code or locale tag, lower case ("en-GB" -> "en").
    static QString code(const QString& tag);
    // Drops the translators installed before and installs those of the language;
    // the files installed, in order.
    static QStringList apply(const QString& language);
    // apply(language(Settings::instance())).
    static QStringList applySetting();
    static QStringList available();  // languages with translations, and the default
};
