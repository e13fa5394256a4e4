// The shared object as a host sees it: loaded at run time, fbp looked up by
// its plain name, and nothing else exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arrays.h"
#include "bp_setup.h"

namespace {

using fbp_function = void (*)(const fbp_params *);

TEST(SharedObject, LoadedByNameComputesTheReferenceVolume) {
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here and not mid-call;
    // RTLD_LOCAL keeps the library's symbols to itself, as a host would load it.
    void *library = dlopen(FDK_ANGLE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto entry = reinterpret_cast<fbp_function>(dlsym(library, "fbp"));
    ASSERT_NE(entry, nullptr) << dlerror();

    // Both generators take seed 5, so the two scans hold the same projections in different row
    // layouts.
    std::mt19937 rng(5);
    fdk_test::scan loaded(fdk_test::small_record(), fdk_test::row_layout::scattered);
    loaded.proj.fill_random(rng, 0.0f, 1.0f);
    fdk_test::scan reference(fdk_test::small_record());
    std::mt19937 same(5);
    reference.proj.fill_random(same, 0.0f, 1.0f);

    entry(&loaded.params);
    fdk_angle::reconstruct(reference.params, fdk_angle::backproject_volume_reference,
                           fdk_angle::heap_allocator());
    // Bits, not a tolerance: the exported entry must match the in-process reference kernel
    // exactly.
    EXPECT_EQ(loaded.vol.bits(), reference.vol.bits());
    EXPECT_TRUE(loaded.vol.guards_intact());
    dlclose(library);
}

std::vector<std::string> exported_symbols(const std::string &library) {
    // -D reads the dynamic table a loader sees, --defined-only drops imported symbols, and the
    // posix format prints each name first, ending at a space.
    const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> names;
    // If the pipe cannot be opened, the empty list makes the exports test fail.
    if (!pipe) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::string entry(line);
        names.push_back(entry.substr(0, entry.find(' ')));
    }
    return names;
}

TEST(SharedObject, ExportsOnlyFbp) {
    EXPECT_EQ(exported_symbols(FDK_ANGLE_LIBRARY_PATH), std::vector<std::string>{"fbp"});
}

}  // namespace
