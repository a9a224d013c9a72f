// Certificate names shown as the text they are. The rule (kelvanor::security::shownText)
// as a table; then certificates whose names carry bidirectional controls, a line
// separator, U+0085, U+FEFF and Hebrew letters, made by openssl and written onto the
// virtual ZARN card through the PKCS#11 module by pkcs11-tool, read by the manager's
// window (its real Backend and the card library's Driver over the rig's pcscd): the card
// page and the details panel show the controls as their codes and the right-to-left name
// isolated. Last, the details panel of a certificate with 64 KiB fields keeps its
// fingerprint row and its button in view, the long fields scrolling in their rows under
// scroll bars in the colours of the window's theme, in each theme. Screenshots of the
// details panel (both languages, and each theme) go to the tests' screenshot folder.
#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "backend_fixture.h"
#include "cert_panel.h"
#include "gui_language.h"
#include "in_reader.h"
#include "pin_steps.h"
#include "popup.h"
#include "security/shown_text.h"
#include "testkit.h"
#include "ui_rig.h"
#include "vcard.h"
#include "vpcd.h"
#include "window_driver.h"
#include "zarn.h"

namespace {

const QString kRlo = QString(QChar(0x202E)), kPdf = QString(QChar(0x202C));
const QString kFsi = QString(QChar(0x2068)), kPdi = QString(QChar(0x2069));
// The names the certificates carry.
const QString kIssuer = kRlo + "AC tooR";
const QString kSubject = "Bank " + kRlo + "txt.exe" + kPdf + " Official";
const QString kOrganisation = QString("Line") + QChar(0x2028) + "Two" + QChar(0x0085) + "Three" + QChar(0xFEFF) + "Four";
const QString kHebrew = QString::fromUtf8("\u05D1\u05E0\u05E7 42");  // "bank 42"

Popup* shownPopup()
{
    for (QWidget* t : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<Popup*>(t); p && p->isVisible()) return p;
    return nullptr;
}

// Every visible item of that object name under item.
void findAll(QQuickItem* item, const QString& name, QList<QQuickItem*>& out)
{
    if (!item->isVisible()) return;
    if (item->objectName() == name) out << item;
    for (QQuickItem* child : item->childItems()) findAll(child, name, out);
}

// A certificate with a 64 KiB subject of words and a 64 KiB issuer of one word, both
// UTF8String values (set as they are: no length table applies).
std::vector<unsigned char> hugeCertificate()
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x6464);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
    std::string words, word(65536, 'W');
    while (words.size() < 65536) words += "Bardzo długa nazwa ";
    auto add = [](X509_NAME* name, const std::string& value) {
        X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0);
    };
    add(X509_get_subject_name(x.get()), words);
    add(X509_get_issuer_name(x.get()), word);
    X509_set_pubkey(x.get(), key.get());
    X509_sign(x.get(), key.get(), EVP_sha256());
    const int len = i2d_X509(x.get(), nullptr);
    std::vector<unsigned char> der(len > 0 ? static_cast<size_t>(len) : 0);
    unsigned char* p = der.data();
    if (len > 0) i2d_X509(x.get(), &p);
    return der;
}

// Whether the widget is shown whole inside the pop-up's window: not clipped by what holds
// it, and a label as high as its text needs.
bool wholeInside(QWidget* widget, Popup* popup)
{
    if (!widget || !widget->isVisibleTo(popup)) return false;
    const QRect box(widget->mapTo(popup, QPoint(0, 0)), widget->size());
    if (auto* label = qobject_cast<QLabel*>(widget); label && label->heightForWidth(label->width()) > label->height())
        return false;
    return popup->rect().contains(box) && widget->visibleRegion().boundingRect().size() == widget->size();
}

// The colour a scroll bar shows on its middle line, at that fraction of its length.
QColor barColour(QScrollBar* bar, qreal along)
{
    const QImage image = bar->grab().toImage();
    const bool down = bar->orientation() == Qt::Vertical;
    const QPointF at =
        down ? QPointF(bar->width() / 2.0, bar->height() * along) : QPointF(bar->width() * along, bar->height() / 2.0);
    return image.pixelColor((at * image.devicePixelRatio()).toPoint());
}

}  // namespace

class WindowCertTextTest : public QObject {
    Q_OBJECT
private:
    mgrtest::InReader zarnIn{"KELVANOR_TOVU", vcard::kFirstVpcdPort};
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    testkit::TempDir dir;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* w = nullptr;
    Backend* backend = nullptr;

    QObject* themeSingleton() const { return engine->singletonInstance<QObject*>(qmlTypeId("Style", 1, 0, "Theme")); }
    // A colour role of the theme the window shows now.
    QColor themeColour(const char* role) const
    {
        return themeSingleton()->property("get").value<QObject*>()->property(role).value<QColor>();
    }

