#pragma once
// DGParser: the identity card's ICAO data groups as the identity page shows them.
//
// The Backend empties the parser when it loads a card, hands it every data object
// of the card under the object's label ("DG1", "DG11", ...), and reads the texts
// through icaoData() and the facial image through photo(). The parser keeps the
// raw groups only; every text is derived from them on each call.
//
// Input is whatever the card returned: any byte string is accepted, nothing
// throws, and a group that does not have the expected shape yields empty texts
// (dates reduced to their dots) and no photo.
//
// Threads: no lock; one thread at a time (the Backend serialises its card work).
#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <vector>

class DGParser {
public:
    void clearDg();
    // Keeps data under name (replacing an older value); empty data is ignored.
    void loadDg(const QString& name, const QByteArray& data);
    void loadDg(const QString& name, const std::vector<unsigned char>& data);

    // fullName, name, secondName, surname, parentsNames, nationality, pesel, sex,
    // birthDay, birthPlace, serialNr, issuer, issueDate, expireDate.
    QJsonObject icaoData();
    // The JPEG bytes of the facial image in "DG2"; empty when there is none.
    QByteArray photo() const;

    QByteArray group(const QString& name) const { return dataGroups.value(name); }

    // Text of the value of the last occurrence of the two-byte tag in the group;
    // empty when the tag is missing, its length byte is 0 or in long form, or the
    // value runs past the group.
    QString tagValue(const QString& groupName, quint16 tag) const;
    // "YYYYMMDD" -> "DD.MM.YYYY", piece by piece (no validation).
    static QString formatDate(const QString& yyyymmdd);
    // The birth date from the personal number's first six digits, whose month
    // carries the century (8x 18xx, 0x/1x 19xx, 2x 20xx, 4x 21xx, 6x 22xx).
    static QString birthDateFromPesel(const QString& yymmdd);

    QString fullName();
    QString name();
    QString secondName();
    QString surname();

private:
    QString mrz(int first, int last) const;  // "DG1" bytes first..last as text
    void names();

    QMap<QString, QByteArray> dataGroups;
    QString name_, secondName_, surname_;
};
