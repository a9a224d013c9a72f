#pragma once
// The language of the widget texts. Texts are Polish in the code; the translations
// in ":/i18n/" (Shared::loadResources) are named "<part>_<language>.qm": the
// English ones carry every user text of the kit, the Polish ones the texts Qt itself
// shows in English (the standard buttons). The setting "language" ("pl" or "en",
// written by the manager, a language code or a locale tag such as "en-GB") picks
// them; with no setting the system's language does, as the manager chooses it on its
// first start; a language without translations is Polish. The same rule (choose)
// gives the token host its texts, over the languages it has tables for.
//
// GUI thread only, but for code, requested and choose, which keep no state; the
// translators live until the next apply() or the process end.
#include <QLocale>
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
    // The language a setting asks for: its language part, or the system locale name's
    // when it has none (empty, or no language part: "_x", "../x").
    static QString requested(const QString& setting, const QString& systemLocale = QLocale().name());
    // The rule: the requested language when it is one of `translated`, otherwise the
    // default. Logs nothing (the token host takes it too).
    static QString choose(const QString& setting, const QStringList& translated,
                          const QString& systemLocale = QLocale().name());
    // Drops the translators installed before and installs those of the language;
    // the files installed, in order.
    static QStringList apply(const QString& language);
    // apply(language(Settings::instance())).
    static QStringList applySetting();
    // The setting "language" as the user's store holds it, read without opening the
    // store (Settings::storedValue): for the token host, which follows the programs.
    static QString storedSetting();
    static QStringList available();  // languages with translations, and the default
};
