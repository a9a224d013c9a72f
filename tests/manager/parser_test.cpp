// The data-group parser on hand-made ICAO 9303 groups (tests/manager/fixtures,
// written by make_dg.py): TD1 MRZ fields, the tag values of DG11 to DG13, the names
// and the facial image. Each fixture is first read by the openssl tool, so the
// groups are well-formed BER independently of the parser.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonObject>

#include "card_parser.h"
#include "testkit.h"

namespace {

const std::string kDir = MANAGER_FIXTURES;

// A file that can't be opened fails the test but doesn't stop it: the function returns a value,
// which rules out ASSERT here, so the caller goes on with an empty array.
QByteArray fixture(const char* name)
{
    QFile f(QString::fromStdString(kDir + "/" + name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

// A key missing from the object also reads as "", so an expected empty string doesn't prove that
// the field exists. NothingLoaded checks isString() for that reason.
QString field(DGParser& p, const char* key)
{
    return p.icaoData().value(key).toString();
}

TEST(DgFixtures, OpensslReadsEveryGroupAsOneObject)
{
    for (const char* name : {"dg1_1981.bin", "dg1_2002.bin", "dg1_1899.bin", "dg2_jpeg.bin", "dg2_short_form.bin",
                             "dg2_jp2.bin", "dg11.bin", "dg12.bin", "dg13.bin"}) {
        SCOPED_TRACE(name);
        std::string out;
        // The path goes through a shell inside single quotes, so the fixtures folder must not have
        // a quote in its name. ASSERT ends the whole loop at the first fixture openssl rejects.
        ASSERT_EQ(testkit::run("openssl asn1parse -inform DER -in '" + kDir + "/" + name + "'", &out), 0) << out;
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        // rfind with position 0 matches at the start of the output or nowhere, so this checks that
        // the first line describes an object at offset 0 and depth 0.
        EXPECT_EQ(out.rfind("    0:d=0", 0), 0u) << out;  // one outer object
    }
}

TEST(DgParser, NothingLoaded)
{
    DGParser p;
    const QJsonObject d = p.icaoData();
    // Ten names in the loop below, plus fullName and the three dates, make up the 14, so a field
    // added to icaoData() must be added here too.
    EXPECT_EQ(d.size(), 14);
    // Three empty names joined by two spaces.
    EXPECT_EQ(d["fullName"].toString(), "  ");
    for (const char* key : {"name", "secondName", "surname", "parentsNames", "nationality", "pesel", "sex",
                            "birthPlace", "serialNr", "issuer"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(d[key].isString());
        EXPECT_EQ(d[key].toString(), "");
    }
    EXPECT_EQ(d["issueDate"].toString(), "..");
    // The separators and the fixed century stay when the digits are missing: "20" stands before an
    // empty two-digit year. The birth date below gets "00", the century used when the month gives
    // none.
    EXPECT_EQ(d["expireDate"].toString(), "..20");
    EXPECT_EQ(d["birthDay"].toString(), "..00");
    EXPECT_TRUE(p.photo().isEmpty());
}

TEST(DgParser, Td1MrzFields)
{
    DGParser p;
    p.loadDg("DG1", fixture("dg1_1981.bin"));
    const QJsonObject d = p.icaoData();
    EXPECT_EQ(d["serialNr"].toString(), "ABC123456");
    EXPECT_EQ(d["sex"].toString(), QString::fromUtf8("MĘŻCZYZNA"));
    EXPECT_EQ(d["expireDate"].toString(), "01.08.2031");
    EXPECT_EQ(d["nationality"].toString(), "POLSKIE");
    EXPECT_EQ(d["pesel"].toString(), "81041201234");
    EXPECT_EQ(d["birthDay"].toString(), "12.04.1981");
}

TEST(DgParser, CenturyOfTheBirthDateFromThePersonalNumber)
{
    struct Case {
        const char* fixture;
        const char* birthDay;
        const char* sex;
        const char* nationality;
        const char* serial;
    } cases[] = {
        {"dg1_2002.bin", "12.03.2002", "KOBIETA", "DEU", "XYZ0001"},
        {"dg1_1899.bin", "12.08.1899", "KOBIETA", "POLSKIE", "OLD000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        DGParser p;
        p.loadDg("DG1", fixture(c.fixture));
        EXPECT_EQ(field(p, "birthDay"), c.birthDay);
        EXPECT_EQ(field(p, "sex"), c.sex);
        EXPECT_EQ(field(p, "nationality"), c.nationality);
        EXPECT_EQ(field(p, "serialNr"), c.serial);
    }
    // Every tens digit of the month field.
    struct Digits {
        // The month's tens digit carries the century: 80 is added for the 1800s, nothing for the
        // 1900s, 20 for the 2000s, 40 for the 2100s and 60 for the 2200s. So 998812 has month 88 -
        // 80 = 08 and year 1899, and 023112 has month 31 - 20 = 11 and year 2002. A month that
        // isn't a number is kept as it is with century "00", and a number too short for month and
        // day leaves those parts empty.
        const char* yymmdd;
        const char* date;
    } digits[] = {{"998812", "12.08.1899"}, {"999212", "12.12.1899"}, {"810412", "12.04.1981"},
                  {"811112", "12.11.1981"}, {"022312", "12.03.2002"}, {"023112", "12.11.2002"},
                  {"024312", "12.03.2102"}, {"025112", "12.11.2102"}, {"026312", "12.03.2202"},
                  {"027112", "12.11.2202"}, {"02A112", "12.A1.0002"}, {"02", "..0002"}};
    for (const Digits& c : digits) {
        SCOPED_TRACE(c.yymmdd);
        EXPECT_EQ(DGParser::birthDateFromPesel(c.yymmdd), c.date);
    }
}

TEST(DgParser, TagValuesTakeTheLastOccurrence)
{
    DGParser p;
    // This group alone gives the birth date 12.03.2002. Expecting 12.04.1981 below shows that the
    // personal number in DG11 takes precedence over the one in the MRZ.
    p.loadDg("DG1", fixture("dg1_2002.bin"));
    p.loadDg("DG11", fixture("dg11.bin"));
    p.loadDg("DG12", fixture("dg12.bin"));
    p.loadDg("DG13", fixture("dg13.bin"));
    const QJsonObject d = p.icaoData();
    // The tag list of each group holds the same tags first: read from there, the
    // value would be the next tag's bytes.
    EXPECT_EQ(d["pesel"].toString(), "81041201234");
    EXPECT_EQ(d["birthDay"].toString(), "12.04.1981");
    EXPECT_EQ(d["birthPlace"].toString(), "WARSZAWA MAZOWIECKIE");
    EXPECT_EQ(d["issuer"].toString(), "PREZYDENT M. ST. WARSZAWY");
    EXPECT_EQ(d["issueDate"].toString(), "01.08.2021");
    EXPECT_EQ(d["surname"].toString(), QString::fromUtf8("ŻÓŁKIEWSKI"));
    EXPECT_EQ(d["name"].toString(), "JAN");
    EXPECT_EQ(d["secondName"].toString(), QString::fromUtf8("ŁUKASZ"));
    EXPECT_EQ(d["fullName"].toString(), QString::fromUtf8("JAN ŁUKASZ ŻÓŁKIEWSKI"));
    EXPECT_EQ(d["parentsNames"].toString(), "PIOTR, ANNA");

    // A field written twice: the later one counts.
    DGParser twice;
    // The content is 13 bytes (0x0D): 5F19 03 "AAA", 5F19 03 "BBB" and a closing zero byte.
    twice.loadDg("DG12", QByteArray::fromHex("6C0D5F19034141415F190342424200"));
    EXPECT_EQ(twice.tagValue("DG12", 0x5F19), "BBB");
}

TEST(DgParser, TagValueBounds)
{
    // The limit is the end of the loaded bytes, not the group's own length byte. In the first two
    // rows 05 covers the content only up to "B", yet "ABC" is expected.
    struct Case {
        const char* hex;
        const char* value;
    } cases[] = {
        {"6C 05 5F 19 03 41 42 43 00", "ABC"},
        {"6C 05 5F 19 03 41 42 43", "ABC"},      // value up to the group's last byte
        {"6C 05 5F 19 04 41 42 43", ""},         // value would run past the group
        {"6C 05 5F 19 00 41 42 43", ""},         // length 0, bytes follow
        {"6C 05 5F 19", ""},                     // no length byte
        {"6C 05 5F 19 81 03 41 42 43 00", ""},   // long form is not read
        {"6C 05 5F 19 04 41 00 43 44 00", "A"},  // text ends at a zero byte
        {"5F", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        DGParser p;
        const testkit::Bytes b = testkit::hex(c.hex);
        // The size is passed explicitly because the data holds zero bytes, at which a constructor
        // given only the pointer would stop.
        p.loadDg("DG12", QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())));
        EXPECT_EQ(p.tagValue("DG12", 0x5F19), c.value);
    }
}

TEST(DgParser, NamesStopAtTheFirstMismatch)
{
    // The names are read in a fixed order: template 6D, its length, tag list 5C, which is skipped
    // by its length, then 5F60, 5F61 and 5F62. In the first row 5C 02 skips the listed 5F 60, and
    // the next 5F 60 01 41 gives "A". A mismatch keeps the names already read and drops the rest,
    // even a well-formed 5F62 after a wrong tag. A zero length is no mismatch: the surname is
    // empty and reading goes on to "B".
    struct Case {
        const char* hex;
        const char* surname;
        const char* name;
        const char* second;
    } cases[] = {
        {"6D 0F 5C 02 5F 60 5F 60 01 41 5F 61 01 42 5F 62 01 43", "A", "B", "C"},
        {"6D 0F 5C 02 5F 60 5F 60 01 41 5F 61 01 42 5F 62 05 43", "A", "B", ""},  // runs past the end
        {"6D 0F 5C 02 5F 60 5F 60 01 41 5F 63 01 42 5F 62 01 43", "A", "", ""},   // wrong tag
        {"6D 0F 5C 02 5F 60 5F 60 80 41", "", "", ""},                            // long-form length
        {"6D 0F 5C 7F 5F 60", "", "", ""},                                        // tag list past the end
        {"6E 0F 5C 02 5F 60 5F 60 01 41", "", "", ""},                            // not the names template
        {"6D 0F 5C 02 5F 60 5F 60 00 5F 61 01 42", "", "B", ""},                  // an empty surname
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        DGParser p;
        const testkit::Bytes b = testkit::hex(c.hex);
        // Uses the overload that takes a byte vector; the other tests here pass a QByteArray.
        p.loadDg("DG13", std::vector<unsigned char>(b.begin(), b.end()));
        EXPECT_EQ(p.surname(), c.surname);
        EXPECT_EQ(p.name(), c.name);
        EXPECT_EQ(p.secondName(), c.second);
    }
}

TEST(DgParser, LoadingKeepsAndClears)
{
    DGParser p;
    p.loadDg("DG1", fixture("dg1_1981.bin"));
    // An empty group is ignored and doesn't erase the one loaded before, while a non-empty one
    // replaces it, as the next load shows. Only clearDg() empties the parser in this test.
    p.loadDg("DG1", QByteArray());
    EXPECT_EQ(field(p, "serialNr"), "ABC123456");
    p.loadDg("DG1", fixture("dg1_2002.bin"));
    EXPECT_EQ(field(p, "serialNr"), "XYZ0001");
    p.loadDg("DG13", fixture("dg13.bin"));
    EXPECT_EQ(p.name(), "JAN");
    p.clearDg();
    EXPECT_EQ(field(p, "serialNr"), "");
    // isNull() is stricter than a comparison with "", which an empty but non-null string would
    // also pass.
    EXPECT_TRUE(p.name().isNull());
}

TEST(DgParser, PhotoFromDg2)
{
    const QByteArray jpeg = fixture("face.jpg");
    ASSERT_TRUE(jpeg.startsWith("\xFF\xD8"));
    DGParser p;
    p.loadDg("DG2", fixture("dg2_jpeg.bin"));
    EXPECT_EQ(p.photo(), jpeg);

    struct Case {
        const char* fixture;
        const char* why;
    } none[] = {
        {"dg2_short_form.bin", "length in the one-byte long form"},
        {"dg2_jp2.bin", "no JPEG start marker"},
    };
    for (const Case& c : none) {
        SCOPED_TRACE(c.why);
        DGParser q;
        q.loadDg("DG2", fixture(c.fixture));
        // Makes sure the group was really loaded; a missing fixture would also give an empty photo
        // and let the next check pass for the wrong reason.
        ASSERT_FALSE(q.group("DG2").isEmpty());
        EXPECT_TRUE(q.photo().isEmpty());
    }
}

TEST(DgParser, MalformedGroupsGiveNoPhotoAndNoCrash)
{
    const QByteArray dg2 = fixture("dg2_jpeg.bin");
    const int marker = dg2.indexOf("\xFF\xD8");
    // The marker must lie beyond the four bytes of tag and length, so that the cuts to two and
    // three bytes below hold no image data.
    ASSERT_GT(marker, 4);
    struct Case {
        const char* why;
        // In the hex rows 75 82 is followed by a two-byte length, and the marker must lie wholly
        // inside it. Length 1 covers only A1; length 2 covers A1 FF, half of the marker.
        QByteArray data;
    } cases[] = {
        {"cut inside the length", dg2.left(3)},
        {"two bytes", dg2.left(2)},
        {"stated length ends before the marker", QByteArray::fromHex("75820001A1FFD8FFD9")},
        {"stated length zero", QByteArray::fromHex("75820000FFD8FFD9")},
        {"stated length ends inside the marker", QByteArray::fromHex("75820002A1FFD8FFD9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        DGParser p;
        p.loadDg("DG2", c.data);
        EXPECT_TRUE(p.photo().isEmpty());
    }
    // A group the card gave shorter than its stated length: the image bytes read are kept.
    const struct Short {
        const char* why;
        QByteArray data;
    } shorts[] = {
        {"cut inside the image", dg2.left(dg2.size() - 10)},
        {"cut right after the marker", dg2.left(marker + 2)},
    };
    for (const Short& c : shorts) {
        SCOPED_TRACE(c.why);
        DGParser p;
        p.loadDg("DG2", c.data);
        // The expected photo runs from the marker to the end of the bytes present; in the second
        // case that is just the two marker bytes.
        EXPECT_EQ(p.photo(), c.data.mid(marker));
    }
    // Truncated MRZ: the bytes that exist, nothing past them.
    const QByteArray dg1 = fixture("dg1_1981.bin");
    // The lengths fall around the fields. The expiry date starts at byte 43 as YYMMDD, so 43 bytes
    // hold none of it and 47 hold year and month but no day: ".08.2031". The personal number
    // starts at byte 53, so 60 bytes hold its first seven digits, "8104120".
    struct Cut {
        int length;
        const char* serial;
        const char* expire;
        const char* pesel;
    } cuts[] = {{1, nullptr, "..20", ""},
                {12, nullptr, "..20", ""},
                {43, "ABC123456", "..20", ""},
                {47, "ABC123456", ".08.2031", ""},
                {60, "ABC123456", "01.08.2031", "8104120"}};
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.length);
        DGParser p;
        p.loadDg("DG1", dg1.left(c.length));
        const QJsonObject d = p.icaoData();
        // A null serial leaves that field unchecked for the cuts that end before or inside it.
        if (c.serial) {
            EXPECT_EQ(d["serialNr"].toString(), c.serial);
        }
        EXPECT_EQ(d["expireDate"].toString(), c.expire);
        EXPECT_EQ(d["pesel"].toString(), c.pesel);
    }
}

}  // namespace
