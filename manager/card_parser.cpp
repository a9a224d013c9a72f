/*
 * Keeps raw data groups of an identity document by name and turns them into display text and a
 * JPEG photo. The loadDg calls fill the shared map, and the readers look groups up there by name,
 * so a missing group gives empty fields instead of an error. Fixed positions serve DG1, a tag
 * search serves DG11, DG12 and the parents in DG13, and a strict walk serves the names in DG13.
 * icaoData gathers the text fields into one JSON object; photo cuts the image out of DG2
 * separately.
 */
#include "card_parser.h"

#include <algorithm>

#include <QDebug>

namespace {

// Bytes up to the first zero byte, as UTF-8.
QString toText(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

// A length byte below this is the length itself; from 0x80 up it announces further length bytes,
// which tagValue and names do not read.
constexpr unsigned char kShortFormLimit = 0x80;

// Data groups and the tags read from them.
const QString kDg1 = QStringLiteral("DG1");
const QString kDg2 = QStringLiteral("DG2");
const QString kDg11 = QStringLiteral("DG11");
const QString kDg12 = QStringLiteral("DG12");
const QString kDg13 = QStringLiteral("DG13");
constexpr quint16 kPersonalNumber = 0x5F10;
constexpr quint16 kPlaceOfBirth = 0x5F11;
constexpr quint16 kFullDateOfBirth = 0x5F2B;
constexpr quint16 kIssuingAuthority = 0x5F19;
constexpr quint16 kDateOfIssue = 0x5F26;
constexpr quint16 kSurname = 0x5F60;
constexpr quint16 kFirstName = 0x5F61;
constexpr quint16 kSecondName = 0x5F62;
constexpr quint16 kParentName1 = 0x5F64;
constexpr quint16 kParentName2 = 0x5F65;
constexpr unsigned char kNamesTemplate = 0x6D;
constexpr unsigned char kTagList = 0x5C;

// Positions in "DG1": a five-byte header, then the TD1 MRZ (line 2 from byte 35).
struct Range {
    int first, last;
};
constexpr Range kDocumentNumberField = {0, 18};  // the first 19 characters hold it at the end
constexpr int kDocumentNumberLength = 9;
constexpr Range kSex = {42, 42};
constexpr Range kExpiry = {43, 48};
constexpr Range kNationality = {50, 52};
constexpr Range kPersonalNumberMrz = {53, 63};
// The first six characters of the personal number, not the MRZ's own birth date field, because the
// month there also encodes the century.
constexpr Range kBirthDateMrz = {53, 58};

// Facial image: "DG2" with a two-byte length, the image from the JPEG start marker.
constexpr unsigned char kTwoByteLength = 0x82;
const QByteArray kJpegStart("\xFF\xD8", 2);

}  // namespace

void DGParser::clearDg()
{
    qDebug() << "clear DG data";
    dataGroups.clear();
    name_ = secondName_ = surname_ = QString();
}

void DGParser::loadDg(const QString& name, const QByteArray& data)
{
    qDebug() << "loadDG:" << name << "size: " << data.size();
    // An empty read leaves an earlier copy of the group in place; a non-empty one replaces it. Old
    // data goes only with clearDg.
    if (!data.isEmpty()) dataGroups.insert(name, data);
}

void DGParser::loadDg(const QString& name, const std::vector<unsigned char>& data)
{
    loadDg(name, QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size())));
}

// Both positions are inclusive and count from the start of DG1, header included. A group that ends
// inside the range gives the shorter text.
QString DGParser::mrz(int first, int last) const
{
    const QByteArray dg1 = dataGroups.value(kDg1);
    if (first >= dg1.size()) return QString();
    return toText(dg1.mid(first, last - first + 1));
}

QString DGParser::tagValue(const QString& groupName, quint16 tag) const
{
    const QByteArray g = dataGroups.value(groupName);
    if (g.isEmpty()) return QString();
    const char tagBytes[2] = {static_cast<char>(tag >> 8), static_cast<char>(tag & 0xFF)};
    // The last match is taken because the tag can also stand in the tag list at the front of the
    // group, ahead of the value itself.
    const int at = g.lastIndexOf(QByteArray(tagBytes, 2));
    if (at < 0 || at + 2 >= g.size()) return QString();
    // Unsigned, since a plain char may be negative and would then slip under the 0x80 limit.
    const auto len = static_cast<unsigned char>(g[at + 2]);
    if (len == 0 || len >= kShortFormLimit) return QString();
    // The value's last byte is at + 2 + len and must lie inside the group: with at = 10 and len =
    // 3 the value is bytes 13 to 15, so 16 bytes are needed.
    if (at + 2 + len >= g.size()) return QString();
    return toText(g.mid(at + 3, len));
}

QString DGParser::formatDate(const QString& s)
{
    return s.mid(6, 2) + "." + s.mid(4, 2) + "." + s.mid(0, 4);
}

// Takes YYMMDD with the century folded into the month. "023015" has tens digit 3, the odd digit of
// the "20" row, so the month becomes 10 and the result is "15.10.2002". An unlisted tens digit
// keeps the prefix "00".
QString DGParser::birthDateFromPesel(const QString& yymmdd)
{
    // Tens digit of the month -> century and the digit it stands for.
    struct Century {
        QChar even, odd;
        const char* prefix;
    };
    static const Century table[] = {
        {'8', '9', "18"}, {'0', '1', "19"}, {'2', '3', "20"}, {'4', '5', "21"}, {'6', '7', "22"}};
    QString digits = yymmdd;
    QString prefix = QStringLiteral("00");
    if (digits.size() > 2) {
        for (const Century& c : table) {
            if (digits[2] == c.even || digits[2] == c.odd) {
                prefix = QString::fromLatin1(c.prefix);
                // In the "19" row the digit is already the real one, so it stays.
                if (c.even != '0') digits[2] = digits[2] == c.even ? QChar('0') : QChar('1');
                break;
            }
        }
    }
    return formatDate(prefix + digits);
}

