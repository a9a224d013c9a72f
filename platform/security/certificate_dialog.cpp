#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "security/certificate.h"
#include "security/shown_text.h"

namespace kelvanor {
namespace security {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("CertificateDialog", text);
}

// A fingerprint has no place to break: two rows of 16 pairs.
QString fingerprintRows(const std::string& hex)
{
    QString text = QString::fromStdString(hex);
    constexpr int kRow = 16 * 3;
    if (text.size() > kRow) text.replace(kRow - 1, 1, QChar('\n'));
    return text;
}

// Lines of a value shown at once: a longer one scrolls in its row, so no row is cut,
// whatever the size of a certificate's field (a 64 KiB name among them).
constexpr int kValueLines = 6;
// The width a value asks for at first, and the least it takes.
constexpr int kHintWidth = 360;
constexpr int kLeastWidth = 60;

// A value in its row: shown whole up to kValueLines lines, scrolled beyond that, and
// sideways when one word is wider than the row. The pop-up's background shows through.
class ValueArea : public QScrollArea {
public:
    explicit ValueArea(QLabel* value) : value(value)
    {
        setWidget(value);
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        viewport()->setAutoFillBackground(false);
        value->setAutoFillBackground(false);  // setWidget switched it on
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const bool wide = value->minimumSizeHint().width() > width;
        int h = wide ? value->sizeHint().height() : value->heightForWidth(width);
        if (h < 0) h = value->sizeHint().height();
        h = std::min(h, kValueLines * value->fontMetrics().lineSpacing());
        if (wide) h += horizontalScrollBar()->sizeHint().height();
        return h;
    }
    QSize sizeHint() const override
    {
        const int w = std::max(kLeastWidth, std::min(value->sizeHint().width(), kHintWidth));
        return {w, heightForWidth(w)};
    }
    QSize minimumSizeHint() const override { return {kLeastWidth, value->fontMetrics().lineSpacing()}; }

private:
    QLabel* value;
};

}  // namespace

QWidget* certificateForm(const CertificateFields& fields, QWidget* parent)
{
    auto* widget = new QWidget(parent);
    widget->setObjectName("certificateForm");
    auto* form = new QFormLayout(widget);
    form->setContentsMargins(0, 0, 0, 0);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    const struct {
        const char* name;   // the value's object name
        const char* label;  // the label's text, translated
        QString value;
    } rows[] = {{"Subject", QT_TRANSLATE_NOOP("CertificateDialog", "Podmiot"),
                 shownText(QString::fromStdString(fields.subject))},
                {"Issuer", QT_TRANSLATE_NOOP("CertificateDialog", "Wystawca"),
                 shownText(QString::fromStdString(fields.issuer))},
                {"Serial number", QT_TRANSLATE_NOOP("CertificateDialog", "Numer seryjny"),
                 QString::fromStdString(fields.serial)},
                {"Valid from", QT_TRANSLATE_NOOP("CertificateDialog", "Ważny od"),
                 QString::fromStdString(fields.notBefore)},
                {"Valid until", QT_TRANSLATE_NOOP("CertificateDialog", "Ważny do"),
                 QString::fromStdString(fields.notAfter)},
                {"SHA-256", QT_TRANSLATE_NOOP("CertificateDialog", "Odcisk SHA-256"), fingerprintRows(fields.sha256)}};
    for (const auto& row : rows) {
        // The certificate's texts are the card's: shown as plain text.
        auto* value = new QLabel(row.value);
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(true);
        value->setObjectName(QString::fromLatin1(row.name));
        auto* area = new ValueArea(value);
        area->setObjectName(QString::fromLatin1(row.name) + " area");
        auto* label = new QLabel(tr(row.label));
        label->setObjectName(QString::fromLatin1(row.name) + " label");
        form->addRow(label, area);
    }
    return widget;
}

bool showCertificate(const std::vector<unsigned char>& der, QWidget* parent, QWidget** out)
{
    if (out != nullptr) *out = nullptr;
    CertificateFields fields;
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr || !readCertificate(der, fields))
        return false;

    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Szczegóły certyfikatu"));
    auto* close = new QPushButton(tr("Zamknij"));
    close->setObjectName("closeButton");
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(certificateForm(fields));
    layout->addLayout(buttons);
    dialog->show();
    if (out != nullptr) *out = dialog;
    return true;
}

}  // namespace security
}  // namespace kelvanor
