#pragma once
// Text forms of the cache channel: Base64, the flat JSON objects carried by the
// notifications, and the tag-framed bodies ("<name>value</name>").
//
// Everything here takes outside input: no function reads past its input, and
// malformed input gives false, never a partial result.
#include <map>
#include <string>

#include "Data/bytes.h"

// Field name -> value bytes of one received notification.
using MW_QueueFields = std::map<std::string, SecureVector<unsigned char>>;

namespace MW_QueueCodec {

// Largest value the service stores, and the largest message text of the channel (the
// notification layer's limit: a request with the largest value fits).
constexpr size_t kMaxValueBytes = 30000;
constexpr size_t kMaxTextBytes = 96 * 1024;

// Standard alphabet, padded, no line breaks.
std::string base64Encode(const unsigned char* data, size_t length);
std::string base64Encode(const SecureVector<unsigned char>& data);
// Strict: the length is a multiple of 4, only the alphabet, at most two "=" at the end,
// and the bits the padding leaves over are zero.
// An empty text decodes to nothing.
bool base64Decode(const char* text, size_t length, SecureVector<unsigned char>& out);

// Parses one JSON object. Every string value becomes a field: a value that begins with
// "BASE64" gives the Base64 decoding of the rest, any other its UTF-8 bytes. Values
// that are not strings are skipped. False (out empty) when the text is not a single
// JSON object, holds a key twice, nests deeper than 32 levels, or a "BASE64" value
// does not decode.
bool parseFlatObject(const std::string& text, MW_QueueFields& out);

// Finds the first "<tag>" and the first "</tag>" after it; true with the bytes between
// in out. False (out empty) when either is missing.
bool tagValue(const SecureVector<unsigned char>& text, const char* tag, SecureVector<unsigned char>& out);

// Appends "<tag>" + value + "</tag>".
void appendTag(SecureVector<unsigned char>& out, const char* tag, const unsigned char* value, size_t length);
void appendTag(SecureVector<unsigned char>& out, const char* tag, const std::string& value);

// True when needle occurs in the bytes.
bool contains(const SecureVector<unsigned char>& bytes, const char* needle);

}  // namespace MW_QueueCodec
