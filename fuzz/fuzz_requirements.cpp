// Dependency strings and markers: parsing never crashes, and whatever parses
// prints as text that parses again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "requirements/requirements.h"

namespace rq = tarnwick::requirements;

namespace {

const rq::MarkerEnvironment kEnvironment{"cpython", "3.11.7", "posix", "x86_64", "6.1.0", "Linux", "#1 SMP",
                                         "3.11.7", "CPython", "3.11", "linux"};

void check_requirement(const std::string& text) {
    auto parsed = rq::Requirement::parse(text);
    if (!parsed) return;
    std::string printed = parsed->str();
    auto again = rq::Requirement::parse(printed);
    if (!again || again->str() != printed) __builtin_trap();
    (void)parsed->applies(kEnvironment, {"test", "docs"});
}

void check_marker(const std::string& text) {
    auto parsed = rq::Marker::parse(text);
    if (!parsed) return;
    std::string printed = parsed->str();
    auto again = rq::Marker::parse(printed);
    if (!again || again->str() != printed) __builtin_trap();
    // An evaluation either answers or names the undefined comparison; the
    // same marker read back answers the same.
    auto first = parsed->evaluate(kEnvironment, "test");
    auto second = again->evaluate(kEnvironment, "test");
    if (first.ok() != second.ok() || (first.ok() && *first != *second)) __builtin_trap();
}

void check_version(const std::string& text) {
    auto parsed = rq::Version::parse(text);
    if (!parsed) return;
    auto again = rq::Version::parse(parsed->str());
    if (!again || *again != *parsed || again->str() != parsed->str()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    check_requirement(text);
    check_marker(text);
    check_version(text);
    (void)rq::SpecifierSet::parse(text);
    return 0;
}
