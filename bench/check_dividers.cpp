// Exhaustive check of the exact reciprocal dividers: ExactDivider32 against integer
// division for all 2^32 numerators, and RowDivider for every site of each side given.
// Slow (seconds per divisor), hence a tool and not a unit test.
//
//   check_dividers                 the site-draw scales of L = 2, 3, 16, 64, 1024, 4096,
//                                  23170 and the divisors 2, 3, 2^31 - 1, 2^32 - 1; the
//                                  row dividers of L = 1 .. 64, 1000, 1024, 4096, 23170
//   check_dividers d1 d2 ...       ExactDivider32 for the divisors given

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ferrosim/model/exact_divider.hpp"

namespace {

bool check_site_divider(std::uint32_t d) {
    const ferrosim::ExactDivider32 divide(d);
    std::uint64_t wrong = 0;
    for (std::uint64_t n = 0; n <= 0xFFFFFFFFull; ++n) {
        const auto m = static_cast<std::uint32_t>(n);
        wrong += divide(m) != m / d;
    }
    std::printf("ExactDivider32(%u): %s over all 2^32 numerators\n", d,
                wrong == 0 ? "exact" : "WRONG");
    return wrong == 0;
}

bool check_row_divider(std::uint32_t L) {
    const ferrosim::RowDivider row(L);
    std::uint64_t wrong = 0;
    const std::uint64_t N = static_cast<std::uint64_t>(L) * L;
    for (std::uint64_t k = 0; k < N; ++k) wrong += row(static_cast<std::uint32_t>(k)) != k / L;
    if (wrong != 0 || L > 64)
        std::printf("RowDivider(%u): %s over all %llu sites\n", L, wrong == 0 ? "exact" : "WRONG",
                    static_cast<unsigned long long>(N));
    return wrong == 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool ok = true;
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            ok &=
                check_site_divider(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
        return ok ? 0 : 1;
    }
    std::vector<std::uint32_t> divisors = {2, 3, 2147483647u, 4294967295u};
    for (std::uint64_t L : {2u, 3u, 16u, 64u, 1024u, 4096u, 23170u})
        divisors.push_back(static_cast<std::uint32_t>(4294967295ull / (L * L)));
    for (std::uint32_t d : divisors) ok &= check_site_divider(d);
    for (std::uint32_t L = 1; L <= 64; ++L) ok &= check_row_divider(L);
    std::printf("RowDivider(1 .. 64): %s\n", ok ? "exact" : "WRONG");
    for (std::uint32_t L : {1000u, 1024u, 4096u, 23170u}) ok &= check_row_divider(L);
    std::printf("%s\n", ok ? "all exact" : "FAILED");
    return ok ? 0 : 1;
}
