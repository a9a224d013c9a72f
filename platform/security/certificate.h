#pragma once
// X.509 certificates for the desktop applications: the fields a person reads
// (from OpenSSL's d2i_X509) and a Qt dialog that shows them.
#include <string>
#include <vector>

class QWidget;

namespace kelvanor {
namespace security {

struct CertificateFields {
    std::string subject;    // RFC 2253 form, e.g. "CN=Jan Kowalski,O=Test"
    std::string issuer;     // RFC 2253 form
    std::string serial;     // upper-case hexadecimal
    std::string notBefore;  // "YYYY-MM-DD HH:MM:SS UTC"
    std::string notAfter;
    std::string sha256;  // fingerprint of the DER, upper-case hex pairs joined by ":"
};

// False (fields empty) when the bytes are not exactly one DER certificate.
bool readCertificate(const std::vector<unsigned char>& der, CertificateFields& fields);

// The fields as a form of selectable, word-wrapped labels: each value's object name
// is its English field name ("Subject", "Issuer", "Serial number", "Valid from",
// "Valid until", "SHA-256"), its label's the same followed by " label". The labels'
// texts are Polish, translated in the context "CertificateDialog". The names are shown
// as the text they are (shownText); each value scrolls in its row beyond a few lines
// (its scroll area is named as the value followed by " area"), so a field of any size
// leaves every other row in view.
QWidget* certificateForm(const CertificateFields& fields, QWidget* parent = nullptr);

// Shows a non-modal dialog with the fields of the certificate; it deletes itself
// when closed. False, nothing shown, when the bytes are not a certificate or no
// widget application runs. With out set, the dialog is also handed back (tests).
bool showCertificate(const std::vector<unsigned char>& der, QWidget* parent = nullptr, QWidget** out = nullptr);

}  // namespace security
}  // namespace kelvanor
