#pragma once
// The language of the widget texts. Texts are Polish in the code; the translations
// in ":/i18n/" (Shared::loadResources) are named "<part>_<language>.qm": the
// English ones carry every user text of the kit, the Polish ones the texts Qt itself
// shows in English (the standard buttons). The setting "language" ("pl" or "en",
// written by the manager) picks them; anything else, or no setting, is Polish.
//
// GUI thread only; the translators live until the next apply() or the process end.
#include <QString>
#include <QStringList>

class Settings;

class GuiLanguage {
public:
    static constexpr const char* kDefault = "pl";

    // The setting "language" of the store, when it names a language that has
    // translations (or the default); otherwise the default.
    static QString language(Settings* settings);
    // Drops the translators installed before and installs those of the language;
    // the files installed, in order.
    static QStringList apply(const QString& language);
    // apply(language(Settings::instance())).
    static QStringList applySetting();
    static QStringList available();  // languages with translations, and the default
};
