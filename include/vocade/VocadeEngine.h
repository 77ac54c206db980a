/*
 * The public C interface of the VocadeEngine library.
 *
 * Every function the library exports is declared here with VOCADE_API and carries the
 * prefix "vocade". Results are integer codes: 0 for success, negative for failures.
 */
#pragma once

#if defined(VOCADE_BUILDING_LIBRARY)
#define VOCADE_API __attribute__((visibility("default")))
#else
#define VOCADE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
