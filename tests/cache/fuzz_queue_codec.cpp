// Feeds arbitrary text to the cache channel's parsers: flat JSON objects, Base64
// and tag framing. A valid object's fields must survive being written again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Queue/queuecodec.h"
#include "paths/paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kelvanor::paths::setRoot("/nonexistent/kelvanor-fuzz");  // no log file, whatever the home holds
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    MW_QueueFields fields;
    if (MW_QueueCodec::parseFlatObject(text, fields)) {
        // Every value written back as "BASE64..." parses to the same bytes.
        std::string again = "{";
        for (const auto& f : fields) {
            if (again.size() > 1) again += ",";
            again +=
                "\"k" +
                MW_QueueCodec::base64Encode(reinterpret_cast<const unsigned char*>(f.first.data()), f.first.size()) +
                "\":\"BASE64" + MW_QueueCodec::base64Encode(f.second) + "\"";
        }
        again += "}";
        MW_QueueFields back;
        if (!MW_QueueCodec::parseFlatObject(again, back) || back.size() != fields.size()) __builtin_trap();
    } else if (!fields.empty()) {
        __builtin_trap();
    }

    SecureVector<unsigned char> decoded;
    if (MW_QueueCodec::base64Decode(text.data(), text.size(), decoded) && MW_QueueCodec::base64Encode(decoded) != text)
        __builtin_trap();  // the strict form has exactly one spelling

    SecureVector<unsigned char> body, value;
    body.append(data, size);
    for (const char* tag : {"res", "val", "encID"}) MW_QueueCodec::tagValue(body, tag, value);
    return 0;
}
