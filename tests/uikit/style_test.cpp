// Themes and style sheets: the reader's merge and regrouping by object name, the
// theme chosen from the settings, and how the groups land on a widget tree.
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QTemporaryDir>
#include <QtTest>

#include "gui_base.h"
#include "settings.h"
#include "style_theme.h"
#include "uikit_test.h"

using StyleMap = QMap<QString, QString>;
// Test data columns hold their values by meta type, so the map type of the expected groups is
// declared to Qt.
Q_DECLARE_METATYPE(StyleMap)

class StyleTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this slot once, before the tests. The theme tests look up files under
    // :/themes/, so the resources are loaded first.
    void initTestCase() { uikit::initResources(); }

    void mergeAndRegroup_data();
    void mergeAndRegroup();
    void missingSemicolonIsTakenInAndSaidInTheLog();
    void unclosedRuleKeepsTheRulesBefore();
    void objectName_data();
    void objectName();
    void declarationsText();

    void themeFromSetting_data();
    void themeFromSetting();
    void noSettingFollowsTheDesktopPalette();
    void themeFilesAndTheirGroups();

    void setStylesAppendsByObjectName();
    void sheetThatDoesNotParseLeavesThePreviousOne();
};

// Each row pairs a sheet with the map expected from it: object name to the text of its rules.
// Rules whose selector does not start with "#" are under the empty name. In the text the
// declarations are in order of property name, each ends with ";", and each rule ends with a line
// break.
void StyleTest::mergeAndRegroup_data()
{
    QTest::addColumn<QString>("css");
    QTest::addColumn<StyleMap>("groups");

    // The two #a rules become one: color is first red, then blue, and only blue is left beside
    // margin.
    QTest::newRow("same selector merges, later value wins")
        << "#a { color: red; }\n#a { color: blue; margin: 1px; }" << StyleMap{{"a", "#a{color:blue;margin:1px;}\n"}};
    QTest::newRow("grouped by name, selectors and names in order")
        << "#bClose:hover { margin:0 }\n#bClose { border:0; background:none }\n.QFrame{background:white}"
        << StyleMap{{"", ".QFrame{background:white;}\n"},
                    {"bClose", "#bClose{background:none;border:0;}\n#bClose:hover{margin:0;}\n"}};
    // The list is cut at the comma alone, so the second selector keeps its leading space. " #b"
    // does not start with "#" and therefore counts as having no object name; the space is still
    // there in the output.
    QTest::newRow("comma and space: second selector under the empty name")
        << "#a, #b { x1:1 }" << StyleMap{{"", " #b{x1:1;}\n"}, {"a", "#a{x1:1;}\n"}};
    QTest::newRow("selector list over two lines keeps the last line")
        << "#a,\n#b { x1:1 }" << StyleMap{{"b", "#b{x1:1;}\n"}};
    // Of the four declarations only xy is expected. c is dropped for its one-letter name, which is
    // why the other rows use names such as x1. The note and zz:3 stand between the same two
    // semicolons and are skipped together.
    QTest::newRow("empty pieces, one-letter names and comments skipped")
        << "#a { ;; c:1; xy:2; /* note */ zz:3 }" << StyleMap{{"a", "#a{xy:2;}\n"}};
    // The value itself has a colon in ":/themes"; cutting at each colon would leave only "url(".
    QTest::newRow("value keeps everything after the first colon")
        << "#bClose { border-image: url(:/themes/light/close.svg); }"
        << StyleMap{{"bClose", "#bClose{border-image:url(:/themes/light/close.svg);}\n"}};
    // Selectors are ordered as plain text, not by their place in the sheet: the bare name is
    // first, and "::indicator" precedes ":focus" because a colon sorts before a letter.
    QTest::newRow("sub-controls, states and attributes group under the name")
        << "#checkRemember:focus{a1:1}\n#checkRemember::indicator:unchecked{a2:2}\n"
           "#checkRemember::indicator:checked{a3:3}\n#checkRemember{a4:4}\n#inpCan[is_error=\"true\"]{a5:5}"
        << StyleMap{{"checkRemember",
                     "#checkRemember{a4:4;}\n#checkRemember::indicator:checked{a3:3;}\n"
                     "#checkRemember::indicator:unchecked{a2:2;}\n#checkRemember:focus{a1:1;}\n"},
                    {"inpCan", "#inpCan[is_error=\"true\"]{a5:5;}\n"}};
    // The closing brace alone ends a rule; no line break is needed before the next selector.
    QTest::newRow("two rules on one line stay apart")
        << "#a{x1:1}#b{x2:2}" << StyleMap{{"a", "#a{x1:1;}\n"}, {"b", "#b{x2:2;}\n"}};
    // An empty sheet is no error: parse() has to return true for this row as well.
    QTest::newRow("empty text") << "" << StyleMap{};
}

void StyleTest::mergeAndRegroup()
{
    QFETCH(QString, css);
    QFETCH(StyleMap, groups);
    CssParser parser;
    QVERIFY(parser.parse(css));
    // Compares the whole map, so a group too many fails the row just as a missing one does.
    QCOMPARE(parser.byObjectName(), groups);
}

