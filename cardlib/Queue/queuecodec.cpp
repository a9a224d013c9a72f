/*
 * Turns the channel's text forms into bytes and back: strict Base64, flat JSON objects and
 * tag-framed bodies. A received JSON text goes through parseFlatObject, which moves one Reader
 * over it from left to right; strings are unescaped into a buffer sized beforehand, and a value
 * with the BASE64 prefix is then handed to base64Decode. A failed string or skip leaves the Reader
 * somewhere inside the text, so parsing ends at the first such failure. The tag functions work
 * apart from this, on raw bytes through find. The shared tables are constant, so calls do not
 * affect each other.
 */
#include "Queue/queuecodec.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace MW_QueueCodec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each Base64 character, 0xFF for any other byte.
struct SextetTable {
    // Real values are 0 to 63 and leave the bits 0x80 and 0x40 clear, while 0xFF sets both;
    // base64Decode relies on this to test four characters at once.
    unsigned char value[256];
    constexpr SextetTable() : value()
    {
        // Every byte starts as invalid and the 64 alphabet characters then overwrite their places.
        // "=" keeps 0xFF, so padding is refused wherever a data character is expected.
        for (int c = 0; c < 256; ++c) value[c] = 0xFF;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr SextetTable kSextets;

int sextet(unsigned char c)
{
    const unsigned char v = kSextets.value[c];
    return v == 0xFF ? -1 : v;
}

// Whether one of the eight bytes of w is a backslash or a control character (below 0x20):
// the bytes a string's run of plain characters ends at, looked for eight at a time.
bool anyEscapeOrControl(uint64_t w)
{
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    // The XOR turns a backslash byte into 0, so that looking for backslashes becomes looking for
    // zero bytes.
    const uint64_t backslashes = w ^ (kOnes * '\\');
    // A zero byte minus 1 gives 0xFF and shows its high bit; likewise 0x1F - 0x20 sets it and 0x20
    // - 0x20 does not. The "& ~" terms drop bytes of 0x80 and above, so UTF-8 text does not end a
    // run. A borrow may mark a neighbouring byte as well, but only above a true hit, so the yes or
    // no is exact.
    return ((((backslashes - kOnes) & ~backslashes) | ((w - kOnes * 0x20) & ~w)) & kHighs) != 0;
}

// A small recursive-descent reader over one JSON text.
class Reader {
public:
    // The text is held by reference and must outlive the Reader.
    explicit Reader(const std::string& text) : s_(text), i_(0) {}

    void space()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // White space is passed over even when c is not there, but only a match consumes c, so a
    // caller can try one character and then another.
    bool eat(char c)
    {
        space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool atEnd()
    {
        space();
        return i_ == s_.size();
    }
    bool peek(char c)
    {
        space();
        return i_ < s_.size() && s_[i_] == c;
    }

    // A string, as UTF-8 bytes. Its bytes never outnumber the characters between its
    // quotes, so the buffer is sized once to those: each string costs its own length.
    bool string(SecureVector<unsigned char>& result)
    {
        result.clear();
        if (!eat('"')) return false;
        // The closing quote: the first one behind an even number of backslashes.
        size_t end = i_;
        // A quote is judged by the backslashes right before it, counted back no further than the
        // string's start. In a\" there is one, so the quote is escaped and the search goes on; in
        // a\\" there are two, an escaped backslash, and the quote closes the string.
        for (;;) {
            const void* quote = std::memchr(s_.data() + end, '"', s_.size() - end);
            if (quote == nullptr) return false;  // no closing quote
            end = static_cast<size_t>(static_cast<const char*>(quote) - s_.data());
            size_t backslashes = 0;
            while (end - backslashes > i_ && s_[end - backslashes - 1] == '\\') ++backslashes;
            if (backslashes % 2 == 0) break;
            ++end;
        }
        Sink out(result, end - i_);
        while (i_ < s_.size()) {
            // A run of plain characters goes over at once (Base64 values are nothing else).
            size_t run = i_;
            for (uint64_t w; run + 8 <= end; run += 8) {
                // The copy allows a read at any alignment. A word with a hit is not consumed; the
                // byte loop below then finds the exact place in it.
                std::memcpy(&w, s_.data() + run, 8);
                if (anyEscapeOrControl(w)) break;
            }
            while (run < end && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
            out.append(reinterpret_cast<const unsigned char*>(s_.data()) + i_, run - i_);
            i_ = run;
            if (i_ >= s_.size()) return false;
            unsigned char c = static_cast<unsigned char>(s_[i_++]);
            // Escaped quotes are consumed with their backslash, so a quote met here is the closing
            // one. Only this return keeps the result; the others leave it to the Sink's destructor
            // to empty it.
            if (c == '"') return out.done();
            if (c < 0x20) return false;
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned long cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned long low = 0;
                        if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
                        i_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        // A low half without a high half before it is no character and has no
                        // valid UTF-8 form.
                        return false;
                    }
                    utf8(cp, out);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    // Any value, thrown away.
    bool skip(int depth)
    {
        // The depth bounds the recursion, so that a text of many opening brackets cannot exhaust
        // the stack.
        if (depth > 32) return false;
        space();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '"') {
            SecureVector<unsigned char> ignored;
            return string(ignored);
        }
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            ++i_;
            // The empty container is settled here because the loop below demands an element first,
            // and again after each comma; that is also why [1,] is refused.
            if (eat(close)) return true;
            do {
                if (c == '{') {
                    SecureVector<unsigned char> key;
                    if (!string(key) || !eat(':')) return false;
                }
                if (!skip(depth + 1)) return false;
            } while (eat(','));
            return eat(close);
        }
        for (const char* word : {"true", "false", "null"}) {
            size_t n = std::strlen(word);
            // Only the word itself is matched. In truex the x is left over, and the caller refuses
            // it when it looks for a comma or a closing bracket.
            if (s_.compare(i_, n, word) == 0) {
                i_ += n;
                return true;
            }
        }
        return number();
    }

private:
    // -?digits(.digits)?([eE][+-]?digits)?
    bool number()
    {
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (!digits()) return false;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }
    bool digits()
    {
        // At least one digit is required, which refuses "-", "1." and "1e", and also any character
        // that starts no value at all.
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }

    bool hex4(unsigned long& v)
    {
        // The length is checked once for all four digits, so the loop can read without further
        // tests.
        if (i_ + 4 > s_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<unsigned long>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<unsigned long>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<unsigned long>(h - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // Writes into a buffer sized for the worst case and cuts it to what was written.
    class Sink {
    public:
        Sink(SecureVector<unsigned char>& v, size_t most) : v_(v), n_(0) { v_.resize(most); }
        ~Sink()
        {
            // Runs on every way out of string, so a failure halfway does not hand over the part
            // already written.
            if (!done_) v_.clear();
        }
        void push_back(unsigned char c) { v_[n_++] = c; }
        void append(const unsigned char* p, size_t n)
        {
            // An empty run may come with an empty buffer, whose pointer need not be valid for
            // memcpy.
            if (n == 0) return;
            std::memcpy(v_.data() + n_, p, n);
            n_ += n;
        }
        bool done()
        {
            v_.resize(n_);
            done_ = true;
            return true;
        }

    private:
        SecureVector<unsigned char>& v_;
        size_t n_;
        bool done_ = false;
    };

    // Surrogates have been joined or refused before this point. U+20AC, for example, takes the
    // three-byte branch and gives E2 82 AC.
    static void utf8(unsigned long cp, Sink& out)
    {
        if (cp < 0x80) {
            out.push_back(static_cast<unsigned char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<unsigned char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<unsigned char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<unsigned char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        }
    }

    const std::string& s_;
    size_t i_;
};

// The library's search jumps from one candidate first byte to the next: a reply of the
// store holds some 17 KB, and a tag is looked for in it several times.
long find(const SecureVector<unsigned char>& text, const char* needle, size_t from)
{
    // The view over the text carries its length, so zero bytes in it do not end the search. An
    // empty needle counts as not found.
    const std::string_view needleView(needle);
    if (needleView.empty() || from > text.size()) return -1;
    const std::string_view haystack(reinterpret_cast<const char*>(text.data()), text.size());
    const size_t at = haystack.find(needleView, from);
    return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

}  // namespace

std::string base64Encode(const unsigned char* data, size_t length)
{
    std::string out;
    out.reserve(4 * ((length + 2) / 3));
    for (size_t i = 0; i < length; i += 3) {
        // Three bytes fill 24 bits from the top, and missing ones stay zero. The single byte 0x4D
        // gives 0x4D0000, whose first two sextets are 19 and 16: "TQ==".
        unsigned long v = static_cast<unsigned long>(data[i]) << 16;
        if (i + 1 < length) v |= static_cast<unsigned long>(data[i + 1]) << 8;
        if (i + 2 < length) v |= data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(i + 1 < length ? kAlphabet[(v >> 6) & 0x3F] : '=');
        out.push_back(i + 2 < length ? kAlphabet[v & 0x3F] : '=');
    }
    return out;
}

std::string base64Encode(const SecureVector<unsigned char>& data)
{
    return base64Encode(data.data(), data.size());
}

bool base64Decode(const char* text, size_t length, SecureVector<unsigned char>& out)
{
    out.clear();
    if (length == 0) return true;
    if (text == nullptr || length % 4 != 0) return false;
    // The length is at least 4 here, so looking two characters back stays inside the text. "TQ=="
    // has pad 2 and gives 4 / 4 * 3 - 2 = 1 byte.
    size_t pad = 0;
    if (text[length - 1] == '=') ++pad;
    if (pad == 1 && text[length - 2] == '=') ++pad;
    // Sized once: the buffer grows exactly, so byte-wise appends would copy it over and over.
    out.resize(length / 4 * 3 - pad);
    size_t o = 0;
    // Every quad but the last has no padding: four table lookups and three bytes out.
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    unsigned char* dst = out.data();
    size_t i = 0;
    // The strict "<" leaves the last quad, padded or not, to the careful loop below.
    for (; i + 4 < length; i += 4) {
        const unsigned char a = kSextets.value[in[i]], b = kSextets.value[in[i + 1]], c = kSextets.value[in[i + 2]],
                            d = kSextets.value[in[i + 3]];
        // One invalid character among the four is enough to set the bits 0xC0 in the combined
        // value.
        if ((a | b | c | d) & 0xC0) {
            out.clear();
            return false;
        }
        const unsigned long v = (static_cast<unsigned long>(a) << 18) | (static_cast<unsigned long>(b) << 12) |
                                (static_cast<unsigned long>(c) << 6) | d;
        dst[o++] = static_cast<unsigned char>(v >> 16);
        dst[o++] = static_cast<unsigned char>((v >> 8) & 0xFF);
        dst[o++] = static_cast<unsigned char>(v & 0xFF);
    }
    for (; i < length; i += 4) {
        unsigned long v = 0;
        for (size_t k = 0; k < 4; ++k) {
            size_t at = i + k;
            int s = 0;
            // Padding positions count as six zero bits, which keeps the data bits in their usual
            // places in v.
            if (at >= length - pad) {
                if (text[at] != '=') s = -1;
            } else {
                s = sextet(static_cast<unsigned char>(text[at]));
            }
            if (s < 0) {
                out.clear();
                return false;
            }
            v = (v << 6) | static_cast<unsigned long>(s);
        }
        // The bits that padding leaves over must be zero: one spelling per byte string.
        if (i + 4 == length && ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0))) {
            // "TR==" ends here: its v is 0x4D1000, with 0x1000 left below the one byte it carries,
            // while "TQ==" leaves nothing.
            out.clear();
            return false;
        }
        const unsigned char three[3] = {static_cast<unsigned char>(v >> 16),
                                        static_cast<unsigned char>((v >> 8) & 0xFF),
                                        static_cast<unsigned char>(v & 0xFF)};
        // The size set above stops the copy before the bytes that exist only through padding.
        for (size_t k = 0; k < 3 && o < out.size(); ++k) out[o++] = three[k];
    }
    return true;
}

bool parseFlatObject(const std::string& text, MW_QueueFields& out)
{
    out.clear();
    if (text.size() > kMaxTextBytes) return false;
    Reader r(text);
    bool ok = r.eat('{');
    if (ok && !r.eat('}')) {
        do {
            SecureVector<unsigned char> key;
            if (!r.string(key) || !r.eat(':')) {
                ok = false;
                break;
            }
            std::string name(key.begin(), key.end());
            if (out.count(name) != 0) {
                ok = false;
                break;
            }
            if (!r.peek('"')) {
                if (!r.skip(1)) {
                    ok = false;
                    break;
                }
                // In a do-while loop, continue goes to the condition, so the comma after the
                // skipped value is still consumed.
                continue;
            }
            SecureVector<unsigned char> value;
            if (!r.string(value)) {
                ok = false;
                break;
            }
            // A value of just BASE64 is accepted and gives an empty field, since an empty text
            // decodes to nothing.
            if (value.size() >= 6 && std::memcmp(value.data(), "BASE64", 6) == 0) {
                SecureVector<unsigned char> decoded;
                if (!base64Decode(reinterpret_cast<const char*>(value.data()) + 6, value.size() - 6, decoded)) {
                    ok = false;
                    break;
                }
                value = decoded;
            }
            out[name] = value;
        } while (r.eat(','));
        ok = ok && r.eat('}');
    }
    // Only white space may follow the closing brace.
    ok = ok && r.atEnd();
    // Fields stored before the failure are dropped too, so a caller sees a whole object or none.
    if (!ok) out.clear();
    return ok;
}

// out is emptied before text is searched, so the two must be different objects. For <A>xyz</A> the
// body starts at 3 and the closing tag at 6, which gives three bytes.
bool tagValue(const SecureVector<unsigned char>& text, const char* tag, SecureVector<unsigned char>& out)
{
    out.clear();
    std::string open = std::string("<") + tag + ">";
    std::string close = std::string("</") + tag + ">";
    long start = find(text, open.c_str(), 0);
    if (start < 0) return false;
    size_t body = static_cast<size_t>(start) + open.size();
    // The search starts behind the opening tag, so a closing tag that stands earlier is passed
    // over.
    long stop = find(text, close.c_str(), body);
    if (stop < 0) return false;
    out.append(text.data() + body, static_cast<size_t>(stop) - body);
    return true;
}

// The value goes in as it is, without escaping. One that holds its own closing tag would be cut
// short by tagValue; Base64 and decimal numbers have no "<" and cannot.
void appendTag(SecureVector<unsigned char>& out, const char* tag, const unsigned char* value, size_t length)
{
    std::string open = std::string("<") + tag + ">";
    std::string close = std::string("</") + tag + ">";
    out.append(reinterpret_cast<const unsigned char*>(open.data()), open.size());
    out.append(value, length);
    out.append(reinterpret_cast<const unsigned char*>(close.data()), close.size());
}

void appendTag(SecureVector<unsigned char>& out, const char* tag, const std::string& value)
{
    appendTag(out, tag, reinterpret_cast<const unsigned char*>(value.data()), value.size());
}

bool contains(const SecureVector<unsigned char>& bytes, const char* needle)
{
    return find(bytes, needle, 0) >= 0;
}

}  // namespace MW_QueueCodec
