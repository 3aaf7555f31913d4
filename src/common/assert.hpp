/*
 * Provides two checks that abort on a broken invariant. HV_ENFORCE evaluates its condition in
 * every build and, when it is false, prints the file, the line, the condition's text and the
 * message to stderr before calling abort. The do-while(0) wrapper makes the macro a single
 * statement, so it behaves correctly after an unbraced if.
 */
#pragma once
// Bugs are not errors. HV_ENFORCE aborts in every build; HV_ASSERT only in debug builds.

#include <cstdio>
#include <cstdlib>

#define HV_ENFORCE(cond, msg)                                                              \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: invariant violated: %s (%s)\n", __FILE__, __LINE__, \
                         #cond, msg);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

#ifdef NDEBUG
// With NDEBUG the condition is never evaluated, so any side effect written inside an HV_ASSERT
// disappears from release builds.
#define HV_ASSERT(cond, msg) ((void)0)
#else
#define HV_ASSERT(cond, msg) HV_ENFORCE(cond, msg)
#endif