    // openssl with its arguments as they are (no shell).
    static bool openssl(const QStringList& args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("openssl", args);
        const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok) qWarning("openssl %s: %s", qPrintable(args.join(' ')), p.readAll().constData());
        return ok;
    }
    // A certificate written onto the card through the module, into the container's token.
    bool write(const std::string& token, const std::string& pin, const QString& der, const char* id)
    {
        const std::string slot = pinsteps::slotOf(token);
        std::string out;
        const bool ok = !slot.empty() && pinsteps::pkcs11Tool("--slot " + slot + " --login --pin " + pin +
                                                                  " --write-object " + der.toStdString() +
                                                                  " --type cert --id " + id + " --label names",
                                                              out) == 0;
        if (!ok) qWarning("%s", out.c_str());
        return ok;
    }

private slots:
    void initTestCase()
    {
        // A CA named "\u202eAC tooR" signs the certificate of "Bank \u202etxt.exe\u202c Official";
        // a second one, self-signed, is named in Hebrew.
        const QString d = QString::fromStdString(dir.path());
        const QStringList key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-utf8"};
        QVERIFY(openssl(QStringList{"req", "-x509"} + key +
                        QStringList{"-subj", "/CN=" + kIssuer, "-days", "30", "-keyout", d + "/ca.key", "-out",
                                    d + "/ca.pem"}));
        QVERIFY(openssl(QStringList{"req", "-new"} + key +
                        QStringList{"-subj", "/CN=" + kSubject + "/O=" + kOrganisation, "-keyout", d + "/leaf.key",
                                    "-out", d + "/leaf.csr"}));
        QVERIFY(openssl({"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                         "-set_serial", "0x4242", "-days", "30", "-outform", "DER", "-out", d + "/leaf.der"}));
        QVERIFY(openssl(QStringList{"req", "-x509"} + key +
                        QStringList{"-subj", "/CN=" + kHebrew + "/O=Kelvanor Test", "-days", "30", "-keyout",
                                    d + "/he.key", "-outform", "DER", "-out", d + "/he.der"}));

        zarn = vcard::zarn::install(zarnIn.card);
        QVERIFY(zarnIn.insert());
        QVERIFY(write("PIN Auth", "1234", d + "/leaf.der", "0a0b"));
        QVERIFY(write("PIN Non-Qualified", "2345", d + "/he.der", "0c0d"));

        mgrtest::initManagerApp();
        engine = std::make_unique<QQmlApplicationEngine>();
        w = uirig::openManager(*engine, &backend);
        QVERIFY(w);
        mgrtest::deliver(*backend, mgrtest::readersMessage(("KELVANOR_TOVU:" + zarnIn.reader + "||").c_str()));
    }
    void cleanupTestCase()
    {
        engine.reset();
        zarnIn.remove();
    }

    void rule_data()
    {
        QTest::addColumn<QString>("outside");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "CN=Jan Kowalski,O=Test\\, Inc." << "CN=Jan Kowalski,O=Test\\, Inc.";
        QTest::newRow("Polish") << QString::fromUtf8("Zażółć gęślą jaźń") << QString::fromUtf8("Zażółć gęślą jaźń");
        QTest::newRow("right-to-left override") << kIssuer << "[U+202E]AC tooR";
        QTest::newRow("override and pop") << kSubject << "Bank [U+202E]txt.exe[U+202C] Official";
        QTest::newRow("isolates and marks") << QString::fromUtf8("a\u2066b\u2067c\u2068d\u2069e\u200Ef\u200Fg\u061C")
                                            << "a[U+2066]b[U+2067]c[U+2068]d[U+2069]e[U+200E]f[U+200F]g[U+061C]";
        QTest::newRow("separators, next line, byte order mark")
            << kOrganisation << "Line[U+2028]Two[U+0085]Three[U+FEFF]Four";
        QTest::newRow("controls") << QString("a") + QChar(0) + "b\tc\nd" + QChar(0x7F) + QChar(0x9B)
                                  << "a[U+0000]b[U+0009]c[U+000A]d[U+007F][U+009B]";
        QTest::newRow("invisible") << QString::fromUtf8("Ba\u200Bnk\u00AD\u2060") << "Ba[U+200B]nk[U+00AD][U+2060]";
        QTest::newRow("beyond the first plane")
            << QString::fromUtf8("tag\U000E0041 \U0001F512") << QString::fromUtf8("tag[U+E0041] \U0001F512");
        QTest::newRow("lone surrogate") << QString("x") + QChar(0xD800) + "y" << "x[U+D800]y";
        QTest::newRow("right-to-left letters isolated") << kHebrew << kFsi + kHebrew + kPdi;
        QTest::newRow("Arabic digits isolated") << QString::fromUtf8("nr \u0661\u0662") << kFsi + QString::fromUtf8("nr \u0661\u0662") + kPdi;
        QTest::newRow("isolated, its controls shown") << kHebrew + kRlo << kFsi + kHebrew + "[U+202E]" + kPdi;
        QTest::newRow("empty") << "" << "";
    }
    void rule()
    {
        QFETCH(QString, outside);
        QFETCH(QString, shown);
        QCOMPARE(kelvanor::security::shownText(outside), shown);
    }

    // The card page lists both certificates with their names as the text they are; the
    // details of each show its whole subject and issuer the same way, in each language.
    void namesOnTheCard_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::newRow("pl") << "pl";
        QTest::newRow("en") << "en";
    }
    void namesOnTheCard()
    {
        QFETCH(QString, lang);
        GuiLanguage::apply(lang);
        engine->retranslate();
        const auto restore = qScopeGuard([&] {
            if (Popup* p = shownPopup()) p->closePopup();
            GuiLanguage::apply("pl");
            engine->retranslate();
            uiwin::click(w, "sideMenuLogo");
            uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; });
        });
        QObject* stack = w->findChild<QObject*>("stackView");
        QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
        QVERIFY(uiwin::click(w, QString::fromStdString("readerTile_" + zarnIn.reader)));
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "kelvanor_tovu"; }, 60000));
        QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));

        const QString bank = "Bank [U+202E]txt.exe[U+202C] Official", root = "[U+202E]AC tooR";
        const QString hebrew = kFsi + kHebrew + kPdi;
        const struct {
            QString subject, issuer;    // on the card page
            QString fullSubject, fullIssuer;  // in the details (RFC 2253, last name first)
        } expected[] = {
            {bank, root, "O=Line[U+2028]Two[U+0085]Three[U+FEFF]Four,CN=" + bank, "CN=" + root},
            {hebrew, hebrew, kFsi + "O=Kelvanor Test,CN=" + kHebrew + kPdi, kFsi + "O=Kelvanor Test,CN=" + kHebrew + kPdi},
        };
        QQuickItem* top = w->contentItem();
        for (const auto& e : expected) {
            QList<QQuickItem*> subjects;
            QVERIFY(uiwin::waitFor([&] {
                subjects.clear();
                findAll(top, "subject", subjects);
                return subjects.size() == 2;
            }));
            QQuickItem* line = nullptr;
            for (QQuickItem* s : subjects)
                if (s->property("fullText").toString() == e.subject) line = s->parentItem()->parentItem();
            QStringList shown;
            for (QQuickItem* s : subjects) shown << s->property("fullText").toString();
            QVERIFY2(line, qPrintable("the page shows: " + shown.join(" | ")));
            QList<QQuickItem*> issuers;
            findAll(line, "issuer", issuers);
            QCOMPARE(issuers.size(), 1);
            QCOMPARE(issuers.first()->property("fullText").toString(), e.issuer);
            QVERIFY(!issuers.first()->property("text").toString().contains(kRlo));

            // The page scrolled to the line, as a user does to reach its "Szczegóły".
            for (QQuickItem* f = line->parentItem(); f; f = f->parentItem()) {
                if (!f->inherits("QQuickFlickable")) continue;
                auto* content = f->property("contentItem").value<QQuickItem*>();
                const qreal most = std::max(0.0, f->property("contentHeight").toReal() - f->height());
                f->setProperty("contentY", std::min(most, line->mapToItem(content, QPointF()).y() - 40));
                break;
            }
            QList<QQuickItem*> links;
            findAll(line, "detailsLink", links);
            QCOMPARE(links.size(), 1);
            QVERIFY(uiwin::click(w, links.first()));
            QVERIFY(uiwin::waitFor([] { return shownPopup() != nullptr; }));
            Popup* p = shownPopup();
            QCOMPARE(p->findChild<QLabel*>("Subject")->text(), e.fullSubject);
            QCOMPARE(p->findChild<QLabel*>("Issuer")->text(), e.fullIssuer);
            QVERIFY(wholeInside(p->findChild<QLabel*>("SHA-256"), p));
            // The theme's scroll bars, as the page opened it: the subject's (hidden, no range: its
            // handle all along it) in the handle's colour.
            QCOMPARE(barColour(p->findChild<QScrollArea*>("Subject area")->verticalScrollBar(), 0.5),
                     themeColour("scrollBarCustomNotInteractedColor"));
            if (e.subject == bank) {
                uirig::shot(w, "cert_names_page_" + lang);
                uirig::shot(p, "cert_names_details_" + lang);
            }
            p->closePopup();
            QVERIFY(uiwin::waitFor([] { return shownPopup() == nullptr; }));
        }
        QVERIFY2(uiwin::warnings().isEmpty(), qPrintable(uiwin::warnings().join("\n")));
    }

    // 64 KiB fields: the fingerprint row and the close button stay in view, the subject
    // scrolls down its row, the one-word issuer sideways; both scroll bars in the colours
    // of the window's theme (its track, its handle at rest, hovered and pressed).
    void longFieldsScroll_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("lang");
        QTest::newRow("light pl") << "light" << "pl";
        QTest::newRow("light en") << "light" << "en";
        QTest::newRow("dark pl") << "dark" << "pl";
        QTest::newRow("highContrast pl") << "highContrast" << "pl";
    }
    void longFieldsScroll()
    {
        QFETCH(QString, theme);
        QFETCH(QString, lang);
        GuiLanguage::apply(lang);
        // Chosen as in the theme chooser: the window stores it, the pop-up reads it.
        QMetaObject::invokeMethod(themeSingleton(), "change", Q_ARG(QVariant, theme));
        const auto restore = qScopeGuard([&] {
            if (Popup* p = shownPopup()) p->closePopup();
            QMetaObject::invokeMethod(themeSingleton(), "change", Q_ARG(QVariant, "light"));
            GuiLanguage::apply("pl");
        });
        QCOMPARE(backend->getTheme(), theme);
        const std::vector<unsigned char> der = hugeCertificate();
        QVERIFY(der.size() > 2 * 65536);
        Popup* p = nullptr;
        QVERIFY(CertPanel::show(QByteArray(reinterpret_cast<const char*>(der.data()), int(der.size())), w->geometry(),
                                CertPanel::themeColours(engine.get()), &p));
        QVERIFY(QTest::qWaitForWindowExposed(p));
        QVERIFY(uiwin::waitFor([&] { return wholeInside(p->findChild<QLabel*>("SHA-256"), p); }));
        QVERIFY(wholeInside(p->findChild<QWidget*>("SHA-256 label"), p));
        QVERIFY(wholeInside(p->findChild<QPushButton*>("closeButton"), p));
        auto* subject = p->findChild<QScrollArea*>("Subject area");
        auto* issuer = p->findChild<QScrollArea*>("Issuer area");
        QVERIFY(subject && issuer);
        QScrollBar* down = subject->verticalScrollBar();
        QScrollBar* sideways = issuer->horizontalScrollBar();
        QVERIFY(down->isVisible() && down->maximum() > 0);
        QVERIFY(sideways->isVisible() && sideways->maximum() > 0);
        QVERIFY(w->geometry().contains(p->frameGeometry()));
        // Halfway: the handle in the middle, the track on either side of it.
        down->setValue(down->maximum() / 2);
        sideways->setValue(sideways->maximum() / 2);
        QTest::qWait(100);  // that frame drawn
        uirig::shot(p, "cert_long_fields_" + theme + "_" + lang);
        const struct {
            const char* name;
            QScrollBar* bar;
        } bars[] = {{"subject", down}, {"issuer", sideways}};
        for (const auto& b : bars) {
            const auto expect = [&](const char* part, qreal along, const QColor& want) {
                const QColor got = barColour(b.bar, along);
                if (got == want) return true;
                qWarning("%s bar, %s: %s, the theme's %s", b.name, part, qPrintable(got.name()),
                         qPrintable(want.name()));
                return false;
            };
            QVERIFY(expect("handle", 0.5, themeColour("scrollBarCustomNotInteractedColor")));
            QVERIFY(expect("track before the handle", 0.1, themeColour("scrollBarCustomColor")));
            QVERIFY(expect("track after the handle", 0.9, themeColour("scrollBarCustomColor")));
            const QPoint middle(b.bar->width() / 2, b.bar->height() / 2);
            QTest::mouseMove(b.bar, middle);
            QTRY_VERIFY(expect("handle hovered", 0.5, themeColour("scrollBarCustomInteractedColor")));
            QTest::mouseMove(p, QPoint(5, 5));
            QTRY_VERIFY(expect("handle left", 0.5, themeColour("scrollBarCustomNotInteractedColor")));
            QTest::mousePress(b.bar, Qt::LeftButton, Qt::NoModifier, middle);
            const bool pressed = expect("handle pressed", 0.5, themeColour("scrollBarCustomInteractedColor"));
            QTest::mouseRelease(b.bar, Qt::LeftButton, Qt::NoModifier, middle);
            QVERIFY(pressed);
        }
        p->closePopup();
        QVERIFY(uiwin::waitFor([] { return shownPopup() == nullptr; }));
    }
};

QTEST_MAIN(WindowCertTextTest)
#include "window_cert_text_test.moc"
