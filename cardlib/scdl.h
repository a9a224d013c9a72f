#pragma once
// Logged wrappers over the dynamic loader.

class MW_Scdl {
public:
    // Loads with lazy binding; null when the library cannot be loaded.
    static void* dl_open(const char* path);
    // The symbol's address, null when absent.
    static void* dl_sym(void* handle, const char* name);
    // The loader's result, 0 on success.
    static int dl_close(void* handle);
};
