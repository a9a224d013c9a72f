#pragma once
// Small helpers of the token extension: the token instance id, keychain object ids,
// the log forms of data and operations, MD5 sums and the extension's own language.
//
// Instance ids: every reader's token has its own id, stable for that reader name:
// the MD5 form (md5String) of the name, preceded by the text of "instance_id.txt" and
// ":" when that file exists in the extension's documents folder (the file only adds a
// prefix; two readers never share an id through it).
//
// Languages: a key=value table per language ships with the host ("<code>.strings" in
// the languages folder; the key is the English text). Only the codes of
// shippedLanguages() are ever taken (the code builds a path); any other code keeps the
// current language. A key a table lacks, and every key before a language is chosen,
// is its own text. The table is replaced whole and atomically: a lookup that runs
// during a switch uses the old table or the new one.
//
// The programs' setting "language" (stored, or sent as "setLanguage") holds a code or a
// locale's name ("de", "en-GB", "en_US.UTF-8"): follow() takes it by the rule the
// programs show their own texts by (GuiLanguage::choose), so the host's texts are in the
// language of the window they appear in: the setting's language part when a table ships
// for it, the system locale's when the setting has none, Polish otherwise.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvanor {
namespace ctkext {

using Bytes = std::vector<uint8_t>;

class Utils {
public:
    // The token's instance id for the reader (empty name: "unknown"), with the text of
    // "instance_id.txt" in documentsDir (at most 4 KiB of it) and ":" before it when that file
    // is a regular file of the user's in a folder paths' walk accepts.
    static std::string getInstanceId(const std::string& readerName, const std::string& documentsDir);
    // id followed by the first suffix byte 1..255 that makes an id not in `used`; empty
    // (and an error line) when all 255 are taken: the caller publishes nothing then.
    static Bytes guidAddSuffix(const Bytes& id, const std::vector<Bytes>& used);
    // All bytes but the last; empty for empty input.
    static Bytes guidRemoveSuffix(const Bytes& objectId);
    // "none", "read", "sign", "decr", "agrm" for 0..4; null for anything else.
    static const char* operationName(int operation);
    // The byte count ("%03i") and the lower-case MD5 digest of the text up to its first NUL.
    static std::string md5String(const std::string& text);
    // A blank before every group of four bytes, two upper-case digits per byte.
    static std::string toHex(const Bytes& data);
    // The first four bytes as a little-endian signed integer (missing bytes are zero).
    static int toInt(const Bytes& data);
};

class Language {
public:
    // The codes whose tables ship with the host.
    static const std::vector<std::string>& shippedLanguages();
    // Where the tables are; set by the host before the first switch.
    static void setDirectory(const std::string& dir);
    // Switches to the code's table; nothing brings back the default texts. False (the
    // language unchanged) for a code outside the shipped list or a table that cannot
    // be read.
    static bool setLanguage(const std::optional<std::string>& code);
    // The shipped code the programs show for the setting (see above) under the system
    // locale of that name; the first form takes QLocale()'s, as the programs do.
    static std::string choose(const std::string& setting);
    static std::string choose(const std::string& setting, const std::string& systemLocale);
    // setLanguage(choose(setting)).
    static bool follow(const std::string& setting);
    // The programs' setting as the user's store holds it (read only; empty when none).
    static std::string storedSetting();
    // The current code, empty for the default texts.
    static std::string current();
    // The text for the key in the current language.
    static std::string localized(const std::string& key);
};

}  // namespace ctkext
}  // namespace kelvanor