void StyleTest::missingSemicolonIsTakenInAndSaidInTheLog()
{
    CssParser parser;
    // Has to be set before parse() runs. It also makes the message compulsory: Qt Test fails the
    // test when an expected message does not come.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("declaration without \";\" takes in the next line"));
    QVERIFY(parser.parse("#a {\n  color: red\n  background: blue;\n  margin: 0;\n}\n#b { x1:1; }"));
    const CssParser::Properties a = parser.rule("#a");
    // Two properties, not three: without its semicolon, color runs on to the one after blue and
    // swallows the background declaration.
    QCOMPARE(a.size(), 2);
    // The line break is gone but the two spaces that indent the next line remain, hence the double
    // space after red.
    QCOMPARE(CssParser::property(a, "color"), QString("red  background: blue"));
    QCOMPARE(CssParser::property(a, "margin"), QString("0"));
    // The rule after it is there as it stands.
    QCOMPARE(parser.byObjectName().value("b"), QString("#b{x1:1;}\n"));
}

void StyleTest::unclosedRuleKeepsTheRulesBefore()
{
    CssParser parser;
    // The second rule has no closing brace. parse() reports failure, yet #a, which was complete,
    // can still be read and nothing of #b gets in.
    QVERIFY(!parser.parse("#a{x1:1}\n#b{x2:2"));
    QCOMPARE(parser.byObjectName(), (StyleMap{{"a", "#a{x1:1;}\n"}}));
    // A failed parse leaves rules behind, so emptying the parser takes an explicit clear().
    parser.clear();
    QVERIFY(parser.rules.isEmpty());
}

// The name runs from a leading "#" up to the first colon, bracket, space, tab or brace. A selector
// that does not begin with "#", or has nothing after it, gives an empty name, which byObjectName()
// uses as the key for such rules.
void StyleTest::objectName_data()
{
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QString>("name");
    QTest::newRow("state") << "#bClose:hover"
                           << "bClose";
    QTest::newRow("sub-control") << "#checkRemember::indicator:checked"
                                 << "checkRemember";
    QTest::newRow("attribute") << "#lText[cssClass=\"Critical\"]"
                               << "lText";
    QTest::newRow("descendant") << "#header QLabel"
                                << "header";
    QTest::newRow("tab") << "#x\tQLabel"
                         << "x";
    QTest::newRow("brace") << "#a{"
                           << "a";
    QTest::newRow("class") << ".QLabel"
                           << "";
    QTest::newRow("leading space") << " #b"
                                   << "";
    QTest::newRow("bare hash") << "#"
                               << "";
}

void StyleTest::objectName()
{
    QFETCH(QString, selector);
    QFETCH(QString, name);
    QCOMPARE(CssParser::objectName(selector), name);
}

void StyleTest::declarationsText()
{
    // Given out of order on purpose: the text comes back sorted by property name, and the colon
    // inside the url stays untouched.
    CssParser::Properties props{{"margin", "0"}, {"color", "red"}, {"background", "url(:/a.svg)"}};
    QCOMPARE(CssParser::declarationsText(props), QString("background:url(:/a.svg);color:red;margin:0;"));
    QCOMPARE(CssParser::declarationsText({}), QString());
}

// The setting's value and the theme's name are not the same thing: "highContrast" is stored but
// the theme and its folder are "hc". A value that fits no theme gives light.
void StyleTest::themeFromSetting_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("theme");
    QTest::newRow("light") << "light"
                           << "light";
    QTest::newRow("dark") << "dark"
                          << "dark";
    QTest::newRow("high contrast folder") << "highContrast"
                                          << "hc";
    QTest::newRow("no such folder") << "blue"
                                    << "light";
    // The theme's name becomes part of a resource path, so a value with path parts must not get
    // into dir(); it ends as light, like an unknown name.
    QTest::newRow("not a folder name") << "../dark"
                                       << "light";
}

void StyleTest::themeFromSetting()
{
    QFETCH(QString, setting);
    QFETCH(QString, theme);
    // Each row has its own settings file, so no row sees the theme of another. The folder is
    // declared before the settings and is thus removed after they are destroyed.
    QTemporaryDir dir;
    Settings settings(dir.filePath("config.ini"));
    settings.setValue("theme", setting);
    // Created after the value is stored, because the constructor already reads the theme; no
    // readTheme() is called here.
    StyleTheme styles(&settings);
    QCOMPARE(styles.theme(), theme);
    QCOMPARE(styles.dir(), ":/themes/" + theme + "/");
    QCOMPARE(styles.path("close.svg"), ":/themes/" + theme + "/close.svg");
}

