// Text fixtures for the virtual card's file system.
#include "vcard.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vcard {

namespace {

// Fills a card's file system from text with one file per line: a kind, a path and key=value
// options. loadFixtureFile reads the text and passes on its directory, against which relative
// file= options are resolved; loadFixture parses and creates as it goes, under the card's lock. A
// parent DF therefore has to come before its children. An error stops the load with the line
// number, and files already added stay on the card.
std::string baseName(const std::string& path)
{
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? "." : path.substr(0, pos);
}

Bytes readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read '" + path + "'");
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Base 0 takes the radix from the prefix, so 0x10 is 16 and 010 is 8. As stoul stops quietly at
// the first odd character, the position check is what rejects 12x.
size_t number(const std::string& text)
{
    size_t pos = 0;
    unsigned long v = std::stoul(text, &pos, 0);
    if (pos != text.size()) throw std::invalid_argument("bad number '" + text + "'");
    return v;
}

}  // namespace

void loadFixture(VirtualCard& card, const std::string& text, const std::string& baseDir)
{
    auto l = card.lock();
    std::istringstream lines(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(lines, line)) {
        ++lineNo;
        auto hash = line.find('#');
        // Cuts at the first # even inside a value, so no option can contain one.
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string kind, path;
        if (!(words >> kind)) continue;
        try {
            if (!(words >> path)) throw std::invalid_argument("missing file path");
            std::map<std::string, std::string> opts;
            std::string word;
            while (words >> word) {
                auto eq = word.find('=');
                if (eq == std::string::npos) throw std::invalid_argument("expected key=value, got '" + word + "'");
                // Only the first = splits the word, and a repeated key keeps its last value.
                opts[word.substr(0, eq)] = word.substr(eq + 1);
            }
            // Removes each option it returns, so whatever is left at the end of the line was not
            // understood.
            auto take = [&](const char* key) -> std::optional<std::string> {
                auto it = opts.find(key);
                if (it == opts.end()) return std::nullopt;
                std::string v = it->second;
                opts.erase(it);
                return v;
            };
            File* f = nullptr;
            if (kind == "DF") {
                auto name = take("name");
                f = &card.fs().addDF(path, name ? hex(*name) : Bytes{});
            } else if (kind == "EF") {
                Bytes contents;
                if (auto d = take("data")) contents = hex(*d);
                if (auto file = take("file")) {
                    std::string p = (!file->empty() && (*file)[0] == '/') ? *file : baseDir + "/" + *file;
                    Bytes b = readFileBytes(p);
                    // With both data and file given, the file's bytes follow the inline ones.
                    contents.insert(contents.end(), b.begin(), b.end());
                }
                size_t size = 0;
                if (auto s = take("size")) size = number(*s);
                uint8_t sfi = 0;
                if (auto s = take("sfi")) {
                    size_t v = number(*s);
                    if (v == 0 || v > 30) throw std::invalid_argument("sfi must be 1..30");
                    sfi = static_cast<uint8_t>(v);
                }
                f = &card.fs().addEF(path, contents, size, sfi);
            } else {
                throw std::invalid_argument("unknown entry '" + kind + "' (DF or EF)");
            }
            if (auto lcs = take("lcs")) {
                Bytes b = hex(*lcs);
                if (b.size() != 1) throw std::invalid_argument("lcs is one byte");
                f->lifeCycle = b[0];
            }
            if (auto fcp = take("fcp")) f->extraFcp = hex(*fcp);
            // Also catches options of the wrong kind, such as size on a DF, which that branch
            // never takes. The file has been created by this point.
            if (!opts.empty()) throw std::invalid_argument("unknown option '" + opts.begin()->first + "'");
        } catch (const std::exception& e) {
            throw std::runtime_error("fixture line " + std::to_string(lineNo) + ": " + e.what());
        }
    }
}

void loadFixtureFile(VirtualCard& card, const std::string& path)
{
    Bytes b = readFileBytes(path);
    loadFixture(card, std::string(b.begin(), b.end()), baseName(path));
}

}  // namespace vcard
