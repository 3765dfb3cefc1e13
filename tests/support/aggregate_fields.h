// The members of a plain aggregate (a struct of slots), found without a
// hand-kept list: their number is the most initializers the aggregate takes,
// and structured bindings reach each one in order.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace testsupport::fields {

// Converts to any member type; only named in unevaluated contexts.
struct Any {
    // T is deduced from the member being initialized, so one Any fits an int, a pointer or a
    // nested struct alike. There is no body: takes only asks whether the conversion would compile,
    // and a call that really ran would fail to link.
    template <class T>
    operator T() const;
};

// True when `T` can be brace-initialized from as many values as the sequence has indices. For a
// struct of an int, a bool and a double it holds for 1, 2 and 3, since members left over get
// defaults, and fails for 4. Only the length of the sequence matters, not its values.
template <class T, std::size_t... I>
constexpr bool takes(std::index_sequence<I...>) {
    return requires { T{((void)I, Any{})...}; };
}

// How many members the aggregate `T` has.
template <class T, std::size_t N = 0>
constexpr std::size_t count() {
    // Tries one initializer more at each step and stops at the first number refused. With three
    // scalar members, count<T, 0> to count<T, 2> recurse, and count<T, 3> finds 4 refused and
    // returns 3. An empty struct refuses the first and gives 0. It must be `if constexpr`: with a
    // plain if, the recursive call would be instantiated without end.
    if constexpr (takes<T>(std::make_index_sequence<N + 1>{})) return count<T, N + 1>();
    else return N;
}

// Must equal the largest n that has a branch in for_each. The chain there has no final else, so
// raising this alone would let a larger struct compile while `f` is called for none of its
// members.
inline constexpr std::size_t kMost = 32;

// Calls `f(member)` for each member of `t`, in declaration order.
template <class T, class F>
void for_each(T& t, F&& f) {
    // For a const object T is deduced as const. Stripping it lets const and non-const uses share
    // one count; the bindings below still use `t` itself, so its members stay const.
    constexpr std::size_t n = count<std::remove_const_t<T>>();
    // Rejects an empty struct and one with too many members at compile time, before either could
    // fall through the chain and be silently ignored.
    static_assert(n >= 1 && n <= kMost, "an aggregate of 1 to kMost members");
    // A structured binding needs its names spelled out, exactly as many as there are members,
    // hence one branch per size. With `if constexpr` in a template the branches for other sizes
    // are discarded; with a plain if they would all be compiled and fail for having the wrong
    // number of names.
    if constexpr (n == 1) {
        // The reference makes m0 name the member of the caller's object, not of a copy, so `f` can
        // change it when `t` is not const.
        auto& [m0] = t;
        // `f` is called as an lvalue, not forwarded, because the larger branches call it
        // repeatedly. The same callable sees every member and can gather state between calls. It
        // must accept each member's type, which in practice means a generic lambda or an overload
        // set; what it returns is dropped.
        f(m0);
    } else if constexpr (n == 2) {
        auto& [m0, m1] = t;
        // Separate statements fix the order: the call for m0 is finished before the one for m1
        // starts. As arguments of a single function call, their order would be unspecified.
        f(m0); f(m1);
    } else if constexpr (n == 3) {
        // A wrong count cannot skip a member unnoticed. If count said 3 for a struct of four
        // members, this line would not compile.
        auto& [m0, m1, m2] = t;
        f(m0); f(m1); f(m2);
    } else if constexpr (n == 4) {
        auto& [m0, m1, m2, m3] = t;
        f(m0); f(m1); f(m2); f(m3);
    } else if constexpr (n == 5) {
        auto& [m0, m1, m2, m3, m4] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4);
    } else if constexpr (n == 6) {
        auto& [m0, m1, m2, m3, m4, m5] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5);
    } else if constexpr (n == 7) {
        auto& [m0, m1, m2, m3, m4, m5, m6] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6);
    } else if constexpr (n == 8) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7);
    } else if constexpr (n == 9) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8);
    } else if constexpr (n == 10) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9);
    } else if constexpr (n == 11) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10);
    } else if constexpr (n == 12) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11);
    } else if constexpr (n == 13) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
    } else if constexpr (n == 14) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        // From here on the calls wrap: the first row ends at m12 and the next begins with m13.
        // When adding a branch, check that the last call is for m(n-1), here m13 for n = 14, since
        // a forgotten call still compiles.
        f(m13);
    } else if constexpr (n == 15) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14);
    } else if constexpr (n == 16) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15);
    } else if constexpr (n == 17) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16);
    } else if constexpr (n == 18) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17);
    } else if constexpr (n == 19) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18);
    } else if constexpr (n == 20) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19] =
            t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19);
    } else if constexpr (n == 21) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20);
    } else if constexpr (n == 22) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21);
    } else if constexpr (n == 23) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21, m22] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21); f(m22);
    } else if constexpr (n == 24) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21, m22, m23] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21); f(m22); f(m23);
    } else if constexpr (n == 25) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21, m22, m23, m24] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        // The second row is full at m24, so 13 + 12 = 25 calls; larger branches continue with a
        // third row from m25.
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21); f(m22); f(m23); f(m24);
    } else if constexpr (n == 26) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21, m22, m23, m24, m25] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21); f(m22); f(m23); f(m24);
        f(m25);
    } else if constexpr (n == 27) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21, m22, m23, m24, m25, m26] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21); f(m22); f(m23); f(m24);
        f(m25); f(m26);
    } else if constexpr (n == 28) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21, m22, m23, m24, m25, m26, m27] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21); f(m22); f(m23); f(m24);
        f(m25); f(m26); f(m27);
    } else if constexpr (n == 29) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21, m22, m23, m24, m25, m26, m27, m28] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21); f(m22); f(m23); f(m24);
        f(m25); f(m26); f(m27); f(m28);
    } else if constexpr (n == 30) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21, m22, m23, m24, m25, m26, m27, m28, m29] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21); f(m22); f(m23); f(m24);
        f(m25); f(m26); f(m27); f(m28); f(m29);
    } else if constexpr (n == 31) {
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21); f(m22); f(m23); f(m24);
        f(m25); f(m26); f(m27); f(m28); f(m29); f(m30);
    } else if constexpr (n == 32) {
        // The last branch, for n equal to kMost. A new size needs another branch after this one,
        // with one more name and one more call, together with a higher kMost.
        auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
            m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30, m31] = t;
        f(m0); f(m1); f(m2); f(m3); f(m4); f(m5); f(m6); f(m7); f(m8); f(m9); f(m10); f(m11); f(m12);
        f(m13); f(m14); f(m15); f(m16); f(m17); f(m18); f(m19); f(m20); f(m21); f(m22); f(m23); f(m24);
        // The three rows make 13 + 12 + 7 = 32 calls, one for each name bound above.
        f(m25); f(m26); f(m27); f(m28); f(m29); f(m30); f(m31);
    }
}

}  // namespace testsupport::fields
