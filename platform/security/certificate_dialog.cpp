#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "security/certificate.h"

namespace kelvanor {
namespace security {

bool showCertificate(const std::vector<unsigned char>& der, QWidget* parent, QWidget** out)
{
    if (out != nullptr) *out = nullptr;
    CertificateFields fields;
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr || !readCertificate(der, fields))
        return false;

    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QObject::tr("Certificate"));
    auto* form = new QFormLayout;
    const struct {
        const char* label;
        const std::string& value;
    } rows[] = {{"Subject", fields.subject},      {"Issuer", fields.issuer},        {"Serial number", fields.serial},
                {"Valid from", fields.notBefore}, {"Valid until", fields.notAfter}, {"SHA-256", fields.sha256}};
    for (const auto& row : rows) {
        auto* value = new QLabel(QString::fromStdString(row.value));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setObjectName(QString::fromLatin1(row.label));
        form->addRow(QObject::tr(row.label), value);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    auto* layout = new QVBoxLayout(dialog);
    layout->addLayout(form);
    layout->addWidget(buttons);
    dialog->show();
    if (out != nullptr) *out = dialog;
    return true;
}

}  // namespace security
}  // namespace kelvanor
