// Lock-file text to the installed records and to is_installed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "lockfile/lock_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Work in a private folder and keep the console messages out of the
    // fuzzer's own output.
    char folder[] = "/tmp/tarnwick-fuzz-XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0) std::abort();
    std::cout.rdbuf(nullptr);
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream file("tarn.wick", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    tarnwick::lockfile::LockFile lock_file;
    tarnwick::lockfile::Notices notices;
    std::vector<tarnwick::lockfile::Package> packages = lock_file.records(notices);
    // A recorded name is always found again; a name never recorded only when
    // an entry that the load passed over happens to carry it.
    for (const auto& package : packages) {
        if (!lock_file.contains(package.name, notices)) __builtin_trap();
    }
    lock_file.contains("alpha", notices);
    lock_file.state_of("alpha");
    return 0;
}
