#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "security/certificate.h"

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
    } rows[] = {{"Subject", QT_TRANSLATE_NOOP("CertificateDialog", "Podmiot"), QString::fromStdString(fields.subject)},
                {"Issuer", QT_TRANSLATE_NOOP("CertificateDialog", "Wystawca"), QString::fromStdString(fields.issuer)},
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
        auto* label = new QLabel(tr(row.label));
        label->setObjectName(QString::fromLatin1(row.name) + " label");
        form->addRow(label, value);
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