// Parses DG13 afresh on each call, so the getters follow whatever is loaded now. The three names
// must come in the order of the tags array; the walk stops at the first mismatch or overrun and
// keeps the names found before it.
void DGParser::names()
{
    name_ = secondName_ = surname_ = QString();
    const QByteArray g = dataGroups.value(kDg13);
    const int size = g.size();
    auto byte = [&](int i) { return static_cast<unsigned char>(g[i]); };
    auto shortLength = [&](int i) { return i < size && byte(i) < kShortFormLimit; };

    int p = 0;
    if (size < 4 || byte(0) != kNamesTemplate || !shortLength(1) || byte(1) == 0) return;
    if (byte(2) != kTagList || !shortLength(3) || byte(3) == 0) return;
    // Skips two header bytes, the list's tag and length, and the list: a 10-byte list puts the
    // first name's tag at byte 14.
    p = 4 + byte(3);
    QString* fields[] = {&surname_, &name_, &secondName_};
    const quint16 tags[] = {kSurname, kFirstName, kSecondName};
    for (int i = 0; i < 3; ++i) {
        if (p + 2 > size || byte(p) != (tags[i] >> 8) || byte(p + 1) != (tags[i] & 0xFF)) return;
        if (!shortLength(p + 2)) return;
        const int len = byte(p + 2);
        // A value may end exactly at the end of the group.
        if (p + 3 + len > size) return;
        *fields[i] = QString::fromUtf8(g.mid(p + 3, len));
        p += 3 + len;
    }
}

QString DGParser::fullName()
{
    names();
    return name_ + " " + secondName_ + " " + surname_;
}

QString DGParser::name()
{
    names();
    return name_;
}

QString DGParser::secondName()
{
    names();
    return secondName_;
}

QString DGParser::surname()
{
    names();
    return surname_;
}

QJsonObject DGParser::icaoData()
{
    QString parents = tagValue(kDg13, kParentName2) + ", " + tagValue(kDg13, kParentName1);
    // Two characters or fewer means both names were missing and just the separator is left.
    if (parents.size() <= 2) parents.clear();

    QString nationality = mrz(kNationality.first, kNationality.last);
    if (nationality == "POL") nationality = QStringLiteral("POLSKIE");

    QString pesel = tagValue(kDg11, kPersonalNumber);
    if (pesel.isEmpty()) pesel = mrz(kPersonalNumberMrz.first, kPersonalNumberMrz.last);

    QString sex = mrz(kSex.first, kSex.last);
    if (sex == "F")
        sex = QStringLiteral("KOBIETA");
    else if (sex == "M")
        sex = QStringLiteral("MĘŻCZYZNA");

    const QString fullBirth = tagValue(kDg11, kFullDateOfBirth);
    // Only an eight-character DG11 date is used as YYYYMMDD; anything else falls back to the
    // personal number in DG1.
    const QString birthDay = fullBirth.size() == 8 ? formatDate(fullBirth)
                                                   : birthDateFromPesel(mrz(kBirthDateMrz.first, kBirthDateMrz.last));

    // Keeps characters 10 to 18: the first 19, then the last nine of those. The '<' removed next
    // is MRZ padding of shorter numbers.
    QString serial = toText(dataGroups.value(kDg1)).left(kDocumentNumberField.last + 1).right(kDocumentNumberLength);
    serial.remove('<');

    return QJsonObject{
        {"fullName", fullName()},
        {"name", name()},
        {"secondName", secondName()},
        {"surname", surname()},
        {"parentsNames", parents},
        {"nationality", nationality},
        {"pesel", pesel},
        {"sex", sex},
        {"birthDay", birthDay},
        {"birthPlace", tagValue(kDg11, kPlaceOfBirth).replace('<', ' ')},
        {"serialNr", serial},
        {"issuer", tagValue(kDg12, kIssuingAuthority)},
        {"issueDate", formatDate(tagValue(kDg12, kDateOfIssue))},
        {"expireDate", formatDate("20" + mrz(kExpiry.first, kExpiry.last))},
    };
}

QByteArray DGParser::photo() const
{
    const QByteArray g = dataGroups.value(kDg2);
    if (g.isEmpty()) {
        qDebug() << "Byte array of DG2 is empty";
        return QByteArray();
    }
    qDebug() << "Photo size:" << g.size();
    if (g.size() < 4 || static_cast<unsigned char>(g[1]) != kTwoByteLength) {
        qDebug() << "actual size is less than 0";
        return QByteArray();
    }
    // The object ends 4 + L bytes from its start; the image runs from the marker to there,
    // or to the end of what was read when the card gave less (those bytes are kept).
    const qint64 stated = 4 + static_cast<unsigned char>(g[2]) * 256 + static_cast<unsigned char>(g[3]);
    const int at = g.indexOf(kJpegStart);
    if (at < 0) return QByteArray();
    // Past this check the end lies at least two bytes after the marker's start, so the length
    // passed to mid cannot be negative, which mid would take as "up to the end".
    if (stated < at + kJpegStart.size()) {
        qDebug() << "DG2 states an end before the image";
        return QByteArray();
    }
    if (stated > g.size()) qDebug() << "DG2 shorter than its stated length: the bytes read are kept";
    const qint64 end = std::min<qint64>(stated, g.size());
    return g.mid(at, static_cast<int>(end - at));
}