void StyleTest::noSettingFollowsTheDesktopPalette()
{
    QTemporaryDir dir;
    Settings settings(dir.filePath("config.ini"));
    // The palette belongs to the whole application, so the one found here is kept and put back at
    // the end for the tests that follow.
    const QPalette before = QApplication::palette();
    QPalette light = before;
    // Only the window colour differs from the desktop's palette, so it is what decides between
    // light and dark.
    light.setColor(QPalette::Window, Qt::white);
    QApplication::setPalette(light);
    StyleTheme styles(&settings);
    QCOMPARE(styles.theme(), QString("light"));

    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor("#202020"));
    QApplication::setPalette(dark);
    // The theme is held by the object, so a changed palette or setting is seen only after reading
    // again.
    styles.readTheme();
    QCOMPARE(styles.theme(), QString("dark"));
    // A theme set by the user wins over the desktop.
    settings.setValue("theme", "highContrast");
    styles.readTheme();
    // The palette is still the dark one here, so "hc" can only come from the setting.
    QCOMPARE(styles.theme(), QString("hc"));
    QApplication::setPalette(before);
}

void StyleTest::themeFilesAndTheirGroups()
{
    QTemporaryDir dir;
    Settings settings(dir.filePath("config.ini"));
    for (const char* name : {"light", "dark", "highContrast"}) {
        settings.setValue("theme", name);
        StyleTheme styles(&settings);
        const QString css = styles.css("styles-popup.css");
        QVERIFY2(!css.isEmpty(), name);
        QVERIFY2(GuiBase::isStyleSheetValid(css), name);
        styles.load("styles-popup.css");
        const StyleMap groups = styles.styles();
        QVERIFY2(groups.value("").contains(".QFrame{background:"), name);
        // Image addresses in the loaded sheet must point into the theme's own folder, for example
        // :/themes/hc/close.svg for highContrast.
        QVERIFY2(groups.value("bClose").contains("border-image:url(" + styles.path("close.svg") + ");"), name);
        QVERIFY2(groups.value("bClose").contains("#bClose:hover{"), name);
        QVERIFY2(groups.contains("lMainTitle") && groups.contains("header"), name);
    }
    // The path has "hc" because the loop ended with highContrast and that setting is still stored.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("css file not found: \":/themes/hc/none.css\""));
    StyleTheme styles(&settings);
    QCOMPARE(styles.css("none.css"), QString());
    styles.load("none.css");
    QVERIFY(styles.styles().isEmpty());
}

void StyleTest::setStylesAppendsByObjectName()
{
    QFrame root;
    root.setStyleSheet(".QFrame{border:0}");
    auto* header = new QWidget(&root);
    header->setObjectName("header");
    // The label sits two levels below root, so finding it by name takes a search through the whole
    // tree, not just the direct children.
    auto* text = new QLabel(header);
    text->setObjectName("lText");
    text->setStyleSheet("QLabel{color:red}");

    // A group whose name matches no widget is logged and passed over; the other groups are still
    // applied.
    QTest::ignoreMessage(QtDebugMsg, "add css: element #missing not found");
    // The empty name stands for root itself. The white space around its text is there to be
    // trimmed: the result has exactly one line break between the old sheet and the new rules.
    GuiBase::setStyles(&root, {{"", " .QFrame{background:white;}\n "},
                               {"lText", "#lText{color:blue;}\n"},
                               {"missing", "#missing{color:green;}\n"}});
    QCOMPARE(root.styleSheet(), QString(".QFrame{border:0}\n.QFrame{background:white;}"));
    QCOMPARE(text->styleSheet(), QString("QLabel{color:red}\n#lText{color:blue;}"));
    QCOMPARE(header->styleSheet(), QString());
    // The widgets are never shown, so polishing is asked for here; it is what brings the sheet's
    // colour into the palette. Blue wins over red because an object name is more specific than a
    // class.
    text->ensurePolished();
    QCOMPARE(text->palette().color(QPalette::WindowText), QColor(Qt::blue));

    // A second theme is appended behind the first; its rules win.
    GuiBase::setStyles(&root, {{"lText", "#lText{color:#00ff00;}"}});
    // Sheets pile up: nothing of the earlier theme is removed. Both #lText rules are equally
    // specific, so the later one decides.
    QCOMPARE(text->styleSheet(), QString("QLabel{color:red}\n#lText{color:blue;}\n#lText{color:#00ff00;}"));
    text->ensurePolished();
    QCOMPARE(text->palette().color(QPalette::WindowText), QColor(Qt::green));
}

void StyleTest::sheetThatDoesNotParseLeavesThePreviousOne()
{
    QWidget root;
    auto* text = new QLabel(&root);
    text->setObjectName("lText");
    text->setStyleSheet("QLabel{color:red}");
    text->ensurePolished();
    // Makes sure red is in force beforehand, so that red at the end means the old sheet stayed.
    QCOMPARE(text->palette().color(QPalette::WindowText), QColor(Qt::red));

    // The first rule is good by itself and would turn the text blue. The text staying red shows
    // that a group is taken whole or not at all.
    const QString broken = "#lText{color:blue;}\n#lText{{{}";
    QVERIFY(!GuiBase::isStyleSheetValid(broken));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("css not applied, it does not parse on \"lText\""));
    GuiBase::setStyles(&root, {{"lText", broken}});
    QCOMPARE(text->styleSheet(), QString("QLabel{color:red}"));
    text->ensurePolished();
    QCOMPARE(text->palette().color(QPalette::WindowText), QColor(Qt::red));
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    StyleTest test;
    // The number of failed tests becomes the exit status, so 0 means that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "style_test.moc"
