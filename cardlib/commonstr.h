#pragma once
// Small stateless helpers shared by the card library: number and byte-string
// conversions, hex and Base64 text, printf-style formatting into bytes, file and
// directory calls, thread id and time stamp, and the check of a framed CAN block.
// Nothing here logs, keeps state or throws on bad input; every function may be
// called from any thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Opens a file with fopen and stores the handle (null on failure) in *file.
// Returns 0 on success, otherwise the errno value of the failed open (EINVAL for
// null arguments).
int fopen_s(FILE** file, const char* path, const char* mode);

// Folds the bytes onto `initial`, 8 bits per byte: most significant byte first
// when bigEndian, least significant first otherwise. `initial` ends up above the
// bytes; only the low 64 bits survive. An empty value gives `initial`.
unsigned long byte2ULong(std::vector<unsigned char> value, bool bigEndian, unsigned long initial);

// Big-endian bytes of the value without leading zero bytes and without a sign
// byte; 0 gives the single byte 00.
std::vector<unsigned char> ULong2Byte(unsigned long long value);

// "%lX" text of the whole value, zero-terminated, in a buffer of at least 9 bytes
// (the bytes after the text are zero). Values up to 0xFFFFFFFF give exactly 9
// bytes; larger values give 17, so no digit is ever dropped.
std::vector<char> ulongToHexString(unsigned long long value);

// Removes the leading run of `octet`, but only when some other byte follows it:
// a value made only of `octet` (or an empty one) is left unchanged.
void removeFrontBytes(std::vector<unsigned char>& value, unsigned char octet);

// Copies min(dstSize, srcSize) bytes; does nothing when any argument is 0/null.
void memCopy(void* dst, size_t dstSize, const void* src, size_t srcSize);

// printf-style text as bytes (no terminating zero). Empty when formatting fails,
// gives nothing, or needs 5000 characters or more.
std::vector<unsigned char> cstr2Bytes(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Deletes every occurrence of `c` from the zero-terminated text in place.
void removeChar(char* text, char c);

char pathSep();

// False for null or paths shorter than 2 characters; otherwise whether stat()
// succeeds (any kind of file system entry).
bool dirExists(const char* path);

// Creates one directory, readable and writable by its owner only (0700).
// Returns the result of mkdir (0 or -1).
int dirCreate(const char* path);

// The kernel's id of the calling thread.
uint64_t currThreadId();

// Local time as "YYYY-MM-DD HH:MM:SS.mmm". Returns the number of characters the
// full text needs (23); the buffer gets as much as fits, zero-terminated.
int getDateTime(char* buffer, size_t size);

bool isDebug();
bool sdkMode();

class MW_CommonStr {
public:
    // Two hex digits per byte, capitals when `upper`, a space after every byte
    // (the last one included) when `spaced`.
    static std::string byte2HexStr(std::vector<unsigned char> value, bool spaced, bool upper);
    static std::vector<unsigned char> str2Bytes(std::string text);
    static std::string byte2Str(std::vector<unsigned char> value);
    // "%lX" of the whole value.
    static std::string ulongToHexString(unsigned long long value);
    static std::string toLower(const std::string& text);
    // The last n characters, or the whole text when it is shorter.
    static std::string tail(const std::string& text, size_t n);
    // One character per wide character, cut to its low 8 bits; null gives "".
    static std::string wchar_t2str(const wchar_t* text);
    // Standard Base64 (white space around the text skipped). The padding "="
    // characters produce no bytes. Rejected or empty text gives "".
    static std::string decodeBase64(const std::string& text);

    // Checks a CAN block: byte 0 is the block length L (at least 42), then L-41
    // CAN bytes, then the SHA-1 of the CAN bytes as 40 lower-case hex characters.
    // A well-formed block answers false and narrows data/length to the CAN;
    // anything else answers true and leaves both unchanged.
    static bool isPACEprohibited(unsigned char*& data, unsigned long& length);

    static bool isLoggedUser();
};
