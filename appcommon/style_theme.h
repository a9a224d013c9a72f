#pragma once
// Colour themes of the widget windows and the reader of their style sheets.
//
// StyleTheme picks the theme folder (":/themes/light/", ":/themes/dark/" or
// ":/themes/hc/") from the setting "theme" and reads the style sheets in it.
// CssParser merges the rules of a style sheet by selector and regroups them by the
// object name they aim at ("#bClose:hover" under "bClose", class selectors under the
// empty name), so GuiBase::setStyles can append each group to the widget it names.
//
// Parsing follows a few fixed rules that the shipped sheets rely on: only the line
// that carries a "{" is the selector; line breaks inside a rule body are dropped, so a
// declaration without its ";" runs into the next line's (the value then holds the
// rest, and the parser says so in the log); names shorter than two characters and
// names starting with "/*" are skipped. A "{" without its "}" ends the text; the rules
// before it stay.
//
// GUI thread only. StyleTheme::instance() lives until the process ends; a StyleTheme
// over another Settings store can be made for tests.
#include <QMap>
#include <QString>

class Settings;

class CssParser {
public:
    using Properties = QMap<QString, QString>;

    // Adds the rules of the text to `rules`. False when the text ended inside a rule
    // (a "{" without a "}"); the rules before it are kept all the same.
    bool parse(const QString& text);
    // Adds the declarations of one rule body to props (a later value replaces an
    // earlier one).
    static void parseDeclarations(Properties& props, const QString& body);
    // "name:value;" for every property in name order, no spaces.
    static QString declarationsText(const Properties& props);
    // The object name a selector aims at ("#name..."), or empty.
    static QString objectName(const QString& selector);
    // Object name -> the rules aimed at it, each "selector{declarations}\n".
    QMap<QString, QString> byObjectName() const;
    // parse() of the file's text; false when the file is missing, empty or ended
    // inside a rule (the path is logged).
    bool loadFile(const QString& path);
    Properties rule(const QString& selector) const;
    static QString property(const Properties& props, const QString& name);
    void clear() { rules.clear(); }

    QMap<QString, Properties> rules;
};

class StyleTheme {
public:
    // The process-wide instance over Settings::instance(); reads the theme when made.
    static StyleTheme* instance();

    // A theme over the given store (not owned); the theme is read at once.
    explicit StyleTheme(Settings* settings);
    StyleTheme(const StyleTheme&) = delete;
    StyleTheme& operator=(const StyleTheme&) = delete;

    // Chooses the theme from the setting "theme" ("light", "dark", "highContrast").
    // With no setting the theme follows the desktop's palette ("dark" when it is
    // dark, else "light"); a name without a resource folder gives "light".
    void readTheme();
    QString theme() const { return themeName; }
    QString dir() const;                          // ":/themes/<theme>/"
    QString path(const QString& fileName) const;  // ":/themes/<theme>/<fileName>"
    // The file's whole text; empty (and the path logged) when it does not exist.
    QString css(const QString& fileName) const;
    // Parses css(fileName) and keeps its rules grouped by object name (styles()).
    void load(const QString& fileName);
    QMap<QString, QString> styles() const { return styleMap; }

private:
    QString themeName;
    Settings* settingsStore = nullptr;
    QMap<QString, QString> styleMap;
};
