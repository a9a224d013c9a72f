/*
 * Reads style sheets into declarations per selector and picks the theme folder the sheets come
 * from. A sheet passes from css through CssParser::parse to byObjectName, which gathers the rules
 * of one object name into one text, and load keeps the result in styleMap. readTheme settles
 * themeName, which path, css and load then follow.
 */
#include "style_theme.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "common.h"
#include "os.h"
#include "settings.h"

// ---------------------------------------------------------------- CssParser

bool CssParser::parse(const QString& text)
{
    if (text.isEmpty()) return true;
    int pos = 0;
    int previousEnd = -1;  // position of the "}" that closed the rule before
    while (true) {
        const int open = text.indexOf('{', pos);
        if (open < 0) return true;
        const int close = text.indexOf('}', open);
        if (close < 0) return false;

        // The selector is the line that carries the "{", and never reaches back into
        // the rule before it when both stand on one line.
        const int lineStart = open > 0 ? text.lastIndexOf('\n', open - 1) + 1 : 0;
        // In "a{x:1}b{y:2}" the second "{" is at 7, its line starts at 0 and the previous "}" is
        // at 5, so the selector starts at 6 and is "b".
        const int start = qMax(lineStart, previousEnd + 1);
        const QString selectorText = text.mid(start, open - start).trimmed();
        const QString body = text.mid(open + 1, close - open - 1);
        // Selectors that share a body each get their own copy, and a selector met again adds to
        // its earlier declarations.
        for (const QString& selector : selectorText.split(',', Qt::KeepEmptyParts))
            parseDeclarations(rules[selector], body);

        previousEnd = close;
        pos = close;
    }
}

void CssParser::parseDeclarations(Properties& props, const QString& body)
{
    const QStringList pieces = body.split(';', Qt::KeepEmptyParts);
    for (const QString& raw : pieces) {
        // Two declarations on two lines without a ";" between them become one: the
        // first name keeps the rest as its value. Say so, the sheet is likely wrong.
        int declarationLines = 0;
        for (const QString& line : raw.split('\n'))
            if (line.contains(':') && !line.trimmed().startsWith("/*")) ++declarationLines;
        QString piece = raw;
        // Lines are joined without a space: "color:red" and "margin:0" with no ";" between them
        // give "color" the value "redmargin:0".
        piece.remove('\n').remove('\r');
        if (declarationLines > 1)
            qDebug() << "css: a declaration without \";\" takes in the next line:" << piece.simplified();

        const int colon = piece.indexOf(':');
        const QString name = colon < 0 ? QString() : piece.left(colon).trimmed();
        // Drops the blank piece after the last ";", pieces without a colon and those that begin
        // with a comment.
        if (name.size() < 2 || name.startsWith("/*")) continue;
        // Only the first colon splits, so "image:url(:/a.svg)" keeps its whole path; a repeated
        // name takes the last value.
        props.insert(name, piece.mid(colon + 1).trimmed());
    }
}

QString CssParser::declarationsText(const Properties& props)
{
    QString out;
    for (auto it = props.cbegin(); it != props.cend(); ++it) out += it.key() + ":" + it.value() + ";";
    return out;
}

QString CssParser::objectName(const QString& selector)
{
    if (!selector.startsWith('#')) return QString();
    static const QString stops = QStringLiteral("\t :[{");
    // Starts after the "#": "#popup:hover" stops at index 6 and gives "popup".
    int end = 1;
    while (end < selector.size() && !stops.contains(selector.at(end))) ++end;
    return selector.mid(1, end - 1);
}

QMap<QString, QString> CssParser::byObjectName() const
{
    QMap<QString, QString> out;
    // "#popup" and "#popup:hover" both add to the text under "popup"; selectors that do not start
    // with "#" gather under the empty name.
    for (auto it = rules.cbegin(); it != rules.cend(); ++it)
        out[objectName(it.key())] += it.key() + "{" + declarationsText(it.value()) + "}\n";
    return out;
}

bool CssParser::loadFile(const QString& path)
{
    const QString text = Common::readFile(path);
    // parse accepts empty text as a sheet without rules; here it counts as a failure, so a caller
    // learns that nothing was loaded.
    if (text.isEmpty()) {
        qDebug() << "css: nothing to read in" << path;
        return false;
    }
    if (!parse(text)) {
        qDebug() << "css: a rule is not closed in" << path << "- the rules after it are ignored";
        return false;
    }
    return true;
}

CssParser::Properties CssParser::rule(const QString& selector) const
{
    return rules.value(selector);
}

QString CssParser::property(const Properties& props, const QString& name)
{
    return props.value(name);
}

// ---------------------------------------------------------------- StyleTheme

StyleTheme* StyleTheme::instance()
{
    // The settings store is complete before the theme is, so it is destroyed after it at exit.
    static StyleTheme theme(Settings::instance());
    return &theme;
}

StyleTheme::StyleTheme(Settings* settings) : settingsStore(settings)
{
    readTheme();
}

void StyleTheme::readTheme()
{
    // Set first, so that each way out leaves a usable theme. A stored name comes before the
    // desktop's dark mode, which is asked only when none is stored.
    themeName = QStringLiteral("light");
    QString name = settingsStore != nullptr ? settingsStore->value("theme").toString() : QString();
    if (name.isEmpty() && OsLinux::isDarkMode()) name = QStringLiteral("dark");
    if (name.isEmpty()) return;
    name.replace("highContrast", "hc");
    // The folder is in the Qt resources, so these must be registered before the theme is read, or
    // "light" is kept.
    if (QFileInfo(":/themes/" + name + "/").isDir()) {
        themeName = name;
    } else {
        qDebug() << "theme" << name << "not found, using" << themeName;
    }
}

QString StyleTheme::dir() const
{
    return QString(":/themes/%1/").arg(themeName);
}

QString StyleTheme::path(const QString& fileName) const
{
    return QString(":/themes/%1/%2").arg(themeName, fileName);
}

QString StyleTheme::css(const QString& fileName) const
{
    const QString file = path(fileName);
    if (!QFileInfo::exists(file)) {
        qDebug() << "css file not found:" << file;
        return QString();
    }
    return Common::readFile(file);
}

void StyleTheme::load(const QString& fileName)
{
    CssParser parser;
    if (!parser.parse(css(fileName)))
        qDebug() << "css: a rule is not closed in" << path(fileName) << "- the rules after it are ignored";
    // Replaces the whole map: a missing sheet leaves it empty, an unclosed rule leaves the rules
    // before it. After readTheme changes the theme, load must run again.
    styleMap = parser.byObjectName();
}
