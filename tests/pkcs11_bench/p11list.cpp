// p11list: one process listing the tokens of a PKCS#11 module, the least a client does before
// it picks a token (the multi-card benchmark's listing process):
//
//   p11list --module SO [--expect N]
//
// C_Initialize, C_GetSlotList (slots with a token) and C_GetTokenInfo for each of them, then
// C_Finalize. Prints "tokens N in T ms, C_Initialize I ms": the time of those calls and of
// C_Initialize alone (where a module reads its cards); --expect N ends with 1 unless N
// tokens were listed. Any other result than CKR_OK: the function and the code go to stderr, exit 1.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoki.h"

namespace {

[[noreturn]] void fail(const char* what, CK_RV rv)
{
    std::fprintf(stderr, "p11list: %s: 0x%08lx\n", what, static_cast<unsigned long>(rv));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string module;
    long expect = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--module") == 0)
            module = argv[i + 1];
        else if (std::strcmp(argv[i], "--expect") == 0)
            expect = std::strtol(argv[i + 1], nullptr, 10);
        else
            module.clear(), i = argc;
    }
    if (module.empty() || argc % 2 == 0) {
        std::fprintf(stderr, "usage: p11list --module SO [--expect N]\n");
        return 2;
    }
    void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "p11list: %s\n", dlerror());
        return 1;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (getList == nullptr) fail("C_GetFunctionList missing", CKR_GENERAL_ERROR);
    CK_RV rv = getList(&p11);
    if (rv != CKR_OK) fail("C_GetFunctionList", rv);

    const auto start = std::chrono::steady_clock::now();
    if ((rv = p11->C_Initialize(nullptr)) != CKR_OK) fail("C_Initialize", rv);
    const double initMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    CK_ULONG count = 0;
    if ((rv = p11->C_GetSlotList(CK_TRUE, nullptr, &count)) != CKR_OK) fail("C_GetSlotList", rv);
    std::vector<CK_SLOT_ID> slots(count);
    if (count != 0 && (rv = p11->C_GetSlotList(CK_TRUE, slots.data(), &count)) != CKR_OK) fail("C_GetSlotList", rv);
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        if ((rv = p11->C_GetTokenInfo(slot, &info)) != CKR_OK) fail("C_GetTokenInfo", rv);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if ((rv = p11->C_Finalize(nullptr)) != CKR_OK) fail("C_Finalize", rv);
    dlclose(lib);
    std::printf("tokens %lu in %.2f ms, C_Initialize %.2f ms\n", static_cast<unsigned long>(count), ms, initMs);
    return expect >= 0 && static_cast<CK_ULONG>(expect) != count ? 1 : 0;
}
